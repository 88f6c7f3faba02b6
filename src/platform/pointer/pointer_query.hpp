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
