#pragma once
// The synthetic test camera: 640 × 480 NV12 at 30 frames per second on its
// own thread, a bright bar on grey moving 8 pixels a frame, delivered exactly
// like camera frames.

#include <cstdint>
#include <memory>
#include <string>

#include "media/camera/camera.hpp"

namespace tavix::camera {

inline constexpr std::uint32_t kSyntheticWidth = 640;
inline constexpr std::uint32_t kSyntheticHeight = 480;
inline constexpr std::uint32_t kSyntheticFps = 30;

// TAVIX_CAMERA_SYNTH_SOURCE and TAVIX_CAMERA_SYNTH_FREEZE both exactly "1".
bool synthetic_freeze_enabled();
std::string synthetic_device_id();

// Luma 128 with a 235 bar w / 8 wide (1 when w < 8) starting at (i × 8) mod w
// and wrapping; chroma 128.
CameraFrame render_bar_frame(std::uint32_t width, std::uint32_t height, std::uint64_t index, std::uint64_t timestamp);

CameraResult<std::unique_ptr<CameraCapture>> start_synthetic_capture(FrameSink sink);

}  // namespace tavix::camera
