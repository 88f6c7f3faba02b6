#pragma once
// The pure rules of camera capture, needing no device: which NV12 sizes are
// acceptable and how many bytes each plane has, how a contiguous NV12 buffer
// becomes a frame, the order in which a camera's native modes are tried, and
// the order in which they are listed.

#include <cstdint>
#include <optional>
#include <vector>

#include "media/camera/camera.hpp"

namespace tavix::camera {

struct Nv12Layout {
  std::uint64_t y_len = 0;
  std::uint64_t uv_len = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One candidate mode of a camera. Either rate half may be 0 (no rate given).
struct NativeMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate_numerator = 0;
  std::uint32_t frame_rate_denominator = 0;
  bool nv12 = false;
  friend bool operator==(const NativeMode&, const NativeMode&) = default;
};

// One listed mode, as the settings page reads it.
struct CameraMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate_numerator = 0;
  std::uint32_t frame_rate_denominator = 0;
  friend bool operator==(const CameraMode&, const CameraMode&) = default;
};

CameraResult<Nv12Layout> check_buffer_limits(std::uint32_t width, std::uint32_t height);

// `buffer` must hold exactly y_len + uv_len bytes; `y` reuses it.
CameraResult<CameraFrame> split_nv12(std::vector<std::uint8_t> buffer, const Nv12Layout& layout,
                                     std::uint64_t timestamp);

// Negative when `a` ranks first, positive when `b` does, 0 when equal.
int compare_formats(const NativeMode& a, const NativeMode& b, bool fast);

// The positions of `modes` in the order they are to be tried; a mode never
// chosen is left out.
std::vector<std::size_t> rank_native_formats(const std::vector<NativeMode>& modes,
                                             const std::optional<CameraFormatPreference>& preference);

// Ascending area, then height, then descending rate; exact duplicates of the
// mode before them removed. Stable.
std::vector<CameraMode> sort_listed_modes(std::vector<CameraMode> modes);

}  // namespace tavix::camera
