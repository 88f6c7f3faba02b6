/*
 * Turns checked remote input into X input: XTest events for the pointer, the wheel and foreground
 * keys, XSendEvent for keys to a background window. An input enters at inject_validated, which
 * resolves the share, checks the lock screen and the window's identity and passes it on by kind.
 * Beside the callers run a listener, which tracks the keys held on real devices, and a restorer,
 * which empties borrowed keycodes. Locks nest as preserve_lock, injection_lock, a bookkeeping
 * mutex, x_mutex. What was pressed is remembered so that release_keys can let it go.
 */
#include "platform/input/injector.hpp"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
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

#include "base/error_text.hpp"
#include "logging/log.hpp"
#include "platform/atspi/atspi_tree.hpp"
#include "platform/input/key_names.hpp"
#include "platform/wake_thread/wake_thread.hpp"
#include "platform/window_info/window_info.hpp"
#include "platform/x11_errors/x11_errors.hpp"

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
// ensure_foreground looks again in 10 ms steps for this long, about 25 times.
constexpr auto kForegroundWait = std::chrono::milliseconds(250);
constexpr auto kForegroundStep = std::chrono::milliseconds(10);
// The probe behind this cache grabs the keyboard and may ask over D-Bus, so its answer is reused;
// a lock or a grab can be noticed this much later.
constexpr auto kSecureCacheFor = std::chrono::milliseconds(250);
// A remapped keycode stays remapped this long after its last use: clients
// that re-read the keymap late would otherwise see NoSymbol for a character
// they have just received.
constexpr auto kRemapQuietSpell = std::chrono::milliseconds(1500);
// Upper bound on the keycodes borrowed; remap_keysym settles for fewer when the layout leaves
// fewer empty.
constexpr std::size_t kRemapPool = 4;

// The cancel flag of the job this thread runs; null means no job, and then nothing counts as
// cancelled. The pointer is kept and not the value, so the flag must live until set_thread_job
// replaces it.
thread_local const std::atomic<bool>* t_cancelled = nullptr;

bool job_cancelled() { return t_cancelled != nullptr && t_cancelled->load(std::memory_order_acquire); }

// The controller and the window are part of the identity: the same code held by two controllers
// makes two entries, and each is released on its own.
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

// A square and not a circle: with a slack of 6 an offset of (6, 6) is still near, while (7, 0) is
// not.
bool near(Point a, Point b) { return std::abs(a.x - b.x) <= kRestoreSlack && std::abs(a.y - b.y) <= kRestoreSlack; }

// One borrowed keycode. NoSymbol as its keysym marks the slot as free; the keycode itself stays in
// the pool.
struct Remap {
  KeyCode keycode = 0;
  KeySym keysym = NoSymbol;
  Clock::time_point last_used{};
};

// Keysyms the X server itself acts on: virtual-terminal switches, the
// server's termination and its grab and logging actions.
bool server_acts_on(KeySym ks) {
  // The twelve switch keysyms follow one another, so a range test covers them.
  if (ks >= XF86XK_Switch_VT_1 && ks <= XF86XK_Switch_VT_12) return true;
  return ks == XK_Terminate_Server || ks == XF86XK_Ungrab || ks == XF86XK_ClearGrab || ks == XF86XK_LogGrabInfo ||
         ks == XF86XK_LogWindowTree;
}

// The keysym that types one Unicode scalar value; NoSymbol for controls
// without a key of their own.
KeySym keysym_for(char32_t cp) {
  switch (cp) {
    case U'\n':
    case U'\r': return XK_Return;
    case U'\t': return XK_Tab;
    case U'\b': return XK_BackSpace;
    default: break;
  }
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return NoSymbol;
  // Latin-1 keysyms equal their code points, so U+00E9 is 0xE9. Above that X adds 0x01000000 to
  // the code point, which makes U+20AC 0x010020AC.
  if (cp < 0x100) return static_cast<KeySym>(cp);
  return static_cast<KeySym>(0x01000000u | cp);
}

