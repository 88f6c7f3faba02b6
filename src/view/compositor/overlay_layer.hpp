#pragma once
// What an overlay web view draws, as the compositor blends it into the
// video itself where no compositing manager runs: the overlay's pixels read
// back from its window (premultiplied B, G, R, A) and, per row, the span of
// columns that hold any of them, so that an overlay drawing a pointer costs
// a few rows, and one drawing nothing costs nothing.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "view/compositor/types.hpp"

namespace tavix::compositor {

struct OverlayLayer {
  const std::uint8_t* data = nullptr;  // borrowed from the backend: valid until it reads the window again
  std::size_t pitch = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint64_t version = 0;
  std::uint64_t holds = 0;  // the display's count of redirections for the overlay
  // Per row, the columns [first, end) between its first and its last pixel
  // with any alpha (first == end: none); one entry a row once read.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  // The rows [painted_first, painted_end) hold every painted span.
  std::uint32_t painted_first = 0;
  std::uint32_t painted_end = 0;
  // Where the layer's top-left corner lies in the video child, as last
  // found.
  std::int32_t dx = 0;
  std::int32_t dy = 0;

  bool painted() const { return painted_first < painted_end; }
};

// Fills `layer.spans` from its pixels.
void find_painted_spans(OverlayLayer& layer);
// Finds the spans of the rows [first, end) again (the others are as they
// were); false when none of those rows was painted before or is now.
bool update_painted_spans(OverlayLayer& layer, std::uint32_t first, std::uint32_t end);

// Blends the layer over the rows [row_first, row_end) of a BGRA buffer of
// width x height (`pitch` bytes a row), the layer's top-left corner lying at
// (dx, dy) of the buffer: "over" for premultiplied colour, so a pixel of the
// layer with alpha a keeps (255 - a) / 255 of what lies beneath. The
// buffer's alpha bytes stay as they are.
void blend_layer(const OverlayLayer& layer, std::uint8_t* dst, std::size_t pitch, std::uint32_t width,
                 std::uint32_t height, std::int32_t dx, std::int32_t dy, std::uint32_t row_first,
                 std::uint32_t row_end);

}  // namespace tavix::compositor
