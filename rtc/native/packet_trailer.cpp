/*
 * Carries per-frame metadata alongside encoded video by adding bytes behind the payload on the way
 * out and taking them off on the way in. When sending, values recorded under a capture time are
 * found again once the encoded frame arrives; when receiving, parsed values are stored under the
 * RTP timestamp and handed out once by a later lookup. Each of the two tables is a bounded map
 * paired with a queue of its keys, so insertions and removals must touch both under the same
 * mutex. The handler at the end installs a transformer on one sender or receiver and forwards the
 * core's calls to it.
 */
#include "rtc/native/packet_trailer.hpp"

#include <api/rtp_receiver_interface.h>
#include <api/rtp_sender_interface.h>
#include <rtc_base/logging.h>
#include <rtc_base/ref_counted_object.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "base/check.hpp"
#include "base/frame_timeline.hpp"
#include "rtc/native/bridge.hpp"
#include "rtc/native/capture_time.hpp"
#include "rtc/native/packet_trailer_transformer.hpp"
#include "rtc/native/peer_connection_factory.hpp"
#include "rtc/native/rtp_sender.hpp"

namespace livekit_ffi {

namespace {

constexpr uint8_t kMagic[4] = {'L', 'K', 'T', 'S'};
constexpr uint8_t kTagUserTimestamp = 1;
constexpr uint8_t kTagFrameId = 2;

int64_t wall_clock_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes the low `bytes` bytes of `value`, most significant first, each inverted. Value 0x0102
// with bytes = 4 is shifted by 24, 16, 8 and 0, giving 00 00 01 02, stored as FF FF FE FD. The
// cast drops the upper bits that the 64-bit complement sets.
void put_complemented(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(~(value >> (8 * i))));
}

// Inverse of put_complemented, with the width taken from the span: FF FF FE FD gives 0x0102.
// Without the cast, ~b would be a negative int and set all the higher bits of the result. Only
// eight bytes fit, so the parser checks the element length before calling.
uint64_t read_complemented(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  for (uint8_t b : bytes) value = (value << 8) | static_cast<uint8_t>(~b);
  return value;
}

std::string frame_ids(uint32_t ssrc, uint32_t rtp_timestamp) {
  return " ssrc=" + std::to_string(ssrc) + " rtp_ts=" + std::to_string(rtp_timestamp);
}

}  // namespace

// ---- wire format ----

std::vector<uint8_t> append_trailer(std::span<const uint8_t> payload, const TrailerValues& values) {
  // Frame id 0 means "none" and takes no space; the reader reports 0 for an absent element, so
  // both ends agree.
  const std::size_t trailer = values.frame_id != 0 ? kTrailerSizeWithFrameId : kTrailerSize;
  std::vector<uint8_t> out;
  out.reserve(payload.size() + trailer);
  out.insert(out.end(), payload.begin(), payload.end());
  out.push_back(static_cast<uint8_t>(~kTagUserTimestamp));
  // An element's length byte counts its value only, not the two header bytes. The sizes follow: 2
  // + 8 for this element plus 5 closing bytes is 15, and 2 + 4 more for the frame id is 21.
  out.push_back(static_cast<uint8_t>(~8u));
  put_complemented(out, values.user_timestamp, 8);
  if (values.frame_id != 0) {
    out.push_back(static_cast<uint8_t>(~kTagFrameId));
    out.push_back(static_cast<uint8_t>(~4u));
    put_complemented(out, values.frame_id, 4);
  }
  // The length covers the whole trailer, itself and the magic included, so a reader can find the
  // start by counting back from the end. 15 is stored as 0xF0 and 21 as 0xEA.
  out.push_back(static_cast<uint8_t>(~trailer));
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  return out;
}

