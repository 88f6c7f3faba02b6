#pragma once
// Content cropping: uniform dark bars around a picture are blanked at once
// and, once the same bars have been seen for 400 ms, the presented picture
// shrinks to the content alone.

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.hpp"
#include "view/compositor/types.hpp"

namespace tavix::compositor {

struct PixelRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The content rectangle inside symmetric dark bars (luma below 26 on at
// least 95 % of a row or column; at least 6 deep; at most 2 apart between
// opposite sides), or none. Display regions and pictures under 64 pixels
// are never scanned; neither is a luma plane shorter than stride x height.
std::optional<PixelRect> scan_dark_bars(const DecodedFrame& frame, publisher::ShareKind kind);

inline constexpr std::chrono::milliseconds kCropCommitDelay{400};

// The crop state of one window: the crop in force and the candidate that
// waits for confirmation.
struct CropState {
  enum class Tag { none, no_crop, crop };
  Tag pending = Tag::none;
  PixelRect pending_rect;
  MonoTime pending_since{};
  bool active = false;
  PixelRect active_rect;
};

struct CropDecision {
  // The picture's size as presented (the back buffer): the crop when one is
  // in force, else the frame.
  std::uint32_t buffer_width = 0;
  std::uint32_t buffer_height = 0;
  // The part of the picture to copy; the rest is blanked. In frame pixels.
  PixelRect region;
  // The buffer is resized (a commit, or a crop that ended).
  bool resized = false;
  // A crop began or ended with this frame.
  bool crop_changed = false;
};

// One presented frame of size w x h with scan result `candidate`, against
// the window's crop state and back-buffer size.
CropDecision decide_crop(CropState& state, std::uint32_t buffer_width, std::uint32_t buffer_height, std::uint32_t w,
                         std::uint32_t h, const std::optional<PixelRect>& candidate, MonoTime now);

}  // namespace tavix::compositor
