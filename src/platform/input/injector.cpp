#include "platform/input/injector.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "logging/log.hpp"
#include "platform/atspi/atspi_tree.hpp"
#include "platform/input/injector_display.hpp"
#include "platform/input/key_names.hpp"

namespace tavix::platform::input {
namespace {

constexpr const char* kTarget = "desktop_lib::windows_remote_control";
using Clock = std::chrono::steady_clock;

// The pointer may drift this far from where injection left it and still be
// put back; beyond it the host user is taken to have moved it.
constexpr int kRestoreSlack = 6;
// How long the pointer may lag behind our own input before a reading off
// its last point is believed.
constexpr auto kSettleWait = std::chrono::milliseconds(1000);
constexpr auto kSettleStep = std::chrono::milliseconds(2);
// The points of one drag kept to recognise a lagging pointer by.
constexpr std::size_t kPathKept = 256;
constexpr auto kForegroundWait = std::chrono::milliseconds(250);
constexpr auto kForegroundStep = std::chrono::milliseconds(10);
constexpr auto kSecureCacheFor = std::chrono::milliseconds(250);
// A remapped keycode stays remapped this long after its last use: clients
// that re-read the keymap late would otherwise see kNoSymbol for a character
// they have just received.
constexpr auto kRemapQuietSpell = std::chrono::milliseconds(1500);
constexpr std::size_t kRemapPool = 4;

thread_local const std::atomic<bool>* t_cancelled = nullptr;

bool job_cancelled() { return t_cancelled != nullptr && t_cancelled->load(std::memory_order_acquire); }

struct InjectedKey {
  std::string controller;
  std::uint32_t window_id = 0;
  std::string code;
  auto operator<=>(const InjectedKey&) const = default;
};

struct InjectedButton {
  std::string controller;
  std::uint32_t window_id = 0;
  int button = 0;
  auto operator<=>(const InjectedButton&) const = default;
};

struct WheelKey {
  std::string controller;
  std::uint32_t window_id = 0;
  std::uint8_t axis = 0;  // 0 horizontal, 1 vertical
  auto operator<=>(const WheelKey&) const = default;
};

struct CursorRestore {
  Point saved;
  // Where our own input took the pointer since the press, oldest first
  // (starting at `saved`); the last is where it ends up.
  std::vector<Point> path;
  bool host_moved = false;  // seen when the release arrived
};

bool near(Point a, Point b) { return std::abs(a.x - b.x) <= kRestoreSlack && std::abs(a.y - b.y) <= kRestoreSlack; }

struct Remap {
  Keycode keycode = 0;
  Keysym keysym = kNoSymbol;
  Clock::time_point last_used{};
};

// Keysyms the X server itself acts on: virtual-terminal switches, the
// server's termination and its grab and logging actions.
bool server_acts_on(Keysym ks) {
  if (ks >= XF86XK_Switch_VT_1 && ks <= XF86XK_Switch_VT_12) return true;
  return ks == XK_Terminate_Server || ks == XF86XK_Ungrab || ks == XF86XK_ClearGrab || ks == XF86XK_LogGrabInfo ||
         ks == XF86XK_LogWindowTree;
}

// The keysym that types one Unicode scalar value; kNoSymbol for controls
// without a key of their own.
Keysym keysym_for(char32_t cp) {
  switch (cp) {
    case U'\n':
    case U'\r': return XK_Return;
    case U'\t': return XK_Tab;
    case U'\b': return XK_BackSpace;
    default: break;
  }
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return kNoSymbol;
  if (cp < 0x100) return static_cast<Keysym>(cp);
  return static_cast<Keysym>(0x01000000u | cp);
}

std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + static_cast<std::size_t>(n) > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

// The effective uid of a process, from /proc.
Result<std::uint32_t> process_uid(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return fail("target process unavailable: " + std::string(std::strerror(errno)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    unsigned real = 0, effective = 0;
    if (std::sscanf(line.c_str(), "Uid: %u %u", &real, &effective) == 2) return effective;
  }
  return fail("target process unavailable");
}

// logind's `LockedHint` of the session our process belongs to. No system
// bus, no logind, or no session for our pid: unlocked. A logind that is
// there but does not answer in time counts as locked: on a loaded machine a
// slow answer must not let input through a locked screen.
bool logind_session_locked() {
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
  if (bus == nullptr) {
    dbus_error_free(&err);
    return false;
  }
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  bool locked = false;
  bool unanswered = false;
  auto call = [&](DBusMessage* m) -> DBusMessage* {
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, m, 1000, &err);
    dbus_message_unref(m);
    if (reply == nullptr) {
      if (dbus_error_has_name(&err, DBUS_ERROR_NO_REPLY) || dbus_error_has_name(&err, DBUS_ERROR_TIMEOUT))
        unanswered = true;
      dbus_error_free(&err);
    }
    return reply;
  };
  DBusMessage* m = dbus_message_new_method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                                "org.freedesktop.login1.Manager", "GetSessionByPID");
  const dbus_uint32_t pid = static_cast<dbus_uint32_t>(getpid());
  dbus_message_append_args(m, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID);
  if (DBusMessage* reply = call(m)) {
    const char* path = nullptr;
    if (dbus_message_get_args(reply, &err, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID) && path != nullptr) {
      DBusMessage* get = dbus_message_new_method_call("org.freedesktop.login1", path, "org.freedesktop.DBus.Properties",
                                                      "Get");
      const char* iface = "org.freedesktop.login1.Session";
      const char* prop = "LockedHint";
      dbus_message_append_args(get, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
      if (DBusMessage* value = call(get)) {
        DBusMessageIter it, var;
        if (dbus_message_iter_init(value, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
          dbus_message_iter_recurse(&it, &var);
          if (dbus_message_iter_get_arg_type(&var) == DBUS_TYPE_BOOLEAN) {
            dbus_bool_t b = FALSE;
            dbus_message_iter_get_basic(&var, &b);
            locked = b != FALSE;
          }
        }
        dbus_message_unref(value);
      }
    } else {
      dbus_error_free(&err);
    }
    dbus_message_unref(reply);
  }
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
  return locked || unanswered;
}

bool is_press(const Input& in) {
  if (in.kind == "pointer" || in.kind == "key") return in.action != "up";
  return true;
}

}  // namespace

void set_thread_job(const std::atomic<bool>* cancelled) { t_cancelled = cancelled; }

Result<Point> normalized_point(const Rect& rect, std::optional<double> x, std::optional<double> y) {
  if (!x) return fail("pointer x is missing");
  if (!y) return fail("pointer y is missing");
  if (!std::isfinite(*x) || !std::isfinite(*y) || rect.width == 0 || rect.height == 0)
    return fail("pointer coordinates are invalid");
  auto axis = [](std::int32_t origin, std::int32_t extent, double v) {
    const double clamped = std::clamp(v, 0.0, 1.0);
    const std::int64_t span = static_cast<std::int64_t>(extent) - 1;
    const double product = std::round(static_cast<double>(span) * clamped);  // half away from zero
    const auto rounded = static_cast<std::int64_t>(
        std::clamp(product, static_cast<double>(std::numeric_limits<std::int64_t>::min()),
                   static_cast<double>(std::numeric_limits<std::int64_t>::max())));
    const std::int64_t sum = static_cast<std::int64_t>(origin) + rounded;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  };
  return Point{axis(rect.x, rect.width, *x), axis(rect.y, rect.height, *y)};
}

Result<WheelUnits> wheel_units(double carry, std::optional<std::uint8_t> delta_mode, std::optional<double> delta,
                               bool negate) {
  const double d = delta.value_or(0.0);
  if (!std::isfinite(d)) return fail("wheel delta is invalid");
  double factor = 3.0;
  if (delta_mode) {
    switch (*delta_mode) {
      case 0: factor = 3.0; break;
      case 1: factor = 120.0; break;
      case 2: factor = 360.0; break;
      default: return fail("unsupported Windows wheel delta mode");
    }
  }
  const double value = negate ? -(d * factor) : d * factor;
  const double total = carry + value;
  if (!std::isfinite(total)) return fail("wheel delta is out of range");
  const double t = std::trunc(total);
  const auto whole = static_cast<std::int32_t>(std::clamp(t, -2147483648.0, 2147483647.0));
  return WheelUnits{whole, total - static_cast<double>(whole)};
}

struct Injector::Impl {
  Hooks hooks;
  std::unique_ptr<InjectorDisplay> x;
  WindowId root = 0;
  std::uint32_t own_pid = static_cast<std::uint32_t>(getpid());
  std::uint32_t own_uid = static_cast<std::uint32_t>(geteuid());

