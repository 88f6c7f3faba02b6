#pragma once
// How remote control drives a shared window: full control moves the sharer's
// own pointer, cursor-preserving control leaves it where the sharer has it.
// Injection follows it and the viewer's surface page shows it. The
// participant metadata and the remote-control protocol carry it as a set with
// an unknown text (the publisher's share control mode).

#include <cstdint>

namespace tavix::platform::input {

enum class ControlMode : std::uint8_t { cursor_preserving, full_control };

}  // namespace tavix::platform::input
