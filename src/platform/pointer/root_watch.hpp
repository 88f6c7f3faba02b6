#pragma once
// Window changes anywhere on the screen, for the sharer overlays' tracker:
// a connection of its own that listens to the root's substructure (windows
// mapped, unmapped, moved, resized, restacked, destroyed) and to the window
// manager's active window and stacking list.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/pointer/window_change.hpp"

namespace tavix::platform::pointer {

// One change of a top-level window. `window` is the root's child (a
// window manager's frame, or an unmanaged window) for the structure events,
// the client for the window manager's lists.
struct RootChange {
  WindowChange kind = WindowChange::moved;
  std::uint32_t window = 0;
  friend bool operator==(const RootChange&, const RootChange&) = default;
};

class RootWatch {
 public:
  // `display` null: $DISPLAY. None when the server cannot be reached.
  static std::unique_ptr<RootWatch> open(const char* display = nullptr);
  ~RootWatch();
  RootWatch(const RootWatch&) = delete;
  RootWatch& operator=(const RootWatch&) = delete;

  // Readable when events are queued.
  int fd() const;
  // Handles every queued event; how many of them were window changes.
  std::size_t drain();
  // The same, as the changes: a change of the stacking list names each
  // client whose place in it moved, a change of the active window names the
  // new one (0 when none is active).
  std::vector<RootChange> drain_changes();
  bool broken() const;

  struct Impl;

 private:
  explicit RootWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavix::platform::pointer