  // Every use of `x`; innermost of all locks.
  mutable std::recursive_mutex x_mutex;
  // Serialises pointer, wheel and synthesized key and text injection and the
  // key releases.
  std::mutex injection_lock;

  mutable std::mutex keys_mutex;
  std::set<InjectedKey> injected;
  // Pointer buttons this injector pressed and did not release yet (under
  // the injection lock).
  std::set<InjectedButton> pressed_buttons;
  std::mutex modifiers_mutex;
  std::map<InjectedKey, std::vector<InjectedKey>> synthesized;
  mutable std::mutex wheel_mutex;
  std::map<WheelKey, double> wheel_remainders;
  // Holds one cursor-preserving pointer input from its judgement of the
  // cursor to its bookkeeping, so that another cannot slip in between.
  std::mutex preserve_lock;
  std::mutex restore_mutex;
  std::unordered_map<std::uint32_t, CursorRestore> cursor_restore;
  std::mutex kb_target_mutex;
  std::map<std::pair<std::uint32_t, std::string>, WindowId> keyboard_targets;

  // The spare keycodes remapped for text (under x_mutex).
  std::vector<Remap> remaps;

  // The secure-desktop probe's last answer.
  std::mutex secure_mutex;
  Clock::time_point secure_at{};
  bool secure_valid = false;
  bool locked = false;
  bool grabbed = false;
  std::uint32_t top_pid = 0;

  // The remap restorer.
  std::thread restorer;
  std::mutex restorer_mutex;
  std::condition_variable restorer_cv;
  bool stopping = false;

  ~Impl() {
    {
      std::lock_guard lk(restorer_mutex);
      stopping = true;
    }
    restorer_cv.notify_all();
    if (restorer.joinable()) restorer.join();
    {
      std::lock_guard il(injection_lock);
      restore_remaps(true);
    }
  }

  std::optional<WindowId> window_property(WindowId w, std::string_view prop) {
    std::lock_guard g(x_mutex);
    return x->window_property(w, prop);
  }

  bool has_property(WindowId w, std::string_view prop) {
    std::lock_guard g(x_mutex);
    return x->has_property(w, prop);
  }

  std::optional<WindowAttributes> attributes(WindowId w) {
    std::lock_guard g(x_mutex);
    if (w == 0) return std::nullopt;
    return x->attributes(w);
  }

  std::uint32_t pid_of(WindowId w) {
    std::lock_guard g(x_mutex);
    if (w == 0) return 0;
    return x->client_pid(w);
  }

  std::vector<WindowId> children_top_first(WindowId w) {
    std::lock_guard g(x_mutex);
    return x->children_top_first(w);
  }

  std::optional<WindowId> parent_of(WindowId w) {
    std::lock_guard g(x_mutex);
    return x->parent_of(w);
  }

  // The root's child that holds `w` (its window-manager frame, or itself).
  WindowId top_level_of(WindowId w) {
    for (int depth = 0; depth < 32 && w != 0 && w != root; ++depth) {
      auto p = parent_of(w);
      if (!p) return 0;
      if (*p == root) return w;
      w = *p;
    }
    return w;
  }

  // The client window inside a root child: the first window carrying
  // WM_STATE, breadth first (ICCCM), else the child itself.
  WindowId client_of(WindowId top) {
    std::vector<WindowId> level{top};
    for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
      std::vector<WindowId> next;
      for (WindowId w : level) {
        if (has_property(w, "WM_STATE")) return w;
        for (WindowId c : children_top_first(w)) next.push_back(c);
      }
      level = std::move(next);
    }
    return top;
  }

  // Where WM_TRANSIENT_FOR leads (the dialog's owner chain), ending at the
  // window that names no other.
  WindowId root_owner(WindowId w) {
    for (int i = 0; i < 8; ++i) {
      auto owner = window_property(w, "WM_TRANSIENT_FOR");
      if (!owner || *owner == 0 || *owner == w) break;
      w = *owner;
    }
    return w;
  }

  bool wm_present() { return window_property(root, "_NET_SUPPORTING_WM_CHECK").value_or(0) != 0; }

  // The foreground client window: `_NET_ACTIVE_WINDOW`, or without a window
  // manager the root child that holds the input focus. 0 for none.
  WindowId active_window() {
    if (wm_present()) return window_property(root, "_NET_ACTIVE_WINDOW").value_or(0);
    WindowId focus = 0;
    {
      std::lock_guard g(x_mutex);
      focus = x->input_focus();
    }
    if (focus == 0 || focus == root) return 0;
    return client_of(top_level_of(focus));
  }

  std::optional<Point> query_pointer() {
    std::lock_guard g(x_mutex);
    return x->pointer();
  }

  // The client area of a window in root coordinates (no window-manager
  // frame: that is what the capture shows).
  std::optional<Rect> client_rect(WindowId w) {
    auto a = attributes(w);
    if (!a || a->rect.width <= 0 || a->rect.height <= 0) return std::nullopt;
    std::lock_guard g(x_mutex);
    auto origin = x->root_origin(w);
    if (!origin) return std::nullopt;
    return Rect{origin->x, origin->y, a->rect.width, a->rect.height};
  }

  // Whether the window's input shape (its whole area without one) holds
  // the root point.
  bool input_shape_contains(WindowId w, const WindowAttributes& a, Point p, int origin_x, int origin_y) {
    const int lx = p.x - origin_x, ly = p.y - origin_y;
    if (lx < 0 || ly < 0 || lx >= a.rect.width + 2 * a.border_width || ly >= a.rect.height + 2 * a.border_width)
      return false;
    std::optional<std::vector<Rect>> rects;
    {
      std::lock_guard g(x_mutex);
      rects = x->input_shape(w);
    }
    if (!rects) return true;
    const int sx = lx - a.border_width, sy = ly - a.border_width;  // shapes are relative to the inside
    return std::any_of(rects->begin(), rects->end(), [&](const Rect& r) {
      return sx >= r.x && sy >= r.y && sx < r.x + r.width && sy < r.y + r.height;
    });
  }

