// Encrypted video between two in-process peer connections over loopback:
// frames decode after encryption and decryption, a wrong key shows as the
// decryption-failed state, a receiver follows a sender that ratcheted, and
// a packet trailer chained beside the cryptor travels outside the
// encryption.
#include <gtest/gtest.h>
#include <pthread.h>

#include <api/frame_transformer_interface.h>
#include <rtc_base/ref_counted_object.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "rtc/bindings/e2ee.hpp"
#include "rtc/bindings/video_stream.hpp"
#include "rtc/native/jsep.hpp"
#include "rtc/native/media_stream.hpp"
#include "rtc/native/packet_trailer.hpp"
#include "rtc/native/peer_connection.hpp"
#include "rtc/native/peer_connection_factory.hpp"
#include "rtc/native/rtp_sender.hpp"
#include "rtc/native/video_frame.hpp"
#include "rtc/native/video_frame_buffer.hpp"
#include "rtc/native/video_track_source.hpp"
#include "rtc/native/webrtc.hpp"

namespace lf = livekit_ffi;
namespace trtc = tavix::rtc;
namespace e2ee = tavix::e2ee;
using namespace std::chrono_literals;

namespace {

#include "../native/loopback_peers.inc"

// pump() paints frames of this size and compares the decoded width with kWidth before it looks at
// the picture.
constexpr uint32_t kWidth = 320, kHeight = 180;
const std::vector<uint8_t> kMagic = {'P', 'R', 'O', 'B'};

// Stands in for the packet trailer: appends four bytes on a sender, checks
// and strips them on a receiver. On the receiver it also checks that what
// it sees is an encrypted frame: IV length 12 and key index 0 just before
// its own bytes.
class ProbeTrailer : public webrtc::FrameTransformerInterface {
 public:
  explicit ProbeTrailer(bool send) : send_(send) {}
  // Counted on the receiving side alone, while `frames` goes up on entry, before a frame can be
  // dropped. The two are equal there when each frame carried the magic and looked encrypted.
  std::atomic<int> sealed_frames{0};
  std::atomic<int> frames{0};

  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    auto view = frame->GetData();
    // GetData() is a view into the frame, so the bytes are copied before they are extended or cut,
    // and SetData() puts the result back.
    std::vector<uint8_t> data(view.begin(), view.end());
    ++frames;
    if (send_) {
      data.insert(data.end(), kMagic.begin(), kMagic.end());
    } else {
      // Six is the four magic bytes plus the two bytes read below. The size test comes first so
      // that end() - 4 stays inside the buffer. A new length for kMagic needs the literals here
      // and in the resize changed too.
      if (data.size() < 6 || !std::equal(kMagic.begin(), kMagic.end(), data.end() - 4)) return;  // dropped
      data.resize(data.size() - 4);
      // For a 100-byte frame, 96 bytes remain after the strip: data[94] must be the IV length and
      // data[95] the key index.
      if (data[data.size() - 2] == 12 && data.back() == 0) ++sealed_frames;
    }
    frame->SetData(data);
    // The callback is picked under the lock but called after it is released, so a callback that
    // registers or unregisters does not deadlock on mutex_. The local reference keeps it alive if
    // it is unregistered in between.
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback;
    {
      std::lock_guard lock(mutex_);
      auto it = sinks_.find(frame->GetSsrc());
      // A sink registered for the frame's SSRC wins over the general callback. With neither one
      // set, the frame is dropped.
      callback = it != sinks_.end() ? it->second : general_;
    }
    if (callback) callback->OnTransformedFrame(std::move(frame));
  }
  void RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override {
    std::lock_guard lock(mutex_);
    general_ = std::move(callback);
  }
  void RegisterTransformedFrameSinkCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback,
                                            uint32_t ssrc) override {
    std::lock_guard lock(mutex_);
    sinks_[ssrc] = std::move(callback);
  }
  void UnregisterTransformedFrameCallback() override {
    std::lock_guard lock(mutex_);
    general_ = nullptr;
  }
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override {
    std::lock_guard lock(mutex_);
    sinks_.erase(ssrc);
  }

 private:
  const bool send_;
  std::mutex mutex_;
  rtc::scoped_refptr<webrtc::TransformedFrameCallback> general_;
  std::map<uint32_t, rtc::scoped_refptr<webrtc::TransformedFrameCallback>> sinks_;
};

