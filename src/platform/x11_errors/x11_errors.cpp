/*
 * Sorts each X error by its connection and serial. The two process-wide handlers are installed by
 * the first `connect`, before any display is opened, and look the connection up in one registry
 * under its mutex. An error whose serial lies in a set-apart range is queued for its connection;
 * other errors on registered connections go to a per-thread slot, which callers clear before their
 * requests and read after them.
 */
#include "platform/x11_errors/x11_errors.hpp"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/xcb/xcb_connect.hpp"

namespace tavix::platform::x11_errors {
namespace {

// Never destroyed: the compositor thread uses its connection until the
// process ends, past the static destructors.
struct Registry {
  std::mutex mutex;
  std::set<Display*> displays;
  std::set<Display*> broken;
  struct Queued {
    std::vector<std::pair<unsigned long, unsigned long>> serials;  // [first, last], oldest first
    std::vector<QueuedError> errors;
  };
  std::map<Display*, Queued> queued;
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
    // Both ends of a range count: with [40, 41] set apart, an error with serial 41 is queued,
    // while one with serial 42 goes to `t_error`.
    if (auto q = registry().queued.find(d); ours && q != registry().queued.end())
      for (const auto& [first, last] : q->second.serials)
        if (e->serial >= first && e->serial <= last) {
          q->second.errors.push_back(QueuedError{e->serial, e->error_code});
          return 0;
        }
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

// Xlib calls this once the I/O error handler has returned, in place of its default, which exits
// the process.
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
  Display* d = nullptr;
  {
    std::lock_guard lock(xcb::connect_mutex());
    d = XOpenDisplay(display);
  }
  if (d == nullptr) return nullptr;
  XSetIOErrorExitHandler(d, on_io_exit, nullptr);
  std::lock_guard lock(registry().mutex);
  registry().displays.insert(d);
  // A new display can get the address of a closed one, so an old mark must not stick to it.
  registry().broken.erase(d);
  return d;
}

void disconnect(Display* d) {
  if (d == nullptr) return;
  // Closed outside the lock, because an error read during the close runs a handler that takes the
  // same mutex, and before the erase, so that the error still counts as ours.
  XCloseDisplay(d);
  std::lock_guard lock(registry().mutex);
  registry().displays.erase(d);
  registry().broken.erase(d);
  registry().queued.erase(d);
}

bool is_broken(Display* d) {
  std::lock_guard lock(registry().mutex);
  return registry().broken.count(d) != 0;
}

void expect_queued(Display* d, unsigned long first, unsigned long last) {
  if (last < first) return;
  std::lock_guard lock(registry().mutex);
  registry().queued[d].serials.emplace_back(first, last);
}

std::vector<QueuedError> take_queued_errors(Display* d) {
  // Read before the lock: the answered serial only grows, so a range
  // dropped below it can no longer get an error.
  const unsigned long answered = LastKnownRequestProcessed(d);
  std::lock_guard lock(registry().mutex);
  auto q = registry().queued.find(d);
  if (q == registry().queued.end()) return {};
  // With 41 answered, [40, 41] is dropped and [40, 42] stays whole.
  std::erase_if(q->second.serials, [&](const auto& range) { return range.second <= answered; });
  return std::exchange(q->second.errors, {});
}

int take_error() {
  const int e = t_error;
  t_error = 0;
  return e;
}

void clear_error() { t_error = 0; }

}  // namespace tavix::platform::x11_errors