  struct Hit {
    WindowId top = 0;
    WindowId client = 0;
    bool override_redirect = false;
  };

  // The topmost root child that takes input at the point.
  std::optional<Hit> window_at_point(Point p) {
    for (WindowId top : children_top_first(root)) {
      auto a = attributes(top);
      if (!a || !a->viewable || a->input_only) continue;
      if (!input_shape_contains(top, *a, p, a->rect.x, a->rect.y)) continue;
      WindowId client = client_of(top);
      if (client != top) {
        auto ca = attributes(client);
        auto cr = client_rect(client);
        if (ca && cr && p.x >= cr->x && p.y >= cr->y && p.x < cr->x + cr->width && p.y < cr->y + cr->height &&
            !input_shape_contains(client, *ca, p, cr->x - ca->border_width, cr->y - ca->border_width))
          continue;  // a click-through client inside its frame
      }
      return Hit{top, client, a->override_redirect};
    }
    return std::nullopt;
  }

  // The point must fall on the shared window (or a dialog of it, its open
  // menu, or the share's overlay). Our own windows that take input count as
  // occluding: a controller must never reach the consent panel or the
  // host's own pages.
  Result<void> check_point_owner(Point p, WindowId window, std::uint32_t pid, std::uint32_t window_id) {
    auto hit = window_at_point(p);
    if (!hit) return fail("pointer point is not on a visible window");
    const std::uint32_t overlay = hooks.overlay_window ? hooks.overlay_window(window_id) : 0;
    if (overlay != 0 && (hit->top == overlay || hit->client == overlay)) return {};
    if (hit->client == window || hit->top == window) return {};
    const std::uint32_t hit_pid = pid_of(hit->client);
    if (hit_pid == own_pid) return fail("pointer point belongs to another window");
    if (window != 0 && root_owner(hit->client) == root_owner(window) && hit_pid == pid) return {};
    if (hit->override_redirect && pid != 0 && hit_pid == pid) return {};
    return fail("pointer point belongs to another window");
  }

  // Display shares have no target window; only our own windows are off
  // limits there, but for the share's own overlay.
  Result<void> check_not_own_window(Point p, std::uint32_t window_id) {
    auto hit = window_at_point(p);
    if (!hit) return {};
    const std::uint32_t overlay = hooks.overlay_window ? hooks.overlay_window(window_id) : 0;
    if (overlay != 0 && (hit->top == overlay || hit->client == overlay)) return {};
    if (pid_of(hit->client) == own_pid) return fail("pointer point belongs to another window");
    return {};
  }

  Result<void> check_window_identity(WindowId w, std::uint32_t registry_pid, bool pid_check, std::int32_t expected) {
    auto a = attributes(w);
    if (!a || !a->viewable) return fail("target window is unavailable");
    const WindowId client = top_level_client(w);
    bool hidden = false;
    {
      std::lock_guard g(x_mutex);
      hidden = x->atom_list_holds(client, "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN");
    }
    if (hidden) return fail("target window is unavailable");
    const std::uint32_t pid = pid_of(w);
    if (pid == 0 || pid != registry_pid) return fail("target HWND/PID identity changed");
    if (pid_check && expected > 0 && registry_pid != static_cast<std::uint32_t>(expected))
      return fail("target HWND/PID identity changed");
    auto uid = process_uid(pid);
    if (!uid) return fail(uid.error());
    if (*uid != own_uid) return fail("target integrity level exceeds Tavix");
    return {};
  }

  WindowId top_level_client(WindowId w) {
    const WindowId top = top_level_of(w);
    return top == 0 ? w : client_of(top);
  }

  Result<void> check_foreground_integrity(std::uint32_t pid) {
    auto uid = process_uid(pid);
    if (!uid) return fail(uid.error());
    if (*uid != own_uid) return fail("foreground integrity level exceeds Tavix");
    return {};
  }

  Result<std::uint32_t> foreground_process() {
    const WindowId w = active_window();
    if (w == 0) return fail("no foreground window");
    const std::uint32_t pid = pid_of(w);
    if (pid == 0) return fail("foreground process unavailable");
    return pid;
  }

  bool is_foreground(WindowId w, std::uint32_t pid) {
    const WindowId active = active_window();
    if (active == 0 || pid_of(active) != pid) return false;
    const WindowId client = top_level_client(w);
    return active == w || active == client || root_owner(active) == root_owner(client);
  }

  Result<void> ensure_foreground(WindowId w, std::uint32_t pid) {
    if (is_foreground(w, pid)) return {};
    const WindowId client = top_level_client(w);
    {
      std::lock_guard g(x_mutex);
      if (wm_present()) x->request_activation(client);
      else x->raise_and_focus(client);
    }
    const auto deadline = Clock::now() + kForegroundWait;
    while (Clock::now() < deadline) {
      if (is_foreground(w, pid)) return {};
      std::this_thread::sleep_for(kForegroundStep);
    }
    return fail("Windows refused target foreground activation");
  }

  // --- secure desktop -----------------------------------------------------

  bool input_desktop_is_default(std::uint32_t target_pid) {
    std::lock_guard lk(secure_mutex);
    const auto now = Clock::now();
    if (!secure_valid || now - secure_at > kSecureCacheFor) {
      locked = hooks.session_locked ? hooks.session_locked() : logind_session_locked();
      grabbed = false;
      top_pid = 0;
      {
        std::lock_guard g(x_mutex);
        grabbed = x->keyboard_grabbed();
      }
      if (grabbed) {
        for (WindowId top : children_top_first(root)) {
          auto a = attributes(top);
          if (!a || !a->viewable) continue;
          top_pid = pid_of(client_of(top));
          break;
        }
      }
      secure_at = now;
      secure_valid = true;
    }
    if (locked) return false;
    // A grab by the target's own client while its window is on top is its
    // own open menu, not a secure prompt.
    if (grabbed && !(target_pid != 0 && top_pid == target_pid)) return false;
    return true;
  }

  // --- keymap -------------------------------------------------------------

  void drain_events() {
    std::lock_guard g(x_mutex);
    if (x->keymap_changed()) x->reload_keymap();
  }

  std::optional<Keycode> keycode_for(std::string_view code) {
    auto name = xkb_key_name(code);
    if (!name) return std::nullopt;
    std::lock_guard g(x_mutex);
    return x->keycode_named(*name);
  }

  unsigned current_group() {
    std::lock_guard g(x_mutex);
    return x->keyboard_state().group;
  }

  unsigned current_mods() {
    std::lock_guard g(x_mutex);
    return x->keyboard_state().mods;
  }

  Keysym translate(Keycode kc, unsigned mods, unsigned group) {
    std::lock_guard g(x_mutex);
    return x->translate(kc, mods, group);
  }

  unsigned modifier_mask_of(Keycode kc) {
    std::lock_guard g(x_mutex);
    return x->modifier_mask(kc);
  }