// Decodes without failing: a byte that cannot start a sequence, or a sequence cut off by the end,
// gives U+FFFD and moves on by one byte, so the loop always advances.
std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14,
    // so 3; 0xF0 >> 3 is 30, so 4. A stray continuation byte such as 0x80 matches none and gives
    // 0.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + static_cast<std::size_t>(n) > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // 0x7F >> n keeps the payload bits of the lead byte. For the bytes C3 A9 that is 0xC3 & 0x1F =
    // 3, and then (3 << 6) | 0x29 = 0xE9.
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
  if (!in) return fail("target process unavailable: " + std::string(tavix::system_error_text(errno)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    unsigned real = 0, effective = 0;
    // The line lists the real uid first and the effective one second, so both are parsed to get at
    // the second.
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
  // A private connection, because it is closed at the end; a shared one must not be closed by one
  // of its users.
  DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
  if (bus == nullptr) {
    dbus_error_free(&err);
    return false;
  }
  // libdbus would otherwise end the whole process when the bus goes away.
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  bool locked = false;
  bool unanswered = false;
  // Sends `m`, gives up our reference to it and returns the reply, or null. Waits at most a
  // second. Timeouts are told apart from other errors: they set `unanswered` and count as locked
  // in the end, while a missing service or session leaves the answer at unlocked.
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
    // `path` points into the reply, which is therefore released only after the second call is done
    // with it.
    if (dbus_message_get_args(reply, &err, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID) && path != nullptr) {
      DBusMessage* get = dbus_message_new_method_call("org.freedesktop.login1", path, "org.freedesktop.DBus.Properties",
                                                      "Get");
      const char* iface = "org.freedesktop.login1.Session";
      const char* prop = "LockedHint";
      dbus_message_append_args(get, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
      if (DBusMessage* value = call(get)) {
        DBusMessageIter it, var;
        // Properties.Get wraps its value in a variant, so the boolean sits one level down. A value
        // of another shape leaves `locked` false.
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

// Whether an input has to pass the guards for new input. Releases are exempt, so that a key or
// button pressed before the screen locked can still come up. Pointer moves, wheel and text count
// as presses here.
bool is_press(const Input& in) {
  if (in.kind == "pointer" || in.kind == "key") return in.action != "up";
  return true;
}

}  // namespace

void set_thread_job(const std::atomic<bool>* cancelled) { t_cancelled = cancelled; }

// Maps 0 to 1 onto the pixels of the rectangle, both ends included. With x = 100 and width = 801
// the span is 800: 0.5 gives 500 and 1.0 gives 900, the last pixel inside. Values beyond the range
// are clamped, so a drag that leaves the rectangle stays on its edge.
Result<Point> normalized_point(const Rect& rect, std::optional<double> x, std::optional<double> y) {
  if (!x) return fail("pointer x is missing");
  if (!y) return fail("pointer y is missing");
  // An extent of 0 would give a span of -1 and so a point before the origin.
  if (!std::isfinite(*x) || !std::isfinite(*y) || rect.width == 0 || rect.height == 0)
    return fail("pointer coordinates are invalid");
  auto axis = [](std::int32_t origin, std::int32_t extent, double v) {
    const double clamped = std::clamp(v, 0.0, 1.0);
    const std::int64_t span = static_cast<std::int64_t>(extent) - 1;
    const double product = std::round(static_cast<double>(span) * clamped);  // half away from zero
    const auto rounded = static_cast<std::int64_t>(
        std::clamp(product, static_cast<double>(std::numeric_limits<std::int64_t>::min()),
                   static_cast<double>(std::numeric_limits<std::int64_t>::max())));
    // Added in 64 bits, as origin plus span can pass the 32-bit range; the clamp brings it back
    // before the cast.
    const std::int64_t sum = static_cast<std::int64_t>(origin) + rounded;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  };
  return Point{axis(rect.x, rect.width, *x), axis(rect.y, rect.height, *y)};
}

// Scales a delta by its mode, adds what was carried over and splits the sum into whole units and a
// rest. Carry 0.5 and delta 33.5 in mode 0 give 0.5 + 100.5 = 101 units and no rest; without a
// carry a delta of 0.1 gives 0 units and carries about 0.3. A missing mode counts as mode 0, a
// missing delta as 0.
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
  // Clamped before the cast, since converting a double outside the 32-bit range is undefined. What
  // the clamp cuts off stays in the carry, which is the total minus the whole part.
  const auto whole = static_cast<std::int32_t>(std::clamp(t, -2147483648.0, 2147483647.0));
  return WheelUnits{whole, total - static_cast<double>(whole)};
}

struct Injector::Impl {
  Hooks hooks;
  Display* d = nullptr;
  Window root = 0;
  int screen = 0;
  std::unique_ptr<windows::X11Connection> xcb;  // X-Resource queries
  std::string display_name;
  std::uint32_t own_pid = static_cast<std::uint32_t>(getpid());
  std::uint32_t own_uid = static_cast<std::uint32_t>(geteuid());
  int xkb_event = 0;
  bool has_shape = false;

  // Every use of `d` and `xcb`; innermost of all locks.
  mutable std::recursive_mutex x_mutex;
  // Serialises pointer, wheel and synthesized key and text injection and the
  // key releases.
  std::mutex injection_lock;

  // Guards `injected`, the keys this injector pressed itself. What the host's own keyboards hold
  // is kept apart, in held_by_device.
  mutable std::mutex keys_mutex;
  std::set<InjectedKey> injected;
  // Pointer buttons this injector pressed and did not release yet (under
  // the injection lock).
  std::set<InjectedButton> pressed_buttons;
  std::mutex modifiers_mutex;
  // The modifiers that were pressed for a key, filed under that key so that its release lets them
  // go as well.
  std::map<InjectedKey, std::vector<InjectedKey>> synthesized;
  mutable std::mutex wheel_mutex;
  std::map<WheelKey, double> wheel_remainders;
  // Holds one cursor-preserving pointer input from its judgement of the
  // cursor to its bookkeeping, so that another cannot slip in between.
  std::mutex preserve_lock;
  std::mutex restore_mutex;
  std::unordered_map<std::uint32_t, CursorRestore> cursor_restore;
  std::mutex kb_target_mutex;
  // The window that was under the pointer at a controller's last cursor-preserving press; keys
  // that follow go there instead of to the shared window as a whole.
  std::map<std::pair<std::uint32_t, std::string>, Window> keyboard_targets;

  // The keymap (under x_mutex).
  XkbDescPtr xkb = nullptr;
  std::map<std::string, KeyCode, std::less<>> keycode_by_name;
  std::vector<Remap> remaps;

  // The secure-desktop probe's last answer.
  std::mutex secure_mutex;
  Clock::time_point secure_at{};
  bool secure_valid = false;
  bool locked = false;
  bool grabbed = false;
  // The process behind the topmost viewable window, looked up while the keyboard is grabbed and 0
  // otherwise.
  std::uint32_t top_pid = 0;

  // The raw-key listener.
  WakeThread listener;
  std::atomic<bool> listener_ready{false};
  mutable std::mutex held_mutex;
  // Kept per source device, so that keys coming from XTest devices can be left out when asking
  // what the host holds.
  std::map<int, std::set<std::uint32_t>> held_by_device;
  std::set<int> xtest_devices;

  // The remap restorer.
  std::thread restorer;
  std::mutex restorer_mutex;
  std::condition_variable restorer_cv;
  bool stopping = false;

  // Both threads are joined before what they use goes away. The borrowed keycodes are emptied
  // last, since the mapping lives in the server and would outlast this process. After an open that
  // failed early the pool is empty, and nothing is sent.
  ~Impl() {
    {
      std::lock_guard lk(restorer_mutex);
      stopping = true;
    }
    restorer_cv.notify_all();
    if (restorer.joinable()) restorer.join();
    listener.join();
    {
      std::lock_guard il(injection_lock);
      restore_remaps(true);
    }
    if (xkb != nullptr) XkbFreeKeyboard(xkb, 0, True);
    x11_errors::disconnect(d);
  }

  Atom atom(const char* name) {
    std::lock_guard g(x_mutex);
    return XInternAtom(d, name, False);
  }

  // The property's first value as a window id; none when it is missing, empty or of another type,
  // as the server then returns no items.
  std::optional<Window> window_property(Window w, Atom prop, Atom type) {
    std::lock_guard g(x_mutex);
    if (x11_errors::is_broken(d)) return std::nullopt;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Windows of other clients can vanish at any moment. The error state is cleared before the
    // request and taken after it, so that an error here is neither blamed on an earlier request
    // nor left for a later one. The helpers below follow the same pattern.
    x11_errors::clear_error();
    const int st = XGetWindowProperty(d, w, prop, 0, 1, False, type, &actual, &format, &count, &after, &data);
    x11_errors::take_error();
    std::optional<Window> out;
    if (st == Success && data != nullptr && format == 32 && count >= 1) out = reinterpret_cast<unsigned long*>(data)[0];
    if (data != nullptr) XFree(data);
    return out;
  }

  bool has_property(Window w, Atom prop) {
    std::lock_guard g(x_mutex);
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    x11_errors::clear_error();
    // A length of 0 fetches no data: the type alone answers the question, as it is None for a
    // property that does not exist.
    const int st = XGetWindowProperty(d, w, prop, 0, 0, False, AnyPropertyType, &actual, &format, &count, &after,
                                      &data);
    const int err = x11_errors::take_error();
    if (data != nullptr) XFree(data);
    return st == Success && err == 0 && actual != None;
  }

  std::vector<Atom> atom_list(Window w, Atom prop) {
    std::lock_guard g(x_mutex);
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    x11_errors::clear_error();
    // The length of 64 bounds the list; atoms after the 64th are not seen.
    const int st = XGetWindowProperty(d, w, prop, 0, 64, False, XA_ATOM, &actual, &format, &count, &after, &data);
    x11_errors::take_error();
    std::vector<Atom> out;
    if (st == Success && data != nullptr && format == 32)
      out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
    if (data != nullptr) XFree(data);
    return out;
  }

  std::optional<XWindowAttributes> attributes(Window w) {
    std::lock_guard g(x_mutex);
    if (w == 0 || x11_errors::is_broken(d)) return std::nullopt;
    XWindowAttributes a{};
    x11_errors::clear_error();
    const Status ok = XGetWindowAttributes(d, w, &a);
    if (x11_errors::take_error() != 0 || ok == 0) return std::nullopt;
    return a;
  }

  // The process behind a window, 0 when unknown, which includes the case that the X-Resource
  // connection could not be opened.
  std::uint32_t pid_of(Window w) {
    std::lock_guard g(x_mutex);
    if (!xcb || w == 0) return 0;
    return windows::window_client_pid(*xcb, static_cast<windows::WindowHandle>(w)).value_or(0);
  }

  std::vector<Window> children_top_first(Window w) {
    std::lock_guard g(x_mutex);
    Window r = 0, parent = 0;
    Window* kids = nullptr;
    unsigned n = 0;
    x11_errors::clear_error();
    std::vector<Window> out;
    if (XQueryTree(d, w, &r, &parent, &kids, &n) != 0 && kids != nullptr) {
      out.assign(kids, kids + n);
      // XQueryTree lists children from the bottom of the stack to the top.
      std::reverse(out.begin(), out.end());
    }
    if (kids != nullptr) XFree(kids);
    x11_errors::take_error();
    return out;
  }

  std::optional<Window> parent_of(Window w) {
    std::lock_guard g(x_mutex);
    Window r = 0, parent = 0;
    Window* kids = nullptr;
    unsigned n = 0;
    x11_errors::clear_error();
    const Status ok = XQueryTree(d, w, &r, &parent, &kids, &n);
    if (kids != nullptr) XFree(kids);
    if (x11_errors::take_error() != 0 || ok == 0) return std::nullopt;
    return parent;
  }

  // The root's child that holds `w` (its window-manager frame, or itself).
  Window top_level_of(Window w) {
    // Climbs until the next window up is the root; 32 steps bound the walk. A window that vanishes
    // on the way gives 0, and the root given as `w` comes back as it is.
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
  Window client_of(Window top) {
    // With a window manager that adds frames, the root child is the frame and the program's own
    // window sits further down. Four levels are searched, the root child counting as the first.
    const Atom wm_state = atom("WM_STATE");
    std::vector<Window> level{top};
    for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
      std::vector<Window> next;
      for (Window w : level) {
        if (has_property(w, wm_state)) return w;
        for (Window c : children_top_first(w)) next.push_back(c);
      }
      level = std::move(next);
    }
    return top;
  }

  // Where WM_TRANSIENT_FOR leads (the dialog's owner chain), ending at the
  // window that names no other.
  Window root_owner(Window w) {
    // The limit of 8 steps ends a chain that runs in a circle.
    for (int i = 0; i < 8; ++i) {
      auto owner = window_property(w, XA_WM_TRANSIENT_FOR, XA_WINDOW);
      if (!owner || *owner == 0 || *owner == w) break;
      w = *owner;
    }
    return w;
  }

  // Window managers that follow EWMH announce themselves by this root property. active_window and
  // ensure_foreground choose their way by the answer.
  bool wm_present() { return window_property(root, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW).value_or(0) != 0; }

  // The foreground client window: `_NET_ACTIVE_WINDOW`, or without a window
  // manager the root child that holds the input focus. 0 for none.
  Window active_window() {
    if (wm_present()) return window_property(root, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW).value_or(0);
    Window focus = 0;
    int revert = 0;
    {
      std::lock_guard g(x_mutex);
      XGetInputFocus(d, &focus, &revert);
    }
    // None and PointerRoot are special values and not windows, and a focus on the root belongs to
    // no program.
    if (focus == None || focus == PointerRoot || focus == root) return 0;
    return client_of(top_level_of(focus));
  }

  // The pointer in root coordinates; none when it is on another screen, as XQueryPointer then
  // reports failure.
  std::optional<Point> query_pointer() {
    std::lock_guard g(x_mutex);
    Window r = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (XQueryPointer(d, root, &r, &child, &rx, &ry, &wx, &wy, &mask) == 0) return std::nullopt;
    return Point{rx, ry};
  }

  // The client area of a window in root coordinates (no window-manager
  // frame: that is what the capture shows).
  std::optional<Rect> client_rect(Window w) {
    auto a = attributes(w);
    if (!a || a->width <= 0 || a->height <= 0) return std::nullopt;
    std::lock_guard g(x_mutex);
    int x = 0, y = 0;
    Window child = 0;
    x11_errors::clear_error();
    // The window's own corner is translated, because the x and y of its attributes are relative to
    // its parent and would give the offset inside the frame.
    const Bool ok = XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
    if (x11_errors::take_error() != 0 || !ok) return std::nullopt;
    return Rect{x, y, a->width, a->height};
  }

  // Whether the window's input shape (its whole area without one) holds
  // the root point.
  bool input_shape_contains(Window w, const XWindowAttributes& a, Point p, int origin_x, int origin_y) {
    // The origin is the outer corner, so the border counts on both sides: a width of 100 with a
    // border of 2 accepts lx from 0 to 103.
    const int lx = p.x - origin_x, ly = p.y - origin_y;
    if (lx < 0 || ly < 0 || lx >= a.width + 2 * a.border_width || ly >= a.height + 2 * a.border_width) return false;
    if (!has_shape) return true;
    std::lock_guard g(x_mutex);
    int count = 0, ordering = 0;
    x11_errors::clear_error();
    XRectangle* rects = XShapeGetRectangles(d, w, ShapeInput, &count, &ordering);
    // Without an answer about the shape the area test above stands, which the point has passed.
    if (x11_errors::take_error() != 0) {
      if (rects != nullptr) XFree(rects);
      return true;
    }
    // An empty input shape yields no rectangles, so a fully click-through window does not hold the
    // point.
    bool inside = false;
    const int sx = lx - a.border_width, sy = ly - a.border_width;  // shapes are relative to the inside
    for (int i = 0; i < count && !inside; ++i)
      inside = sx >= rects[i].x && sy >= rects[i].y && sx < rects[i].x + rects[i].width &&
               sy < rects[i].y + rects[i].height;
    if (rects != nullptr) XFree(rects);
    return inside;
  }

  struct Hit {
    Window top = 0;
    Window client = 0;
    bool override_redirect = false;
  };

  // The topmost root child that takes input at the point.
  std::optional<Hit> window_at_point(Point p) {
    for (Window top : children_top_first(root)) {
      auto a = attributes(top);
      if (!a || a->map_state != IsViewable || a->c_class == InputOnly) continue;
      // The x and y of a root child are relative to the root and mark its outer corner, the form
      // the shape test expects.
      if (!input_shape_contains(top, *a, p, a->x, a->y)) continue;
      Window client = client_of(top);
      // The client's rectangle is its inside, so the border is taken off to get its outer corner.
      // A point on the frame but beside the client, such as on the title bar, skips this test and
      // counts as a hit.
      if (client != top) {
        auto ca = attributes(client);
        auto cr = client_rect(client);
        if (ca && cr && p.x >= cr->x && p.y >= cr->y && p.x < cr->x + cr->width && p.y < cr->y + cr->height &&
            !input_shape_contains(client, *ca, p, cr->x - ca->border_width, cr->y - ca->border_width))
          continue;  // a click-through client inside its frame
      }
      return Hit{top, client, a->override_redirect != 0};
    }
    return std::nullopt;
  }

  // The point must fall on the shared window (or a dialog of it, its open
  // menu, or the share's overlay). Our own windows that take input count as
  // occluding: a controller must never reach the consent panel or the
  // host's own pages.
  Result<void> check_point_owner(Point p, Window window, std::uint32_t pid, std::uint32_t window_id) {
    auto hit = window_at_point(p);
    if (!hit) return fail("pointer point is not on a visible window");
    const std::uint32_t overlay = hooks.overlay_window ? hooks.overlay_window(window_id) : 0;
    // The share's overlay has to be let through before the test for our own process below, which
    // would refuse it if the overlay is one of our windows.
    if (overlay != 0 && (hit->top == overlay || hit->client == overlay)) return {};
    if (hit->client == window || hit->top == window) return {};
    const std::uint32_t hit_pid = pid_of(hit->client);
    if (hit_pid == own_pid) return fail("pointer point belongs to another window");
    // A dialog of the shared window: both transient chains end at the same window, and the process
    // matches.
    if (window != 0 && root_owner(hit->client) == root_owner(window) && hit_pid == pid) return {};
    // Menus are commonly override-redirect windows without a named owner, so here the process
    // decides. An unknown pid of 0 must not match another unknown one.
    if (hit->override_redirect && pid != 0 && hit_pid == pid) return {};
    return fail("pointer point belongs to another window");
  }

  // Display shares have no target window; only our own windows are off
  // limits there, but for the share's own overlay.
  Result<void> check_not_own_window(Point p, std::uint32_t window_id) {
    auto hit = window_at_point(p);
    // Unlike in check_point_owner, a point on no window is accepted: it falls on the bare desktop,
    // which a shared display includes.
    if (!hit) return {};
    const std::uint32_t overlay = hooks.overlay_window ? hooks.overlay_window(window_id) : 0;
    if (overlay != 0 && (hit->top == overlay || hit->client == overlay)) return {};
    if (pid_of(hit->client) == own_pid) return fail("pointer point belongs to another window");
    return {};
  }

  // Makes sure that the window is still the one that was shared. The server can give a freed
  // window id to another client, so the pid behind the id is compared with the recorded one. An
  // `expected` of 0 or less skips the second comparison.
  Result<void> check_window_identity(Window w, std::uint32_t registry_pid, bool pid_check, std::int32_t expected) {
    auto a = attributes(w);
    if (!a || a->map_state != IsViewable) return fail("target window is unavailable");
    const Window client = top_level_client(w);
    // A minimised window may be marked hidden in this list. The state sits on the client window,
    // while `w` may be a child inside it.
    const auto states = atom_list(client, atom("_NET_WM_STATE"));
    if (std::find(states.begin(), states.end(), atom("_NET_WM_STATE_HIDDEN")) != states.end())
      return fail("target window is unavailable");
    const std::uint32_t pid = pid_of(w);
    if (pid == 0 || pid != registry_pid) return fail("target HWND/PID identity changed");
    if (pid_check && expected > 0 && registry_pid != static_cast<std::uint32_t>(expected))
      return fail("target HWND/PID identity changed");
    auto uid = process_uid(pid);
    if (!uid) return fail(uid.error());
    // Any difference refuses, towards root as well as towards another ordinary user.
    if (*uid != own_uid) return fail("target integrity level exceeds Tavix");
    return {};
  }

  // Falls back to `w` itself when the way up to the root cannot be followed.
  Window top_level_client(Window w) {
    const Window top = top_level_of(w);
    return top == 0 ? w : client_of(top);
  }

  Result<void> check_foreground_integrity(std::uint32_t pid) {
    auto uid = process_uid(pid);
    if (!uid) return fail(uid.error());
    if (*uid != own_uid) return fail("foreground integrity level exceeds Tavix");
    return {};
  }

  Result<std::uint32_t> foreground_process() {
    const Window w = active_window();
    // The wording of this error matters: display_foreground compares it to tell an empty desktop
    // from a process that cannot be found.
    if (w == 0) return fail("no foreground window");
    const std::uint32_t pid = pid_of(w);
    if (pid == 0) return fail("foreground process unavailable");
    return pid;
  }

  // The pid has to match first. Then the window itself, its client or a shared end of the
  // transient chains is enough, so an open dialog leaves its main window in the foreground.
  bool is_foreground(Window w, std::uint32_t pid) {
    const Window active = active_window();
    if (active == 0 || pid_of(active) != pid) return false;
    const Window client = top_level_client(w);
    return active == w || active == client || root_owner(active) == root_owner(client);
  }

  // Asks for activation and then looks repeatedly whether it came, since the window manager
  // decides and acts later, if at all. The callers hold injection_lock, so a refusal delays other
  // injection by about 250 ms.
  Result<void> ensure_foreground(Window w, std::uint32_t pid) {
    if (is_foreground(w, pid)) return {};
    const Window client = top_level_client(w);
    {
      std::lock_guard g(x_mutex);
      if (wm_present()) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = client;
        ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = 2;  // a pager's request, which managers follow
        ev.xclient.data.l[1] = CurrentTime;
        // Sent to the root with the substructure masks, which is where a window manager listens;
        // sent to the window itself, the request would reach its own program instead.
        XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
      } else {
        // Without a manager nobody acts on such a message, so the window is raised and focused
        // directly. Focusing a window that is not viewable is an X error, hence the checked call.
        x11_errors::checked(d, [&] {
          XRaiseWindow(d, client);
          XSetInputFocus(d, client, RevertToParent, CurrentTime);
        });
      }
      XFlush(d);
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
    // The mutex is held through the probe, so a second caller waits for the fresh answer instead
    // of probing as well.
    if (!secure_valid || now - secure_at > kSecureCacheFor) {
      locked = hooks.session_locked ? hooks.session_locked() : logind_session_locked();
      grabbed = false;
      top_pid = 0;
      {
        std::lock_guard g(x_mutex);
        // X has no request that tells of a keyboard grab, so one is tried. Success means that
        // nobody holds it, and it is given back at once; AlreadyGrabbed means that another client
        // does, as a screen locker or an open menu would. Other outcomes count as not grabbed.
        const int st = XGrabKeyboard(d, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (st == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
        XSync(d, False);
        grabbed = st == AlreadyGrabbed;
      }
      if (grabbed) {
        // X does not say who holds the grab either, so the topmost viewable window stands for its
        // owner.
        for (Window top : children_top_first(root)) {
          auto a = attributes(top);
          if (!a || a->map_state != IsViewable) continue;
          top_pid = pid_of(client_of(top));
          break;
        }
      }
      // The age counts from before the probe, so a slow probe shortens the time its answer is
      // kept.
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
    // Empties the queue of `d` and reloads the keymap once, however many changes were waiting. The
    // key paths call this before they look anything up, so that a layout the host has just changed
    // is the one used.
    std::lock_guard g(x_mutex);
    bool stale = false;
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == xkb_event) stale = true;
    }
    if (stale || xkb == nullptr) load_keymap();
  }

  // Frees the old description, so pointers into `xkb` must not be kept across a call that may end
  // up here.
  void load_keymap() {
    std::lock_guard g(x_mutex);
    if (xkb != nullptr) XkbFreeKeyboard(xkb, 0, True);
    xkb = XkbGetMap(d, XkbAllClientInfoMask | XkbModifierMapMask, XkbUseCoreKbd);
    keycode_by_name.clear();
    if (xkb == nullptr) return;
    if (XkbGetNames(d, XkbKeyNamesMask | XkbKeyAliasesMask, xkb) != Success || xkb->names == nullptr) return;
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
      // Key names have room for four characters and no terminator when all are used, as in AC01,
      // so the length is bounded here.
      std::string name(xkb->names->keys[kc].name, strnlen(xkb->names->keys[kc].name, XkbKeyNameLength));
      if (!name.empty()) keycode_by_name.emplace(name, static_cast<KeyCode>(kc));
    }
    for (int i = 0; i < xkb->names->num_key_aliases; ++i) {
      const auto& a = xkb->names->key_aliases[i];
      std::string alias(a.alias, strnlen(a.alias, XkbKeyNameLength));
      std::string real(a.real, strnlen(a.real, XkbKeyNameLength));
      // An alias gets the keycode of its real name. emplace leaves existing entries alone, so a
      // real name wins over an alias spelled the same.
      auto it = keycode_by_name.find(real);
      if (it != keycode_by_name.end()) keycode_by_name.emplace(alias, it->second);
    }
  }

  std::optional<KeyCode> keycode_for(std::string_view code) {
    // Goes by way of the XKB key name, which stands for a place on the keyboard, so the symbols of
    // the current layout do not change the result.
    auto name = xkb_key_name(code);
    if (!name) return std::nullopt;
    std::lock_guard g(x_mutex);
    auto it = keycode_by_name.find(*name);
    if (it == keycode_by_name.end()) return std::nullopt;
    return it->second;
  }

  unsigned current_group() {
    std::lock_guard g(x_mutex);
    XkbStateRec st{};
    if (XkbGetState(d, XkbUseCoreKbd, &st) != Success) return 0;
    return st.group;
  }

  unsigned current_mods() {
    std::lock_guard g(x_mutex);
    XkbStateRec st{};
    if (XkbGetState(d, XkbUseCoreKbd, &st) != Success) return 0;
    return st.mods;
  }

  // The symbol a key gives with these modifiers in this layout group. The core state carries the
  // group in bits 13 and 14, so group 1 with Shift is 0x2001. A key without a symbol there gives
  // NoSymbol.
  KeySym translate(KeyCode kc, unsigned mods, unsigned group) {
    std::lock_guard g(x_mutex);
    if (xkb == nullptr) return NoSymbol;
    unsigned rtrn = 0;
    KeySym ks = NoSymbol;
    if (!XkbTranslateKeyCode(xkb, kc, XkbBuildCoreState(mods, group), &rtrn, &ks)) return NoSymbol;
    return ks;
  }

  // The modifier bits the server's modifier map assigns to the key; 0 for an ordinary key.
  unsigned modifier_mask_of(KeyCode kc) {
    std::lock_guard g(x_mutex);
    if (xkb == nullptr || xkb->map == nullptr || xkb->map->modmap == nullptr) return 0;
    return xkb->map->modmap[kc];
  }

  // The keycode and whether Shift is needed to type `ks` in the current
  // group; none when no key carries it at its first two levels.
  std::optional<std::pair<KeyCode, bool>> find_keysym(KeySym ks) {
    std::lock_guard g(x_mutex);
    if (xkb == nullptr) return std::nullopt;
    // Borrowed keycodes come first, so that a character still mapped from an earlier text does not
    // take a second slot.
    for (const auto& r : remaps)
      if (r.keysym == ks && r.keycode != 0) return std::make_pair(r.keycode, false);
    const unsigned group = current_group();
    // The plain level is searched over the whole keyboard before the Shift level, so a symbol
    // found on both is typed without Shift.
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
      if (translate(static_cast<KeyCode>(kc), 0, group) == ks) return std::make_pair(static_cast<KeyCode>(kc), false);
    }
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
      if (translate(static_cast<KeyCode>(kc), ShiftMask, group) == ks)
        return std::make_pair(static_cast<KeyCode>(kc), true);
    }
    return std::nullopt;
  }

  // Puts `ks` on a spare keycode (one with no symbols), reusing the oldest
  // remap when all are in use after waiting out clients' late reads.
  std::optional<KeyCode> remap_keysym(KeySym ks) {
    std::lock_guard g(x_mutex);
    if (xkb == nullptr) return std::nullopt;
    if (remaps.empty()) {
      // The pool is gathered once and then kept, because a keycode in use has symbols and a new
      // search would no longer find it.
      for (int kc = xkb->max_key_code; kc >= xkb->min_key_code && remaps.size() < kRemapPool; --kc)
        if (XkbKeyNumSyms(xkb, kc) == 0) remaps.push_back(Remap{static_cast<KeyCode>(kc), NoSymbol, {}});
      if (remaps.empty()) return std::nullopt;
    }
    // A free slot is taken first; otherwise the one unused for longest gives way.
    auto slot = std::find_if(remaps.begin(), remaps.end(), [](const Remap& r) { return r.keysym == NoSymbol; });
    if (slot == remaps.end()) {
      slot = std::min_element(remaps.begin(), remaps.end(),
                              [](const Remap& a, const Remap& b) { return a.last_used < b.last_used; });
      // The keycode was typed a moment ago: let its receiver translate it
      // before the mapping changes under it.
      const auto since = Clock::now() - slot->last_used;
      if (since < std::chrono::milliseconds(100)) std::this_thread::sleep_for(std::chrono::milliseconds(100) - since);
    }
    // The symbol goes on both levels, so that a held Shift does not change the character.
    KeySym syms[2] = {ks, ks};
    XChangeKeyboardMapping(d, slot->keycode, 2, syms, 1);
    // The server must have the new mapping before a key event with this keycode reaches it.
    XSync(d, False);
    slot->keysym = ks;
    slot->last_used = Clock::now();
    // Reloaded here instead of on the server's notice, so that the next lookup already knows the
    // new symbol.
    load_keymap();
    restorer_cv.notify_all();
    return slot->keycode;
  }

  // Gives every remapped keycode its empty mapping back: all at once, or
  // those quiet for long enough.
  void restore_remaps(bool all) {
    // Callers hold injection_lock, which keeps a keycode from being emptied between the building
    // of a text's records and their sending.
    std::lock_guard g(x_mutex);
    bool changed = false;
    for (auto& r : remaps) {
      if (r.keysym == NoSymbol) continue;
      if (!all && Clock::now() - r.last_used < kRemapQuietSpell) continue;
      // The slot stays in the pool as a free one; what goes is its symbol.
      KeySym none[1] = {NoSymbol};
      XChangeKeyboardMapping(d, r.keycode, 1, none, 1);
      r.keysym = NoSymbol;
      changed = true;
    }
    if (changed) {
      XSync(d, False);
      load_keymap();
    }
  }

  // Looks at least every 250 ms, so a remap goes roughly 1500 to 1750 ms after its last use, plus
  // any wait for injection_lock. restorer_mutex is dropped during that work, so the destructor can
  // set `stopping` meanwhile.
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
  struct Record {
    enum class Type : std::uint8_t { motion, button, key } type = Type::key;
    int a = 0;  // x, button or keycode
    int b = 0;  // y
    bool press = false;
  };

  // Sends one batch and reports how much of it went out. The cancel flag is looked at once, before
  // the first record, so cancelling does not cut a batch in two and leave a key down between its
  // press and its release.
  Result<void> send(const std::vector<Record>& records) {
    if (records.empty()) return {};
    if (job_cancelled()) return fail("remote input superseded");
    std::lock_guard g(x_mutex);
    if (x11_errors::is_broken(d)) return fail("SendInput submitted 0/" + std::to_string(records.size()) + " records");
    std::size_t accepted = 0;
    x11_errors::clear_error();
    for (const auto& r : records) {
      int ok = 0;
      switch (r.type) {
        case Record::Type::motion: ok = XTestFakeMotionEvent(d, screen, r.a, r.b, CurrentTime); break;
        case Record::Type::button:
          ok = XTestFakeButtonEvent(d, static_cast<unsigned>(r.a), r.press ? True : False, CurrentTime);
          break;
        case Record::Type::key:
          ok = XTestFakeKeyEvent(d, static_cast<unsigned>(r.a), r.press ? True : False, CurrentTime);
          break;
      }
      if (ok == 0) break;
      ++accepted;
    }
    // XTest requests have no reply of their own; the sync makes the server process them and brings
    // errors back. An error does not say which record it belongs to, so one is taken off the
    // count: four sent with an error read as 3/4.
    XSync(d, False);
    if (x11_errors::take_error() != 0 && accepted == records.size()) accepted = records.size() - 1;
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
  static Record key_record(KeyCode kc, bool press) { return Record{Record::Type::key, kc, 0, press}; }

  // After a sent press or release: which buttons stay down for whom.
  void note_buttons(const Input& in) {
    // Called under injection_lock and after a successful send. A click has released its button
    // already, so it changes nothing here.
    const InjectedButton b{in.controller_id, in.window_id, static_cast<int>(button_for(in.button))};
    if (in.action == "down") pressed_buttons.insert(b);
    if (in.action == "up") pressed_buttons.erase(b);
  }

  // The input counts 0, 1, 2 for left, middle and right, X counts 1, 2, 3. A missing button or
  // another number becomes the left one.
  static unsigned button_for(std::optional<std::int64_t> b) {
    if (b == 1) return 2;
    if (b == 2) return 3;
    return 1;
  }

  void warp(Point p) {
    std::lock_guard g(x_mutex);
    XWarpPointer(d, None, root, 0, 0, 0, 0, p.x, p.y);
    XSync(d, False);
  }

  // --- physical keys --------------------------------------------------------

  bool physically_held(std::uint32_t keycode) const {
    // XTest devices are left out when asking and not when storing, so a refreshed device list also
    // applies to keys noted before it.
    std::lock_guard lk(held_mutex);
    for (const auto& [device, keys] : held_by_device)
      if (!xtest_devices.contains(device) && keys.contains(keycode)) return true;
    return false;
  }

  bool code_held(std::string_view code) {
    auto kc = keycode_for(code);
    return kc && physically_held(*kc);
  }

  // Finds the devices that carry the server's XTEST Device property, which is how injected input
  // is told from the host's own. Works on the listener's connection; the caller copies the result
  // under held_mutex.
  static void list_devices(Display* rd, std::set<int>& xtest) {
    xtest.clear();
    const Atom prop = XInternAtom(rd, "XTEST Device", False);
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(rd, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
      int count = 0;
      Atom* props = XIListProperties(rd, info[i].deviceid, &count);
      for (int k = 0; k < count; ++k)
        if (props[k] == prop) xtest.insert(info[i].deviceid);
      if (props != nullptr) XFree(props);
    }
    if (info != nullptr) XIFreeDeviceInfo(info);
  }

  // Follows key presses on a connection of its own, so it needs no x_mutex and can sleep while
  // input is injected. Without that connection or XInput it ends early: raw_listener_ready stays
  // false, and physically_held finds nothing held.
  void listener_main() {
    Display* rd = x11_errors::connect(display_name.empty() ? nullptr : display_name.c_str());
    if (rd == nullptr) return;
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(rd, "XInputExtension", &opcode, &event, &error)) {
      x11_errors::disconnect(rd);
      return;
    }
    {
      std::set<int> xt;
      list_devices(rd, xt);
      std::lock_guard lk(held_mutex);
      xtest_devices = std::move(xt);
    }
    // Raw events are delivered to the root window whichever window has the focus, so keys typed
    // into other programs are seen too.
    unsigned char raw_mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(raw_mask, XI_RawKeyPress);
    XISetMask(raw_mask, XI_RawKeyRelease);
    unsigned char hier_mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hier_mask, XI_HierarchyChanged);
    // Hierarchy changes can be selected for all devices together and not for the masters alone,
    // hence two masks.
    XIEventMask masks[2] = {{XIAllMasterDevices, sizeof raw_mask, raw_mask},
                            {XIAllDevices, sizeof hier_mask, hier_mask}};
    XISelectEvents(rd, DefaultRootWindow(rd), masks, 2);
    XSync(rd, False);
    // A key that was already down before the selection took effect is unknown until it is pressed
    // again.
    listener_ready.store(true);
    const int fd = ConnectionNumber(rd);
    while (true) {
      while (XPending(rd) > 0) {
        XEvent ev;
        XNextEvent(rd, &ev);
        if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != opcode) continue;
        // The event's data is fetched here and freed at the end of this pass, so `raw` must not be
        // kept beyond it.
        if (!XGetEventData(rd, &ev.xcookie)) continue;
        if (ev.xcookie.evtype == XI_RawKeyPress || ev.xcookie.evtype == XI_RawKeyRelease) {
          const auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
          std::lock_guard lk(held_mutex);
          // sourceid names the device the key came from, while deviceid would name the master that
          // several keyboards share.
          auto& keys = held_by_device[raw->sourceid];
          if (ev.xcookie.evtype == XI_RawKeyPress) keys.insert(static_cast<std::uint32_t>(raw->detail));
          else keys.erase(static_cast<std::uint32_t>(raw->detail));
        } else if (ev.xcookie.evtype == XI_HierarchyChanged) {
          // A device was added, removed or moved: the ids of the XTest devices are gathered again,
          // and the lock is taken only for the swap.
          std::set<int> xt;
          list_devices(rd, xt);
          std::lock_guard lk(held_mutex);
          xtest_devices = std::move(xt);
        }
        XFreeEventData(rd, &ev.xcookie);
      }
      const auto waited = listener.wait(fd, 200);
      if (waited.failed || waited.woken) break;
      if (waited.closed || x11_errors::is_broken(rd)) break;
    }
    x11_errors::disconnect(rd);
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
    // For a path from (0, 0) to (100, 0): a reading of (99, 1) is ours; (1, 0) is an old point of
    // ours and is looked at again every 2 ms for up to a second; (50, 40) is near no point and
    // means moved. An empty path or an unreadable pointer counts as moved, so the cursor is not
    // put back on a guess.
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
    // When full, the second oldest point goes. The first must stay, as a frozen pointer may still
    // be there, and the newest marks where the pointer should end up.
    if (entry.path.size() >= kPathKept) entry.path.erase(entry.path.begin() + 1);
    entry.path.push_back(p);
  }

  void restore_cursor(std::uint32_t window_id) {
    CursorRestore entry;
    {
      // Taken out of the map before the wait, because settle can last a second and restore_mutex
      // must not be held that long.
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
  Window child_under(Window window, Point p) {
    std::lock_guard g(x_mutex);
    // Each step asks which child of the current window holds the point, at most 16 levels down. A
    // window that vanishes ends the walk at the last one reached.
    Window current = window;
    for (int depth = 0; depth < 16; ++depth) {
      int x = 0, y = 0;
      Window child = 0;
      x11_errors::clear_error();
      const Bool ok = XTranslateCoordinates(d, root, current, p.x, p.y, &x, &y, &child);
      if (x11_errors::take_error() != 0 || !ok || child == None) break;
      current = child;
    }
    return current;
  }

  Result<void> inject_window_pointer(const Input& in, const Rect& rect, Window window, std::uint32_t pid,
                                     OutcomeNote& note, bool release_in_place = false) {
    std::lock_guard il(injection_lock);
    auto p = normalized_point(rect, in.x, in.y);
    if (!p) return fail(p.error());
    const bool press = in.action == "down" || in.action == "click";
    // The window is brought forward before the owner check, since until then another window may
    // cover the point.
    if (press)
      if (auto r = ensure_foreground(window, pid); !r) return r;
    auto owner = check_point_owner(*p, window, pid, in.window_id);
    std::vector<Record> records;
    // A release goes out even when the point now belongs to another window, or the button would
    // stay down. It then has no motion, so the pointer is not taken into that window.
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

  Result<void> window_pointer(const Input& in, const Rect& rect, Window window, std::uint32_t pid, OutcomeNote& note) {
    // Without the hook the mode is the one that leaves the host's cursor alone.
    const ControlMode mode = hooks.control_mode ? hooks.control_mode(in.window_id) : ControlMode::cursor_preserving;
    if (mode == ControlMode::full_control) return inject_window_pointer(in, rect, window, pid, note);
    std::lock_guard pl(preserve_lock);
    const bool press = in.action == "down" || in.action == "click";
    if (in.action == "move") {
      std::lock_guard lk(restore_mutex);
      // Outside a press the pointer is the host's: moves are accepted but send nothing.
      if (!cursor_restore.contains(in.window_id)) return {};
    } else if (press) {
      // Read before the press moves the pointer. The path starts at the same point, because a
      // frozen pointer can still be found there.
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
        // The path is copied, so that restore_mutex is free during a settle of up to a second.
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
      // A failed press or release ends the drag, so the cursor goes back now. After a failed move
      // the entry stays for the release that is still to come.
      if (in.action != "move") restore_cursor(in.window_id);
      return r;
    }
    {
      std::lock_guard lk(restore_mutex);
      if (auto it = cursor_restore.find(in.window_id); it != cursor_restore.end() && !stay) note_path(it->second, *p);
    }
    if (press) {
      const Window target = child_under(window, *p);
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
    // `stores` and `seen` get one entry per axis, in step. Nothing is written to wheel_remainders
    // yet: that happens after the clicks went out, so a failed send keeps the old remainders.
    for (std::uint8_t axis = 0; axis < 2; ++axis) {
      const WheelKey key{in.controller_id, in.window_id, axis};
      std::optional<double> before;
      {
        std::lock_guard lk(wheel_mutex);
        if (auto it = wheel_remainders.find(key); it != wheel_remainders.end()) before = it->second;
      }
      // The vertical axis is negated, because a positive delta_y scrolls down while positive units
      // mean up.
      auto u = wheel_units(before.value_or(0.0), in.delta_mode, axis == 0 ? in.delta_x : in.delta_y, axis == 1);
      if (!u) return fail(u.error());
      // The division rounds toward zero and its rest returns to the carry. At 120 units per click,
      // 300 units make 2 clicks and carry 60, and -300 make -2 clicks and carry -60.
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
    // An input that was overtaken in the meantime must not leave a remainder for its successor.
    if (hooks.check_superseded && hooks.check_superseded(in, kind, kind == TargetKind::window, pid)) return;
    std::lock_guard lk(wheel_mutex);
    for (std::size_t i = 0; i < stores.size(); ++i) {
      auto it = wheel_remainders.find(stores[i].first);
      // A missing entry and 0.0 differ here: a release erases the entry, while a wheel input that
      // came out even stores 0.0.
      const std::optional<double> now = it == wheel_remainders.end() ? std::nullopt : std::optional(it->second);
      if (now != seen[i]) continue;  // a release cleared it meanwhile
      wheel_remainders[stores[i].first] = stores[i].second;
    }
  }

  Result<void> window_wheel(const Input& in, const Rect& rect, Window window, std::uint32_t pid, OutcomeNote& note) {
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
    // Less than a full click sends nothing and leaves the pointer alone; only the remainder grows.
    if (!clicks->empty()) {
      const bool preserve = hooks.control_mode && hooks.control_mode(in.window_id) == ControlMode::cursor_preserving;
      const auto saved = preserve ? query_pointer() : std::nullopt;
      std::vector<Record> records{motion(*p)};
      records.insert(records.end(), clicks->begin(), clicks->end());
      if (auto r = send(records); !r) return r;
      if (saved) {
        // With the saved point and the wheel point as the path, a pointer still at its old place
        // counts as lagging and not as moved by the host. Arrived or lagging, it is put back.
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
    // The 0 is harmless to callers: it differs from our own pid, and focus_check accepts it.
    if (!fg && fg.error() == "no foreground window") return 0u;
    if (!fg) return fg;
    if (auto r = check_foreground_integrity(*fg); !r) return fail(r.error());
    return fg;
  }

  Result<void> inject_display(const Input& in, const Rect& rect, OutcomeNote& note) {
    // Keys leave before the lock below is taken, since display_keys takes injection_lock itself
    // and that mutex is not recursive.
    if (in.kind == "key" || in.kind == "text") return display_keys(in, note);
    std::lock_guard il(injection_lock);
    if (in.kind == "pointer") {
      auto p = normalized_point(rect, in.x, in.y);
      if (!p) return fail(p.error());
      const bool release = in.action == "up";
      // A release skips this check, so that a button can come up whatever program has come to the
      // front meanwhile.
      if (!release)
        if (auto fg = display_foreground(); !fg) return fail(fg.error());
      if (hooks.check_superseded)
        if (auto e = hooks.check_superseded(in, TargetKind::display, false, 0)) return fail(*e);
      // A press on our own windows is refused; a move across them is let through.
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
      // The far edges are formed in 64 bits, since origin plus size can pass the 32-bit range.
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
      // The motion goes out even when the delta does not make a full click yet.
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
    // When set, the hook replaces the look into the accessible tree; what it returns is the reason
    // for a refusal.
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
  bool server_key(KeyCode kc, const Input& in) {
    // Joins the modifiers in force, the requested ones and those of the keys this controller holds
    // on this window, then asks the keymap. On common layouts Ctrl+Alt+F1 gives a terminal switch
    // and is refused, while F1 alone passes. The keymap decides, so a layout with other shortcuts
    // is covered too.
    unsigned mods = current_mods();
    if (in.modifiers.shift) mods |= ShiftMask;
    if (in.modifiers.ctrl) mods |= ControlMask;
    if (in.modifiers.alt) mods |= modifier_mask_of(keycode_for("AltLeft").value_or(0)) | Mod1Mask;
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
      // The list is moved out first, so that no lock is held while sending.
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
        // Erasing tells whether the modifier is still ours to release: one the controller has let
        // go itself in the meantime is not released a second time.
        was = injected.erase(m) > 0;
      }
      if (!was) continue;
      if (auto kc = keycode_for(m.code)) (void)send({key_record(*kc, false)});
    }
  }

  // One key press or release with its modifiers; holds the injection lock.
  Result<void> inject_key(const Input& in, OutcomeNote& note) {
    // The keymap is brought up to date first, as the codes below are turned into keycodes with it.
    drain_events();
    const std::string code = in.code.value_or("");
    const InjectedKey key{in.controller_id, in.window_id, code};
    if (in.action == "down") {
      auto kc = keycode_for(code);
      if (!kc) return fail("unsupported Windows key");
      if (server_key(*kc, in)) return fail("key acted on by the X server refuses remote input");
      // AltGr may be reported as Ctrl and Alt together. While AltRight is the key itself or
      // already held by this controller, no separate Control or Alt is pressed, as that would make
      // a shortcut of the character.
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
      // The test covers new presses. A repeat of a key we already hold is not refused, even if the
      // host has pressed the same key since.
      if (!already && physically_held(*kc)) return fail("physical host key is held");
      std::vector<InjectedKey> pressed;
      for (const auto& m : mods) {
        // A modifier is pressed only where nothing provides it yet: not when the key is that
        // modifier, not when this controller holds either side of it, and not when the host does.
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
          // Recorded as soon as it is down, so that a release by window or controller finds it
          // like an ordinary key.
          injected.insert(mk);
        }
        pressed.push_back(std::move(mk));
      }
      // A repeated press finds its modifiers already down and adds none; the list of the first
      // press must then stay, or the release would not let them go.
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
        // A release of a key we do not hold succeeds without sending anything, so the host's own
        // key is not lifted. The entry goes first and is put back if the send fails, so that a
        // later release can try again.
        if (injected.erase(key) == 0) return {};
      }
      auto kc = keycode_for(code);
      if (!kc) return fail("unsupported Windows key");
      if (auto r = send({key_record(*kc, false)}); !r) {
        std::lock_guard lk(keys_mutex);
        injected.insert(key);
        return r;
      }
      // After the key itself, so that the program sees the key come up with its modifiers still
      // down.
      release_synthesized_modifiers(key);
      return {};
    }
    return fail("unsupported key action");
  }

  // The key records that type `text`: each character's keysym on its own
  // key (with Shift when it sits at the second level), or on a spare
  // keycode remapped for it.
  Result<std::vector<Record>> text_records(std::string_view text, std::vector<std::pair<KeyCode, bool>>* keys) {
    // Has two uses: with `keys` null it builds XTest records; otherwise it fills `keys` with
    // keycode and Shift and returns no records, for posted_text, which sends its own events.
    // Callers hold injection_lock, as this may borrow keycodes.
    drain_events();
    std::vector<Record> records;
    const auto shift = keycode_for("ShiftLeft");
    for (char32_t cp : decode_utf8(text)) {
      const KeySym ks = keysym_for(cp);
      // Characters without a key, such as most control characters, are left out and do not fail
      // the text.
      if (ks == NoSymbol) continue;
      auto found = find_keysym(ks);
      if (!found) {
        auto kc = remap_keysym(ks);
        if (!kc) return fail("no spare keycode for remote text");
        found = std::make_pair(*kc, false);
      } else {
        std::lock_guard g(x_mutex);
        // The use is noted at the lookup, so a slot needed by this text is not the first to be
        // given away.
        for (auto& r : remaps)
          if (r.keycode == found->first) r.last_used = Clock::now();
      }
      if (keys != nullptr) {
        keys->push_back(*found);
        continue;
      }
      // Shift goes around a single character. Where B sits on the Shift level, "aB" makes six
      // records: a down, a up, Shift down, b down, b up, Shift up.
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
      // The quiet spell counts from the sending, as the receiver translates the keycodes after
      // that.
      for (auto& r : remaps)
        if (r.keysym != NoSymbol) r.last_used = std::max(r.last_used, Clock::now());
    }
    note.route = Route::send_input;
    return {};
  }

  // The posted roads: key events sent to the keyboard target itself
  // (XSendEvent), leaving the host's focus alone.
  bool post_key(Window target, KeyCode kc, bool press, unsigned state) {
    // With propagation on, an event the target has not selected passes to an ancestor that has.
    // Programs can tell such events by their send_event mark, and some ignore them. The sync is
    // needed to learn of a target that has vanished.
    std::lock_guard g(x_mutex);
    XEvent ev{};
    ev.xkey.type = press ? KeyPress : KeyRelease;
    ev.xkey.display = d;
    ev.xkey.window = target;
    ev.xkey.root = root;
    ev.xkey.subwindow = None;
    ev.xkey.time = CurrentTime;
    ev.xkey.x = ev.xkey.y = 1;
    ev.xkey.x_root = ev.xkey.y_root = 1;
    ev.xkey.state = state;
    ev.xkey.keycode = kc;
    ev.xkey.same_screen = True;
    x11_errors::clear_error();
    const Status ok = XSendEvent(d, target, True, press ? KeyPressMask : KeyReleaseMask, &ev);
    XSync(d, False);
    return ok != 0 && x11_errors::take_error() == 0;
  }

  // `for_code` is the key the controller asked for. It goes into the log even when the Control
  // press sent along with it is what failed.
  bool post_code(Window target, std::string_view code, bool press, unsigned state, std::string_view for_code) {
    auto kc = keycode_for(code);
    if (!kc) return false;
    if (!post_key(target, *kc, press, state)) {
      TAVIX_WARN(kTarget, "remote-control: PostMessageW failed for key '{}' up={}: XSendEvent refused", for_code,
                 !press);
      return false;
    }
    return true;
  }

  Result<void> posted_key(const Input& in, Window target, OutcomeNote& note) {
    drain_events();
    const bool press = in.action != "up";
    const std::string code = in.code.value_or("");
    const auto& m = in.modifiers;
    // Plain Ctrl+C and Ctrl+V on a window share are posted with a Control press and release around
    // them. Other combinations carry their modifiers in the event's state alone.
    const bool copy_paste = in.target_kind == TargetKind::window && in.share_instance_id_present &&
                            !in.version2_identity_present && in.key &&
                            (*in.key == "c" || *in.key == "C" || *in.key == "v" || *in.key == "V") && m.ctrl &&
                            !m.alt && !m.meta && !m.shift;
    if (press)
      if (auto kc = keycode_for(code); kc && server_key(*kc, in))
        return fail("key acted on by the X server refuses remote input");
    bool ok = true;
    if (copy_paste) {
      // The state of a key event tells the modifiers before that event: 0 for the press of
      // Control, ControlMask for what follows, including the release of Control itself.
      if (press) {
        ok = post_code(target, "ControlLeft", true, 0, code) && post_code(target, code, true, ControlMask, code);
      } else {
        ok = post_code(target, code, false, ControlMask, code) &&
             post_code(target, "ControlLeft", false, ControlMask, code);
      }
    } else {
      unsigned state = 0;
      if (m.shift) state |= ShiftMask;
      if (m.ctrl) state |= ControlMask;
      if (m.alt) state |= Mod1Mask;
      ok = post_code(target, code, press, state, code);
    }
    if (ok) {
      note.route = Route::post_message;
      if (press) note.key_press = true;
    }
    return {};
  }

  Result<void> posted_text(const Input& in, Window target, OutcomeNote& note) {
    std::vector<std::pair<KeyCode, bool>> keys;
    {
      std::lock_guard il(injection_lock);  // the keymap may be remapped
      auto r = text_records(in.text.value_or(""), &keys);
      if (!r) return fail(r.error());
    }
    for (const auto& [kc, shifted] : keys) {
      // Shift is told through the state and not pressed, so the host's own modifiers stay as they
      // are.
      const unsigned state = shifted ? ShiftMask : 0;
      post_key(target, kc, true, state);
      post_key(target, kc, false, state);
    }
    note.route = Route::post_message;
    return {};
  }

  Window keyboard_target(std::uint32_t window_id, const std::string& controller, Window shared) {
    // The shared window serves until this controller has pressed inside it with the host's cursor
    // preserved.
    std::lock_guard lk(kb_target_mutex);
    auto it = keyboard_targets.find({window_id, controller});
    return it == keyboard_targets.end() ? shared : it->second;
  }

  Result<void> window_keys(const Input& in, Window window, std::uint32_t pid, OutcomeNote& note) {
    const bool is_key = in.kind == "key";
    const std::string code = in.code.value_or("");
    const bool press = !is_key || in.action != "up";
    if (is_key) {
      // Refused for presses and releases alike, before a guard or the keymap is asked.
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
        // Asked again, because the password check can take time and the host may have switched
        // windows meanwhile; the keys below go to whatever has the focus.
        if (auto r = ensure_foreground(window, pid); !r) return r;
      }
      // Looked at last, since the waits above leave time for a newer input to overtake this one.
      if (auto r = superseded(); !r) return r;
      return is_key ? inject_key(in, note) : send_text(in.text.value_or(""), note);
    }
    const Window target = keyboard_target(in.window_id, in.controller_id, window);
    // The target may be a child window remembered from an earlier press, so it is checked afresh:
    // it can be gone by now, or its id in other hands.
    if (press)
      if (auto r = check_window_identity(target, pid, true, static_cast<std::int32_t>(pid)); !r) return r;
    if (auto r = superseded(); !r) return r;
    // Decides the road: XTest keys go to whatever has the focus, so they serve a target in the
    // foreground, while a background target gets events posted to its window.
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
      // Repeated after the password check, which can take time: whatever is in front by now has to
      // pass the uid check too.
      if (auto again = display_foreground(); !again) return fail(again.error());
    }
    if (hooks.check_superseded)
      if (auto e = hooks.check_superseded(in, TargetKind::display, false, 0)) return fail(*e);
    return in.kind == "key" ? inject_key(in, note) : send_text(in.text.value_or(""), note);
  }

  template <class Match>
  void release_keys(Match match, bool restore_all_remaps) {
    // Lifts what `match` selects by window and controller, in one batch. The lock is held to the
    // end, so no injection can press something new between the releases and the bookkeeping.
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
      // send looks at the cancel flag and would refuse a cancelled job, so the flag is set aside
      // for this one call and then put back.
      const bool sent = send(records).has_value();
      t_cancelled = saved;
      // After a failed send the entries stay, so that a later release can try them again.
      if (sent) {
        for (const auto& k : collected) injected.erase(k);
        for (const auto& b : lifted) pressed_buttons.erase(b);
      }
      // The modifiers pressed for a key are entries of `injected` themselves and were in the batch
      // above; here their lists go, so no later key release looks for them.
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
    // This comes before the stale check, so a press during a locked screen is reported as that
    // even when the share is gone too.
    if (is_press(in) && !input_desktop_is_default(target.owner_pid)) return fail("secure desktop active");
    if (!found) return fail("target capture instance is stale");
    const auto* resolved = &target;
    const TargetKind live = resolved->display ? TargetKind::display : TargetKind::window;
    if (in.target_kind && *in.target_kind != live) return fail("target kind does not match active share");
    if (hooks.check_superseded) {
      const bool window = live == TargetKind::window;
      // A display has no process to compare, so the pid check is passed as off and the pid as 0.
      if (auto e = hooks.check_superseded(in, live, window && pid_check, window ? expected_pid : 0)) return fail(*e);
    }
    if (live == TargetKind::display) {
      if (!display_rect || display_rect->width <= 0 || display_rect->height <= 0)
        return fail("target window geometry is unavailable");
      return inject_display(in, *display_rect, note);
    }
    const Window window = resolved->window;
    // A release is let past, so that a button or key pressed before the window was minimised can
    // still come up.
    if (is_press(in))
      if (auto r = check_window_identity(window, resolved->owner_pid, pid_check, expected_pid); !r) return r;
    // Measured for this input, since the window may have moved or changed size since the last one.
    auto rect = client_rect(window);
    if (!rect) return fail("target window geometry is unavailable");
    if (in.kind == "pointer") return window_pointer(in, *rect, window, resolved->owner_pid, note);
    if (in.kind == "wheel") return window_wheel(in, *rect, window, resolved->owner_pid, note);
    if (in.kind == "key" || in.kind == "text") return window_keys(in, window, resolved->owner_pid, note);
    return fail("unsupported Windows window-control operation");
  }
};

// Connects, tests the extensions and then starts the two threads. XTest, XInput 2 and XKB are
// required, and without one of them the result is null. Without Shape it goes on, and windows
// count with their whole area.
std::unique_ptr<Injector> Injector::open(Hooks hooks, const char* display) {
  auto impl = std::make_unique<Impl>();
  impl->hooks = std::move(hooks);
  impl->display_name = display != nullptr ? display : "";
  impl->d = x11_errors::connect(display);
  if (impl->d == nullptr) {
    TAVIX_WARN(kTarget, "windows-remote-control: no X display for input injection");
    return nullptr;
  }
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(impl->d, &ev, &err, &major, &minor)) {
    TAVIX_WARN(kTarget, "windows-remote-control: the X server has no XTest; remote input is off");
    return nullptr;
  }
  int xi_opcode = 0;
  // XInput 2 wants the client to state the version it speaks before it uses the extension.
  int xi_major = 2, xi_minor = 0;
  if (!XQueryExtension(impl->d, "XInputExtension", &xi_opcode, &ev, &err) ||
      XIQueryVersion(impl->d, &xi_major, &xi_minor) != Success) {
    TAVIX_WARN(kTarget, "windows-remote-control: the X server has no XInput 2; remote input is off");
    return nullptr;
  }
  int xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion, xkb_op = 0, xkb_err = 0;
  if (!XkbQueryExtension(impl->d, &xkb_op, &impl->xkb_event, &xkb_err, &xkb_major, &xkb_minor)) {
    TAVIX_WARN(kTarget, "windows-remote-control: the X server has no XKB; remote input is off");
    return nullptr;
  }
  // The first mask names the event bits to change and the second their new values; equal masks
  // switch both on. They are what drain_events looks for.
  XkbSelectEvents(impl->d, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                  XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
  int shape_ev = 0, shape_err = 0;
  impl->has_shape = XShapeQueryExtension(impl->d, &shape_ev, &shape_err) != 0;
  impl->screen = DefaultScreen(impl->d);
  impl->root = RootWindow(impl->d, impl->screen);
  // When this fails, pid_of gives 0 and check_window_identity refuses new input to a shared
  // window.
  impl->xcb = windows::X11Connection::open(display);
  impl->load_keymap();
  if (!impl->listener.open()) return nullptr;
  // The threads keep this raw pointer. Moving the unique_ptr leaves the Impl where it is, and
  // ~Impl joins both before its members go.
  Impl* raw = impl.get();
  impl->listener.start("tavix-rc-keys", [raw] { raw->listener_main(); });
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
  // The view is captured and not copied, which is enough because release_keys uses the function
  // before it returns and does not store it.
  impl_->release_keys(
      [window_id, controller](std::uint32_t w, const std::string& c) { return w == window_id && c == controller; },
      true);
}

void Injector::release_controller_input(std::string_view controller) {
  impl_->release_keys([controller](std::uint32_t, const std::string& c) { return c == controller; }, true);
}

// Forgets where the controllers' keys were going on this window. Keys and buttons still held are
// not touched; release_window_keys lets those go.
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
  // pressed_buttons is guarded by the injection lock, so this waits for an injection under way,
  // including its wait for the foreground.
  std::lock_guard il(impl_->injection_lock);
  return impl_->pressed_buttons.size();
}

std::size_t Injector::wheel_remainder_count() const {
  std::lock_guard lk(impl_->wheel_mutex);
  return impl_->wheel_remainders.size();
}

bool Injector::physically_held(std::uint32_t keycode) const { return impl_->physically_held(keycode); }
bool Injector::raw_listener_ready() const { return impl_->listener_ready.load(); }

}  // namespace tavix::platform::input
