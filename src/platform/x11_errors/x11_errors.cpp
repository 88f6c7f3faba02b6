#include "platform/x11_errors/x11_errors.hpp"

#include <mutex>
#include <set>

namespace tavix::platform::x11_errors {
namespace {

// Never destroyed: the compositor thread uses its connection until the
// process ends, past the static destructors.
struct Registry {
  std::mutex mutex;
  std::set<Display*> displays;
  std::set<Display*> broken;
};
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}
XErrorHandler g_previous = nullptr;
XIOErrorHandler g_previous_io = nullptr;
thread_local int t_error = 0;

int on_error(Display* d, XErrorEvent* e) {
  bool ours = false;
  {
    std::lock_guard lock(registry().mutex);
    ours = registry().displays.count(d) != 0;
  }
  if (ours) {
    if (t_error == 0) t_error = e->error_code;
    return 0;
  }
  return g_previous != nullptr ? g_previous(d, e) : 0;
}

int on_io_error(Display* d) {
  {
    std::lock_guard lock(registry().mutex);
    if (registry().displays.count(d) != 0) {
      registry().broken.insert(d);
      return 0;
    }
  }
  return g_previous_io != nullptr ? g_previous_io(d) : 0;
}

void on_io_exit(Display* d, void*) {
  std::lock_guard lock(registry().mutex);
  registry().broken.insert(d);
}

}  // namespace

Display* connect(const char* display) {
  static std::once_flag once;
  std::call_once(once, [] {
    g_previous = XSetErrorHandler(on_error);
    g_previous_io = XSetIOErrorHandler(on_io_error);
  });
  Display* d = XOpenDisplay(display);
  if (d == nullptr) return nullptr;
  XSetIOErrorExitHandler(d, on_io_exit, nullptr);
  std::lock_guard lock(registry().mutex);
  registry().displays.insert(d);
  registry().broken.erase(d);
  return d;
}

void disconnect(Display* d) {
  if (d == nullptr) return;
  XCloseDisplay(d);
  std::lock_guard lock(registry().mutex);
  registry().displays.erase(d);
  registry().broken.erase(d);
}

bool is_broken(Display* d) {
  std::lock_guard lock(registry().mutex);
  return registry().broken.count(d) != 0;
}

int take_error() {
  const int e = t_error;
  t_error = 0;
  return e;
}

void clear_error() { t_error = 0; }

}  // namespace tavix::platform::x11_errors
