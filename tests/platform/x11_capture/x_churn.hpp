#pragma once
// Windows that come and go over one area of $DISPLAY, from a connection and
// a thread of their own, as menus and tooltips do on a desktop: each is made,
// mapped, painted and destroyed again at once, until the object goes.

#include <atomic>
#include <thread>

namespace tavix::platform::x11_capture {

class WindowChurn {
 public:
  WindowChurn(int x, int y, int width, int height);
  ~WindowChurn();
  WindowChurn(const WindowChurn&) = delete;
  WindowChurn& operator=(const WindowChurn&) = delete;
  // How many windows came and went so far.
  int windows() const { return count_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

}  // namespace tavix::platform::x11_capture