  // The keycode and whether Shift is needed to type `ks` in the current
  // group; none when no key carries it at its first two levels.
  std::optional<std::pair<Keycode, bool>> find_keysym(Keysym ks) {
    std::lock_guard g(x_mutex);
    for (const auto& r : remaps)
      if (r.keysym == ks && r.keycode != 0) return std::make_pair(r.keycode, false);
    const unsigned group = current_group();
    const int min = x->min_keycode(), max = x->max_keycode();
    for (int kc = min; kc <= max; ++kc) {
      if (translate(static_cast<Keycode>(kc), 0, group) == ks) return std::make_pair(static_cast<Keycode>(kc), false);
    }
    for (int kc = min; kc <= max; ++kc) {
      if (translate(static_cast<Keycode>(kc), kShiftMask, group) == ks)
        return std::make_pair(static_cast<Keycode>(kc), true);
    }
    return std::nullopt;
  }

  // Puts `ks` on a spare keycode (one with no symbols), reusing the oldest
  // remap when all are in use after waiting out clients' late reads.
  std::optional<Keycode> remap_keysym(Keysym ks) {
    std::lock_guard g(x_mutex);
    if (remaps.empty()) {
      for (int kc = x->max_keycode(); kc >= x->min_keycode() && remaps.size() < kRemapPool; --kc)
        if (x->keysym_count(static_cast<Keycode>(kc)) == 0)
          remaps.push_back(Remap{static_cast<Keycode>(kc), kNoSymbol, {}});
      if (remaps.empty()) return std::nullopt;
    }
    auto slot = std::find_if(remaps.begin(), remaps.end(), [](const Remap& r) { return r.keysym == kNoSymbol; });
    if (slot == remaps.end()) {
      slot = std::min_element(remaps.begin(), remaps.end(),
                              [](const Remap& a, const Remap& b) { return a.last_used < b.last_used; });
      // The keycode was typed a moment ago: let its receiver translate it
      // before the mapping changes under it.
      const auto since = Clock::now() - slot->last_used;
      if (since < std::chrono::milliseconds(100)) std::this_thread::sleep_for(std::chrono::milliseconds(100) - since);
    }
    x->set_keysym(slot->keycode, ks);
    slot->keysym = ks;
    slot->last_used = Clock::now();
    x->reload_keymap();
    restorer_cv.notify_all();
    return slot->keycode;
  }

  // Gives every remapped keycode its empty mapping back: all at once, or
  // those quiet for long enough.
  void restore_remaps(bool all) {
    std::lock_guard g(x_mutex);
    bool changed = false;
    for (auto& r : remaps) {
      if (r.keysym == kNoSymbol) continue;
      if (!all && Clock::now() - r.last_used < kRemapQuietSpell) continue;
      x->set_keysym(r.keycode, kNoSymbol);
      r.keysym = kNoSymbol;
      changed = true;
    }
    if (changed) x->reload_keymap();
  }

  void restorer_main() {
    std::unique_lock lk(restorer_mutex);
    while (!stopping) {
      restorer_cv.wait_for(lk, std::chrono::milliseconds(250));
      if (stopping) break;
      lk.unlock();
      {
        std::lock_guard il(injection_lock);
        restore_remaps(false);
      }
      lk.lock();
    }
  }

  // --- sending --------------------------------------------------------------

  // One batch of XTest records; nothing goes out for a cancelled job.
  Result<void> send(const std::vector<Record>& records) {
    if (records.empty()) return {};
    if (job_cancelled()) return fail("remote input superseded");
    std::lock_guard g(x_mutex);
    const std::size_t accepted = x->fake_input(records);
    if (accepted < records.size())
      return fail("SendInput submitted " + std::to_string(accepted) + "/" + std::to_string(records.size()) +
                  " records");
    return {};
  }

  static Record motion(Point p) { return Record{Record::Type::motion, p.x, p.y, false}; }

  // The press, the release or both of one pointer button, after whatever
  // motion the caller queued; any other action adds nothing.
  static void append_button_records(std::vector<Record>& records, std::optional<std::int64_t> button,
                                    std::string_view action) {
    const int b = static_cast<int>(button_for(button));
    if (action == "down" || action == "click") records.push_back({Record::Type::button, b, 0, true});
    if (action == "up" || action == "click") records.push_back({Record::Type::button, b, 0, false});
  }
  static Record key_record(Keycode kc, bool press) { return Record{Record::Type::key, kc, 0, press}; }

  // After a sent press or release: which buttons stay down for whom.
  void note_buttons(const Input& in) {
    const InjectedButton b{in.controller_id, in.window_id, static_cast<int>(button_for(in.button))};
    if (in.action == "down") pressed_buttons.insert(b);
    if (in.action == "up") pressed_buttons.erase(b);
  }

  static unsigned button_for(std::optional<std::int64_t> b) {
    if (b == 1) return 2;
    if (b == 2) return 3;
    return 1;
  }

  void warp(Point p) {
    std::lock_guard g(x_mutex);
    x->warp(p);
  }

  // --- physical keys --------------------------------------------------------

  bool physically_held(std::uint32_t keycode) const {
    return keycode <= 255 && x->physically_held(static_cast<Keycode>(keycode));
  }

  bool code_held(std::string_view code) {
    auto kc = keycode_for(code);
    return kc && physically_held(*kc);
  }

  // --- pointer ------------------------------------------------------------

  enum class Settled : std::uint8_t { ours, moved, lagging };

  // Where the pointer is, judged against the points our input took it to.
  // XSync only says the server has our XTest input, not that it moved the
  // pointer: while a client's synchronous grab (the window manager's
  // click-to-focus) freezes it, our events wait in the server's queue and
  // XQueryPointer still reads a point of ours from before them. So a reading
  // on our path but short of its end is waited out; one off the path is
  // someone else's move.
  Settled settle(const std::vector<Point>& path) {
    if (path.empty()) return Settled::moved;
    const auto deadline = Clock::now() + kSettleWait;
    while (true) {
      auto now = query_pointer();
      if (!now) return Settled::moved;
      if (near(*now, path.back())) return Settled::ours;
      if (std::none_of(path.begin(), path.end(), [&](Point q) { return near(*now, q); })) return Settled::moved;
      if (Clock::now() >= deadline) return Settled::lagging;
      std::this_thread::sleep_for(kSettleStep);
    }
  }

  static void note_path(CursorRestore& entry, Point p) {
    if (entry.path.size() >= kPathKept) entry.path.erase(entry.path.begin() + 1);
    entry.path.push_back(p);
  }

  void restore_cursor(std::uint32_t window_id) {
    CursorRestore entry;
    {
      std::lock_guard lk(restore_mutex);
      auto it = cursor_restore.find(window_id);
      if (it == cursor_restore.end()) return;
      entry = std::move(it->second);
      cursor_restore.erase(it);
    }
    // A warp ahead of our queued motion would be undone by it: wait for the
    // pointer to arrive first.
    const Settled where = entry.host_moved ? Settled::moved : settle(entry.path);
    if (where == Settled::moved) {
      TAVIX_INFO(kTarget, "windows-remote-control: cursor restore skipped window_id={} reason=host-moved-cursor",
                 window_id);
      return;
    }
    if (where == Settled::lagging)
      TAVIX_WARN(kTarget, "windows-remote-control: cursor restore while the pointer is held window_id={}", window_id);
    warp(entry.saved);
  }

