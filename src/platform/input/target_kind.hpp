#pragma once
// What a shared target is: one top-level window or a whole display. Capture
// keeps it with each target token, and injection checks remote input against
// it. The remote-control protocol carries it with a third, unknown value and
// turns its own set into this one in one place.

#include <cstdint>

namespace tavix::platform::input {

enum class TargetKind : std::uint8_t { window, display };

}  // namespace tavix::platform::input
