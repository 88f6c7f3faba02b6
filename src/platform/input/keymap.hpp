#pragma once
// The keyboard as the injector types on it: the keycode of a controller's
// key code in the server's keymap, the keycode and level that give a
// keysym, and a small pool of spare keycodes remapped for characters no key
// carries, given back once quiet.
//
// Thread: the injector's, one call at a time.

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/input/injector_display.hpp"

namespace tavix::platform::input {

class Keymap {
 public:
  using Clock = std::chrono::steady_clock;
  // A remapped keycode stays remapped this long after its last use: clients
  // that re-read the keymap late would otherwise see no symbol for a
  // character they have just received.
  static constexpr auto kQuietSpell = std::chrono::milliseconds(1500);
  static constexpr std::size_t kPool = 4;

  explicit Keymap(InjectorDisplay& x) : x_(x) {}

  // Reads the keymap again if the server changed it.
  void refresh();

  // The keycode the layout gives the physical key a `code` names.
  std::optional<Keycode> keycode_for(std::string_view code);
  // The keysym a keycode gives with `mods` in the current group, where the
  // server's own modifier and group state is added by the caller.
  Keysym translate(Keycode kc, unsigned mods, unsigned group) { return x_.translate(kc, mods, group); }
  unsigned modifier_mask(Keycode kc) { return x_.modifier_mask(kc); }
  KeyboardState state() { return x_.keyboard_state(); }

  // The keycode and whether Shift is needed to type `ks` in the current
  // group; none when no key carries it at its first two levels.
  std::optional<std::pair<Keycode, bool>> find_keysym(Keysym ks);
  // Puts `ks` on a spare keycode (one with no symbols), reusing the oldest
  // remap when all are in use after waiting out clients' late reads.
  std::optional<Keycode> remap(Keysym ks);
  // A remapped keycode, or every one, was typed now.
  void used(Keycode kc);
  void used_all();
  // Gives every remapped keycode its empty mapping back: all at once, or
  // those quiet for long enough.
  void restore(bool all);

 private:
  struct Remap {
    Keycode keycode = 0;
    Keysym keysym = kNoSymbol;
    Clock::time_point last_used{};
  };

  InjectorDisplay& x_;
  std::vector<Remap> remaps_;
};

}  // namespace tavix::platform::input