ParsedTrailer parse_trailer(std::span<const uint8_t> payload) {
  ParsedTrailer none{payload.size(), std::nullopt};
  const std::size_t size = payload.size();
  // The size test must come first: the magic comparison and the length byte reach back five bytes
  // from the end.
  if (size < 5 || !std::equal(std::begin(kMagic), std::end(kMagic), payload.end() - 4)) return none;
  const std::size_t length = static_cast<uint8_t>(~payload[size - 5]);
  // Both bounds protect the unsigned subtractions below: a length under 5 would wrap `length - 5`,
  // and one above `size` would wrap `size - length`.
  if (length < 5 || length > size) return none;

  // The elements alone, without the length byte and the magic. For a 100-byte payload with a
  // 15-byte trailer, size is 115 and the area is the 10 bytes from offset 100.
  const auto area = payload.subspan(size - length, length - 5);
  TrailerValues values;
  bool read_any = false;
  std::size_t offset = 0;
  if (area.size() >= 2) {
    while (true) {
      const uint8_t tag = static_cast<uint8_t>(~area[offset]);
      const std::size_t element = static_cast<uint8_t>(~area[offset + 1]);
      // An element that claims more bytes than the area holds ends the scan; values read before it
      // are kept.
      if (offset + 2 + element > area.size()) break;
      const auto value = area.subspan(offset + 2, element);
      // A known tag with an unexpected length is stepped over like an unknown one. If a tag occurs
      // twice, the later value wins.
      if (tag == kTagUserTimestamp && element == 8) {
        values.user_timestamp = read_complemented(value);
        read_any = true;
      } else if (tag == kTagFrameId && element == 4) {
        values.frame_id = static_cast<uint32_t>(read_complemented(value));
        read_any = true;
      }
      // Go on only while another element header still fits.
      if (offset + element + 4 > area.size()) break;
      // The next header starts 2 + element bytes on and needs two bytes itself, hence the 4 in the
      // test above. With both elements the area is 16 bytes: after the first, 0 + 8 + 4 = 12 fits
      // and offset becomes 10; after the second, 10 + 4 + 4 = 18 does not, and the loop ends.
      offset += 2 + element;
    }
  }
  // Matching magic without one known element counts as no trailer, so `none` keeps the full
  // payload size and nothing is cut off.
  if (!read_any) return none;
  return ParsedTrailer{size - length, values};
}

// ---- the transformer ----

PacketTrailerTransformer::PacketTrailerTransformer(TransformDirection direction, CaptureTimeLookup capture_time,
                                                   Clock clock)
    : direction_(direction),
      capture_time_(capture_time ? std::move(capture_time) : CaptureTimeLookup(encoded_frame_capture_time_us)),
      clock_(clock ? std::move(clock) : Clock(wall_clock_us)) {}

PacketTrailerTransformer::~PacketTrailerTransformer() = default;

void PacketTrailerTransformer::RegisterTransformedFrameCallback(
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) {
  outputs_.set_general(std::move(callback));
}

void PacketTrailerTransformer::RegisterTransformedFrameSinkCallback(
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback, uint32_t ssrc) {
  outputs_.set_for(ssrc, std::move(callback));
}

void PacketTrailerTransformer::UnregisterTransformedFrameCallback() { outputs_.clear_general(); }

void PacketTrailerTransformer::UnregisterTransformedFrameSinkCallback(uint32_t ssrc) { outputs_.clear_for(ssrc); }

rtc::scoped_refptr<webrtc::TransformedFrameCallback> PacketTrailerTransformer::output_for(uint32_t ssrc) const {
  return outputs_.output_for(ssrc);
}

void PacketTrailerTransformer::Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
  if (!frame) return;
  // Sending does not look at enabled_ here: transform_send still finds the metadata and reports
  // timing when disabled, and leaves out only the trailer. A disabled receiver skips
  // transform_receive altogether, so the payload is passed on unchanged, nothing is stored and no
  // event is reported.
  if (direction_ == TransformDirection::Send) {
    transform_send(std::move(frame));
    return;
  }
  if (enabled_.load()) {
    transform_receive(std::move(frame));
    return;
  }
  // Read before the frame is moved into the output. The move happens only in the branch that
  // returns, so the warning below can still ask the frame for its timestamp.
  const uint32_t ssrc = frame->GetSsrc();
  if (auto output = output_for(ssrc)) {
    output->OnTransformedFrame(std::move(frame));
    return;
  }
  engine_log(LogSeverity::Warning, "PacketTrailerTransformer::Transform (disabled) has no callback direction=recv" +
                                       frame_ids(ssrc, frame->GetTimestamp()));
}

void PacketTrailerTransformer::record_frame_metadata(int64_t capture_time_us, uint64_t user_timestamp,
                                                     uint32_t frame_id) {
  // Integer division cuts to the millisecond: 1234567 becomes 1234000. The send lookup compares
  // keys exactly, so both sides must use whole milliseconds.
  const int64_t key = capture_time_us / 1000 * 1000;
  std::lock_guard lock(capture_mutex_);
  // Only a new key makes room: overwriting one must not evict another.
  if (capture_table_.find(key) == capture_table_.end()) {
    // Evicts in order of first insertion: with 300 entries the oldest goes and the new one brings
    // the count back to 300. An overwritten key keeps its old place in the queue.
    while (capture_table_.size() >= kMaxEntries && !capture_fifo_.empty()) {
      capture_table_.erase(capture_fifo_.front());
      capture_fifo_.pop_front();
    }
    capture_fifo_.push_back(key);
  }
  capture_table_[key] = TrailerValues{user_timestamp, frame_id};
}