  // The deepest window under the point inside `window`, else `window`.
  WindowId child_under(WindowId window, Point p) {
    std::lock_guard g(x_mutex);
    WindowId current = window;
    for (int depth = 0; depth < 16; ++depth) {
      auto child = x->child_at(current, p);
      if (!child) break;
      current = *child;
    }
    return current;
  }

  Result<void> inject_window_pointer(const Input& in, const Rect& rect, WindowId window, std::uint32_t pid,
                                     OutcomeNote& note, bool release_in_place = false) {
    std::lock_guard il(injection_lock);
    auto p = normalized_point(rect, in.x, in.y);
    if (!p) return fail(p.error());
    const bool press = in.action == "down" || in.action == "click";
    if (press)
      if (auto r = ensure_foreground(window, pid); !r) return r;
    auto owner = check_point_owner(*p, window, pid, in.window_id);
    std::vector<Record> records;
    if (!owner) {
      if (in.action != "up") return owner;
    } else if (!release_in_place) {
      records.push_back(motion(*p));
    }
    append_button_records(records, in.button, in.action);
    if (auto r = send(records); !r) return r;
    note_buttons(in);
    note.route = Route::send_input;
    return {};
  }

  Result<void> window_pointer(const Input& in, const Rect& rect, WindowId window, std::uint32_t pid,
                              OutcomeNote& note) {
    const ControlMode mode = hooks.control_mode ? hooks.control_mode(in.window_id) : ControlMode::cursor_preserving;
    if (mode == ControlMode::full_control) return inject_window_pointer(in, rect, window, pid, note);
    std::lock_guard pl(preserve_lock);
    const bool press = in.action == "down" || in.action == "click";
    if (in.action == "move") {
      std::lock_guard lk(restore_mutex);
      if (!cursor_restore.contains(in.window_id)) return {};
    } else if (press) {
      if (auto now = query_pointer()) {
        std::lock_guard lk(restore_mutex);
        cursor_restore[in.window_id] = CursorRestore{*now, {*now}};
      }
    }
    // The release's own move would hide where the host put the cursor
    // meanwhile: judge that first, and then release where the cursor is.
    bool stay = false;
    if (in.action == "up") {
      std::vector<Point> path;
      {
        std::lock_guard lk(restore_mutex);
        if (auto it = cursor_restore.find(in.window_id); it != cursor_restore.end()) path = it->second.path;
      }
      if (!path.empty()) {
        stay = settle(path) == Settled::moved;
        std::lock_guard lk(restore_mutex);
        if (auto it = cursor_restore.find(in.window_id); it != cursor_restore.end()) it->second.host_moved = stay;
      }
    }
    auto p = normalized_point(rect, in.x, in.y);
    auto r = p ? inject_window_pointer(in, rect, window, pid, note, stay) : Result<void>(fail(p.error()));
    if (!r) {
      if (in.action != "move") restore_cursor(in.window_id);
      return r;
    }
    {
      std::lock_guard lk(restore_mutex);
      if (auto it = cursor_restore.find(in.window_id); it != cursor_restore.end() && !stay) note_path(it->second, *p);
    }
    if (press) {
      const WindowId target = child_under(window, *p);
      std::lock_guard lk(kb_target_mutex);
      keyboard_targets[{in.window_id, in.controller_id}] = target;
    }
    if (in.action == "up" || in.action == "click") restore_cursor(in.window_id);
    return {};
  }

  // Both axes of a wheel input as button clicks (4/5 vertical, 6/7
  // horizontal), one per 120 units; what is left is carried per controller,
  // window and axis.
  Result<std::vector<Record>> wheel_clicks(const Input& in, std::vector<std::pair<WheelKey, double>>& stores,
                                           std::vector<std::optional<double>>& seen) {
    std::vector<Record> records;
    for (std::uint8_t axis = 0; axis < 2; ++axis) {
      const WheelKey key{in.controller_id, in.window_id, axis};
      std::optional<double> before;
      {
        std::lock_guard lk(wheel_mutex);
        if (auto it = wheel_remainders.find(key); it != wheel_remainders.end()) before = it->second;
      }
      auto u = wheel_units(before.value_or(0.0), in.delta_mode, axis == 0 ? in.delta_x : in.delta_y, axis == 1);
      if (!u) return fail(u.error());
      const std::int32_t clicks = u->whole / kUnitsPerClick;
      const double carry = u->carry + static_cast<double>(u->whole - clicks * kUnitsPerClick);
      // Vertical: positive units scroll up (button 4); horizontal: positive
      // scrolls right (button 7).
      const int button = axis == 1 ? (clicks > 0 ? 4 : 5) : (clicks > 0 ? 7 : 6);
      for (std::int32_t i = 0; i < std::abs(clicks); ++i) {
        records.push_back({Record::Type::button, button, 0, true});
        records.push_back({Record::Type::button, button, 0, false});
      }
      stores.emplace_back(key, carry);
      seen.push_back(before);
    }
    return records;
  }

  void store_remainders(const Input& in, TargetKind kind, std::int32_t pid,
                        const std::vector<std::pair<WheelKey, double>>& stores,
                        const std::vector<std::optional<double>>& seen) {
    if (hooks.check_superseded && hooks.check_superseded(in, kind, kind == TargetKind::window, pid)) return;
    std::lock_guard lk(wheel_mutex);
    for (std::size_t i = 0; i < stores.size(); ++i) {
      auto it = wheel_remainders.find(stores[i].first);
      const std::optional<double> now = it == wheel_remainders.end() ? std::nullopt : std::optional(it->second);
      if (now != seen[i]) continue;  // a release cleared it meanwhile
      wheel_remainders[stores[i].first] = stores[i].second;
    }
  }

  Result<void> window_wheel(const Input& in, const Rect& rect, WindowId window, std::uint32_t pid, OutcomeNote& note) {
    std::lock_guard il(injection_lock);
    auto p = normalized_point(rect, in.x, in.y);
    if (!p) return fail(p.error());
    if (p->x < rect.x || p->y < rect.y || p->x >= rect.x + rect.width || p->y >= rect.y + rect.height)
      return fail("wheel target point is not on the shared window");
    if (hooks.check_superseded)
      if (auto e = hooks.check_superseded(in, TargetKind::window, true, static_cast<std::int32_t>(pid)))
        return fail(*e);
    // X has no wheel message for a window: the clicks go where the pointer
    // is, so the point must be the shared window's.
    if (auto r = check_point_owner(*p, window, pid, in.window_id); !r) return r;
    std::vector<std::pair<WheelKey, double>> stores;
    std::vector<std::optional<double>> seen;
    auto clicks = wheel_clicks(in, stores, seen);
    if (!clicks) return fail(clicks.error());
    if (!clicks->empty()) {
      const bool preserve = hooks.control_mode && hooks.control_mode(in.window_id) == ControlMode::cursor_preserving;
      const auto saved = preserve ? query_pointer() : std::nullopt;
      std::vector<Record> records{motion(*p)};
      records.insert(records.end(), clicks->begin(), clicks->end());
      if (auto r = send(records); !r) return r;
      if (saved) {
        if (settle({*saved, *p}) != Settled::moved) warp(*saved);
        else
          TAVIX_INFO(kTarget, "windows-remote-control: cursor restore skipped window_id={} reason=host-moved-cursor",
                     in.window_id);
      }
      note.route = Route::send_input;
    }
    store_remainders(in, TargetKind::window, static_cast<std::int32_t>(pid), stores, seen);
    return {};
  }

