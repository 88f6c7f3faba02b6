/*
 * Books what is pressed under controller, window and key or button, and sends nothing itself. For
 * a scoped release, matching copies the entries out without removing them, and forget removes
 * exactly that copy, so a caller can send in between and keep the entries when sending fails.
 * Companions and wheel remainders are dropped by scope on their own.
 */
#include "platform/input/held_input.hpp"

namespace tavix::platform::input {

std::vector<std::string> HeldInput::codes_of(std::string_view controller, std::uint32_t window_id) const {
  std::vector<std::string> out;
  for (const auto& k : keys_)
    if (k.controller == controller && k.window_id == window_id) out.push_back(k.code);
  return out;
}

void HeldInput::set_companions(const HeldKey& key, std::vector<HeldKey> companions) {
  companions_[key] = std::move(companions);
}

// Moves the list out, so a second release of the same key gets an empty one.
std::vector<HeldKey> HeldInput::take_companions(const HeldKey& key) {
  auto it = companions_.find(key);
  if (it == companions_.end()) return {};
  auto list = std::move(it->second);
  companions_.erase(it);
  return list;
}

void HeldInput::button(const HeldButton& b, bool down) {
  if (down) buttons_.insert(b);
  else buttons_.erase(b);
}

HeldInput::Matched HeldInput::matching(const ReleaseScope& scope) const {
  Matched m;
  for (const auto& k : keys_)
    if (scope(k.window_id, k.controller)) m.keys.push_back(k);
  for (const auto& b : buttons_)
    if (scope(b.window_id, b.controller)) m.buttons.push_back(b);
  return m;
}

void HeldInput::forget(const Matched& m) {
  for (const auto& k : m.keys) keys_.erase(k);
  for (const auto& b : m.buttons) buttons_.erase(b);
}

void HeldInput::forget_companions(const ReleaseScope& scope) {
  std::erase_if(companions_, [&](const auto& e) { return scope(e.first.window_id, e.first.controller); });
}

// None means that no remainder is stored, which is different from a stored 0.0.
std::optional<double> HeldInput::wheel_remainder(const WheelKey& k) const {
  auto it = wheel_.find(k);
  if (it == wheel_.end()) return std::nullopt;
  return it->second;
}

void HeldInput::forget_wheel(const ReleaseScope& scope) {
  std::erase_if(wheel_, [&](const auto& e) { return scope(e.first.window_id, e.first.controller); });
}

}  // namespace tavix::platform::input
