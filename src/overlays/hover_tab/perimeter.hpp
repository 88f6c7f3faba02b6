#pragma once
// The hover tab's place on a window's perimeter: one number from 0 to 1 once
// round the window, clockwise from the top-left corner, a quarter per side
// (top left to right, right top to bottom, bottom right to left, left bottom
// to top). The tab sits outside the edge, or just inside it where the usable
// area leaves no room outside.

#include <cstdint>
#include <optional>
#include <utility>

#include "overlays/hover_tab/payloads.hpp"

namespace tavix::hover_tab {

inline constexpr double kDefaultPerimeter = 0.375;  // the middle of the right side
inline constexpr double kTabSize = 40;

struct Bounds {
  double left = 0, top = 0, right = 0, bottom = 0;
};

struct TabPlacement {
  double x = 0, y = 0, width = 0, height = 0;
  double perimeter_position = 0;
  std::uint32_t window_id = 0;
  HoverTabSide side = HoverTabSide::top;
  HoverTabAttachment attachment = HoverTabAttachment::outside;
};

struct PhysicalTabPlacement {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  double perimeter_position = 0;
  HoverTabSide side = HoverTabSide::top;
  HoverTabAttachment attachment = HoverTabAttachment::outside;
};

// Not finite: the default; else the remainder modulo 1, made non-negative.
double normalize_perimeter(double p);

// `bounds` must be finite.
TabPlacement clamp_tab_position(std::uint32_t window_id, const WindowFrame& frame, const Bounds& bounds,
                                double perimeter_position, double tab_width, double tab_height);

// In physical pixels with the monitor's work area; none when the scale, the
// frame or the area is unusable or the tab would not fit the area.
std::optional<PhysicalTabPlacement> physical_tab_placement(const WindowFrame& source, const WindowFrame& work_area,
                                                           double scale, double perimeter_position);

// The side and the place along it (from the left end of top and bottom,
// from the top end of left and right), unsnapped.
std::pair<HoverTabSide, double> side_offset(double perimeter_position);

}  // namespace tavix::hover_tab
