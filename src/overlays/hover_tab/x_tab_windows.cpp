/*
 * Answers the hover tab's questions about X windows and carries out its placing and hiding. Impl
 * holds three connections, each opened at first use: one for the pointer, stacking frames and work
 * area, one for window frames and descriptions, one for requests that show or unmap the tab. A
 * connection that cannot be opened becomes none, false or an error in the method that needed it.
 * Placing and hiding tell the shell first and the X server second. XTrackerWindows forwards to an
 * XTabWindows and adds only its own monitor list. create_hover_tab_window has to succeed before
 * tab_window() can find an id.
 */
#include "overlays/hover_tab/x_tab_windows.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "base/error_text.hpp"
#include "logging/log.hpp"
#include "platform/pointer/pointer_query.hpp"
#include "platform/tab_window/tab_window.hpp"
#include "platform/window_info/window_info.hpp"
#include "shell/shell.hpp"

namespace tavix::hover_tab {
namespace {

constexpr std::string_view kTarget = "desktop_lib::windows_hover";
constexpr const char* kBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --ignore-gpu-blocklist --enable-gpu "
    "--enable-gpu-compositing --enable-zero-copy --enable-accelerated-video-decode";

// The tab window lives from set-up to the end of the process: its id is
// asked once.
std::atomic<NativeWindow>& tab_id() {
  // Zero means not known yet. The value is shared by every XTabWindows object, and those live on
  // different threads, hence the atomic.
  static std::atomic<NativeWindow> id{0};
  return id;
}

// The right and bottom edges are excluded, so a point on the seam of two adjoining monitors
// belongs to one only: with x = 0 and width 1920, 1919 is inside and 1920 is not. The sum is made
// in 64 bits so that a large origin plus a width cannot overflow.
bool inside(const WindowFrame& r, std::int64_t x, std::int64_t y) {
  return x >= r.x && y >= r.y && x < std::int64_t(r.x) + r.width && y < std::int64_t(r.y) + r.height;
}

}  // namespace

struct XTabWindows::Impl {
  std::unique_ptr<platform::pointer::PointerQuery> q;
  std::unique_ptr<platform::window_info::X11Connection> x;
  std::unique_ptr<platform::tab_window::TabWindowConnection> requests;
  // A broken connection is dropped and replaced at the next call, and a failed open leaves the
  // slot empty, so it is tried again each time. The pointer stays owned here and may dangle after
  // a later call, so callers fetch it anew for each operation.
  platform::tab_window::TabWindowConnection* tab_requests() {
    if (requests && requests->broken()) requests.reset();
    if (!requests) requests = platform::tab_window::TabWindowConnection::open();
    return requests.get();
  }
  platform::pointer::PointerQuery* query() {
    if (q && q->broken()) q.reset();
    if (!q) q = platform::pointer::PointerQuery::open();
    return q.get();
  }
  platform::window_info::X11Connection* conn() {
    if (!x) x = platform::window_info::X11Connection::open();
    return x.get();
  }
};

std::vector<MonitorRect> shell_monitors(shell::Shell& shell) {
  std::vector<MonitorRect> out;
  for (const auto& m : shell.monitors()) out.push_back({WindowFrame{m.x, m.y, m.width, m.height}, m.scale});
  return out;
}

// Opens no connection yet: that happens in the first query, on the thread that makes it.
XTabWindows::XTabWindows(shell::Shell& shell, std::function<std::vector<MonitorRect>()> monitors)
    : shell_(shell), monitors_(std::move(monitors)), impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
XTabWindows::~XTabWindows() = default;

// Only a non-zero id is stored, so calls made before the window exists ask the shell again; once
// it is stored, the shell is no longer consulted.
std::optional<NativeWindow> XTabWindows::tab_window() {
  if (auto id = tab_id().load()) return id;
  if (!shell_.has_window(kTabLabel)) return std::nullopt;
  auto id = shell_.x_window_id(kTabLabel);
  if (!id || *id == 0) return std::nullopt;
  tab_id() = *id;
  return *id;
}

bool XTabWindows::exists(NativeWindow window) {
  auto* x = impl_->conn();
  return x && window != 0 && platform::window_info::window_frame(*x, window).has_value();
}

bool XTabWindows::viewable(NativeWindow window) {
  auto* q = impl_->query();
  return q && window != 0 && q->viewable(window);
}

std::optional<std::uint32_t> XTabWindows::owner_pid(NativeWindow window) {
  auto* x = impl_->conn();
  if (!x || window == 0) return std::nullopt;
  return platform::window_info::window_client_pid(*x, window);
}

std::optional<WindowFrame> XTabWindows::frame(NativeWindow window) {
  auto* x = impl_->conn();
  if (!x || window == 0) return std::nullopt;
  auto f = platform::window_info::window_frame(*x, window);
  if (!f) return std::nullopt;
  return WindowFrame{f->x, f->y, f->width, f->height};
}

// A finite scale is handed on as it is, even below 1, whereas place() falls back to 1 there.
std::optional<double> XTabWindows::scale(NativeWindow window) {
  auto f = frame(window);
  if (!f) return std::nullopt;
  auto m = monitor_of(*f, monitors_());
  if (!m || !std::isfinite(m->scale)) return std::nullopt;
  return m->scale;
}

// A work area that cannot be read does not end the query: monitor_work_area is then called with
// none in its place.
std::optional<WindowFrame> XTabWindows::work_area(NativeWindow window) {
  auto f = frame(window);
  if (!f) return std::nullopt;
  std::optional<WindowFrame> area;
  if (auto* q = impl_->query())
    if (auto r = q->work_area()) area = WindowFrame{r->x, r->y, r->width, r->height};
  return monitor_work_area(*f, monitors_(), area);
}

// Compares the owner of the process's /proc directory with our effective user. An unknown or
// vanished process is an error, not false, so that the caller can tell it from a source of the
// same user.
Result<bool> XTabWindows::foreign_user(NativeWindow source) {
  auto pid = owner_pid(source);
  if (!pid || *pid == 0) return fail("the source's process is unknown");
  struct stat st {};
  const std::string path = "/proc/" + std::to_string(*pid);
  if (::stat(path.c_str(), &st) != 0) return fail(path + ": " + tavix::system_error_text(errno));
  return st.st_uid != ::geteuid();
}

// Makes the same lookup as place() does for its sibling; place() repeats it, since the frame may
// vanish in between.
bool XTabWindows::stacking_anchor_known(NativeWindow source) {
  auto* q = impl_->query();
  return q && source != 0 && q->frame_of(source).has_value();
}

// Connections and sibling are settled before the shell is touched, so a failure there leaves the
// tab as it was. A later failure does not undo the steps already taken.
Result<void> XTabWindows::place(NativeWindow tab, const WindowFrame& rect, std::optional<NativeWindow> above) {
  auto* q = impl_->query();
  auto* requests = impl_->tab_requests();
  if (!q || !requests) return fail("the X server cannot be reached");
  std::optional<NativeWindow> sibling;
  if (above) {
    // X stacks a window only relative to a true sibling. Under a reparenting window manager the
    // source's client sits inside a frame, so the frame is what the tab can be put above.
    sibling = q->frame_of(*above);
    if (!sibling) return fail("the source's frame is gone");
  }
  // The shell keeps its own idea of the window (logical pixels, at the
  // scale of the monitor the rectangle lies on); the X server is told the
  // same on our connection, each request checked, so the read-back that
  // follows sees it without waiting for the shell to send its own.
  double s = 1;
  // At scale 1.5, a rectangle at x = 1501 and 60 wide becomes 1001 and 40 for the shell. A
  // missing, non-finite or smaller-than-1 scale leaves s at 1, which also rules out dividing by
  // zero.
  if (auto m = monitor_of(rect, monitors_()); m && std::isfinite(m->scale) && m->scale >= 1) s = m->scale;
  if (auto r = shell_.set_position(kTabLabel, int(std::lround(rect.x / s)), int(std::lround(rect.y / s))); !r) return r;
  if (auto r = shell_.set_size(kTabLabel, int(std::lround(rect.width / s)), int(std::lround(rect.height / s))); !r)
    return r;
  if (auto r = shell_.show(kTabLabel); !r) return r;
  // Takes the unrounded physical rectangle. Width and height must not be negative, as the cast
  // would turn them into huge sizes.
  if (auto e = requests->show_at(tab, rect.x, rect.y, static_cast<std::uint32_t>(rect.width),
                                 static_cast<std::uint32_t>(rect.height), sibling))
    return fail(*e);
  return {};
}

bool XTabWindows::visible(NativeWindow tab) { return viewable(tab); }

// If the shell refuses, no unmap is sent and the tab may still be showing.
Result<void> XTabWindows::hide(NativeWindow tab) {
  if (auto r = shell_.hide(kTabLabel); !r) return r;
  auto* requests = impl_->tab_requests();
  if (!requests) return fail("the X server cannot be reached");
  if (auto e = requests->unmap(tab)) return fail(*e);
  return {};
}

std::optional<WindowFrame> XTabWindows::tab_rect(NativeWindow tab) { return frame(tab); }

// None when the pointer lies in a gap between monitors; where monitors overlap, the first in the
// list wins.
std::optional<WindowFrame> XTabWindows::cursor_monitor() {
  auto c = cursor();
  if (!c) return std::nullopt;
  for (const auto& m : monitors_())
    if (inside(m.rect, c->first, c->second)) return m.rect;
  return std::nullopt;
}

std::optional<std::pair<std::int32_t, std::int32_t>> XTabWindows::cursor() {
  auto* q = impl_->query();
  if (!q) return std::nullopt;
  return q->cursor();
}

std::optional<NativeWindow> XTabWindows::client_at(std::int32_t x, std::int32_t y) {
  auto* q = impl_->query();
  if (!q) return std::nullopt;
  return q->client_at(x, y);
}

std::optional<NativeWindow> XTabWindows::active_window() {
  auto* q = impl_->query();
  if (!q) return std::nullopt;
  return q->active_window();
}

std::optional<platform::window_info::WindowInfo> XTabWindows::describe(NativeWindow window) {
  auto* x = impl_->conn();
  if (!x || window == 0) return std::nullopt;
  return platform::window_info::window_info(*x, window, static_cast<std::uint32_t>(::getpid()));
}

// Keeps a reference, so the XTabWindows must outlive this object, and both use the same
// connections and so belong on one thread.
XTrackerWindows::XTrackerWindows(XTabWindows& tab, std::function<std::vector<MonitorRect>()> monitors)
    : tab_(tab), monitors_(std::move(monitors)) {}
std::optional<std::pair<std::int32_t, std::int32_t>> XTrackerWindows::cursor() { return tab_.cursor(); }
std::optional<NativeWindow> XTrackerWindows::root_window_at(std::int32_t x, std::int32_t y) {
  return tab_.client_at(x, y);
}
std::optional<NativeWindow> XTrackerWindows::foreground() { return tab_.active_window(); }
std::optional<platform::window_info::WindowInfo> XTrackerWindows::describe(NativeWindow window) {
  return tab_.describe(window);
}
std::vector<MonitorRect> XTrackerWindows::monitors() { return monitors_(); }

// The size is only a start, as place() sets size and position before each show. For the same
// reason a failed parking move is ignored, while a failed creation is logged and returned.
Result<void> create_hover_tab_window(shell::Shell& shell) {
  shell::WindowSpec spec;
  spec.label = std::string(kTabLabel);
  spec.page = "hover-tab.html";
  spec.title = "Hover Tab";
  spec.width = int(kTabSize);
  spec.height = int(kTabSize);
  spec.visible = false;
  spec.transparent = true;
  spec.decorations = false;
  spec.shadow = false;
  spec.skip_taskbar = true;
  spec.show_without_activating = true;
  spec.bypass_window_manager = true;
  spec.browser_args = kBrowserArgs;
  if (auto made = shell.create_window(spec); !made) {
    TAVIX_ERROR(kTarget, "windows_hover: failed to create hover tab window: {}", made.error());
    return fail(made.error());
  }
  (void)shell.set_position(kTabLabel, -10000, -10000);
  TAVIX_INFO(kTarget, "windows_hover: hover pill window created (hidden, off-screen)");
  return {};
}

}  // namespace tavix::hover_tab
