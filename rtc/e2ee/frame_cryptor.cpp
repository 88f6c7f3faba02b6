/*
 * Puts frame encryption into WebRTC's frame-transformer slots. The FrameCryptor constructor
 * installs a transformer on a sender or receiver; frames given to it move to its own task queue,
 * run through FrameCrypto, and are then passed to the engine's callback or dropped. Codec
 * knowledge arrives on the side: a video frame with an unknown payload type triggers a question on
 * the signaling thread, whose answer fills a table guarded by codec_mutex_. Attaching a packet
 * trailer replaces the installed transformer with a chain of both. The engine can hold the
 * transformer longer than the FrameCryptor lives, so the destructor takes its callbacks out.
 */
#include "rtc/e2ee/frame_cryptor.hpp"

#include <api/frame_transformer_interface.h>
#include <api/media_types.h>
#include <api/rtp_parameters.h>
#include <api/rtp_receiver_interface.h>
#include <api/rtp_sender_interface.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <rtc_base/logging.h>
#include <rtc_base/ref_counted_object.h>
#include <rtc_base/task_queue.h>
#include <rtc_base/thread.h>

#include <atomic>
#include <chrono>
#include <map>

#include "rtc/native/capture_time.hpp"
#include "rtc/native/packet_trailer.hpp"
#include "rtc/native/peer_connection_factory.hpp"
#include "rtc/native/rtp_sender.hpp"
#include "rtc/native/transformed_frame_outputs.hpp"
#include "rtc/native/webrtc.hpp"

namespace livekit_ffi {

using tavix::e2ee::FrameCrypto;
using tavix::e2ee::VideoCodec;

// What the cryptor needs to ask the engine which codec a payload type is.
struct FrameCryptor::CodecSource {
  std::shared_ptr<RtcRuntime> runtime;  // keeps the signaling thread alive
  // The factory functions below set one of these two and leave the other null; a codec request
  // reads the sender's parameters if there is one, otherwise the receiver's.
  rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver;
};

// The engine-facing end of a cryptor. Frames are processed one after another on queue_, which
// gives FrameCrypto the single transforming thread it requires, while codec answers and callback
// registration may come from other threads.
class FrameCryptorTransformer : public webrtc::FrameTransformerInterface {
 public:
  // Asked (on the cryptor's queue) for the codecs of the payload types when
  // a frame comes with one it does not know.
  using CodecRequest = std::function<void(FrameCryptorTransformer& self)>;

  FrameCryptorTransformer(TransformDirection direction, std::string participant_id,
                          tavix::e2ee::EncryptionAlgorithm algorithm,
                          std::shared_ptr<tavix::e2ee::KeyProvider> key_provider, tavix::e2ee::MediaKind kind)
      : crypto_(direction, std::move(participant_id), algorithm, std::move(key_provider)),
        kind_(kind),
        queue_factory_(webrtc::CreateDefaultTaskQueueFactory()),
        queue_(std::make_unique<rtc::TaskQueue>(
            queue_factory_->CreateTaskQueue("FrameCryptor", webrtc::TaskQueueFactory::Priority::NORMAL))) {}

  // Queued tasks hold a plain this pointer, so none may run once the other members start to go.
  // The explicit reset keeps that true wherever queue_ is declared.
  ~FrameCryptorTransformer() override {
    // Stops the queue first: a running frame finishes, queued ones go.
    queue_.reset();
  }

  FrameCrypto& crypto() { return crypto_; }
  void set_codec_request(CodecRequest request) {
    std::lock_guard lock(codec_mutex_);
    codec_request_ = std::move(request);
  }
  // Replaces the whole table and lets the next question through. If the answer still lacks a
  // payload type, a later frame of that type asks again.
  void set_codecs(std::map<int, VideoCodec> codecs) {
    std::lock_guard lock(codec_mutex_);
    codecs_ = std::move(codecs);
    request_pending_ = false;
  }
  // Asks at most once per 200 ms and not while an answer is outstanding. Frames arriving at 0, 20
  // and 40 ms cause one question; if its answer at 50 ms does not help, the next can go out from
  // 200 ms on.
  void request_codecs() {
    CodecRequest request;
    {
      std::lock_guard lock(codec_mutex_);
      const auto now = std::chrono::steady_clock::now();
      if (request_pending_ || !codec_request_ || now - last_request_ < std::chrono::milliseconds(200)) return;
      request_pending_ = true;
      last_request_ = now;
      request = codec_request_;
    }
    // Called on a copy and outside the lock, so a request that ends up in set_codecs does not
    // block on codec_mutex_.
    request(*this);
  }

  // Returns to the engine's thread at once. The queue runs its tasks in order, so frames leave in
  // the order they came in. The lambda is mutable because it moves the captured frame out.
  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    queue_->PostTask([this, frame = std::move(frame)]() mutable { process(std::move(frame)); });
  }

