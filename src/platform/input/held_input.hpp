#pragma once
// What the injector holds down for whom: the keys it pressed and has not
// released, the companion modifiers it pressed with a key, the pointer
// buttons it pressed, and the wheel remainders carried between wheel
// inputs. Each is kept per (window id, controller), the scope a release
// names.
//
// Thread: the injector's, one call at a time.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::platform::input {

struct HeldKey {
  std::string controller;
  std::uint32_t window_id = 0;
  std::string code;
  auto operator<=>(const HeldKey&) const = default;
};

struct HeldButton {
  std::string controller;
  std::uint32_t window_id = 0;
  int button = 0;  // the X button
  auto operator<=>(const HeldButton&) const = default;
};

struct WheelKey {
  std::string controller;
  std::uint32_t window_id = 0;
  std::uint8_t axis = 0;  // 0 horizontal, 1 vertical
  auto operator<=>(const WheelKey&) const = default;
};

// Which (window id, controller) a release covers.
using ReleaseScope = std::function<bool(std::uint32_t window_id, const std::string& controller)>;

class HeldInput {
 public:
  bool holds(const HeldKey& k) const { return keys_.contains(k); }
  void pressed(HeldKey k) { keys_.insert(std::move(k)); }
  // False when the key was not held.
  bool released(const HeldKey& k) { return keys_.erase(k) > 0; }
  // The codes one controller holds on one window.
  std::vector<std::string> codes_of(std::string_view controller, std::uint32_t window_id) const;

  // The modifiers pressed for `key` alone, let go with it.
  void set_companions(const HeldKey& key, std::vector<HeldKey> companions);
  std::vector<HeldKey> take_companions(const HeldKey& key);

  void button(const HeldButton& b, bool down);

  struct Matched {
    std::vector<HeldKey> keys;
    std::vector<HeldButton> buttons;
  };
  Matched matching(const ReleaseScope& scope) const;
  // The matched keys and buttons are up now.
  void forget(const Matched& m);
  void forget_companions(const ReleaseScope& scope);

  std::optional<double> wheel_remainder(const WheelKey& k) const;
  void set_wheel_remainder(const WheelKey& k, double carry) { wheel_[k] = carry; }
  void forget_wheel(const ReleaseScope& scope);

  std::size_t key_count() const { return keys_.size(); }
  std::size_t button_count() const { return buttons_.size(); }
  std::size_t wheel_count() const { return wheel_.size(); }

 private:
  std::set<HeldKey> keys_;
  std::map<HeldKey, std::vector<HeldKey>> companions_;
  std::set<HeldButton> buttons_;
  std::map<WheelKey, double> wheel_;
};

}  // namespace tavix::platform::input