// Makes a 32-byte key that counts up from `seed`: 1 gives 1 to 32, and 99 gives 99 to 130.
std::vector<uint8_t> key_bytes(uint8_t seed) {
  std::vector<uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i);
  return key;
}

// One publisher (a) and one subscriber (b), each with its own key provider
// and a cryptor on its sender or receiver, enabled from the start.
struct EncryptedCall {
  std::shared_ptr<lf::PeerConnectionFactory> factory;
  Peer a, b;
  std::shared_ptr<lf::VideoTrackSource> source;
  std::shared_ptr<e2ee::KeyProvider> send_keys = std::make_shared<e2ee::KeyProvider>();
  std::shared_ptr<e2ee::KeyProvider> recv_keys = std::make_shared<e2ee::KeyProvider>();
  // Optional because a cryptor needs an RTP sender or receiver, and those exist only once start()
  // has set up the call.
  std::optional<trtc::FrameCryptor> sender_cryptor, receiver_cryptor;
  std::unique_ptr<trtc::NativeVideoStream> stream;
  Inbox<trtc::FrameCryptionState> sender_states, receiver_states;
  // Capture time in microseconds. It keeps rising across pump() calls, so a second pump continues
  // the same video.
  int64_t ts = 1'000'000;
  // The real packet trailer, when `with_trailer`: the values each frame was
  // sent with come back by RTP timestamp.
  bool with_trailer = false;
  std::shared_ptr<lf::PacketTrailerHandler> send_handler, recv_handler;
  uint32_t next_frame_id = 1;
  int tagged = 0;

  // Builds the call in a fixed order: keys, sending track and its cryptor, negotiation, then the
  // receiving cryptor and the stream. The probes and `with_trailer` are two separate ways to chain
  // a trailer, and the tests use one or the other.
  void start(const std::vector<uint8_t>& send_key, const std::vector<uint8_t>& recv_key,
             rtc::scoped_refptr<ProbeTrailer> send_trailer = nullptr,
             rtc::scoped_refptr<ProbeTrailer> recv_trailer = nullptr) {
    factory = loopback_factory();
    ASSERT_NE(factory, nullptr);
    std::tie(a, b) = connected_peers(*factory);
    send_keys->set_shared_key(0, e2ee::KeyMaterial::raw(send_key));
    recv_keys->set_shared_key(0, e2ee::KeyMaterial::raw(recv_key));
    const trtc::PeerConnectionFactory core_factory{trtc::SharedHandle<lf::PeerConnectionFactory>(factory)};

    auto sent = add_sent_video(*factory, a, "camera", kWidth, kHeight);
    ASSERT_NE(sent.transceiver, nullptr);
    source = sent.source;
    auto& transceiver = sent.transceiver;
    if (with_trailer) {
      // Made before the sending cryptor because the handler goes to two places: the source, which
      // is given the values with each captured frame, and the cryptor, which chains it.
      send_handler = lf::PacketTrailerHandler::new_for_sender(*factory, transceiver->sender());
      source->set_packet_trailer_handler(send_handler);
    }
    // Attached and enabled before negotiate(), so encryption is already in place when media can
    // start to flow.
    sender_cryptor = trtc::FrameCryptor::new_for_rtp_sender(
        core_factory, "alice", trtc::EncryptionAlgorithm::AesGcm,
        trtc::KeyProvider(trtc::SharedHandle<lf::KeyProvider>(std::make_shared<lf::KeyProvider>(send_keys))),
        trtc::RtpSender(trtc::SharedHandle<lf::RtpSender>(transceiver->sender())));
    sender_cryptor->on_state_change([this](const std::string&, trtc::FrameCryptionState s) { sender_states.push(s); });
    sender_cryptor->set_enabled(true);
    if (send_trailer) sender_cryptor->handle().deref().attach_packet_trailer(send_trailer);
    if (send_handler)
      sender_cryptor->attach_packet_trailer(trtc::PacketTrailerHandler(trtc::SharedHandle(send_handler)));
    negotiate(a, b);

    // The receiving transceiver comes out of the negotiation, so the subscriber's half cannot be
    // set up any earlier.
    auto remote = wait_remote_video(b);
    ASSERT_NE(remote.transceiver, nullptr);
    if (with_trailer)
      recv_handler = lf::PacketTrailerHandler::new_for_receiver(*factory, remote.transceiver->receiver());
    // The identity is that of the publisher whose frames are opened, not the subscriber's own. The
    // state callback reports the same name back.
    receiver_cryptor = trtc::FrameCryptor::new_for_rtp_receiver(
        core_factory, "alice", trtc::EncryptionAlgorithm::AesGcm,
        trtc::KeyProvider(trtc::SharedHandle<lf::KeyProvider>(std::make_shared<lf::KeyProvider>(recv_keys))),
        trtc::RtpReceiver(trtc::SharedHandle<lf::RtpReceiver>(remote.transceiver->receiver())));
    // Both state callbacks hold `this`, so the EncryptedCall must stay where it is once start()
    // has run.
    receiver_cryptor->on_state_change([this](const std::string& who, trtc::FrameCryptionState s) {
      EXPECT_EQ(who, "alice");
      receiver_states.push(s);
    });
    receiver_cryptor->set_enabled(true);
    if (recv_trailer) receiver_cryptor->handle().deref().attach_packet_trailer(recv_trailer);
    if (recv_handler)
      receiver_cryptor->attach_packet_trailer(trtc::PacketTrailerHandler(trtc::SharedHandle(recv_handler)));

    ASSERT_NE(remote.track, nullptr);
    stream = std::make_unique<trtc::NativeVideoStream>(
        trtc::RtcVideoTrack(trtc::SharedHandle<lf::VideoTrack>(remote.track)), 8);
  }

