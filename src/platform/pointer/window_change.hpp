#pragma once
// What happened to a top-level window, as the root watch reads it from the
// X server and the overlays' wake filter weighs it.

#include <cstdint>

namespace tavix::platform::pointer {

enum class WindowChange : std::uint8_t {
  destroyed,
  hidden,
  shown,
  moved,       // moved, resized or restacked itself
  reordered,   // the stacking order of top-level windows changed
  foreground,  // the active window changed; the window is the new one (0: none)
};

}  // namespace tavix::platform::pointer
