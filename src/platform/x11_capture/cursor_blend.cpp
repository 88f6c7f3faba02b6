/*
 * Draws a cursor image over a captured frame in place, with its hot spot at the given image
 * position. Parts outside the frame are clipped, and a cursor with too few pixels for its size
 * draws nothing.
 */
#include "platform/x11_capture/x11_capture.hpp"

#include <algorithm>

namespace tavix::platform::x11_capture {

void blend_cursor(Image& image, const CursorImage& cursor, std::int32_t x, std::int32_t y) {
  const std::int64_t left = static_cast<std::int64_t>(x) - cursor.hot_x;
  const std::int64_t top = static_cast<std::int64_t>(y) - cursor.hot_y;
  // With x = 2 and a hot spot at 4, `left` is -2: drawing starts at image column 0 and cursor
  // column 2. A cursor wholly outside leaves an empty range.
  const std::int64_t x0 = std::max<std::int64_t>(left, 0);
  const std::int64_t y0 = std::max<std::int64_t>(top, 0);
  const std::int64_t x1 = std::min<std::int64_t>(left + cursor.width, image.width);
  const std::int64_t y1 = std::min<std::int64_t>(top + cursor.height, image.height);
  if (cursor.argb.size() < static_cast<std::size_t>(cursor.width) * cursor.height) return;
  for (std::int64_t py = y0; py < y1; ++py) {
    auto* row = image.bytes.data() + static_cast<std::size_t>(py) * image.width * 4;
    const auto* src = cursor.argb.data() + static_cast<std::size_t>(py - top) * cursor.width;
    for (std::int64_t px = x0; px < x1; ++px) {
      const std::uint32_t s = src[px - left];
      const std::uint32_t a = s >> 24;
      if (a == 0) continue;
      auto* d = row + static_cast<std::size_t>(px) * 4;
      // Premultiplied "over": dst = src + dst × (1 − αsrc).
      const std::uint32_t keep = 255 - a;
      // Adding 127 rounds the division to nearest. Alpha 128, source 64 and destination 200 give
      // 64 + (200 × 127 + 127) / 255 = 164.
      d[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (s & 0xFF) + (d[0] * keep + 127) / 255));
      d[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((s >> 8) & 0xFF) + (d[1] * keep + 127) / 255));
      d[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((s >> 16) & 0xFF) + (d[2] * keep + 127) / 255));
      d[3] = 255;
    }
  }
}

}  // namespace tavix::platform::x11_capture