  // Pushes bright frames at 30 fps for up to `limit`; the number of decoded
  // full-size frames whose picture survived, stopping at `enough`.
  int pump(std::chrono::milliseconds limit, int enough) {
    int good = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && good < enough) {
      // The user timestamp is tied to the frame id: frame 7 is sent with 1'000'007. That lets the
      // check below work without a list of sent frames.
      source->on_captured_frame(*uniform_frame(kWidth, kHeight, 200, ts),
                                {with_trailer, 1'000'000u + next_frame_id, next_frame_id});
      ++next_frame_id;
      ts += 33'333;
      // The wake-up callback can be empty because the loop polls again after each sleep. One poll
      // is made per pushed frame.
      auto poll = stream->poll([] {});
      if (poll.frame && recv_handler) {
        // The lookup goes by the decoded frame's RTP timestamp. The result counts when it is
        // present and equals 1'000'000 plus the handler's last frame id, so a value from a
        // different frame is not counted.
        const uint64_t user_timestamp = recv_handler->lookup(poll.frame->rtp_timestamp);
        if (user_timestamp != lf::kNoUserTimestamp && user_timestamp == 1'000'000u + recv_handler->last_frame_id())
          ++tagged;
      }
      if (poll.frame && poll.frame->buffer && poll.frame->buffer->width() == kWidth) {
        auto i420 = poll.frame->buffer->to_i420();
        // Samples the middle pixel, row 90 and column 160 at full size. Rows are stepped by the
        // stride, which may be larger than the width.
        const uint8_t luma = i420.data().y[(i420.height() / 2) * i420.strides().y + i420.width() / 2];
        // The frames are painted with 200 and the codec is lossy, so 186 to 214 pass.
        if (luma > 185 && luma < 215) ++good;
      }
      std::this_thread::sleep_for(33ms);
    }
    return good;
  }

  // The stream goes first, so nothing is still reading video when the connections close. The null
  // checks cover a start() that gave up before the peers existed.
  void stop() {
    stream.reset();
    if (a.pc) a.pc->close();
    if (b.pc) b.pc->close();
  }
};

