/*
 * Places windows and points on monitors through arithmetic on rectangles given as left, top, width
 * and height. Choosing a monitor measures shared area first and falls back to edge distance only
 * when nothing is shared; the work area then builds on that choice. No state is kept, so each
 * result depends on the arguments alone.
 */
#include "overlays/hover_tab/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavix::hover_tab {
namespace {

std::int64_t overlap(const WindowFrame& a, const WindowFrame& b) {
  // The edges are widened to 64 bits before the width is added, so a frame near the 32-bit limit
  // does not overflow.
  const std::int64_t w = std::min<std::int64_t>(std::int64_t(a.x) + a.width, std::int64_t(b.x) + b.width) -
                         std::max<std::int64_t>(a.x, b.x);
  const std::int64_t h = std::min<std::int64_t>(std::int64_t(a.y) + a.height, std::int64_t(b.y) + b.height) -
                         std::max<std::int64_t>(a.y, b.y);
  // Both sides must be positive before multiplying: for frames apart on both axes, -10 times -5
  // would otherwise count as an overlap of 50.
  return w > 0 && h > 0 ? w * h : 0;
}

std::int64_t distance(const WindowFrame& a, const WindowFrame& b) {
  auto gap = [](std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) {
    // For spans 0..100 and 150..250 this is max(0, 50, -250) = 50; overlapping or touching spans
    // give 0.
    return std::max<std::int64_t>({0, b0 - a1, a0 - b1});
  };
  const auto dx = gap(a.x, std::int64_t(a.x) + a.width, b.x, std::int64_t(b.x) + b.width);
  const auto dy = gap(a.y, std::int64_t(a.y) + a.height, b.y, std::int64_t(b.y) + b.height);
  return dx + dy;
}

std::optional<WindowFrame> intersect(const WindowFrame& a, const WindowFrame& b) {
  const std::int64_t l = std::max<std::int64_t>(a.x, b.x), t = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t r = std::min<std::int64_t>(std::int64_t(a.x) + a.width, std::int64_t(b.x) + b.width);
  const std::int64_t btm = std::min<std::int64_t>(std::int64_t(a.y) + a.height, std::int64_t(b.y) + b.height);
  // Frames that only share an edge have r - l equal to 0 and do not intersect.
  if (r - l < 1 || btm - t < 1) return std::nullopt;
  return WindowFrame{std::int32_t(l), std::int32_t(t), std::int32_t(r - l), std::int32_t(btm - t)};
}

}  // namespace

std::optional<MonitorRect> monitor_of(const WindowFrame& window, const std::vector<MonitorRect>& monitors) {
  const MonitorRect* best = nullptr;
  std::int64_t best_overlap = 0;
  for (const auto& m : monitors) {
    const auto o = overlap(window, m.rect);
    // The strict comparison keeps the earlier monitor on a tie and never picks one with zero
    // overlap.
    if (o > best_overlap) best = &m, best_overlap = o;
  }
  if (!best) {
    std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
    for (const auto& m : monitors) {
      const auto d = distance(window, m.rect);
      if (d < best_distance) best = &m, best_distance = d;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<WindowFrame> monitor_work_area(const WindowFrame& window, const std::vector<MonitorRect>& monitors,
                                             const std::optional<WindowFrame>& work_area) {
  auto m = monitor_of(window, monitors);
  if (!m) return std::nullopt;
  if (work_area)
    if (auto cut = intersect(*work_area, m->rect)) return cut;
  return m->rect;
}

double scale_factor_at_point(const std::vector<MonitorRect>& monitors, std::optional<std::pair<double, double>> point) {
  if (point)
    for (const auto& m : monitors) {
      const auto& r = m.rect;
      // Right and bottom edges are exclusive: with monitors at 0..1920 and 1920..3840, x = 1920
      // belongs to the second.
      if (point->first >= r.x && point->second >= r.y && point->first < double(r.x) + r.width &&
          point->second < double(r.y) + r.height)
        return std::max(1.0, m.scale);
    }
  if (!monitors.empty()) return std::max(1.0, monitors.front().scale);
  return 1;
}

std::int32_t point_coordinate(double v) {
  // NaN passes neither range test below, and converting it or an out-of-range value to an integer
  // is undefined, so all three tests precede the cast.
  if (std::isnan(v)) return 0;
  if (v <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

}  // namespace tavix::hover_tab
