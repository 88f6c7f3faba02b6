#pragma once
// What the capture asks of the desktop besides pixels: the monitors, a
// window's rectangle and whether it still exists; and what the session's
// share-target lookups ask: a window's outer frame and whether it is on the
// screen. The X11 implementation answers over shared query connections;
// tests give a fake.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/x11_capture/x11_capture.hpp"
#include "share/capture/capture_target.hpp"

namespace tavix::capture {

using platform::x11_capture::Monitor;
using platform::x11_capture::Rect;

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Rect> window_rect(NativeHandle window) = 0;
  virtual bool window_exists(NativeHandle window) = 0;
  // The window's frame, the window manager's decorations included; a fake
  // without decorations answers its rectangle.
  virtual std::optional<Rect> window_frame(NativeHandle window) { return window_rect(window); }
  enum class Shown { gone, hidden, shown };
  // Gone: no such window; hidden: unmapped or minimised.
  virtual Shown window_shown(NativeHandle window) { return window_exists(window) ? Shown::shown : Shown::gone; }
};

// The X server on $DISPLAY, connected on first use. Without a server it
// answers no monitors and no windows.
Desktop& x11_desktop();

// The monitor that overlaps `frame` most; when none overlaps, the one
// nearest to it (edge distance). Null when there are no monitors.
const Monitor* choose_monitor(const std::vector<Monitor>& monitors, const Rect& frame);

}  // namespace tavix::capture
