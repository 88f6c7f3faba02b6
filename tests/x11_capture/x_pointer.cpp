#include "x_pointer.hpp"

#include <X11/Xlib.h>

namespace tavix::test {

bool warp_pointer(int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

}  // namespace tavix::test
