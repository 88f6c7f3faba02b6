#pragma once
// The pointer and the top-level window under it, on a connection of the
// caller's own (one per thread that asks).
//
// The window under a point is the topmost viewable child of the root whose
// bounding and input shapes hold the point, then the client inside it that
// carries WM_STATE (the window manager's frame holds the client). Windows
// whose input region is empty let the pointer through and are passed over:
// the sharer overlays, the compositor's pointer overlays, the capture's
// border ring.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace tavix::platform::pointer {

using WindowHandle = std::uint32_t;  // an X window id; 0 is none

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

class PointerQuery {
 public:
  // `display` null: $DISPLAY. None when the server cannot be reached.
  static std::unique_ptr<PointerQuery> open(const char* display = nullptr);
  ~PointerQuery();
  PointerQuery(const PointerQuery&) = delete;
  PointerQuery& operator=(const PointerQuery&) = delete;

  // Root coordinates; none when the query fails or the pointer is on
  // another screen.
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor();
  // The client of the top-level window under the point (see above); none
  // over the bare root.
  std::optional<WindowHandle> client_at(std::int32_t x, std::int32_t y);
  // The window's own area in root coordinates (no frame); none when the
  // window is gone or empty.
  std::optional<Rect> client_rect(WindowHandle window);
  bool broken() const;

  // Stacking, for windows that bypass the window manager and keep their own
  // place (the sharer overlays). The frame of a client is its child of the
  // root (the client itself without a window manager).
  std::optional<WindowHandle> frame_of(WindowHandle client);
  // The window stands above `below` with nothing between them that could
  // cover it: windows between that are click-through (an empty input
  // region) or lie wholly outside the window's rectangle do not count. The
  // hover tab beside a shared window is restacked right above it as often
  // as the overlay is, and beside the overlay it covers nothing.
  bool directly_above(WindowHandle window, WindowHandle below);
  // No viewable window that takes input stands above it.
  bool topmost(WindowHandle window);
  // Restacks the window right above `sibling` (or on top of all without
  // one); true when the server took the request.
  bool restack_above(WindowHandle window, std::optional<WindowHandle> sibling);
  // A compositing manager holds the screen's _NET_WM_CM_Sn selection.
  bool compositing_manager_running();
  // The window manager keeps the client iconic (WM_STATE IconicState).
  bool iconic(WindowHandle client);
  // Mapped, with every ancestor mapped.
  bool viewable(WindowHandle window);
  // The window manager's work area of the current desktop (_NET_WORKAREA);
  // none without a window manager that sets it.
  std::optional<Rect> work_area();
  // The window manager's active client (_NET_ACTIVE_WINDOW); none without
  // one.
  std::optional<WindowHandle> active_window();

  struct Impl;

 private:
  explicit PointerQuery(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavix::platform::pointer
