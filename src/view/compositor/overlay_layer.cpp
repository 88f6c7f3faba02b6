/*
 * Scans an overlay's pixels for the parts that carry alpha and blends just those into a video
 * buffer. The full scan makes one span a row and leaves the reading to the partial update, which
 * goes back to the full scan when the span table does not fit the layer's height. The blend trusts
 * the stored spans and rows, so after a change of pixels a scan has to come before the next blend.
 */
#include "view/compositor/overlay_layer.hpp"

#include <algorithm>

namespace tavix::compositor {

namespace {

// Alphas 0, 0, 9, 0, 5, 0 give {2, 5}: the clear pixel in between stays inside the span, and
// blend_layer skips it.
std::pair<std::uint32_t, std::uint32_t> span_of(const std::uint8_t* row, std::uint32_t w) {
  std::uint32_t first = 0;
  while (first < w && row[std::size_t{first} * 4 + 3] == 0) ++first;
  if (first == w) return {0, 0};
  std::uint32_t end = w;
  while (end > first && row[std::size_t{end - 1} * 4 + 3] == 0) --end;
  return {first, end};
}

void find_painted_rows(OverlayLayer& layer) {
  const auto h = static_cast<std::uint32_t>(layer.spans.size());
  std::uint32_t first = 0;
  while (first < h && layer.spans[first].first == layer.spans[first].second) ++first;
  std::uint32_t end = h;
  while (end > first && layer.spans[end - 1].first == layer.spans[end - 1].second) --end;
  // With no painted row both ends become 0, which makes painted() false.
  layer.painted_first = first < end ? first : 0;
  layer.painted_end = first < end ? end : 0;
}

}  // namespace

void find_painted_spans(OverlayLayer& layer) {
  layer.spans.clear();
  layer.painted_first = layer.painted_end = 0;
  if (layer.data == nullptr || layer.width <= 0 || layer.height <= 0) return;
  // Sizing the table first lets the update below pass its size check; otherwise the two functions
  // would call each other without end.
  layer.spans.assign(static_cast<std::size_t>(layer.height), {0, 0});
  (void)update_painted_spans(layer, 0, static_cast<std::uint32_t>(layer.height));
}

bool update_painted_spans(OverlayLayer& layer, std::uint32_t first, std::uint32_t end) {
  if (layer.data == nullptr || layer.width <= 0 || layer.spans.size() != static_cast<std::size_t>(layer.height)) {
    // The old spans are of no use for a comparison here, so the answer is true whatever the scan
    // finds.
    find_painted_spans(layer);
    return true;
  }
  end = std::min<std::uint32_t>(end, static_cast<std::uint32_t>(layer.height));
  const auto w = static_cast<std::uint32_t>(layer.width);
  bool touched = false;
  for (std::uint32_t y = first; y < end; ++y) {
    auto& span = layer.spans[y];
    const auto now = span_of(layer.data + std::size_t{y} * layer.pitch, w);
    // The old span counts too: a row going from {3, 7} to {0, 0} was wiped, and that is a change
    // to show.
    touched = touched || span.first != span.second || now.first != now.second;
    span = now;
  }
  // Taken over the whole table, since a changed row may have been the one that bounded the painted
  // range.
  find_painted_rows(layer);
  return touched;
}

void blend_layer(const OverlayLayer& layer, std::uint8_t* dst, std::size_t pitch, std::uint32_t width,
                 std::uint32_t height, std::int32_t dx, std::int32_t dy, std::uint32_t row_first,
                 std::uint32_t row_end) {
  if (!layer.painted() || dst == nullptr) return;
  // Only the rows the layer paints.
  const std::int64_t from = std::max<std::int64_t>(row_first, std::int64_t{layer.painted_first} + dy);
  const std::int64_t to = std::min<std::int64_t>(
      {std::int64_t{row_end}, std::int64_t{height}, std::int64_t{layer.painted_end} + dy});
  // Signed 64-bit rows let the layer hang over the top edge: painted rows 2 to 5 with dy = -3
  // start at -1, so the loop begins at y = 0 and reads layer row 3.
  for (std::int64_t y = std::max<std::int64_t>(from, 0); y < to; ++y) {
    const std::int64_t ly = y - dy;
    if (ly < 0 || ly >= layer.height || static_cast<std::size_t>(ly) >= layer.spans.size()) continue;
    const auto [first, end] = layer.spans[static_cast<std::size_t>(ly)];
    // The span in buffer columns, clipped to the buffer.
    const std::int64_t x0 = std::max<std::int64_t>(std::int64_t{first} + dx, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{end} + dx, width);
    if (x0 >= x1) continue;
    // Columns cut off at the left are skipped in the source as well: a span from 2 with dx = -5
    // gives x0 = 0 and starts at layer column 5.
    const std::uint8_t* s = layer.data + static_cast<std::size_t>(ly) * layer.pitch + (x0 - dx) * 4;
    std::uint8_t* d = dst + static_cast<std::size_t>(y) * pitch + x0 * 4;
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
        // With d = 200 and a = 128, keep is 127, t is 25528 and the shifts give 100 (25400 / 255
        // is 99.6). The colour is premultiplied already, so it is added unscaled; the clamp below
        // catches a colour larger than its alpha allows.
        const std::uint32_t v = s[c] + ((t + (t >> 8)) >> 8);
        d[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255));
      }
    }
  }
}

}  // namespace tavix::compositor