// States are taken out of the inbox while searching, and those before the wanted one are lost.
// With DecryptionFailed and then Ok queued, asking for Ok uses up both, so the order of calls on
// one inbox matters.
bool saw(Inbox<trtc::FrameCryptionState>& inbox, trtc::FrameCryptionState wanted,
         std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waits for what is left of the limit, so several unwanted states do not stretch the total
    // time.
    auto state = inbox.pop(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (state && *state == wanted) return true;
  }
  return false;
}

}  // namespace

TEST(E2eeLoopback, EncryptedVideoDecodesAndFollowsASenderRatchet) {
  auto send_probe = rtc::make_ref_counted<ProbeTrailer>(true);
  auto recv_probe = rtc::make_ref_counted<ProbeTrailer>(false);
  EncryptedCall call;
  call.start(key_bytes(1), key_bytes(1), send_probe, recv_probe);
  EXPECT_GE(call.pump(15s, 5), 5);
  EXPECT_TRUE(saw(call.sender_states, trtc::FrameCryptionState::Ok));
  EXPECT_TRUE(saw(call.receiver_states, trtc::FrameCryptionState::Ok));
  // The trailer stood outside the encryption on both ends.
  EXPECT_GT(recv_probe->sealed_frames.load(), 0);
  // Equality alone would also hold at zero frames, which is why the check above asks for at least
  // one.
  EXPECT_EQ(recv_probe->sealed_frames.load(), recv_probe->frames.load());

  // The publisher moves its key one step on; the subscriber follows.
  ASSERT_TRUE(call.send_keys->ratchet_shared_key(0));
  // Frames must flow before the next two checks, because the subscriber learns of the new key from
  // frames sealed with it.
  EXPECT_GE(call.pump(10s, 5), 5);
  EXPECT_TRUE(saw(call.receiver_states, trtc::FrameCryptionState::KeyRatcheted));
  // Nobody set the new key on recv_keys, so equal exports show that the receiver derived the same
  // step by itself.
  EXPECT_EQ(call.recv_keys->export_shared_key(0), call.send_keys->export_shared_key(0));
  call.stop();
}

TEST(E2eeLoopback, ThePacketTrailerTravelsBesideTheEncryption) {
  EncryptedCall call;
  call.with_trailer = true;
  call.start(key_bytes(1), key_bytes(1));
  EXPECT_GE(call.pump(15s, 10), 10);
  // The bar is lower than the ten good frames because a decoded frame whose values do not match
  // the handler's latest id is left out of the count.
  EXPECT_GE(call.tagged, 5) << "the trailer's values came back for decoded frames";
  EXPECT_TRUE(saw(call.receiver_states, trtc::FrameCryptionState::Ok));
  call.stop();
}

TEST(E2eeLoopback, WrongKeyShowsAsDecryptionFailed) {
  EncryptedCall call;
  // Both sides hold a key at index 0, but with different bytes, so the failure comes from the key
  // itself and not from an empty slot.
  call.start(key_bytes(1), key_bytes(99));
  // An empty trailer leaves the cryptor's own transformer in place.
  call.sender_cryptor->handle().deref().attach_packet_trailer(std::shared_ptr<lf::PacketTrailerHandler>());
  // The two typed empty values select different overloads, a shared_ptr for the sender and a
  // scoped_refptr for the receiver, so both are exercised.
  call.receiver_cryptor->handle().deref().attach_packet_trailer(
      rtc::scoped_refptr<webrtc::FrameTransformerInterface>());
  // With no good frame to stop it early, this pump runs its full three seconds, roughly 90 frames.
  EXPECT_EQ(call.pump(3s, 1), 0) << "nothing decodes without the key";
  EXPECT_TRUE(saw(call.receiver_states, trtc::FrameCryptionState::DecryptionFailed));
  EXPECT_EQ(call.receiver_cryptor->handle().deref().last_state(), e2ee::FrameCryptionState::DecryptionFailed);

  // With the right key set again the picture comes back.
  call.recv_keys->set_shared_key(0, e2ee::KeyMaterial::raw(key_bytes(1)));
  // The key is replaced in the running call, with no new cryptor or negotiation, so this also
  // shows that earlier failures do not shut the receiver down for good.
  EXPECT_GE(call.pump(15s, 3), 3);
  call.stop();
}