  void RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override {
    outputs_.set_general(std::move(callback));
  }
  void RegisterTransformedFrameSinkCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback,
                                            uint32_t ssrc) override {
    outputs_.set_for(ssrc, std::move(callback));
  }
  void UnregisterTransformedFrameCallback() override { outputs_.clear_general(); }
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override { outputs_.clear_for(ssrc); }

 private:
  // The lookup has its own scope because request_codecs takes the same non-recursive mutex;
  // calling it with the lock held would deadlock.
  VideoCodec codec_for(uint8_t payload_type) {
    {
      std::lock_guard lock(codec_mutex_);
      auto it = codecs_.find(payload_type);
      if (it != codecs_.end()) return it->second;
    }
    // Until the engine answers, the bytes decide (NAL units or VP8 rules).
    request_codecs();
    return VideoCodec::Unknown;
  }

  // Runs on queue_. Audio frames skip the codec lookup, so their codec stays Unknown.
  void process(std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
    tavix::e2ee::FrameInfo info;
    info.kind = kind_;
    info.ssrc = frame->GetSsrc();
    info.timestamp = frame->GetTimestamp();
    if (kind_ == tavix::e2ee::MediaKind::Video) {
      // The cast relies on kind_, which the FrameCryptor takes from the media type of the very
      // sender or receiver that supplies the frames.
      auto* video = static_cast<webrtc::TransformableVideoFrameInterface*>(frame.get());
      info.key_frame = video->IsKeyFrame();
      info.codec = codec_for(frame->GetPayloadType());
    }
    // A view into the frame's own buffer, valid until SetData. The outcome owns its bytes, so
    // replacing the buffer from it is fine.
    const auto data = frame->GetData();
    auto outcome = crypto_.transform(tavix::e2ee::ByteView(data.data(), data.size()), info);
    // Returning destroys the frame, so the engine never gets it back. A Forward outcome falls
    // through both checks and leaves the frame as it came.
    if (outcome.action == tavix::e2ee::FrameOutcome::Action::Drop) return;
    if (outcome.action == tavix::e2ee::FrameOutcome::Action::Replace) frame->SetData(outcome.data);

    // Looked up after the cipher work rather than when the frame was queued, so a callback changed
    // in the meantime takes effect for frames still waiting.
    auto callback = outputs_.output_for(info.ssrc);
    if (!callback) {
      RTC_LOG(LS_WARNING) << "FrameCryptor: no callback for the transformed frame, ssrc=" << info.ssrc
                          << " rtp_ts=" << info.timestamp;
      return;
    }
    callback->OnTransformedFrame(std::move(frame));
  }

  FrameCrypto crypto_;
  const tavix::e2ee::MediaKind kind_;

  TransformedFrameOutputs outputs_;

  std::mutex codec_mutex_;
  std::map<int, VideoCodec> codecs_;                      // payload type -> codec; guarded by codec_mutex_
  CodecRequest codec_request_;                            // guarded by codec_mutex_
  bool request_pending_ = false;                          // guarded by codec_mutex_
  std::chrono::steady_clock::time_point last_request_{};  // guarded by codec_mutex_

  // Declared before the queue it creates, so that it is destroyed after it.
  std::unique_ptr<webrtc::TaskQueueFactory> queue_factory_;
  std::unique_ptr<rtc::TaskQueue> queue_;
};

namespace {

// Feeds the first transformer's output to the second.
class ChainLink : public webrtc::TransformedFrameCallback {
 public:
  explicit ChainLink(rtc::scoped_refptr<webrtc::FrameTransformerInterface> next) : next_(std::move(next)) {}
  void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    next_->Transform(std::move(frame));
  }

 private:
  rtc::scoped_refptr<webrtc::FrameTransformerInterface> next_;
};

