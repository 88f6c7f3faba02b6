#pragma once
// Changes of other programs' top-level windows, as the window picker needs
// them: a window appeared, went away, was iconified or restored.
//
// With a window manager the client list on the root (_NET_CLIENT_LIST) says
// which windows come and go, and each client's WM_STATE / _NET_WM_STATE says
// when it is iconified or restored. Without one, the root's children that
// are mapped, unmapped or destroyed are the top-level windows. Windows of
// this process (by the X server's record of their client) and
// override-redirect windows (menus, tooltips, our border ring) never count.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavix::platform::window_info {

class WindowChangeEvents {
 public:
  // `display` null: $DISPLAY. None when the server cannot be reached.
  static std::unique_ptr<WindowChangeEvents> open(std::uint32_t own_process_id, const char* display = nullptr);
  ~WindowChangeEvents();
  WindowChangeEvents(const WindowChangeEvents&) = delete;
  WindowChangeEvents& operator=(const WindowChangeEvents&) = delete;

  // Readable when events are queued on the server connection.
  int fd() const;
  // Handles every queued event; returns how many of them were changes.
  std::size_t drain();
  // The server went away.
  bool broken() const;

  struct Impl;

 private:
  explicit WindowChangeEvents(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavix::platform::window_info
