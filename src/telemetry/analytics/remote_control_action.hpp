#pragma once
// What one remote-control input does: a pointer moves, a button or key goes
// down or up, or a click presses and releases in one message. The
// remote-control protocol carries it as the text of its code, and its binary
// pointer frame as the code itself, so the order is part of the wire format;
// a text outside the table is `unknown`. Usage analytics counts clicks and
// typing from the same values.

#include <array>
#include <cstdint>
#include <string_view>

namespace tavix::analytics {

enum class RemoteControlAction : std::uint8_t { move, down, up, click, unknown };

inline constexpr std::array<std::string_view, 5> kRemoteControlActionNames{"move", "down", "up", "click", "unknown"};

}  // namespace tavix::analytics
