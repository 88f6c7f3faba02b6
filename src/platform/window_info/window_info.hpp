#pragma once
// Facts about any top-level X11 window in one call: title, class, owning
// process, ownership, type hints, frame and visibility, and whether it is
// one of this program's own windows.
//
// The owning process comes from the X server's own record of the client that
// made the window (X-Resource), never from `_NET_WM_PID`: any client can put
// our pid there to pass as one of our windows.
//
// The calls hold no state besides the connection and may be made from any
// thread that owns the connection. X errors degrade to empty fields or none.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::platform::window_info {

using WindowHandle = std::uint32_t;  // an X11 window id; 0 is the null handle

struct WindowFrame {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 1;  // at least 1
  std::int32_t height = 1;
};

struct WindowInfo {
  std::string title;                        // _NET_WM_NAME, else WM_NAME; empty without one
  std::optional<std::string> class_name;    // the class part of WM_CLASS
  std::optional<std::string> process_name;  // only for the two shell classes below
  std::uint32_t process_id = 0;             // from the X server; 0 when unknown
  std::uint32_t own_process_id = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::optional<WindowFrame> frame;
  bool visible = false;      // mapped and viewable
  bool minimized = false;    // _NET_WM_STATE_HIDDEN
  bool tool_window = false;  // utility-like window types, or skip-taskbar
  // The desktop's own surfaces: window types desktop, dock, menu, tooltip,
  // notification or splash.
  bool system_window = false;
  bool app_window = false;  // explicitly a normal application window
  bool cloaked = false;     // no such state on X11
  bool has_owner = false;   // WM_TRANSIENT_FOR names a window
  bool owned_root = false;  // the transient chain ends at another window
  bool is_view_window = false;
  bool is_own_window = false;
};

// A connection to the X server for these queries.
class X11Connection {
 public:
  // `display` null: $DISPLAY. None when the server cannot be reached.
  static std::unique_ptr<X11Connection> open(const char* display = nullptr);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  // The server closed the connection or it failed; every query on it
  // answers nothing from then on.
  bool broken() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit X11Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

std::optional<WindowInfo> window_info(X11Connection& x, WindowHandle window, std::uint32_t own_process_id);
// Whether the window manager keeps the client window iconic (ICCCM
// WM_STATE IconicState); none without a WM_STATE (not managed, or gone).
std::optional<bool> window_iconic(X11Connection& x, WindowHandle window);
std::optional<std::string> process_image_path(std::uint32_t process_id);
std::optional<WindowFrame> window_frame(X11Connection& x, WindowHandle window);
// Whether a window is on the screen: mapped and viewable, and not
// minimised (_NET_WM_STATE_HIDDEN, or WM_STATE IconicState). None when the
// window does not exist.
struct WindowShown {
  bool viewable = false;
  bool minimized = false;
};
std::optional<WindowShown> window_shown(X11Connection& x, WindowHandle window);
// The title as UTF-8 bytes: _NET_WM_NAME as it is (it may be invalid UTF-8),
// else WM_NAME converted from Latin-1; none when the window has neither.
std::optional<std::string> window_title(X11Connection& x, WindowHandle window);
// The client pid the X server recorded for the window's creator.
std::optional<std::uint32_t> window_client_pid(X11Connection& x, WindowHandle window);

// The top-level client windows, top of the stacking order first: the window
// manager's _NET_CLIENT_LIST_STACKING, or without one the root's children.
std::vector<WindowHandle> top_level_windows(X11Connection& x);

// The window's _NET_WM_ICON image nearest to `size` × `size` (the smallest
// at least that large, else the largest), scaled to it: size × size
// non-premultiplied ARGB words. None without an icon.
std::optional<std::vector<std::uint32_t>> window_icon(X11Connection& x, WindowHandle window, std::uint32_t size);

// "Tavix View", or "Tavix View" followed by a tab, line feed, form feed,
// carriage return, space, '#', '-' or ':'.
bool is_view_title(std::string_view title);

}  // namespace tavix::platform::window_info