TrailerValues PacketTrailerTransformer::lookup_send_metadata(uint32_t ssrc, uint32_t rtp_timestamp) {
  // Called before capture_mutex_ is taken, so the supplied function never runs under the lock.
  const auto capture = capture_time_(ssrc, rtp_timestamp);
  if (!capture) {
    engine_log(LogSeverity::Warning,
               "PacketTrailerTransformer::TransformSend CaptureTime() not available" + frame_ids(ssrc, rtp_timestamp));
    return {};
  }
  // Not removed: every simulcast layer of one capture finds it.
  std::lock_guard lock(capture_mutex_);
  // The capture time is used as the key without truncation. A miss gives zero values and no log
  // entry.
  auto it = capture_table_.find(*capture);
  return it == capture_table_.end() ? TrailerValues{} : it->second;
}

// Missing metadata does not hold a frame back: it goes out with zero values, which still produce a
// 15-byte trailer when enabled. Stage 1 is reported for each frame that gets here, stage 2 only
// when an output exists to take it.
void PacketTrailerTransformer::transform_send(std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
  const uint32_t ssrc = frame->GetSsrc();
  const uint32_t rtp_timestamp = frame->GetTimestamp();
  const TrailerValues values = lookup_send_metadata(ssrc, rtp_timestamp);
  tavix::frame_timeline::note_now("encoded", values.user_timestamp, 0, rtp_timestamp);
  notify_publish_timing(1, values.user_timestamp, values.frame_id);
  if (enabled_.load()) {
    // `data` is a view into the frame's own buffer. append_trailer builds a separate vector, so
    // SetData can replace that buffer without reading from it.
    const auto data = frame->GetData();
    const auto with_trailer = append_trailer(std::span<const uint8_t>(data.data(), data.size()), values);
    frame->SetData(with_trailer);
  }
  if (auto output = output_for(ssrc)) {
    notify_publish_timing(2, values.user_timestamp, values.frame_id);
    output->OnTransformedFrame(std::move(frame));
    return;
  }
  engine_log(LogSeverity::Warning,
             "PacketTrailerTransformer::TransformSend has no callback" + frame_ids(ssrc, rtp_timestamp));
}

