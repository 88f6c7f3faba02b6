#pragma once
// Local video the core produces (captured windows, the camera) pushed into
// the engine: a source that takes frames of any buffer kind with optional
// per-frame metadata, which the packet trailer carries to the receivers,
// and the factory's video track over it.

#include <cstdint>
#include <string>

#include "rtc/bindings/handle.hpp"
#include "rtc/bindings/media_stream_track.hpp"
#include "rtc/bindings/packet_trailer.hpp"
#include "rtc/bindings/video_stream.hpp"
#include "rtc/native/video_track_source.hpp"

namespace tavix::rtc {

class PeerConnectionFactory;

struct VideoResolution {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const VideoResolution&) const = default;
};

class NativeVideoSource {
 public:
  // Window shares set `is_screencast`; the camera does not.
  NativeVideoSource(VideoResolution resolution, bool is_screencast);

  // True when the engine took the frame on to its sinks. A timestamp of 0
  // is taken as now (wall-clock microseconds since the Unix epoch). The
  // frame's metadata, when present, is recorded for the packet trailer.
  bool capture_frame(const VideoFrame& frame) const;
  // The creation size, or the first frame's size when created with a zero
  // side.
  VideoResolution video_resolution() const;
  void set_packet_trailer_handler(const PacketTrailerHandler& handler) const;

  const SharedHandle<livekit_ffi::VideoTrackSource>& handle() const { return handle_; }

 private:
  SharedHandle<livekit_ffi::VideoTrackSource> handle_;
};

// The flattened form the native source takes: present, then each value or 0.
livekit_ffi::FrameMetadata flatten_frame_metadata(const std::optional<FrameMetadata>& metadata);

// The factory's video track over `source`, with `label` as its id.
RtcVideoTrack create_video_track(const PeerConnectionFactory& factory, const std::string& label,
                                 const NativeVideoSource& source);

}  // namespace tavix::rtc