// Two transformers in one slot: frames go through `first`, then `second`,
// then to the engine's callback.
class ChainedFrameTransformer : public webrtc::FrameTransformerInterface {
 public:
  ChainedFrameTransformer(rtc::scoped_refptr<webrtc::FrameTransformerInterface> first,
                          rtc::scoped_refptr<webrtc::FrameTransformerInterface> second, bool send)
      : first_(std::move(first)),
        second_(std::move(second)),
        link_(rtc::make_ref_counted<ChainLink>(second_)),
        send_(send) {}
  // The link holds a reference of its own to the second transformer, and the first may still hold
  // the link as its callback, so dropping second_ here need not destroy that transformer.
  ~ChainedFrameTransformer() override {
    second_ = nullptr;
    link_ = nullptr;
    first_ = nullptr;
  }

  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    // The cryptor ahead of the trailer finishes frames on its own queue, so
    // the trailer would never see one on the encoder's thread, where the
    // link from RTP timestamp to capture time is learnt. Learn it here.
    if (send_) encoded_frame_capture_time_us(frame->GetSsrc(), frame->GetTimestamp());
    first_->Transform(std::move(frame));
  }
  // The second transformer gets its output before the first is connected to it. The other way
  // round, a frame could come through the link while the second still has nowhere to send it.
  void RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override {
    second_->RegisterTransformedFrameCallback(std::move(callback));
    first_->RegisterTransformedFrameCallback(link_);
  }
  void RegisterTransformedFrameSinkCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback,
                                            uint32_t ssrc) override {
    second_->RegisterTransformedFrameSinkCallback(std::move(callback), ssrc);
    first_->RegisterTransformedFrameSinkCallback(link_, ssrc);
  }
  // Takes the first transformer off the link before the second loses its output, the reverse of
  // registration.
  void UnregisterTransformedFrameCallback() override {
    first_->UnregisterTransformedFrameCallback();
    second_->UnregisterTransformedFrameCallback();
  }
  // Same order as above, for one SSRC.
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override {
    first_->UnregisterTransformedFrameSinkCallback(ssrc);
    second_->UnregisterTransformedFrameSinkCallback(ssrc);
  }

 private:
  rtc::scoped_refptr<webrtc::FrameTransformerInterface> first_;
  rtc::scoped_refptr<webrtc::FrameTransformerInterface> second_;
  rtc::scoped_refptr<ChainLink> link_;
  const bool send_;
};

// Keyed by payload type, which is what a frame carries: an entry with type 96 and name VP8 makes
// frames of type 96 resolve to the codec of that name. If a type is listed twice, the last entry
// wins.
std::map<int, VideoCodec> codecs_of(const webrtc::RtpParameters& parameters) {
  std::map<int, VideoCodec> codecs;
  for (const auto& codec : parameters.codecs)
    codecs[codec.payload_type] = tavix::e2ee::video_codec_from_name(codec.name);
  return codecs;
}

// A sender is hooked between encoder and packetizer, a receiver between depacketizer and decoder.
// The slot takes one transformer, so a later call replaces the earlier one; with neither object
// nothing happens.
void install(const rtc::scoped_refptr<webrtc::RtpSenderInterface>& sender,
             const rtc::scoped_refptr<webrtc::RtpReceiverInterface>& receiver,
             rtc::scoped_refptr<webrtc::FrameTransformerInterface> transformer) {
  if (sender) sender->SetEncoderToPacketizerFrameTransformer(std::move(transformer));
  else if (receiver) receiver->SetDepacketizerToDecoderFrameTransformer(std::move(transformer));
}

}  // namespace

// Needs a sender or a receiver: with both null the media type below would be read through a null
// pointer. If both were given, the sender would decide the direction and the slot.
FrameCryptor::FrameCryptor(std::shared_ptr<RtcRuntime> runtime, std::string participant_id, uint32_t algorithm,
                           std::shared_ptr<tavix::e2ee::KeyProvider> key_provider,
                           rtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
                           rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver)
    : runtime_(std::move(runtime)),
      participant_id_(std::move(participant_id)),
      sender_(std::move(sender)),
      receiver_(std::move(receiver)) {
  // The media type of the sender or receiver itself, which (unlike its
  // track's kind) is there even when no track is attached.
  const auto media = sender_ ? sender_->media_type() : receiver_->media_type();
  // Anything that is not audio is treated as video.
  const auto kind = media == cricket::MEDIA_TYPE_AUDIO ? tavix::e2ee::MediaKind::Audio : tavix::e2ee::MediaKind::Video;
  transformer_ = rtc::make_ref_counted<FrameCryptorTransformer>(
      sender_ ? TransformDirection::Send : TransformDirection::Receive, participant_id_,
      tavix::e2ee::algorithm_from_value(algorithm), std::move(key_provider), kind);

  // This member is the lasting owner of the source. The request holds it weakly, so once the
  // cryptor is gone the lock fails and no question is posted.
  codecs_ = std::make_shared<CodecSource>(CodecSource{runtime_, sender_, receiver_});
  if (kind == tavix::e2ee::MediaKind::Video) {
    // Asks on the signaling thread; the transformer is only referenced while
    // the question is out, and the sender or receiver only while the
    // cryptor lives (the slot holds the transformer, so it must not hold
    // them back).
    transformer_->set_codec_request([weak = std::weak_ptr<CodecSource>(codecs_)](FrameCryptorTransformer& self) {
      auto source = weak.lock();
      if (!source) return;
      // The task carries its own references, so it can still run if the cryptor is destroyed
      // between posting and running.
      source->runtime->signaling_thread()->PostTask([self = rtc::scoped_refptr<FrameCryptorTransformer>(&self),
                                                     sender = source->sender, receiver = source->receiver] {
        self->set_codecs(codecs_of(sender ? sender->GetParameters() : receiver->GetParameters()));
      });
    });
    // Asks ahead of the first frame, so the table may be filled by the time one arrives. It has to
    // follow set_codec_request, as without a request it returns without doing anything.
    transformer_->request_codecs();
  }
  // Installed last, so frames cannot arrive before the codec request is in place. They pass
  // unchanged until set_enabled turns the cryptor on.
  install(sender_, receiver_, transformer_);
}

