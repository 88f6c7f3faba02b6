#pragma once
// The packet trailer: every encoded video frame a publisher sends may end
// in a short trailer holding the `user_timestamp` and `frame_id` the core
// attached to the captured frame. A subscriber strips it before decoding
// and looks the values up again, after decoding, by the frame's RTP
// timestamp. The same machinery reports timing events at fixed stages of
// the publish and subscribe paths.
//
// Trailer bytes, each complemented (XOR 0xFF) except the magic; values are
// big-endian before complementing:
//   tag 1, length 8, user_timestamp          (always written)
//   tag 2, length 4, frame_id                (only when frame_id != 0)
//   total trailer length (15 or 21), then "LKTS" in clear.
// Readers accept any element order and step over unknown tags.
//
// The engine half (`PacketTrailerTransformer`) lives in
// packet_trailer_transformer.hpp; this header is engine-free.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "api/scoped_refptr.h"
#include "rtc/native/transform_direction.hpp"

namespace webrtc {
class FrameTransformerInterface;
}

namespace livekit_ffi {

class PeerConnectionFactory;
class RtcRuntime;
class RtpSender;
class RtpReceiver;
class PacketTrailerTransformer;

// The lookup's answer when no entry exists.
inline constexpr uint64_t kNoUserTimestamp = ~uint64_t{0};

// One publish or subscribe stage. `time_us` is wall-clock microseconds
// since the UNIX epoch; a frame without metadata reports 0 and 0.
struct TimingEvent {
  uint32_t stage = 0;
  int64_t time_us = 0;
  uint64_t user_timestamp = 0;
  uint32_t frame_id = 0;
};

// The core's timing observers. Called from any engine or capture thread,
// never with a lock of the trailer (or of the video source) held.
// Destroying the object is its release.
class VideoPublishTimingObserverWrapper {
 public:
  virtual ~VideoPublishTimingObserverWrapper() = default;
  virtual void on_publish_timing(const TimingEvent& event) = 0;
};

class VideoSubscribeTimingObserverWrapper {
 public:
  virtual ~VideoSubscribeTimingObserverWrapper() = default;
  virtual void on_subscribe_timing(const TimingEvent& event) = 0;
};

struct TrailerValues {
  uint64_t user_timestamp = 0;
  uint32_t frame_id = 0;
  bool operator==(const TrailerValues&) const = default;
};

inline constexpr std::size_t kTrailerSize = 15;             // without a frame id
inline constexpr std::size_t kTrailerSizeWithFrameId = 21;  // with one

// `payload` followed by the trailer for `values`, in one allocation.
std::vector<uint8_t> append_trailer(std::span<const uint8_t> payload, const TrailerValues& values);

struct ParsedTrailer {
  // The bytes before the trailer; the whole payload when none was found.
  std::size_t payload_size = 0;
  // Present when at least one known element was read; the other value is 0.
  std::optional<TrailerValues> values;
};

// Never fails: a short, malformed or foreign trailer is no trailer.
ParsedTrailer parse_trailer(std::span<const uint8_t> payload);

// The core's handle on one transformer, installed on one sender or
// receiver. Copies of the shared handle share the transformer.
class PacketTrailerHandler {
 public:
  static constexpr const char* kTypeName = "PacketTrailerHandler";

  // A new transformer, installed at once as the sender's encoded-frame
  // transformer (between encoder and packetizer) or the receiver's (between
  // depacketizer and decoder), replacing whatever was installed there.
  static std::shared_ptr<PacketTrailerHandler> new_for_sender(PeerConnectionFactory& factory,
                                                              std::shared_ptr<RtpSender> sender);
  static std::shared_ptr<PacketTrailerHandler> new_for_receiver(PeerConnectionFactory& factory,
                                                                std::shared_ptr<RtpReceiver> receiver);
  // A handler over a transformer that is not installed anywhere (tests,
  // chains built by hand).
  explicit PacketTrailerHandler(rtc::scoped_refptr<PacketTrailerTransformer> transformer,
                                std::shared_ptr<RtcRuntime> runtime = nullptr);
  ~PacketTrailerHandler();
  PacketTrailerHandler(const PacketTrailerHandler&) = delete;
  PacketTrailerHandler& operator=(const PacketTrailerHandler&) = delete;

  // Takes effect with the next frame. Any thread.
  void set_enabled(bool enabled);
  // The stored user_timestamp for `rtp_timestamp`, handed out once (the
  // entry is removed), or kNoUserTimestamp. A hit also stores the entry's
  // frame id for last_frame_id(); call the two from one thread, back to back.
  uint64_t lookup(uint32_t rtp_timestamp);
  uint32_t last_frame_id() const;
  // Reports a subscribe event when an observer is installed.
  void notify_subscribe_timing(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id);

  // Replaces (releasing the previous one) or clears the observers.
  void set_publish_timing_observer(std::unique_ptr<VideoPublishTimingObserverWrapper> observer);
  void clear_publish_timing_observer();
  void set_subscribe_timing_observer(std::unique_ptr<VideoSubscribeTimingObserverWrapper> observer);
  void clear_subscribe_timing_observer();

  // The video source's entries (send direction): the metadata of a captured
  // frame under its capture time, and publish stage 0.
  void record_frame_metadata(int64_t capture_time_us, uint64_t user_timestamp, uint32_t frame_id);
  void notify_publish_timing(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id);

  TransformDirection direction() const;
  PacketTrailerTransformer* transformer() const { return transformer_.get(); }
  // An engine reference to the transformer, for chaining it with another
  // transformer (the frame cryptor) on the same sender or receiver.
  rtc::scoped_refptr<webrtc::FrameTransformerInterface> engine_transformer() const;

 private:
  std::shared_ptr<RtcRuntime> runtime_;  // keeps the engine threads alive
  rtc::scoped_refptr<PacketTrailerTransformer> transformer_;
  std::shared_ptr<RtpSender> sender_;
  std::shared_ptr<RtpReceiver> receiver_;
  std::atomic<uint32_t> last_frame_id_{0};
};

}  // namespace livekit_ffi
