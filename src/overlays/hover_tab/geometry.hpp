#pragma once
// Geometry the hover tab needs, from the monitors the shell reports (physical
// pixels with their scale) and the window manager's work area.

#include <optional>
#include <vector>

#include "overlays/hover_tab/payloads.hpp"

namespace tavix::hover_tab {

struct MonitorRect {
  WindowFrame rect;
  double scale = 1;
};

// The monitor of a window: the one it overlaps most, else the nearest one
// (by edge distance); none without monitors.
std::optional<MonitorRect> monitor_of(const WindowFrame& window, const std::vector<MonitorRect>& monitors);

// The usable area of the window's monitor: the window manager's work area
// cut to the monitor, or the monitor itself without one (or when they do not
// meet). None without monitors.
std::optional<WindowFrame> monitor_work_area(const WindowFrame& window, const std::vector<MonitorRect>& monitors,
                                             const std::optional<WindowFrame>& work_area);

// The scale of the first monitor holding the point (at least 1); without a
// point or such a monitor, the first (primary) monitor's; else 1.
double scale_factor_at_point(const std::vector<MonitorRect>& monitors, std::optional<std::pair<double, double>> point);

// A point's coordinate as a 32-bit integer: clamped, NaN as 0.
std::int32_t point_coordinate(double v);

}  // namespace tavix::hover_tab
