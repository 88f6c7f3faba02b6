#include "view/compositor/content_crop.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace tavix::compositor {

std::optional<PixelRect> scan_dark_bars(const DecodedFrame& f, publisher::ShareKind kind) {
  if (kind == publisher::ShareKind::display_region) return std::nullopt;
  const std::uint32_t w = f.width, h = f.height;
  if (w < 64 || h < 64) return std::nullopt;
  if (f.stride_y < w || f.y.size() / f.stride_y < h) return std::nullopt;
  // Every frame of a share is scanned, and a dark window (a dark theme, a
  // black background) has dark rows and columns nearly to its middle: read
  // whole, each side's run took several milliseconds of the compositor's
  // thread a frame, only to find no bars. So a row or column stops counting
  // once too many bright samples say it cannot be dark, and a side stops
  // once no crop could come of it: the one opposite must lie within 2 of
  // it, and both together must leave more than 16 rows or columns.
  const std::uint8_t* y = f.y.data();
  const std::size_t stride = f.stride_y;
  // Whether `count` samples from `first`, `step` apart, are dark (under 26
  // on at least 95 % of them), counted 64 at a time.
  auto dark_run = [](const std::uint8_t* first, std::uint32_t count, std::size_t step) {
    std::uint64_t bright = 0;
    for (std::uint32_t i = 0; i < count; i += 64) {
      const std::uint32_t end = std::min(count, i + 64);
      for (std::uint32_t j = i; j < end; ++j) bright += first[j * step] >= 26;
      if (bright * 100 > std::uint64_t{count} * 5) return false;
    }
    return true;
  };
  auto dark_row = [&](std::uint32_t row) { return dark_run(y + row * stride, w, 1); };
  auto dark_col = [&](std::uint32_t col) { return dark_run(y + col, h, stride); };
  // The depth of a side's run, or none once it is so deep that no crop can
  // have it (`size` rows or columns across).
  auto first_side = [](std::uint32_t size, auto&& dark) -> std::optional<std::uint32_t> {
    std::uint32_t depth = 0;
    while (dark(depth)) {
      ++depth;
      if (std::uint64_t{depth} * 2 + 14 >= size) return std::nullopt;
    }
    return depth;
  };
  // The opposite side's depth, or none once it is more than 2 past `first`.
  auto second_side = [](std::uint32_t size, std::uint32_t first, auto&& dark) -> std::optional<std::uint32_t> {
    std::uint32_t depth = 0;
    while (dark(size - 1 - depth)) {
      if (++depth > first + 2) return std::nullopt;
    }
    return depth;
  };
  const auto top = first_side(h, dark_row);
  if (!top) return std::nullopt;
  const auto bottom = second_side(h, *top, dark_row);
  if (!bottom || std::int64_t{*top} + *bottom >= std::int64_t{h} - 16 || *top > *bottom + 2) return std::nullopt;
  const auto left = first_side(w, dark_col);
  if (!left) return std::nullopt;
  const auto right = second_side(w, *left, dark_col);
  if (!right || std::int64_t{*left} + *right >= std::int64_t{w} - 16 || *left > *right + 2) return std::nullopt;
  if (std::max(std::max(*top, *bottom), std::max(*left, *right)) < 6) return std::nullopt;
  PixelRect r;
  r.x = *left & ~1U;
  r.y = *top & ~1U;
  r.width = w - *left - *right;
  r.width += r.width & 1U;
  r.height = h - *top - *bottom;
  r.height += r.height & 1U;
  return r;
}

CropDecision decide_crop(CropState& s, std::uint32_t buffer_width, std::uint32_t buffer_height, std::uint32_t w,
                         std::uint32_t h, const std::optional<PixelRect>& c, MonoTime now) {
  const PixelRect whole{0, 0, w, h};
  CropDecision d{buffer_width, buffer_height, c.value_or(whole), false, false};
  if (c && s.active && *c == s.active_rect) {
    s.pending = CropState::Tag::none;
    return d;
  }
  if (!c && !s.active) {
    s.pending = CropState::Tag::none;
    return d;
  }
  const auto tag = c ? CropState::Tag::crop : CropState::Tag::no_crop;
  const bool same = s.pending == tag && (tag == CropState::Tag::no_crop || s.pending_rect == *c);
  if (same && now - s.pending_since >= kCropCommitDelay) {
    s.pending = CropState::Tag::none;
    d.crop_changed = s.active != c.has_value() || (c && s.active_rect != *c);
    s.active = c.has_value();
    if (c) s.active_rect = *c;
    d.buffer_width = c ? c->width : w;
    d.buffer_height = c ? c->height : h;
    d.resized = true;
    return d;
  }
  if (!same) {
    s.pending = tag;
    if (c) s.pending_rect = *c;
    s.pending_since = now;
  }
  if (c && !s.active && buffer_width == w && buffer_height == h) return d;
  // A crop in force ends at once when the bars change or go.
  if (s.active) d.crop_changed = true;
  s.active = false;
  if (buffer_width != w || buffer_height != h) {
    d.buffer_width = w;
    d.buffer_height = h;
    d.resized = true;
  }
  return d;
}

}  // namespace tavix::compositor
