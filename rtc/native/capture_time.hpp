#pragma once
// The link from an encoded frame to the capture time of the picture it
// holds, for the sending side's packet trailer.
//
// This engine's transformable frames carry no capture time, and the RTP
// timestamp they carry is the encoder's timestamp shifted by a random start
// offset of each SSRC. So the encoder factory is decorated: its encoders
// note each input frame's capture time, and while an encoded frame travels
// from the encoder's callback to the packetizer (the engine does this
// synchronously, on the thread that delivers the encoded frame) the frame's
// capture time and encoder timestamp are published for that thread. The
// send-side transformer reads them there and learns the SSRC's offset, so a
// frame that reaches it later on another thread (a transformer ahead of it
// in a chain that defers its work) is still found by its RTP timestamp.

#include <cstdint>
#include <memory>
#include <optional>

namespace webrtc {
class VideoEncoderFactory;
}

namespace livekit_ffi {

// Wraps `inner` (not null): same formats, same encoders, plus capture-time
// bookkeeping on every encoded frame.
std::unique_ptr<webrtc::VideoEncoderFactory> with_capture_times(std::unique_ptr<webrtc::VideoEncoderFactory> inner);

// The capture time, in microseconds truncated to a whole millisecond (the
// resolution the engine keeps it in; the source records the same key), of
// the encoded frame that is on its way to the packetizer with this SSRC and
// RTP timestamp; none when no wrapped encoder produced it. Any thread.
std::optional<int64_t> encoded_frame_capture_time_us(uint32_t ssrc, uint32_t rtp_timestamp);

namespace capture_time_internal {
// What the encoder wrapper publishes; exposed for tests of the lookup.
// Records `capture_time_us` against the encoder's `encoder_timestamp` and
// makes it this thread's frame in flight until the returned scope ends.
class InFlightScope {
 public:
  InFlightScope(uint32_t encoder_timestamp, int64_t capture_time_us);
  ~InFlightScope();
  InFlightScope(const InFlightScope&) = delete;
  InFlightScope& operator=(const InFlightScope&) = delete;

 private:
  bool previous_set_;
  uint32_t previous_timestamp_;
  int64_t previous_capture_;
};
}  // namespace capture_time_internal

}  // namespace livekit_ffi
