#pragma once
// The sizes of a surface window: its first size from the source, the
// frame during a resize drag, and its height while a content crop holds.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace tavix::compositor {

// Height of the header the surface page draws above the video.
inline constexpr int kHeaderHeight = 44;

// The surface's first inner size in logical pixels for a W x H source on a
// work area of the given logical size: at most 80 % of it, never enlarged.
std::pair<int, int> initial_surface_size(std::uint32_t source_width, std::uint32_t source_height,
                                         std::optional<std::pair<double, double>> work_area);

enum class ResizeDirection { east, north, north_east, north_west, south, south_east, south_west, west };
// The eight names "East", "North", …, compared exactly.
std::optional<ResizeDirection> parse_resize_direction(std::string_view text);

struct OuterFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The frame for a drag of (dx, dy) from `start`, keeping the source's aspect
// below the header; `source` is the canonical source size when known.
OuterFrame resize_frame(ResizeDirection direction, const OuterFrame& start, double dx, double dy,
                        std::optional<std::pair<std::uint32_t, std::uint32_t>> source);

// The surface's height at width `width` for a content crop of crop_w x
// crop_h: the crop then fills the video undistorted. Without a crop, the
// canonical aspect at the same width.
int surface_height_for(int width, std::uint32_t content_width, std::uint32_t content_height);

}  // namespace tavix::compositor
