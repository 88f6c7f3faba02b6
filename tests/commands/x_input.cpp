/*
 * Injects pointer and key events into the X server through XTest, opening a new connection for
 * each call. The functions return false when no display can be opened; true means the request was
 * sent, not that a window reacted.
 */
#include "x_input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tavix::test {
namespace {

template <class F>
bool with_display(F f) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  f(d);
  // Waits until the server has processed the request, so the event is in place before the caller
  // looks for its effect.
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

}  // namespace

bool xtest_move(int x, int y) {
  return with_display([&](Display* d) { XTestFakeMotionEvent(d, -1, x, y, CurrentTime); });
}

bool xtest_button(int button, bool down) {
  return with_display(
      [&](Display* d) { XTestFakeButtonEvent(d, static_cast<unsigned>(button), down ? True : False, CurrentTime); });
}

bool xtest_escape(bool down) {
  return with_display(
      [&](Display* d) { XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Escape), down ? True : False, CurrentTime); });
}

}  // namespace tavix::test
