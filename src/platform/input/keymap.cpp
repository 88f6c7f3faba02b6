/*
 * Answers keycode lookups from the display's keymap and lends a few spare keycodes to keysyms that
 * no key carries. In a pool slot, kNoSymbol marks it free, while last_used decides which slot is
 * reused first and when restore may clear it. Changes to the mapping are followed by a reload, so
 * later lookups see them.
 */
#include "platform/input/keymap.hpp"

#include <algorithm>
#include <thread>

#include "platform/input/key_names.hpp"

namespace tavix::platform::input {

void Keymap::refresh() {
  if (x_.keymap_changed()) x_.reload_keymap();
}

std::optional<Keycode> Keymap::keycode_for(std::string_view code) {
  auto name = xkb_key_name(code);
  if (!name) return std::nullopt;
  return x_.keycode_named(*name);
}

std::optional<std::pair<Keycode, bool>> Keymap::find_keysym(Keysym ks) {
  // Current remaps come first and need no Shift, as set_keysym fills both levels.
  for (const auto& r : remaps_)
    if (r.keysym == ks && r.keycode != 0) return std::make_pair(r.keycode, false);
  const unsigned group = x_.keyboard_state().group;
  const int min = x_.min_keycode(), max = x_.max_keycode();
  // The counter is an int because a Keycode would wrap past 255 and never end the loop. All keys
  // are tried unshifted before any is tried with Shift.
  for (int kc = min; kc <= max; ++kc)
    if (x_.translate(static_cast<Keycode>(kc), 0, group) == ks) return std::make_pair(static_cast<Keycode>(kc), false);
  for (int kc = min; kc <= max; ++kc)
    if (x_.translate(static_cast<Keycode>(kc), kShiftMask, group) == ks)
      return std::make_pair(static_cast<Keycode>(kc), true);
  return std::nullopt;
}

std::optional<Keycode> Keymap::remap(Keysym ks) {
  if (remaps_.empty()) {
    // Picked once, from the highest keycode down; restore empties slots but keeps them in the
    // pool.
    for (int kc = x_.max_keycode(); kc >= x_.min_keycode() && remaps_.size() < kPool; --kc)
      if (x_.keysym_count(static_cast<Keycode>(kc)) == 0)
        remaps_.push_back(Remap{static_cast<Keycode>(kc), kNoSymbol, {}});
    if (remaps_.empty()) return std::nullopt;
  }
  auto slot = std::find_if(remaps_.begin(), remaps_.end(), [](const Remap& r) { return r.keysym == kNoSymbol; });
  if (slot == remaps_.end()) {
    slot = std::min_element(remaps_.begin(), remaps_.end(),
                            [](const Remap& a, const Remap& b) { return a.last_used < b.last_used; });
    // The keycode was typed a moment ago: let its receiver translate it
    // before the mapping changes under it.
    const auto since = Clock::now() - slot->last_used;
    // A slot last used 30 ms ago waits about 70 ms more.
    if (since < std::chrono::milliseconds(100)) std::this_thread::sleep_for(std::chrono::milliseconds(100) - since);
  }
  x_.set_keysym(slot->keycode, ks);
  slot->keysym = ks;
  slot->last_used = Clock::now();
  x_.reload_keymap();
  return slot->keycode;
}

void Keymap::used(Keycode kc) {
  for (auto& r : remaps_)
    if (r.keycode == kc) r.last_used = Clock::now();
}

void Keymap::used_all() {
  for (auto& r : remaps_)
    if (r.keysym != kNoSymbol) r.last_used = std::max(r.last_used, Clock::now());
}

void Keymap::restore(bool all) {
  bool changed = false;
  for (auto& r : remaps_) {
    if (r.keysym == kNoSymbol) continue;
    if (!all && Clock::now() - r.last_used < kQuietSpell) continue;
    x_.set_keysym(r.keycode, kNoSymbol);
    r.keysym = kNoSymbol;
    changed = true;
  }
  if (changed) x_.reload_keymap();
}

}  // namespace tavix::platform::input