  // The foreground's process, where no foreground at all (an empty desktop
  // under X) counts as nothing to guard.
  Result<std::uint32_t> display_foreground() {
    auto fg = foreground_process();
    if (!fg && fg.error() == "no foreground window") return 0u;
    if (!fg) return fg;
    if (auto r = check_foreground_integrity(*fg); !r) return fail(r.error());
    return fg;
  }

  Result<void> inject_display(const Input& in, const Rect& rect, OutcomeNote& note) {
    if (in.kind == "key" || in.kind == "text") return display_keys(in, note);
    std::lock_guard il(injection_lock);
    if (in.kind == "pointer") {
      auto p = normalized_point(rect, in.x, in.y);
      if (!p) return fail(p.error());
      const bool release = in.action == "up";
      if (!release)
        if (auto fg = display_foreground(); !fg) return fail(fg.error());
      if (hooks.check_superseded)
        if (auto e = hooks.check_superseded(in, TargetKind::display, false, 0)) return fail(*e);
      if (in.action == "down" || in.action == "click")
        if (auto r = check_not_own_window(*p, in.window_id); !r) return r;
      std::vector<Record> records{motion(*p)};
      append_button_records(records, in.button, in.action);
      if (auto r = send(records); !r) return r;
      note_buttons(in);
      note.route = Route::send_input;
      return {};
    }
    if (in.kind == "wheel") {
      auto p = normalized_point(rect, in.x, in.y);
      if (!p) return fail(p.error());
      const std::int64_t right = static_cast<std::int64_t>(rect.x) + rect.width;
      const std::int64_t bottom = static_cast<std::int64_t>(rect.y) + rect.height;
      if (p->x < rect.x || p->y < rect.y || p->x >= right || p->y >= bottom)
        return fail("wheel point is outside the shared display");
      if (auto fg = display_foreground(); !fg) return fail(fg.error());
      if (auto r = check_not_own_window(*p, in.window_id); !r) return r;
      if (hooks.check_superseded)
        if (auto e = hooks.check_superseded(in, TargetKind::display, false, 0)) return fail(*e);
      std::vector<std::pair<WheelKey, double>> stores;
      std::vector<std::optional<double>> seen;
      auto clicks = wheel_clicks(in, stores, seen);
      if (!clicks) return fail(clicks.error());
      std::vector<Record> records{motion(*p)};
      records.insert(records.end(), clicks->begin(), clicks->end());
      if (auto r = send(records); !r) return r;
      note.route = Route::send_input;
      store_remainders(in, TargetKind::display, 0, stores, seen);
      return {};
    }
    return fail("unsupported Windows display-control operation");
  }

  // --- keys -------------------------------------------------------------

  bool key_injected(const InjectedKey& k) {
    std::lock_guard lk(keys_mutex);
    return injected.contains(k);
  }

  // Keys and text go where the keyboard focus is: never into our own
  // windows.
  Result<void> check_focus_not_ours() {
    auto fg = foreground_process();
    if (fg && *fg == own_pid) return fail("keyboard focus is on a Tavix window");
    return {};
  }

  // The focused control of the target's program, through its accessible
  // tree: a password field refuses keys and text. The role is the same in
  // every toolkit; a program without an accessible tree is accepted.
  Result<void> focus_check(std::uint32_t pid) {
    if (pid == 0) return {};
    if (hooks.focused_element_check) {
      if (auto e = hooks.focused_element_check(pid)) return fail(*e);
      return {};
    }
    if (auto focused = atspi::focused_accessible(pid); focused && focused->password)
      return fail("secure text field refuses remote input");
    return {};
  }

  // The keysym a key press would give with the requested modifiers and
  // those already down: what the X server itself acts on is never sent.
  bool server_key(Keycode kc, const Input& in) {
    unsigned mods = current_mods();
    if (in.modifiers.shift) mods |= kShiftMask;
    if (in.modifiers.ctrl) mods |= kControlMask;
    if (in.modifiers.alt) mods |= modifier_mask_of(keycode_for("AltLeft").value_or(0)) | kMod1Mask;
    {
      std::lock_guard lk(keys_mutex);
      for (const auto& k : injected)
        if (k.controller == in.controller_id && k.window_id == in.window_id)
          if (auto kc2 = keycode_for(k.code)) mods |= modifier_mask_of(*kc2);
    }
    return server_acts_on(translate(kc, mods, current_group()));
  }

  void release_synthesized_modifiers(const InjectedKey& key) {
    std::vector<InjectedKey> list;
    {
      std::lock_guard lk(modifiers_mutex);
      auto it = synthesized.find(key);
      if (it == synthesized.end()) return;
      list = std::move(it->second);
      synthesized.erase(it);
    }
    for (const auto& m : list) {
      bool was = false;
      {
        std::lock_guard lk(keys_mutex);
        was = injected.erase(m) > 0;
      }
      if (!was) continue;
      if (auto kc = keycode_for(m.code)) (void)send({key_record(*kc, false)});
    }
  }

  // One key press or release with its modifiers; holds the injection lock.
  Result<void> inject_key(const Input& in, OutcomeNote& note) {
    drain_events();
    const std::string code = in.code.value_or("");
    const InjectedKey key{in.controller_id, in.window_id, code};
    if (in.action == "down") {
      auto kc = keycode_for(code);
      if (!kc) return fail("unsupported Windows key");
      if (server_key(*kc, in)) return fail("key acted on by the X server refuses remote input");
      const bool altgr = in.modifiers.alt && in.modifiers.ctrl &&
                         (code == "AltRight" || key_injected({in.controller_id, in.window_id, "AltRight"}));
      struct Mod {
        const char* left;
        const char* right;
        bool wanted;
        bool covered_by_altgr;
      };
      const Mod mods[] = {{"ShiftLeft", "ShiftRight", in.modifiers.shift, false},
                          {"ControlLeft", "ControlRight", in.modifiers.ctrl, true},
                          {"AltLeft", "AltRight", in.modifiers.alt, true}};
      // A key the host holds is refused before any modifier is pressed for
      // it, so the refusal sends nothing at all.
      const bool already = key_injected(key);
      if (!already && physically_held(*kc)) return fail("physical host key is held");
      std::vector<InjectedKey> pressed;
      for (const auto& m : mods) {
        if (!m.wanted || code == m.left || code == m.right) continue;
        if (altgr && m.covered_by_altgr) continue;
        if (key_injected({in.controller_id, in.window_id, m.left}) ||
            key_injected({in.controller_id, in.window_id, m.right}))
          continue;
        if (code_held(m.left) || code_held(m.right)) continue;
        auto mkc = keycode_for(m.left);
        if (!mkc) continue;
        if (auto r = send({key_record(*mkc, true)}); !r) return r;
        InjectedKey mk{in.controller_id, in.window_id, m.left};
        {
          std::lock_guard lk(keys_mutex);
          injected.insert(mk);
        }
        pressed.push_back(std::move(mk));
      }
      if (!pressed.empty()) {
        std::lock_guard lk(modifiers_mutex);
        synthesized[key] = pressed;
      }
      if (auto r = send({key_record(*kc, true)}); !r) return r;
      {
        std::lock_guard lk(keys_mutex);
        injected.insert(key);
      }
      note.key_press = true;
      note.route = Route::send_input;
      return {};
    }
    if (in.action == "up") {
      {
        std::lock_guard lk(keys_mutex);
        if (injected.erase(key) == 0) return {};
      }
      auto kc = keycode_for(code);
      if (!kc) return fail("unsupported Windows key");
      if (auto r = send({key_record(*kc, false)}); !r) {
        std::lock_guard lk(keys_mutex);
        injected.insert(key);
        return r;
      }
      release_synthesized_modifiers(key);
      return {};
    }
    return fail("unsupported key action");
  }

