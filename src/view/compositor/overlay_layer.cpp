#include "view/compositor/overlay_layer.hpp"

#include <algorithm>

namespace tavix::compositor {

void find_painted_spans(OverlayLayer& layer) {
  layer.spans.clear();
  if (layer.data == nullptr || layer.width <= 0 || layer.height <= 0) return;
  const auto w = static_cast<std::uint32_t>(layer.width), h = static_cast<std::uint32_t>(layer.height);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans(h, {0, 0});
  bool any = false;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = layer.data + std::size_t{y} * layer.pitch;
    std::uint32_t first = 0;
    while (first < w && row[std::size_t{first} * 4 + 3] == 0) ++first;
    if (first == w) continue;
    std::uint32_t end = w;
    while (end > first && row[std::size_t{end - 1} * 4 + 3] == 0) --end;
    spans[y] = {first, end};
    any = true;
  }
  if (any) layer.spans = std::move(spans);
}

void blend_layer(const OverlayLayer& layer, std::uint8_t* dst, std::size_t pitch, std::uint32_t width,
                 std::uint32_t height, std::int32_t dx, std::int32_t dy, std::uint32_t row_first,
                 std::uint32_t row_end) {
  if (!layer.painted() || dst == nullptr) return;
  row_end = std::min(row_end, height);
  for (std::uint32_t y = row_first; y < row_end; ++y) {
    const std::int64_t ly = std::int64_t{y} - dy;
    if (ly < 0 || ly >= layer.height || static_cast<std::size_t>(ly) >= layer.spans.size()) continue;
    const auto [first, end] = layer.spans[static_cast<std::size_t>(ly)];
    // The span in buffer columns, clipped to the buffer.
    const std::int64_t x0 = std::max<std::int64_t>(std::int64_t{first} + dx, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{end} + dx, width);
    if (x0 >= x1) continue;
    const std::uint8_t* s = layer.data + static_cast<std::size_t>(ly) * layer.pitch + (x0 - dx) * 4;
    std::uint8_t* d = dst + std::size_t{y} * pitch + x0 * 4;
    for (std::int64_t x = x0; x < x1; ++x, s += 4, d += 4) {
      const std::uint32_t a = s[3];
      if (a == 0) continue;
      if (a == 255) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        continue;
      }
      const std::uint32_t keep = 255 - a;
      for (int c = 0; c < 3; ++c) {
        // d × keep / 255, rounded, without a division.
        const std::uint32_t t = std::uint32_t{d[c]} * keep + 128;
        const std::uint32_t v = s[c] + ((t + (t >> 8)) >> 8);
        d[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255));
      }
    }
  }
}

}  // namespace tavix::compositor
