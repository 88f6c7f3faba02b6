#pragma once
// Held inputs: for every (shared window, controller) pair, each button and key
// that went down through injection and has not come up, with the release
// prepared at the down. Whoever ends or interrupts a controller's input takes
// the prepared releases out and replays them, so nothing stays pressed on the
// sharer's machine.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "remote_control/protocol/replay_job.hpp"

namespace tavix::remote_control::protocol {

// An entry still holding something is released this long after the pair's
// last input.
inline constexpr std::chrono::nanoseconds kHeldInputTtl = std::chrono::milliseconds(1200);

struct HeldKeyIdentity {
  std::optional<std::string> code;
  std::optional<std::string> key;
  std::optional<std::uint8_t> location;
  auto operator<=>(const HeldKeyIdentity&) const = default;
  bool operator==(const HeldKeyIdentity&) const = default;
};

using HeldButtons = std::map<std::uint8_t, ReplayJob>;
using HeldKeys = std::map<HeldKeyIdentity, ReplayJob>;

struct HeldInputEntry {
  HeldButtons buttons;
  HeldKeys keys;
  MonoTime last_activity{};
  bool holds_nothing() const { return buttons.empty() && keys.empty(); }
};

// The slot of a pointer input's `button`: 1 middle, 2 right, anything else
// (absent too) left.
std::uint8_t button_slot(std::optional<std::int16_t> button);
// A slot's bit in the page's `buttons` mask: left 1, right 2, middle 4.
std::uint16_t button_slot_bit(std::uint8_t slot);
HeldKeyIdentity held_key_identity(const RemoteControlMessage& input);

// "Meta", "Alt", "Control" or "Shift" for the texts that name a modifier,
// exact and case-sensitive.
std::optional<std::string_view> modifier_key_name(std::string_view text);
// The stored identity a key input refers to: the exact one, else the first
// held key with the same code, the same key text or the same modifier.
std::optional<HeldKeyIdentity> match_held_key(const HeldKeys& held, const HeldKeyIdentity& identity);
// Removes the held buttons whose bit is clear in `mask`; their releases.
std::vector<ReplayJob> take_released_buttons(HeldButtons& held, std::uint16_t mask);

}  // namespace tavix::remote_control::protocol
