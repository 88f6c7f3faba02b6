#include "view/compositor/content_crop.hpp"

#include <cstdlib>

namespace tavix::compositor {

std::optional<PixelRect> scan_dark_bars(const DecodedFrame& f, ShareSourceKind kind) {
  if (kind == ShareSourceKind::display_region) return std::nullopt;
  const std::uint32_t w = f.width, h = f.height;
  if (w < 64 || h < 64) return std::nullopt;
  if (f.stride_y < w || f.y.size() / f.stride_y < h) return std::nullopt;
  auto at = [&](std::uint32_t row, std::uint32_t col) { return f.y[row * f.stride_y + col]; };
  auto dark_row = [&](std::uint32_t row) {
    std::uint64_t n = 0;
    for (std::uint32_t c = 0; c < w; ++c) n += at(row, c) < 26;
    return n * 100 >= std::uint64_t{w} * 95;
  };
  auto dark_col = [&](std::uint32_t col) {
    std::uint64_t n = 0;
    for (std::uint32_t r = 0; r < h; ++r) n += at(r, col) < 26;
    return n * 100 >= std::uint64_t{h} * 95;
  };
  std::uint32_t top = 0, bottom = 0, left = 0, right = 0;
  while (top < h && dark_row(top)) ++top;
  while (bottom < h && dark_row(h - 1 - bottom)) ++bottom;
  while (left < w && dark_col(left)) ++left;
  while (right < w && dark_col(w - 1 - right)) ++right;
  const std::uint32_t deepest = std::max(std::max(top, bottom), std::max(left, right));
  if (deepest < 6) return std::nullopt;
  if (std::int64_t{top} + bottom >= std::int64_t{h} - 16) return std::nullopt;
  if (std::int64_t{left} + right >= std::int64_t{w} - 16) return std::nullopt;
  if (std::abs(std::int64_t{left} - right) > 2 || std::abs(std::int64_t{top} - bottom) > 2) return std::nullopt;
  PixelRect r;
  r.x = left & ~1U;
  r.y = top & ~1U;
  r.width = w - left - right;
  r.width += r.width & 1U;
  r.height = h - top - bottom;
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
