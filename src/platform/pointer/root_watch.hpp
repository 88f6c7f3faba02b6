#pragma once
// Window changes anywhere on the screen, for the sharer overlays' tracker:
// a connection of its own that listens to the root's substructure (windows
// mapped, unmapped, moved, resized, restacked, destroyed) and to the window
// manager's active window and stacking list.

#include <cstddef>
#include <memory>

namespace tavix::platform::pointer {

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
  bool broken() const;

  struct Impl;

 private:
  explicit RootWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavix::platform::pointer