void PacketTrailerTransformer::store_received(uint32_t ssrc, uint32_t rtp_timestamp, const TrailerValues& values) {
  std::lock_guard lock(rtp_mutex_);
  // A new SSRC (a simulcast layer switch) makes the other layers' entries
  // unreachable: their frames will not be decoded any more.
  if (last_ssrc_ != 0 && last_ssrc_ != ssrc) {
    // Only entries of other SSRCs go. Map entry and queue key are removed together, and the scan
    // continues from the iterator that erase returns, because erasing from a deque invalidates the
    // others.
    for (auto it = rtp_fifo_.begin(); it != rtp_fifo_.end();) {
      auto entry = rtp_table_.find(*it);
      if (entry != rtp_table_.end() && entry->second.ssrc != ssrc) {
        rtp_table_.erase(entry);
        it = rtp_fifo_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // 0 stands for "no SSRC seen yet", which lets the first stored frame skip the purge.
  last_ssrc_ = ssrc;
  // A repeated timestamp replaces the values and SSRC in place, without evicting anything or
  // queueing the key twice.
  if (rtp_table_.find(rtp_timestamp) == rtp_table_.end()) {
    while (rtp_table_.size() >= kMaxEntries && !rtp_fifo_.empty()) {
      rtp_table_.erase(rtp_fifo_.front());
      rtp_fifo_.pop_front();
    }
    rtp_fifo_.push_back(rtp_timestamp);
  }
  rtp_table_[rtp_timestamp] = ReceivedEntry{values, ssrc};
}

void PacketTrailerTransformer::transform_receive(std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
  const uint32_t ssrc = frame->GetSsrc();
  const uint32_t rtp_timestamp = frame->GetTimestamp();
  const auto data = frame->GetData();
  const auto parsed = parse_trailer(std::span<const uint8_t>(data.data(), data.size()));
  if (parsed.values) {
    // Stored before the frame is handed on, so the entry is already there when the decoded frame
    // is looked up.
    store_received(ssrc, rtp_timestamp, *parsed.values);
    // SetData copies, so the view into the old payload may be handed in.
    frame->SetData(rtc::ArrayView<const uint8_t>(data.data(), parsed.payload_size));
  }
  // A frame without a trailer passes through unchanged and reports zeros in its timing events.
  const TrailerValues values = parsed.values.value_or(TrailerValues{});
  tavix::frame_timeline::note_now("received", values.user_timestamp, 0, rtp_timestamp);
  notify_subscribe_timing(0, values.user_timestamp, values.frame_id);
  if (auto output = output_for(ssrc)) {
    notify_subscribe_timing(1, values.user_timestamp, values.frame_id);
    output->OnTransformedFrame(std::move(frame));
    return;
  }
  engine_log(LogSeverity::Warning,
             "PacketTrailerTransformer::TransformReceive has no callback" + frame_ids(ssrc, rtp_timestamp));
}

std::optional<TrailerValues> PacketTrailerTransformer::lookup(uint32_t rtp_timestamp) {
  std::lock_guard lock(rtp_mutex_);
  auto it = rtp_table_.find(rtp_timestamp);
  if (it == rtp_table_.end()) return std::nullopt;
  // Copied out first, because the erase below invalidates `it`.
  const TrailerValues values = it->second.values;
  rtp_table_.erase(it);
  // The key must leave the queue too. Left behind, it would be queued a second time if the
  // timestamp came back, and the stale copy could then evict the newer entry early. The search is
  // linear over a queue of bounded length.
  if (auto place = std::find(rtp_fifo_.begin(), rtp_fifo_.end(), rtp_timestamp); place != rtp_fifo_.end()) {
    rtp_fifo_.erase(place);
  }
  return values;
}

std::size_t PacketTrailerTransformer::capture_table_size() const {
  std::lock_guard lock(capture_mutex_);
  return capture_table_.size();
}

std::size_t PacketTrailerTransformer::rtp_table_size() const {
  std::lock_guard lock(rtp_mutex_);
  return rtp_table_.size();
}

void PacketTrailerTransformer::notify_publish_timing(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id) {
  // Stage 0 comes from the video source, as the frame enters the engine.
  if (stage == 0) tavix::frame_timeline::note_now("engine_in", user_timestamp);
  // The atomic flag spares frames the mutex while no observer is installed. It is only a hint: the
  // observer may be cleared before the lock is taken, so the copied pointer is tested again below.
  if (!has_publish_observer_.load()) return;
  std::shared_ptr<VideoPublishTimingObserverWrapper> observer;
  {
    std::lock_guard lock(publish_mutex_);
    // The copy keeps the observer alive through the call even if it is replaced meanwhile, and
    // calling it unlocked lets it install or clear observers without deadlock.
    observer = publish_observer_;
  }
  if (observer) observer->on_publish_timing(TimingEvent{stage, clock_(), user_timestamp, frame_id});
}

void PacketTrailerTransformer::notify_subscribe_timing(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id) {
  if (!has_subscribe_observer_.load()) return;
  std::shared_ptr<VideoSubscribeTimingObserverWrapper> observer;
  {
    std::lock_guard lock(subscribe_mutex_);
    // Copied under the lock and called outside it, for the same reasons as in
    // notify_publish_timing.
    observer = subscribe_observer_;
  }
  if (observer) observer->on_subscribe_timing(TimingEvent{stage, clock_(), user_timestamp, frame_id});
}

void PacketTrailerTransformer::set_publish_observer(std::shared_ptr<VideoPublishTimingObserverWrapper> observer) {
  std::shared_ptr<VideoPublishTimingObserverWrapper> previous;
  {
    std::lock_guard lock(publish_mutex_);
    previous = std::move(publish_observer_);
    publish_observer_ = std::move(observer);
    // Updated under the mutex, so that racing setters cannot leave the flag and the pointer in
    // disagreement.
    has_publish_observer_.store(publish_observer_ != nullptr);
  }
  // `previous` is released here, outside the mutex (unless an event in
  // flight still holds it).
}

void PacketTrailerTransformer::set_subscribe_observer(std::shared_ptr<VideoSubscribeTimingObserverWrapper> observer) {
  // Declared outside the block so that it outlives the lock: the old observer's destructor then
  // runs without subscribe_mutex_ held.
  std::shared_ptr<VideoSubscribeTimingObserverWrapper> previous;
  {
    std::lock_guard lock(subscribe_mutex_);
    previous = std::move(subscribe_observer_);
    subscribe_observer_ = std::move(observer);
    has_subscribe_observer_.store(subscribe_observer_ != nullptr);
  }
}

// ---- the handler ----

PacketTrailerHandler::PacketTrailerHandler(rtc::scoped_refptr<PacketTrailerTransformer> transformer,
                                           std::shared_ptr<RtcRuntime> runtime)
    : runtime_(std::move(runtime)), transformer_(std::move(transformer)) {
  // Tests the member, as the parameter of the same purpose has been moved from by now.
  TAVIX_CHECK(transformer_ != nullptr);
  RTC_LOG(LS_VERBOSE) << "PacketTrailerHandler()";
}

PacketTrailerHandler::~PacketTrailerHandler() {
  RTC_LOG(LS_VERBOSE) << "~PacketTrailerHandler()";
  // The subscription this reader served has ended: no frame is routed
  // through it any more, and a delegate the engine left registered is freed.
  if (receiver_) transformer_->release_outputs();
}

std::shared_ptr<PacketTrailerHandler> PacketTrailerHandler::new_for_sender(PeerConnectionFactory& factory,
                                                                           std::shared_ptr<RtpSender> sender) {
  TAVIX_CHECK(sender != nullptr);
  auto transformer = rtc::make_ref_counted<PacketTrailerTransformer>(TransformDirection::Send);
  auto handler = std::make_shared<PacketTrailerHandler>(transformer, factory.runtime());
  sender->engine_sender()->SetEncoderToPacketizerFrameTransformer(transformer);
  // Moved last, since the installation above still needs `sender`. From here on the handler shares
  // ownership of the sender.
  handler->sender_ = std::move(sender);
  return handler;
}

std::shared_ptr<PacketTrailerHandler> PacketTrailerHandler::new_for_receiver(PeerConnectionFactory& factory,
                                                                             std::shared_ptr<RtpReceiver> receiver) {
  TAVIX_CHECK(receiver != nullptr);
  auto transformer = rtc::make_ref_counted<PacketTrailerTransformer>(TransformDirection::Receive);
  auto handler = std::make_shared<PacketTrailerHandler>(transformer, factory.runtime());
  receiver->engine_receiver()->SetDepacketizerToDecoderFrameTransformer(transformer);
  // Setting receiver_ also marks this as a receive handler: the destructor releases the
  // transformer's outputs only when it is set.
  handler->receiver_ = std::move(receiver);
  return handler;
}

void PacketTrailerHandler::set_enabled(bool enabled) { transformer_->set_enabled(enabled); }

uint64_t PacketTrailerHandler::lookup(uint32_t rtp_timestamp) {
  const auto found = transformer_->lookup(rtp_timestamp);
  // A miss leaves last_frame_id_ at the value of the previous hit, so it is meaningful only after
  // a successful lookup.
  if (!found) return kNoUserTimestamp;
  last_frame_id_.store(found->frame_id);
  return found->user_timestamp;
}

uint32_t PacketTrailerHandler::last_frame_id() const { return last_frame_id_.load(); }

void PacketTrailerHandler::notify_subscribe_timing(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id) {
  transformer_->notify_subscribe_timing(stage, user_timestamp, frame_id);
}

void PacketTrailerHandler::set_publish_timing_observer(std::unique_ptr<VideoPublishTimingObserverWrapper> observer) {
  // Turned into shared ownership so that an event in flight can hold the observer while it is
  // being replaced.
  transformer_->set_publish_observer(std::shared_ptr<VideoPublishTimingObserverWrapper>(std::move(observer)));
}

void PacketTrailerHandler::clear_publish_timing_observer() { transformer_->set_publish_observer(nullptr); }

void PacketTrailerHandler::set_subscribe_timing_observer(
    std::unique_ptr<VideoSubscribeTimingObserverWrapper> observer) {
  transformer_->set_subscribe_observer(std::shared_ptr<VideoSubscribeTimingObserverWrapper>(std::move(observer)));
}

void PacketTrailerHandler::clear_subscribe_timing_observer() { transformer_->set_subscribe_observer(nullptr); }

void PacketTrailerHandler::record_frame_metadata(int64_t capture_time_us, uint64_t user_timestamp, uint32_t frame_id) {
  transformer_->record_frame_metadata(capture_time_us, user_timestamp, frame_id);
}

void PacketTrailerHandler::notify_publish_timing(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id) {
  transformer_->notify_publish_timing(stage, user_timestamp, frame_id);
}

TransformDirection PacketTrailerHandler::direction() const { return transformer_->direction(); }

rtc::scoped_refptr<webrtc::FrameTransformerInterface> PacketTrailerHandler::engine_transformer() const {
  return rtc::scoped_refptr<webrtc::FrameTransformerInterface>(transformer_.get());
}

}  // namespace livekit_ffi
