#pragma once
// What the capture asks of the desktop besides pixels: the monitors, a
// window's rectangle and whether it still exists. The X11 implementation
// answers over one shared query connection; tests give a fake.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "capture/capture_target.hpp"
#include "platform/x11_capture/x11_capture.hpp"

namespace tavix::capture {

using platform::x11_capture::Monitor;
using platform::x11_capture::Rect;

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Rect> window_rect(NativeHandle window) = 0;
  virtual bool window_exists(NativeHandle window) = 0;
};

// The X server on $DISPLAY, connected on first use. Without a server it
// answers no monitors and no windows.
Desktop& x11_desktop();

// The monitor that overlaps `frame` most; when none overlaps, the one
// nearest to it (edge distance). Null when there are no monitors.
const Monitor* choose_monitor(const std::vector<Monitor>& monitors, const Rect& frame);

}  // namespace tavix::capture
