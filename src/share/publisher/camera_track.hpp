#pragma once
// The camera's published track: the source and track at the camera's
// delivered size, its publish options and configuration line, the per-track
// tasks, and the push context the frame pump feeds. Used by the camera
// publication only.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "share/publisher/publication.hpp"

namespace tavix::publisher {

struct CameraPushContext {
  PublishedVideo published;
  std::uint32_t frame_rate = 0;  // the published rate as a whole number
  std::uint32_t min_edge = 4;
};

// The nearest whole number, halves away from zero, within 0 … 2^32 − 1
// (29.97 gives 30).
std::uint32_t whole_frame_rate(double fps);

// The configuration line logged once the track is published; a missing
// encoding reads as 0 kbps and 0 fps, a missing floor as 0 kbps.
std::string camera_track_line(std::string_view name, std::uint32_t width, std::uint32_t height,
                              const room::TrackPublishOptions& options);

// Publishes `tavix-camera-<slug>` at `width` × `height` and starts its
// tasks on `runtime`. Errors read "room connect failed: {}".
Task<Result<std::shared_ptr<CameraPushContext>>> publish_camera_track(Runtime& runtime, room::Room room,
                                                                      std::string identity, std::uint32_t width,
                                                                      std::uint32_t height, double frame_rate);

// One NV12 frame (strides equal to the width) into the track; true when it
// was dropped.
bool push_camera_nv12(CameraPushContext& context, std::span<const std::uint8_t> y, std::span<const std::uint8_t> uv,
                      std::uint32_t width, std::uint32_t height, std::uint64_t capture_us);

// Cancels the per-track tasks and removes the track from the room.
Task<room::RoomResult<>> unpublish_camera_track(const CameraPushContext& context);

}  // namespace tavix::publisher