// The sender's or receiver's slot may keep the transformer running after this. Clearing the state
// callback waits for a call in progress, so the observer is not used once it is released. Dropping
// the codec request stops further questions.
FrameCryptor::~FrameCryptor() {
  std::lock_guard lock(mutex_);
  if (observer_) {
    transformer_->crypto().set_state_callback(nullptr);
    observer_.reset();
  }
  transformer_->set_codec_request(nullptr);
}

// The callback and observer_ share ownership of the observer, and a null one is accepted and
// ignored. The callback runs with FrameCrypto's state mutex held, so an observer must not call
// last_state or register_observer from inside it: both take that mutex.
void FrameCryptor::register_observer(std::unique_ptr<RtcFrameCryptorObserverWrapper> observer) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<RtcFrameCryptorObserverWrapper> next(std::move(observer));
  transformer_->crypto().set_state_callback(
      [next](const std::string& participant_id, tavix::e2ee::FrameCryptionState state) {
        if (next) next->on_frame_cryption_state_change(participant_id, static_cast<uint32_t>(state));
      });
  // The previous observer is released here, after the transformer let go.
  observer_ = std::move(next);
}

void FrameCryptor::set_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  transformer_->crypto().set_enabled(enabled);
}

// Reads an atomic flag, so it does not need mutex_; last_state relies on FrameCrypto's own lock in
// the same way.
bool FrameCryptor::enabled() const { return transformer_->crypto().enabled(); }

tavix::e2ee::FrameCryptionState FrameCryptor::last_state() const { return transformer_->crypto().last_state(); }

// The order mirrors between the two sides: a sender encrypts and then runs the trailer, a receiver
// runs the trailer and then decrypts. Decryption reads the key index from the frame's last byte,
// so whatever was put behind the encrypted frame must be gone before the cryptor sees it. The last
// argument turns on capture-time learning, which is for sending.
void FrameCryptor::attach_packet_trailer(rtc::scoped_refptr<webrtc::FrameTransformerInterface> trailer) {
  if (!trailer) return;
  rtc::scoped_refptr<webrtc::FrameTransformerInterface> cryptor(transformer_.get());
  rtc::scoped_refptr<webrtc::FrameTransformerInterface> chain;
  if (sender_) chain = rtc::make_ref_counted<ChainedFrameTransformer>(cryptor, trailer, true);
  else if (receiver_) chain = rtc::make_ref_counted<ChainedFrameTransformer>(trailer, cryptor, false);
  else return;
  chain_ = chain;
  // Takes the place of the bare cryptor that the constructor installed. chain_ keeps a reference
  // of its own, while the local one is moved into the slot.
  install(sender_, receiver_, std::move(chain));
}

// A null handler leaves the installed transformer as it is, as does a handler whose engine
// transformer is null.
void FrameCryptor::attach_packet_trailer(const std::shared_ptr<PacketTrailerHandler>& handler) {
  if (handler) attach_packet_trailer(handler->engine_transformer());
}

// Passing a sender and no receiver makes the cryptor encrypt. The runtime comes from the factory
// and supplies the signaling thread for codec questions.
std::shared_ptr<FrameCryptor> new_frame_cryptor_for_rtp_sender(const PeerConnectionFactory& factory,
                                                               std::string participant_id, uint32_t algorithm,
                                                               const KeyProvider& key_provider,
                                                               const RtpSender& sender) {
  return std::make_shared<FrameCryptor>(
      factory.runtime(), std::move(participant_id), algorithm, key_provider.provider(),
      rtc::scoped_refptr<webrtc::RtpSenderInterface>(sender.engine_sender()), nullptr);
}

// The counterpart for receiving: with the sender null, the cryptor decrypts and hooks in ahead of
// the decoder.
std::shared_ptr<FrameCryptor> new_frame_cryptor_for_rtp_receiver(const PeerConnectionFactory& factory,
                                                                 std::string participant_id, uint32_t algorithm,
                                                                 const KeyProvider& key_provider,
                                                                 const RtpReceiver& receiver) {
  return std::make_shared<FrameCryptor>(factory.runtime(), std::move(participant_id), algorithm,
                                        key_provider.provider(), nullptr,
                                        rtc::scoped_refptr<webrtc::RtpReceiverInterface>(receiver.engine_receiver()));
}

}  // namespace livekit_ffi
