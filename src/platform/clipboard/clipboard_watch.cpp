#include "platform/clipboard/clipboard_watch.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "logging/log.hpp"
#include "platform/wake_thread/wake_thread.hpp"
#include "platform/window_info/window_info.hpp"
#include "platform/x11_errors/x11_errors.hpp"

namespace tavix::platform::clipboard {
namespace {
constexpr const char* kTarget = "desktop_lib::remote_clipboard";
}

struct ClipboardWatch::Impl {
  std::string display_name;
  Display* events = nullptr;    // the watcher thread's
  Display* requests = nullptr;  // targets(), under request_mutex
  Window request_window = 0;
  std::mutex request_mutex;
  std::unique_ptr<window_info::X11Connection> xres;
  std::mutex xres_mutex;
  int fixes_event = 0;
  mutable std::mutex mutex;
  Owner current;
  WakeThread thread;

  std::uint32_t pid_of(Window w) {
    if (w == 0) return 0;
    std::lock_guard lk(xres_mutex);
    return xres ? window_info::window_client_pid(*xres, static_cast<window_info::WindowHandle>(w)).value_or(0) : 0;
  }

  void run() {
    const int fd = ConnectionNumber(events);
    while (true) {
      while (XPending(events) > 0) {
        XEvent ev;
        XNextEvent(events, &ev);
        if (ev.type != fixes_event + XFixesSelectionNotify) continue;
        const auto* sel = reinterpret_cast<XFixesSelectionNotifyEvent*>(&ev);
        const Window owner = sel->subtype == XFixesSetSelectionOwnerNotify ? sel->owner : 0;
        const std::uint32_t pid = pid_of(owner);
        std::lock_guard lk(mutex);
        current = Owner{current.sequence + 1, static_cast<std::uint32_t>(owner), pid};
      }
      const auto waited = thread.wait(fd, 500);
      if (waited.failed || waited.woken) break;
      if (waited.closed || x11_errors::is_broken(events)) break;
    }
  }

  ~Impl() {
    thread.join();
    if (requests != nullptr && request_window != 0) XDestroyWindow(requests, request_window);
    x11_errors::disconnect(requests);
    x11_errors::disconnect(events);
  }
};

std::unique_ptr<ClipboardWatch> ClipboardWatch::open(const char* display) {
  auto impl = std::make_unique<Impl>();
  impl->events = x11_errors::connect(display);
  impl->requests = x11_errors::connect(display);
  if (impl->events == nullptr || impl->requests == nullptr) {
    TAVIX_WARN(kTarget, "remote-control: no X display for the clipboard");
    return nullptr;
  }
  int error_base = 0;
  if (!XFixesQueryExtension(impl->events, &impl->fixes_event, &error_base)) {
    TAVIX_WARN(kTarget, "remote-control: the X server has no XFixes; clipboard changes are not followed");
    return nullptr;
  }
  const Window root = DefaultRootWindow(impl->events);
  const Atom clipboard = XInternAtom(impl->events, "CLIPBOARD", False);
  XFixesSelectSelectionInput(impl->events, root, clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(impl->events, False);
  impl->xres = window_info::X11Connection::open(display);
  const Window owner = XGetSelectionOwner(impl->events, clipboard);
  impl->current = Owner{0, static_cast<std::uint32_t>(owner), impl->pid_of(owner)};
  impl->request_window = XCreateSimpleWindow(impl->requests, DefaultRootWindow(impl->requests), -10, -10, 1, 1, 0, 0,
                                             0);
  if (!impl->thread.open()) return nullptr;
  Impl* raw = impl.get();
  impl->thread.start("tavix-clipboard", [raw] { raw->run(); });
  return std::unique_ptr<ClipboardWatch>(new ClipboardWatch(std::move(impl)));
}

ClipboardWatch::ClipboardWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClipboardWatch::~ClipboardWatch() = default;

std::uint64_t ClipboardWatch::sequence() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->current.sequence;
}

Owner ClipboardWatch::owner() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->current;
}

bool ClipboardWatch::held_by(std::uint32_t pid) const {
  if (pid == 0) return false;
  std::lock_guard lk(impl_->mutex);
  return impl_->current.window != 0 && impl_->current.pid == pid;
}

std::vector<std::string> ClipboardWatch::targets(int timeout_ms) {
  std::lock_guard lk(impl_->request_mutex);
  Display* d = impl_->requests;
  if (x11_errors::is_broken(d)) return {};
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom targets = XInternAtom(d, "TARGETS", False);
  const Atom property = XInternAtom(d, "TAVIX_CLIPBOARD_TARGETS", False);
  XConvertSelection(d, clipboard, targets, property, impl_->request_window, CurrentTime);
  XFlush(d);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type != SelectionNotify || ev.xselection.requestor != impl_->request_window) continue;
      std::vector<std::string> out;
      if (ev.xselection.property == None) return out;
      Atom actual = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, impl_->request_window, property, 0, 1024, True, AnyPropertyType, &actual, &format,
                             &count, &after, &data) == Success &&
          data != nullptr && format == 32) {
        const auto* atoms = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count; ++i) {
          if (char* name = XGetAtomName(d, atoms[i])) {
            out.emplace_back(name);
            XFree(name);
          }
        }
      }
      if (data != nullptr) XFree(data);
      return out;
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, 10);
  }
  return {};
}

bool ClipboardWatch::holds_files(int timeout_ms) {
  for (const auto& t : targets(timeout_ms))
    if (t == "text/uri-list" || t == "x-special/gnome-copied-files") return true;
  return false;
}

}  // namespace tavix::platform::clipboard
