/*
 * Holds the simulated server's state in plain maps, sets and logs in FakeServer, while FakeDisplay
 * answers the injector's InjectorDisplay calls from that state. A test arranges windows, focus and
 * refusals on the server, lets the injector act through the display, then drains the logs and
 * looks at what is still down. Records sent as XTest input change the pointer and the held keys
 * and buttons, while posted keys are only logged. Both classes share one recursive mutex, since
 * injector calls may come from several threads.
 */
#pragma once
// An X server in memory for the injector: a window tree with a window
// manager's frames, a US keyboard on evdev keycodes, a pointer, and a log of
// every XTest record and posted key that reached it. The server outlives
// the display the injector owns, so a test reads it after the injector has
// gone.

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/input/injector_display.hpp"

namespace tavix::platform::input {

// The server builds these by position, so a field added or moved here has to be matched in
// FakeServer's constructor and in add().
struct FakeWindow {
  WindowId parent = 0;
  std::vector<WindowId> children;  // bottom first
  Rect rect;                       // relative to the parent
  std::int32_t border = 0;
  bool viewable = true;
  bool override_redirect = false;
  std::uint32_t pid = 0;
  bool wm_state = false;
  bool hidden = false;  // _NET_WM_STATE_HIDDEN
  std::optional<WindowId> transient_for;
  std::optional<std::vector<Rect>> input_shape;
};

// A key sent straight to one window instead of through XTest. The modifiers travel in `state`, and
// the server's held keys do not change.
struct PostedKey {
  WindowId target = 0;
  Keycode keycode = 0;
  bool press = false;
  unsigned state = 0;
  bool operator==(const PostedKey&) const = default;
};

class FakeServer {
 public:
  static constexpr WindowId kRoot = 1;
  // These are X keycodes, which are the evdev codes plus 8: left Shift is 42 there and 50 here.
  static constexpr Keycode kShiftL = 50, kShiftR = 62, kCtrlL = 37, kCtrlR = 105, kAltL = 64, kAltR = 108;
  static constexpr Keycode kF1 = 67, kBackSpace = 22;

  FakeServer() {
    // The root has parent 0, which is no window in the map, and its 1920x1080 rectangle is the
    // whole screen.
    windows_[kRoot] = FakeWindow{0, {}, Rect{0, 0, 1920, 1080}, 0, true, false, 0, false, false, {}, {}};
    // Letters by their XKB names, shifted to capitals.
    const char* letters[][2] = {{"AC01", "a"}, {"AB05", "b"}, {"AB03", "c"}, {"AC03", "d"}, {"AC04", "f"},
                                {"AC07", "j"}, {"AC08", "k"}, {"AC09", "l"}, {"AC02", "s"}, {"AB04", "v"},
                                {"AB02", "x"}, {"AB01", "z"}, {"AD01", "q"}};
    // Goes with `letters` index by index, so the two lists must keep the same order and length.
    const Keycode codes[] = {38, 56, 54, 40, 41, 44, 45, 46, 39, 55, 53, 52, 24};
    for (std::size_t i = 0; i < std::size(codes); ++i) {
      const Keysym lower = static_cast<Keysym>(letters[i][1][0]);
      // Latin keysyms equal their ASCII codes, so taking off 0x20 gives the capital: 'a' is 0x61
      // and 'A' is 0x41.
      key(letters[i][0], codes[i], lower, lower - 0x20);
    }
    key("LFSH", kShiftL, XK_Shift_L, XK_Shift_L, kShiftMask);
    key("RTSH", kShiftR, XK_Shift_R, XK_Shift_R, kShiftMask);
    key("LCTL", kCtrlL, XK_Control_L, XK_Control_L, kControlMask);
    key("RCTL", kCtrlR, XK_Control_R, XK_Control_R, kControlMask);
    key("LALT", kAltL, XK_Alt_L, XK_Meta_L, kMod1Mask);
    key("RALT", kAltR, XK_Alt_R, XK_Meta_R, kMod1Mask);
    key("FK01", kF1, XK_F1, XK_F1);
    // Super gets no modifier mask, so holding it adds nothing to what keyboard_state() reports.
    key("LWIN", 133, XK_Super_L, XK_Super_L);
    key("AE01", 10, XK_1, XK_exclam);
    key("BKSP", kBackSpace, XK_BackSpace, XK_BackSpace);
  }

