#include "rtc/bindings/video_source.hpp"

#include <chrono>

#include "rtc/bindings/peer_connection_factory.hpp"
#include "rtc/native/video_frame.hpp"

namespace tavix::rtc {

NativeVideoSource::NativeVideoSource(VideoResolution resolution, bool is_screencast)
    : handle_(livekit_ffi::new_video_track_source({resolution.width, resolution.height}, is_screencast)) {}

livekit_ffi::FrameMetadata flatten_frame_metadata(const std::optional<FrameMetadata>& metadata) {
  livekit_ffi::FrameMetadata flat;
  if (!metadata) return flat;
  flat.has_metadata = true;
  flat.user_timestamp = metadata->user_timestamp.value_or(0);
  flat.frame_id = metadata->frame_id.value_or(0);
  return flat;
}

bool NativeVideoSource::capture_frame(const VideoFrame& frame) const {
  auto builder = livekit_ffi::new_video_frame_builder();
  builder->set_rotation(frame.rotation);
  builder->set_video_frame_buffer(frame.buffer->native_base().deref());
  int64_t timestamp_us = frame.timestamp_us;
  if (timestamp_us == 0) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    timestamp_us = since.count() > 0 ? std::chrono::duration_cast<std::chrono::microseconds>(since).count() : 0;
  }
  builder->set_timestamp_us(timestamp_us);
  auto native = builder->build();
  return handle_.deref().on_captured_frame(*native, flatten_frame_metadata(frame.frame_metadata));
}

VideoResolution NativeVideoSource::video_resolution() const {
  auto r = handle_.deref().video_resolution();
  return {r.width, r.height};
}

void NativeVideoSource::set_packet_trailer_handler(const PacketTrailerHandler& handler) const {
  handle_.deref().set_packet_trailer_handler(handler.handle().shared());
}

RtcVideoTrack create_video_track(const PeerConnectionFactory& factory, const std::string& label,
                                 const NativeVideoSource& source) {
  auto track = livekit_ffi::create_video_track(factory.handle().deref(), label, source.handle().shared());
  return RtcVideoTrack(SharedHandle<livekit_ffi::VideoTrack>(std::move(track)));
}

}  // namespace tavix::rtc