  // The key records that type `text`: each character's keysym on its own
  // key (with Shift when it sits at the second level), or on a spare
  // keycode remapped for it.
  Result<std::vector<Record>> text_records(std::string_view text, std::vector<std::pair<Keycode, bool>>* keys) {
    drain_events();
    std::vector<Record> records;
    const auto shift = keycode_for("ShiftLeft");
    for (char32_t cp : decode_utf8(text)) {
      const Keysym ks = keysym_for(cp);
      if (ks == kNoSymbol) continue;
      auto found = find_keysym(ks);
      if (!found) {
        auto kc = remap_keysym(ks);
        if (!kc) return fail("no spare keycode for remote text");
        found = std::make_pair(*kc, false);
      } else {
        std::lock_guard g(x_mutex);
        for (auto& r : remaps)
          if (r.keycode == found->first) r.last_used = Clock::now();
      }
      if (keys != nullptr) {
        keys->push_back(*found);
        continue;
      }
      if (found->second && shift) records.push_back(key_record(*shift, true));
      records.push_back(key_record(found->first, true));
      records.push_back(key_record(found->first, false));
      if (found->second && shift) records.push_back(key_record(*shift, false));
    }
    return records;
  }

  Result<void> send_text(std::string_view text, OutcomeNote& note) {
    auto records = text_records(text, nullptr);
    if (!records) return fail(records.error());
    if (auto r = send(*records); !r) return r;
    {
      std::lock_guard g(x_mutex);
      for (auto& r : remaps)
        if (r.keysym != kNoSymbol) r.last_used = std::max(r.last_used, Clock::now());
    }
    note.route = Route::send_input;
    return {};
  }

  // The posted roads: key events sent to the keyboard target itself
  // (XSendEvent), leaving the host's focus alone.
  bool post_key(WindowId target, Keycode kc, bool press, unsigned state) {
    std::lock_guard g(x_mutex);
    return x->post_key(target, kc, press, state);
  }

  bool post_code(WindowId target, std::string_view code, bool press, unsigned state, std::string_view for_code) {
    auto kc = keycode_for(code);
    if (!kc) return false;
    if (!post_key(target, *kc, press, state)) {
      TAVIX_WARN(kTarget, "remote-control: PostMessageW failed for key '{}' up={}: XSendEvent refused", for_code,
                 !press);
      return false;
    }
    return true;
  }

  Result<void> posted_key(const Input& in, WindowId target, OutcomeNote& note) {
    drain_events();
    const bool press = in.action != "up";
    const std::string code = in.code.value_or("");
    const auto& m = in.modifiers;
    const bool copy_paste = in.target_kind == TargetKind::window && in.share_instance_id_present &&
                            !in.version2_identity_present && in.key &&
                            (*in.key == "c" || *in.key == "C" || *in.key == "v" || *in.key == "V") && m.ctrl &&
                            !m.alt && !m.meta && !m.shift;
    if (press)
      if (auto kc = keycode_for(code); kc && server_key(*kc, in))
        return fail("key acted on by the X server refuses remote input");
    bool ok = true;
    if (copy_paste) {
      if (press) {
        ok = post_code(target, "ControlLeft", true, 0, code) && post_code(target, code, true, kControlMask, code);
      } else {
        ok = post_code(target, code, false, kControlMask, code) &&
             post_code(target, "ControlLeft", false, kControlMask, code);
      }
    } else {
      unsigned state = 0;
      if (m.shift) state |= kShiftMask;
      if (m.ctrl) state |= kControlMask;
      if (m.alt) state |= kMod1Mask;
      ok = post_code(target, code, press, state, code);
    }
    if (ok) {
      note.route = Route::post_message;
      if (press) note.key_press = true;
    }
    return {};
  }

  Result<void> posted_text(const Input& in, WindowId target, OutcomeNote& note) {
    std::vector<std::pair<Keycode, bool>> keys;
    {
      std::lock_guard il(injection_lock);  // the keymap may be remapped
      auto r = text_records(in.text.value_or(""), &keys);
      if (!r) return fail(r.error());
    }
    for (const auto& [kc, shifted] : keys) {
      const unsigned state = shifted ? kShiftMask : 0;
      post_key(target, kc, true, state);
      post_key(target, kc, false, state);
    }
    note.route = Route::post_message;
    return {};
  }

  WindowId keyboard_target(std::uint32_t window_id, const std::string& controller, WindowId shared) {
    std::lock_guard lk(kb_target_mutex);
    auto it = keyboard_targets.find({window_id, controller});
    return it == keyboard_targets.end() ? shared : it->second;
  }

  Result<void> window_keys(const Input& in, WindowId window, std::uint32_t pid, OutcomeNote& note) {
    const bool is_key = in.kind == "key";
    const std::string code = in.code.value_or("");
    const bool press = !is_key || in.action != "up";
    if (is_key) {
      if (code == "MetaLeft" || code == "MetaRight") return fail("unsupported Windows shell key for a window share");
      if (!xkb_key_name(code)) return fail("unsupported Windows key code '" + code + "'");
    }
    const ControlMode mode = hooks.control_mode ? hooks.control_mode(in.window_id) : ControlMode::cursor_preserving;
    const auto superseded = [&]() -> Result<void> {
      if (hooks.check_superseded)
        if (auto e = hooks.check_superseded(in, TargetKind::window, true, static_cast<std::int32_t>(pid)))
          return fail(*e);
      return {};
    };
    if (mode == ControlMode::full_control) {
      std::lock_guard il(injection_lock);
      if (press) {
        if (auto r = ensure_foreground(window, pid); !r) return r;
        if (auto r = check_focus_not_ours(); !r) return r;
        if (auto r = focus_check(pid); !r) return r;
        if (auto r = ensure_foreground(window, pid); !r) return r;
      }
      if (auto r = superseded(); !r) return r;
      return is_key ? inject_key(in, note) : send_text(in.text.value_or(""), note);
    }
    const WindowId target = keyboard_target(in.window_id, in.controller_id, window);
    if (press)
      if (auto r = check_window_identity(target, pid, true, static_cast<std::int32_t>(pid)); !r) return r;
    if (auto r = superseded(); !r) return r;
    if (!is_foreground(target, pid)) {
      // A background application's focused password field is visible to
      // the accessibility tree: the posted roads check it too.
      if (press)
        if (auto r = focus_check(pid); !r) return r;
      return is_key ? posted_key(in, target, note) : posted_text(in, target, note);
    }
    if (press) {
      if (auto r = check_focus_not_ours(); !r) return r;
      if (auto r = focus_check(pid); !r) return r;
    }
    std::lock_guard il(injection_lock);
    return is_key ? inject_key(in, note) : send_text(in.text.value_or(""), note);
  }