  // A managed top-level window: the manager's frame (a root child, on top)
  // holding the client, which carries WM_STATE. Returns the client.
  WindowId top_level(Rect client_rect, std::uint32_t pid) {
    std::lock_guard lk(mutex);
    // The frame starts 20 pixels above the client and is 20 taller, like a title bar. A client
    // asked for at (200, 150) gets a frame at (200, 130) and sits at (0, 20) inside it, so its
    // root origin is (200, 150) again.
    const WindowId frame = add(
        kRoot, Rect{client_rect.x, client_rect.y - 20, client_rect.width, client_rect.height + 20}, pid);
    const WindowId client = add(frame, Rect{0, 20, client_rect.width, client_rect.height}, pid);
    windows_[client].wm_state = true;
    return client;
  }

  // An override-redirect root child (a menu, a panel), on top.
  WindowId override_redirect(Rect rect, std::uint32_t pid) {
    std::lock_guard lk(mutex);
    const WindowId w = add(kRoot, rect, pid);
    windows_[w].override_redirect = true;
    return w;
  }

  // A child window inside `parent` at parent coordinates.
  WindowId child(WindowId parent, Rect rect) {
    std::lock_guard lk(mutex);
    // The child belongs to the same process as its parent, which must already be in the tree.
    return add(parent, rect, windows_[parent].pid);
  }

  // Throws for an unknown id. The reference is handed out without the lock, so use it only while
  // no other thread is calling the injector. It stays valid when more windows are added, because
  // map nodes do not move.
  FakeWindow& window(WindowId w) { return windows_.at(w); }

  // The manager's activation: the client's frame goes on top.
  void activate(WindowId client) {
    std::lock_guard lk(mutex);
    active = client;
    // Stacking is decided among the root's children, so the climb goes from the client to the
    // ancestor directly below the root. The client must be a window in the tree below the root.
    WindowId top = client;
    while (windows_[top].parent != kRoot) top = windows_[top].parent;
    auto& kids = windows_[kRoot].children;
    // Children are kept bottom first, so taking the frame out and appending it puts it on top.
    kids.erase(std::find(kids.begin(), kids.end(), top));
    kids.push_back(top);
  }

  std::vector<Record> take_records() {
    std::lock_guard lk(mutex);
    // Leaves the log empty, so the next call returns only what was sent in between. Held keys and
    // buttons are kept.
    return std::exchange(records, {});
  }
  std::vector<PostedKey> take_posted() {
    std::lock_guard lk(mutex);
    return std::exchange(posted, {});
  }

  // Keycodes that a keysym of the keymap is on now.
  std::optional<Keycode> keycode_of(Keysym ks) {
    std::lock_guard lk(mutex);
    // Compares the unshifted keysym only; with the keysym on several keys the lowest keycode wins,
    // as the map is ordered.
    for (const auto& [kc, syms] : keysyms)
      if (!syms.empty() && syms[0] == ks) return kc;
    return std::nullopt;
  }

  // Recursive because keyboard_state() holds it while calling modifier_mask(), which locks it
  // again.
  std::recursive_mutex mutex;
  bool wm = true;
  // While set, an activation request is dropped silently and `active` stays as it was.
  bool refuse_activation = false;
  WindowId active = 0;
  WindowId focus = 0;
  Point pointer{5, 5};
  bool grabbed = false;
  // SIZE_MAX means no limit and is not counted down. A smaller value drops by one for each record
  // taken and stays at 0, refusing everything, until a test sets it again.
  std::size_t accept_limit = SIZE_MAX;  // records the next sends take
  std::vector<Record> records;
  std::vector<PostedKey> posted;
  std::set<Keycode> keys_down;
  std::set<int> buttons_down;
  // Keys the host's user holds by hand, kept apart from keys_down so that injected presses do not
  // look like physical ones.
  std::set<Keycode> host_held;
  std::map<Keycode, std::vector<Keysym>> keysyms;
  std::map<Keycode, unsigned> modmap;
  // The transparent comparator lets keycode_named() look up a string_view without building a
  // string.
  std::map<std::string, Keycode, std::less<>> names;
  bool keymap_stale = false;

 private:
  friend class FakeDisplay;

  void key(const char* name, Keycode kc, Keysym lower, Keysym upper, unsigned mod = 0) {
    names[name] = kc;
    keysyms[kc] = {lower, upper};
    if (mod != 0) modmap[kc] = mod;
  }

  // The caller holds the mutex. A new window is appended to its parent's children and so starts on
  // top.
  WindowId add(WindowId parent, Rect rect, std::uint32_t pid) {
    const WindowId w = next_++;
    windows_[w] = FakeWindow{parent, {}, rect, 0, true, false, pid, false, false, {}, {}};
    windows_[parent].children.push_back(w);
    return w;
  }

  // Adds the parent-relative offsets up to the root; borders are not added. A child at (200, 150)
  // in a client at (0, 20) in a frame at (200, 130) has its origin at (400, 300). The caller holds
  // the mutex.
  std::optional<Point> origin(WindowId w) {
    if (!windows_.contains(w)) return std::nullopt;
    Point p{};
    for (WindowId at = w; at != kRoot; at = windows_[at].parent) {
      p.x += windows_[at].rect.x;
      p.y += windows_[at].rect.y;
    }
    return p;
  }

