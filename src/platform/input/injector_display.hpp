#pragma once
// What the injector asks of the X server, and nothing more: the window tree
// and its properties, the pointer, the keyboard's map and state, the XTest
// records and posted key events, the keyboard-grab probe and the physical
// key state. The Xlib implementation is `open_xlib_display`; the tests
// drive the injector through a fake of their own.
//
// Window ids, keycodes and keysyms are the X server's numbers; masks are
// the core protocol's modifier bits.
//
// Thread: one at a time (the injector's core thread), but for
// `physically_held` and `raw_listener_ready`, which any thread may read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/input/geometry.hpp"

namespace tavix::platform::input {

using WindowId = std::uint32_t;
using Keycode = std::uint8_t;
using Keysym = std::uint32_t;

inline constexpr Keysym kNoSymbol = 0;
inline constexpr unsigned kShiftMask = 1u << 0;
inline constexpr unsigned kControlMask = 1u << 2;
inline constexpr unsigned kMod1Mask = 1u << 3;

struct WindowAttributes {
  Rect rect;  // x and y relative to the parent
  std::int32_t border_width = 0;
  bool viewable = false;
  bool input_only = false;
  bool override_redirect = false;
};

// One XTest record: pointer motion to a root point, or a button or key
// going down or up.
struct Record {
  enum class Type : std::uint8_t { motion, button, key } type = Type::key;
  int a = 0;  // x, button or keycode
  int b = 0;  // y
  bool press = false;
  bool operator==(const Record&) const = default;
};

struct KeyboardState {
  unsigned group = 0;
  unsigned mods = 0;
};

class InjectorDisplay {
 public:
  virtual ~InjectorDisplay() = default;

  // --- the window tree -------------------------------------------------
  virtual WindowId root() const = 0;
  // None for a window that is gone.
  virtual std::optional<WindowAttributes> attributes(WindowId w) = 0;
  virtual std::vector<WindowId> children_top_first(WindowId w) = 0;
  virtual std::optional<WindowId> parent_of(WindowId w) = 0;
  // The first value of a WINDOW-typed property (WM_TRANSIENT_FOR,
  // _NET_ACTIVE_WINDOW, _NET_SUPPORTING_WM_CHECK).
  virtual std::optional<WindowId> window_property(WindowId w, std::string_view property) = 0;
  virtual bool has_property(WindowId w, std::string_view property) = 0;
  // Whether an ATOM-list property holds the atom named `value`.
  virtual bool atom_list_holds(WindowId w, std::string_view property, std::string_view value) = 0;
  // The window's origin in root coordinates.
  virtual std::optional<Point> root_origin(WindowId w) = 0;
  // The child of `w` that holds the root point, none for none.
  virtual std::optional<WindowId> child_at(WindowId w, Point root_point) = 0;
  // The input shape's rectangles, relative to the window's inside; none
  // where the server has no SHAPE or the query failed (the whole window).
  virtual std::optional<std::vector<Rect>> input_shape(WindowId w) = 0;
  // The window holding the input focus; 0 for none or PointerRoot.
  virtual WindowId input_focus() = 0;
  // The client pid the X server recorded for the window's connection; 0
  // for none.
  virtual std::uint32_t client_pid(WindowId w) = 0;

  // --- activation ------------------------------------------------------
  // A pager's _NET_ACTIVE_WINDOW request to the window manager.
  virtual void request_activation(WindowId client) = 0;
  // Without a window manager: raise the window and give it the focus.
  virtual void raise_and_focus(WindowId client) = 0;
  // Whether another client holds a keyboard grab now.
  virtual bool keyboard_grabbed() = 0;

  // --- the pointer -----------------------------------------------------
  virtual std::optional<Point> pointer() = 0;
  virtual void warp(Point p) = 0;

  // --- sending ---------------------------------------------------------
  // Sends the records in order and returns how many the server took.
  virtual std::size_t fake_input(const std::vector<Record>& records) = 0;
  // A key event sent to `target` itself (XSendEvent); false if refused.
  virtual bool post_key(WindowId target, Keycode kc, bool press, unsigned state) = 0;

  // --- the keymap ------------------------------------------------------
  // Whether the keyboard's map changed since the last `reload_keymap`.
  virtual bool keymap_changed() = 0;
  virtual void reload_keymap() = 0;
  virtual std::optional<Keycode> keycode_named(std::string_view xkb_name) = 0;
  virtual Keycode min_keycode() = 0;
  virtual Keycode max_keycode() = 0;
  // The keysym of a keycode at the core state (mods, group); 0 for none.
  virtual Keysym translate(Keycode kc, unsigned mods, unsigned group) = 0;
  virtual int keysym_count(Keycode kc) = 0;
  // The modifier bits the keycode sets (its modmap entry).
  virtual unsigned modifier_mask(Keycode kc) = 0;
  virtual KeyboardState keyboard_state() = 0;
  // Maps `kc` to `ks` at its first two levels, or to nothing for 0; the
  // server has the change when this returns.
  virtual void set_keysym(Keycode kc, Keysym ks) = 0;

  // --- the physical keys (any thread) ----------------------------------
  // Whether a non-XTest device holds the keycode's key down now.
  virtual bool physically_held(Keycode kc) const = 0;
  virtual bool raw_listener_ready() const = 0;
};

// A connection of its own to `display` (null: $DISPLAY) with the raw-key
// listener started. None, with the reason logged, when the server is
// unreachable or lacks XTest, XInput 2 or XKB.
std::unique_ptr<InjectorDisplay> open_xlib_display(const char* display);

}  // namespace tavix::platform::input
