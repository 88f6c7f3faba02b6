/*
 * Runs a thread that keeps creating, mapping and destroying a window on its own X connection until
 * the destructor sets the stop flag and joins it. If the display does not open, the thread ends at
 * once and the count stays 0.
 */
#include "x_churn.hpp"

#include <X11/Xlib.h>

namespace tavix::platform::x11_capture {

WindowChurn::WindowChurn(int x, int y, int width, int height) {
  thread_ = std::thread([this, x, y, width, height] {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0x00FF00;
    while (!stop_.load()) {
      const Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                                     static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect | CWBackPixel, &a);
      XMapRaised(d, w);
      XFlush(d);
      XDestroyWindow(d, w);
      // Waits for the server to work through the round's requests before it is counted.
      XSync(d, False);
      count_.fetch_add(1);
    }
    XCloseDisplay(d);
  });
}

WindowChurn::~WindowChurn() {
  stop_ = true;
  thread_.join();
}

}  // namespace tavix::platform::x11_capture
