#pragma once
// The self-view: the newest camera frame, scaled to at most 640 pixels on its
// longer side and packed for the pages (little-endian):
//   u32 width, u32 height, u64 time stamp (µs since the epoch),
//   width × height luma bytes, width × height / 2 interleaved chroma bytes.
// One process-wide slot; a newer frame replaces an older one.
//
// Halving needs sides that are multiples of 4 for its chroma rule to fill a
// whole plane, so each halving first crops width and height down to a
// multiple of 4 (1366×768 gives 682×384, then 340×192): every packed frame
// has even sides and exactly width × height / 2 chroma bytes.

#include <cstdint>
#include <span>
#include <vector>

#include "media/camera/camera.hpp"

namespace tavix::camera_self_view {

inline constexpr std::uint32_t kMaxSide = 640;

struct Planes {
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> uv;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Halves a `width` × `height` NV12 picture whose sides are multiples of 4.
Planes downscale_nv12(std::span<const std::uint8_t> y, std::span<const std::uint8_t> uv, std::uint32_t width,
                      std::uint32_t height);

// Scales and packs `frame` as the self-view would, without touching the slot.
std::vector<std::uint8_t> pack_frame(const camera::CameraFrame& frame);

void publish_frame(const camera::CameraFrame& frame);
// The packed bytes, leaving the slot empty; zero bytes when it was empty.
std::vector<std::uint8_t> take_frame();
void clear();

}  // namespace tavix::camera_self_view