  Result<void> display_keys(const Input& in, OutcomeNote& note) {
    std::lock_guard il(injection_lock);
    const bool press = in.kind == "text" || in.action != "up";
    if (press) {
      auto fg = display_foreground();
      if (!fg) return fail(fg.error());
      if (*fg == own_pid) return fail("keyboard focus is on a Tavix window");
      if (auto r = focus_check(*fg); !r) return r;
      if (auto again = display_foreground(); !again) return fail(again.error());
    }
    if (hooks.check_superseded)
      if (auto e = hooks.check_superseded(in, TargetKind::display, false, 0)) return fail(*e);
    return in.kind == "key" ? inject_key(in, note) : send_text(in.text.value_or(""), note);
  }

  template <class Match>
  void release_keys(Match match, bool restore_all_remaps) {
    std::lock_guard il(injection_lock);
    {
      std::lock_guard lk(keys_mutex);
      std::vector<InjectedKey> collected;
      std::vector<Record> records;
      for (const auto& k : injected) {
        if (!match(k.window_id, k.controller)) continue;
        collected.push_back(k);
        if (auto kc = keycode_for(k.code)) records.push_back(key_record(*kc, false));
      }
      // Buttons too: a release job queued behind a busy target would be
      // refused, and the pointer would stay pressed.
      std::vector<InjectedButton> lifted;
      for (const auto& b : pressed_buttons) {
        if (!match(b.window_id, b.controller)) continue;
        lifted.push_back(b);
        records.push_back(Record{Record::Type::button, b.button, 0, false});
      }
      // Revocation sends its releases whatever became of the job.
      const auto* saved = t_cancelled;
      t_cancelled = nullptr;
      const bool sent = send(records).has_value();
      t_cancelled = saved;
      if (sent) {
        for (const auto& k : collected) injected.erase(k);
        for (const auto& b : lifted) pressed_buttons.erase(b);
      }
      std::lock_guard mk(modifiers_mutex);
      std::erase_if(synthesized, [&](const auto& e) { return match(e.first.window_id, e.first.controller); });
    }
    restore_remaps(restore_all_remaps);
    std::lock_guard wk(wheel_mutex);
    std::erase_if(wheel_remainders, [&](const auto& e) { return match(e.first.window_id, e.first.controller); });
  }

  Result<void> inject_validated(const Input& in, std::optional<Rect> display_rect, bool pid_check,
                                std::int32_t expected_pid, OutcomeNote& note) {
    ResolvedTarget target{};
    bool found = false;
    if (hooks.resolve)
      if (auto r = hooks.resolve(in.window_id)) {
        target = *r;
        found = true;
      }
    if (is_press(in) && !input_desktop_is_default(target.owner_pid)) return fail("secure desktop active");
    if (!found) return fail("target capture instance is stale");
    const auto* resolved = &target;
    const TargetKind live = resolved->display ? TargetKind::display : TargetKind::window;
    if (in.target_kind && *in.target_kind != live) return fail("target kind does not match active share");
    if (hooks.check_superseded) {
      const bool window = live == TargetKind::window;
      if (auto e = hooks.check_superseded(in, live, window && pid_check, window ? expected_pid : 0)) return fail(*e);
    }
    if (live == TargetKind::display) {
      if (!display_rect || display_rect->width <= 0 || display_rect->height <= 0)
        return fail("target window geometry is unavailable");
      return inject_display(in, *display_rect, note);
    }
    const WindowId window = resolved->window;
    if (is_press(in))
      if (auto r = check_window_identity(window, resolved->owner_pid, pid_check, expected_pid); !r) return r;
    auto rect = client_rect(window);
    if (!rect) return fail("target window geometry is unavailable");
    if (in.kind == "pointer") return window_pointer(in, *rect, window, resolved->owner_pid, note);
    if (in.kind == "wheel") return window_wheel(in, *rect, window, resolved->owner_pid, note);
    if (in.kind == "key" || in.kind == "text") return window_keys(in, window, resolved->owner_pid, note);
    return fail("unsupported Windows window-control operation");
  }
};

std::unique_ptr<Injector> Injector::open(Hooks hooks, const char* display) {
  auto x = open_xlib_display(display);
  if (!x) return nullptr;
  return open(std::move(hooks), std::move(x));
}

std::unique_ptr<Injector> Injector::open(Hooks hooks, std::unique_ptr<InjectorDisplay> display) {
  auto impl = std::make_unique<Impl>();
  impl->hooks = std::move(hooks);
  impl->x = std::move(display);
  impl->root = impl->x->root();
  Impl* raw = impl.get();
  impl->restorer = std::thread([raw] { raw->restorer_main(); });
  return std::unique_ptr<Injector>(new Injector(std::move(impl)));
}

Injector::Injector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Injector::~Injector() = default;

Result<void> Injector::inject_validated(const Input& input, std::optional<Rect> display_rect, bool pid_check,
                                        std::int32_t expected_pid, OutcomeNote& note) {
  return impl_->inject_validated(input, display_rect, pid_check, expected_pid, note);
}

void Injector::release_all_injected_keys() {
  impl_->release_keys([](std::uint32_t, const std::string&) { return true; }, true);
}

void Injector::release_window_keys(std::uint32_t window_id) {
  impl_->release_keys([window_id](std::uint32_t w, const std::string&) { return w == window_id; }, true);
}

void Injector::release_controller_keys(std::uint32_t window_id, std::string_view controller) {
  impl_->release_keys(
      [window_id, controller](std::uint32_t w, const std::string& c) { return w == window_id && c == controller; },
      true);
}

void Injector::release_controller_input(std::string_view controller) {
  impl_->release_keys([controller](std::uint32_t, const std::string& c) { return c == controller; }, true);
}

void Injector::forget_window(std::uint32_t window_id) {
  std::lock_guard lk(impl_->kb_target_mutex);
  std::erase_if(impl_->keyboard_targets, [window_id](const auto& e) { return e.first.first == window_id; });
}

Result<std::uint32_t> Injector::foreground_process() { return impl_->foreground_process(); }

bool Injector::input_desktop_is_default(std::uint32_t target_pid) {
  return impl_->input_desktop_is_default(target_pid);
}

std::size_t Injector::injected_key_count() const {
  std::lock_guard lk(impl_->keys_mutex);
  return impl_->injected.size();
}

std::size_t Injector::pressed_button_count() const {
  std::lock_guard il(impl_->injection_lock);
  return impl_->pressed_buttons.size();
}

std::size_t Injector::wheel_remainder_count() const {
  std::lock_guard lk(impl_->wheel_mutex);
  return impl_->wheel_remainders.size();
}

bool Injector::physically_held(std::uint32_t keycode) const { return impl_->physically_held(keycode); }
bool Injector::raw_listener_ready() const { return impl_->x->raw_listener_ready(); }

}  // namespace tavix::platform::input
