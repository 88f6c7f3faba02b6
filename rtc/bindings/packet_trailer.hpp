#pragma once
// The core's handle on one packet-trailer transformer (see
// rtc/native/packet_trailer.hpp): made for a sender (appends each frame's
// user timestamp and frame id) or a receiver (strips them and keeps them
// for lookup by RTP timestamp), switched on and off, and reporting timing
// events along the frame's path. Copies share the transformer.

#include <cstdint>
#include <functional>
#include <optional>

#include "rtc/bindings/handle.hpp"
#include "rtc/native/packet_trailer.hpp"

namespace tavix::rtc {

class PeerConnectionFactory;
class RtpSender;
class RtpReceiver;

// What the core knows about one frame; a frame id of 0 means none.
struct FrameMetadata {
  std::optional<uint64_t> user_timestamp;
  std::optional<uint32_t> frame_id;
  bool operator==(const FrameMetadata&) const = default;
};

// Where on the frame's path an event was made (native stages 0, 1, 2; any
// larger value counts as 2).
enum class VideoTimingStage : uint8_t { Stage0 = 0, Stage1 = 1, Stage2 = 2 };

// Publish and subscribe events have the same shape. `steady_time_us` is the
// native side's stamp: wall-clock microseconds since the UNIX epoch, so the
// two ends of one machine (or of synchronised clocks) compare directly.
struct VideoTimingEvent {
  VideoTimingStage stage = VideoTimingStage::Stage0;
  uint64_t steady_time_us = 0;
  uint64_t user_timestamp = 0;
  std::optional<uint32_t> frame_id;
};
using VideoPublishTimingEvent = VideoTimingEvent;
using VideoSubscribeTimingEvent = VideoTimingEvent;

// Called from the engine's encode and receive paths, the capture thread and
// the frame-delivery thread, possibly at once.
using VideoTimingHandler = std::function<void(const VideoTimingEvent&)>;

// The conversion every event goes through on arrival.
VideoTimingEvent timing_event_from_native(const livekit_ffi::TimingEvent& event);

class PacketTrailerHandler {
 public:
  explicit PacketTrailerHandler(SharedHandle<livekit_ffi::PacketTrailerHandler> handle) : handle_(std::move(handle)) {}

  // A new transformer installed on the sender (send mode) or the receiver
  // (receive mode); enabled.
  static PacketTrailerHandler new_for_sender(const PeerConnectionFactory& factory, const RtpSender& sender);
  static PacketTrailerHandler new_for_receiver(const PeerConnectionFactory& factory, const RtpReceiver& receiver);

  // Atomic; any thread. While disabled, frames pass through unchanged.
  void set_enabled(bool enabled) const;
  // The values stored for `rtp_timestamp`, handed out once; none when the
  // table has no entry (or the stored timestamp is all ones). Only the one
  // thread that delivers the track's frames may look up.
  std::optional<FrameMetadata> lookup(uint32_t rtp_timestamp) const;
  void report_subscribe_timing(VideoTimingStage stage, uint64_t user_timestamp, uint32_t frame_id) const;
  // A handler replaces the observer (the previous one is released); none
  // removes it.
  void set_publish_timing_observer(std::optional<VideoTimingHandler> handler) const;
  void set_subscribe_timing_observer(std::optional<VideoTimingHandler> handler) const;

  PacketTrailerHandler clone() const { return PacketTrailerHandler(handle_.clone()); }
  const SharedHandle<livekit_ffi::PacketTrailerHandler>& handle() const { return handle_; }

 private:
  SharedHandle<livekit_ffi::PacketTrailerHandler> handle_;
};

}  // namespace tavix::rtc