  std::map<WindowId, FakeWindow> windows_;
  // Ids start above the root's 1 and the 0x100 given out as the window manager's check window, so
  // they never clash with them.
  WindowId next_ = 0x200;
};

// The injector's view of the server. It keeps no state of its own, so changes a test makes on the
// server show in the next call.
class FakeDisplay final : public InjectorDisplay {
 public:
  explicit FakeDisplay(std::shared_ptr<FakeServer> server) : s_(std::move(server)) {}

  WindowId root() const override { return FakeServer::kRoot; }

  std::optional<WindowAttributes> attributes(WindowId w) override {
    std::lock_guard lk(s_->mutex);
    auto it = s_->windows_.find(w);
    if (it == s_->windows_.end()) return std::nullopt;
    const auto& f = it->second;
    return WindowAttributes{f.rect, f.border, f.viewable, false, f.override_redirect};
  }
  std::vector<WindowId> children_top_first(WindowId w) override {
    std::lock_guard lk(s_->mutex);
    auto it = s_->windows_.find(w);
    if (it == s_->windows_.end()) return {};
    return {it->second.children.rbegin(), it->second.children.rend()};
  }
  std::optional<WindowId> parent_of(WindowId w) override {
    std::lock_guard lk(s_->mutex);
    auto it = s_->windows_.find(w);
    if (it == s_->windows_.end()) return std::nullopt;
    return it->second.parent;
  }
  std::optional<WindowId> window_property(WindowId w, std::string_view property) override {
    std::lock_guard lk(s_->mutex);
    if (w == FakeServer::kRoot && property == "_NET_SUPPORTING_WM_CHECK")
      return s_->wm ? std::optional<WindowId>(0x100) : std::nullopt;
    // With nothing active this is an optional holding 0, not an empty one.
    if (w == FakeServer::kRoot && property == "_NET_ACTIVE_WINDOW") return s_->active;
    auto it = s_->windows_.find(w);
    if (property == "WM_TRANSIENT_FOR" && it != s_->windows_.end()) return it->second.transient_for;
    return std::nullopt;
  }
  bool has_property(WindowId w, std::string_view property) override {
    std::lock_guard lk(s_->mutex);
    auto it = s_->windows_.find(w);
    return property == "WM_STATE" && it != s_->windows_.end() && it->second.wm_state;
  }
  bool atom_list_holds(WindowId w, std::string_view property, std::string_view value) override {
    std::lock_guard lk(s_->mutex);
    auto it = s_->windows_.find(w);
    return it != s_->windows_.end() && property == "_NET_WM_STATE" && value == "_NET_WM_STATE_HIDDEN" &&
           it->second.hidden;
  }
  std::optional<Point> root_origin(WindowId w) override {
    std::lock_guard lk(s_->mutex);
    return s_->origin(w);
  }
  // Takes root coordinates and looks one level down only, topmost child first, skipping those not
  // viewable. The far edges are exclusive: a child at x 200 with width 400 covers 200 to 599.
  // Input shapes are not consulted here.
  std::optional<WindowId> child_at(WindowId w, Point p) override {
    std::lock_guard lk(s_->mutex);
    auto base = s_->origin(w);
    if (!base) return std::nullopt;
    const auto& kids = s_->windows_[w].children;
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      const auto& c = s_->windows_[*it];
      const int x = p.x - base->x, y = p.y - base->y;
      if (c.viewable && x >= c.rect.x && y >= c.rect.y && x < c.rect.x + c.rect.width && y < c.rect.y + c.rect.height)
        return *it;
    }
    return std::nullopt;
  }
  // Empty both for an unknown window and for one that has no shape set.
  std::optional<std::vector<Rect>> input_shape(WindowId w) override {
    std::lock_guard lk(s_->mutex);
    auto it = s_->windows_.find(w);
    if (it == s_->windows_.end()) return std::nullopt;
    return it->second.input_shape;
  }
  WindowId input_focus() override {
    std::lock_guard lk(s_->mutex);
    return s_->focus;
  }
  std::uint32_t client_pid(WindowId w) override {
    std::lock_guard lk(s_->mutex);
    auto it = s_->windows_.find(w);
    return it == s_->windows_.end() ? 0 : it->second.pid;
  }
  void request_activation(WindowId client) override {
    // The server's mutex is not held here; activate() takes it itself.
    if (!s_->refuse_activation) s_->activate(client);
  }
  void raise_and_focus(WindowId client) override {
    std::lock_guard lk(s_->mutex);
    // Only the focus changes; the stacking order and the active window stay as they were.
    s_->focus = client;
  }
  bool keyboard_grabbed() override {
    std::lock_guard lk(s_->mutex);
    return s_->grabbed;
  }
  std::optional<Point> pointer() override {
    std::lock_guard lk(s_->mutex);
    return s_->pointer;
  }
  void warp(Point p) override {
    std::lock_guard lk(s_->mutex);
    s_->pointer = p;
  }
  // Applies the records in order and stops at the first one over the limit. The count returned is
  // therefore the length of the prefix that took effect.
  std::size_t fake_input(const std::vector<Record>& records) override {
    std::lock_guard lk(s_->mutex);
    std::size_t taken = 0;
    for (const auto& r : records) {
      if (s_->accept_limit == 0) break;
      if (s_->accept_limit != SIZE_MAX) --s_->accept_limit;
      s_->records.push_back(r);
      switch (r.type) {
        case Record::Type::motion: s_->pointer = {r.a, r.b}; break;
        case Record::Type::button:
          if (r.press) s_->buttons_down.insert(r.a);
          else s_->buttons_down.erase(r.a);
          break;
        case Record::Type::key:
          if (r.press) s_->keys_down.insert(static_cast<Keycode>(r.a));
          else s_->keys_down.erase(static_cast<Keycode>(r.a));
          break;
      }
      ++taken;
    }
    return taken;
  }
  bool post_key(WindowId target, Keycode kc, bool press, unsigned state) override {
    std::lock_guard lk(s_->mutex);
    s_->posted.push_back({target, kc, press, state});
    return true;
  }
  bool keymap_changed() override {
    std::lock_guard lk(s_->mutex);
    // Reports a stale keymap once; reading it clears the flag.
    return std::exchange(s_->keymap_stale, false);
  }
  // Nothing to do: lookups read the server's maps directly, so there is no cached copy to renew.
  void reload_keymap() override {}
  std::optional<Keycode> keycode_named(std::string_view name) override {
    std::lock_guard lk(s_->mutex);
    auto it = s_->names.find(name);
    if (it == s_->names.end()) return std::nullopt;
    return it->second;
  }
  Keycode min_keycode() override { return 8; }
  Keycode max_keycode() override { return 255; }
  Keysym translate(Keycode kc, unsigned mods, unsigned) override {
    std::lock_guard lk(s_->mutex);
    // The VT switch Ctrl+Alt+F1 is the server's own.
    // So is Ctrl+Alt+BackSpace where the layout's option has it.
    if (kc == FakeServer::kF1 && (mods & kControlMask) && (mods & kMod1Mask)) return XF86XK_Switch_VT_1;
    if (kc == FakeServer::kBackSpace && (mods & kControlMask) && (mods & kMod1Mask)) return XK_Terminate_Server;
    auto it = s_->keysyms.find(kc);
    if (it == s_->keysyms.end() || it->second.empty()) return kNoSymbol;
    // Shift picks the second keysym. The next line falls back to the last one a key has, so
    // keycode 10 gives 1 or, with Shift, the exclamation mark.
    const std::size_t level = (mods & kShiftMask) ? 1 : 0;
    return it->second[std::min(level, it->second.size() - 1)];
  }
  int keysym_count(Keycode kc) override {
    std::lock_guard lk(s_->mutex);
    auto it = s_->keysyms.find(kc);
    return it == s_->keysyms.end() ? 0 : static_cast<int>(it->second.size());
  }
  unsigned modifier_mask(Keycode kc) override {
    std::lock_guard lk(s_->mutex);
    auto it = s_->modmap.find(kc);
    return it == s_->modmap.end() ? 0 : it->second;
  }
  KeyboardState keyboard_state() override {
    std::lock_guard lk(s_->mutex);
    unsigned mods = 0;
    // Derived from injected keys alone; keys in host_held do not count towards the mask.
    for (Keycode kc : s_->keys_down) mods |= modifier_mask(kc);
    return {0, mods};
  }
  void set_keysym(Keycode kc, Keysym ks) override {
    std::lock_guard lk(s_->mutex);
    // Erasing the entry brings keysym_count() back to 0, which makes the keycode spare again. A
    // keysym that is set goes on both levels, so Shift does not change what the key types.
    if (ks == kNoSymbol) s_->keysyms.erase(kc);
    else s_->keysyms[kc] = {ks, ks};
  }
  bool physically_held(Keycode kc) const override {
    std::lock_guard lk(s_->mutex);
    return s_->host_held.contains(kc);
  }
  bool raw_listener_ready() const override { return true; }

 private:
  std::shared_ptr<FakeServer> s_;
};

}  // namespace tavix::platform::input
