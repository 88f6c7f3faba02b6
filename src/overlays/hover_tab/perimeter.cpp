/*
 * Maps one number in [0, 1) to a place on a window's edge, running clockwise from the top left
 * corner with a quarter for each side. A position is first normalized, then split into a side and
 * the progress along it, then turned into a rectangle kept within the given bounds. The physical
 * variant runs the same geometry on a scaled tab size and rounds the result to whole pixels.
 */
#include "overlays/hover_tab/perimeter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavix::hover_tab {
namespace {

// For p = 0.3, p * 4 is 1.2, giving side 1 (right) and progress 0.2. The clamp keeps p = 1 on side
// 3 with progress 1 instead of yielding a fifth side.
std::pair<int, double> side_and_progress(double p) {
  const int side = std::clamp(static_cast<int>(std::floor(p * 4)), 0, 3);
  const double t = std::clamp(p * 4 - side, 0.0, 1.0);
  return {side, t};
}

// Converting NaN or an out-of-range double to an integer is undefined in C++, so both are settled
// before the cast.
std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

}  // namespace

double normalize_perimeter(double p) {
  if (!std::isfinite(p)) return kDefaultPerimeter;
  // fmod keeps the sign of its first argument: -0.25 stays -0.25 and becomes 0.75 on the next
  // line.
  double r = std::fmod(p, 1.0);
  if (r < 0) r += 1.0;
  if (r >= 1.0) r = 0;  // a tiny negative remainder plus 1 rounds to 1
  return r;
}

TabPlacement clamp_tab_position(std::uint32_t window_id, const WindowFrame& frame, const Bounds& bounds,
                                double perimeter_position, double tab_width, double tab_height) {
  const double w = std::isfinite(tab_width) && tab_width > 0 ? tab_width : kTabSize;
  const double h = std::isfinite(tab_height) && tab_height > 0 ? tab_height : kTabSize;
  const double p = normalize_perimeter(perimeter_position);
  auto [side, t] = side_and_progress(p);
  // Rounding in p * 4 can leave progress a hair off a corner; snapping makes the ends of a side
  // exact.
  if (t <= 1e-9) t = 0;
  if (1 - t <= 1e-9) t = 1;
  // The corner margin grows with the tab: 4 at kTabSize, 8 at twice that.
  const double m = 4 * std::max(w / kTabSize, h / kTabSize);
  const double L = frame.x, T = frame.y;
  const double R = L + static_cast<double>(frame.width), B = T + static_cast<double>(frame.height);
  // Zero when the side is too short for the tab and both margins; the tab then stays at the margin
  // where that side begins.
  const double travel_x = std::max(R - L - w - 2 * m, 0.0);
  const double travel_y = std::max(B - T - h - 2 * m, 0.0);

  double x = 0, y = 0;
  // Bottom and left run backwards, so the path stays clockwise. On top, with L = 100, a width of
  // 400, w = 40 and m = 5, travel is 350 and t = 0.5 gives x = 280, which centres the tab.
  switch (side) {
    case 0: x = L + m + travel_x * t, y = T - h; break;
    case 1: x = R, y = T + m + travel_y * t; break;
    case 2: x = R - m - w - travel_x * t, y = B; break;
    default: x = L - w, y = B - m - h - travel_y * t; break;
  }
  // std::clamp needs low <= high, so bounds narrower than the tab pin it to their left edge.
  const double max_x = std::max(bounds.right - w, bounds.left);
  const double max_y = std::max(bounds.bottom - h, bounds.top);
  auto clamp_x = [&](double v) { return std::clamp(v, bounds.left, max_x); };
  auto clamp_y = [&](double v) { return std::clamp(v, bounds.top, max_y); };
  const double cx = clamp_x(x), cy = clamp_y(y);
  // Only a shift away from the edge counts; sliding along it leaves the tab outside.
  const bool across_moved = (side == 0 || side == 2) ? std::abs(cy - y) > std::numeric_limits<double>::epsilon()
                                                     : std::abs(cx - x) > std::numeric_limits<double>::epsilon();
  x = cx;
  y = cy;
  HoverTabAttachment attachment = HoverTabAttachment::outside;
  if (across_moved) {
    attachment = HoverTabAttachment::inset;
    // The tab moves just inside the same edge. With T = 10, h = 32 and bounds.top = 0, y = -22
    // would be cut to 0, so it becomes 10 instead.
    switch (side) {
      case 0: y = clamp_y(T); break;
      case 1: x = clamp_x(R - w); break;
      case 2: y = clamp_y(B - h); break;
      default: x = clamp_x(L); break;
    }
  }
  return TabPlacement{x, y, w, h, p, window_id, static_cast<HoverTabSide>(side), attachment};
}

std::optional<PhysicalTabPlacement> physical_tab_placement(const WindowFrame& source, const WindowFrame& area,
                                                           double scale, double perimeter_position) {
  if (!std::isfinite(scale) || scale <= 0) return std::nullopt;
  if (source.width <= 0 || source.height <= 0 || area.width <= 0 || area.height <= 0) return std::nullopt;
  // Rounded before the geometry runs, so margins and travel are computed from the whole-pixel size
  // that is returned.
  const double size = std::round(kTabSize * scale);
  if (!std::isfinite(size) || size < 1 || size > area.width || size > area.height) return std::nullopt;
  // Summed as doubles, because x + width can exceed 32 bits.
  const Bounds b{double(area.x), double(area.y), double(area.x) + area.width, double(area.y) + area.height};
  if (!(b.right > b.left) || !(b.bottom > b.top)) return std::nullopt;
  const auto r = clamp_tab_position(0, source, b, perimeter_position, size, size);
  return PhysicalTabPlacement{saturate(r.x),        saturate(r.y), saturate(r.width), saturate(r.height),
                              r.perimeter_position, r.side,        r.attachment};
}

std::pair<HoverTabSide, double> side_offset(double perimeter_position) {
  const auto [side, t] = side_and_progress(normalize_perimeter(perimeter_position));
  // Progress on the bottom and left runs backwards, so it is flipped to measure from the left or
  // top: 0.6 is the bottom side with t = 0.4, hence offset 0.6.
  const double offset = (side == 0 || side == 1) ? t : 1 - t;
  return {static_cast<HoverTabSide>(side), offset};
}

}  // namespace tavix::hover_tab
