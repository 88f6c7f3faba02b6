#pragma once
// The desktop's windows as the injector reads them from the X server: the
// root child that holds a window (its manager's frame), the client inside
// it (ICCCM's WM_STATE), a dialog's owner chain, the foreground window,
// client areas in root coordinates, and the topmost window that takes input
// at a point (skipping those whose input shape misses it).
//
// Thread: the injector's, one call at a time.

#include <cstdint>
#include <optional>

#include "base/expected.hpp"
#include "platform/input/injector_display.hpp"

namespace tavix::platform::input {

class WindowTree {
 public:
  explicit WindowTree(InjectorDisplay& x) : x_(x), root_(x.root()) {}

  InjectorDisplay& display() { return x_; }
  WindowId root() const { return root_; }

  std::uint32_t pid_of(WindowId w) { return w == 0 ? 0 : x_.client_pid(w); }
  std::optional<WindowAttributes> attributes(WindowId w) { return w == 0 ? std::nullopt : x_.attributes(w); }

  // The root's child that holds `w`; 0 when the tree cannot be read.
  WindowId top_level_of(WindowId w);
  // The client window inside a root child, else the child itself.
  WindowId client_of(WindowId top);
  // The client of the root child holding `w`.
  WindowId top_level_client(WindowId w);
  // Where WM_TRANSIENT_FOR leads, ending at the window that names no other.
  WindowId root_owner(WindowId w);
  bool wm_present();
  // `_NET_ACTIVE_WINDOW`, or without a window manager the client of the
  // root child holding the input focus; 0 for none.
  WindowId active_window();
  // The foreground window's client pid, or "no foreground window" /
  // "foreground process unavailable".
  Result<std::uint32_t> foreground_process();
  // Whether `w` (its top-level client, or a dialog of the same owner) is the
  // foreground, of the process `pid`.
  bool is_foreground(WindowId w, std::uint32_t pid);

  // The client area in root coordinates (no frame: what the capture shows).
  std::optional<Rect> client_rect(WindowId w);

  struct Hit {
    WindowId top = 0;
    WindowId client = 0;
    bool override_redirect = false;
  };
  // The topmost root child that takes input at the point.
  std::optional<Hit> window_at_point(Point p);
  // The deepest window under the point inside `window`, else `window`.
  WindowId child_under(WindowId window, Point p);

 private:
  bool input_shape_contains(WindowId w, const WindowAttributes& a, Point p, int origin_x, int origin_y);

  InjectorDisplay& x_;
  WindowId root_;
};

}  // namespace tavix::platform::input
