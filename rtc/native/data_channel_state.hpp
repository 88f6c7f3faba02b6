#pragma once
// The data-channel states as the core names them: the engine's numbers 0..3,
// and Unknown for a number outside them. The statistics records carry a
// state too, so the type lives beside them, below the bindings.

#include <cstdint>

namespace tavix::rtc {

enum class DataChannelState : int32_t { Connecting = 0, Open = 1, Closing = 2, Closed = 3, Unknown = -1 };

}  // namespace tavix::rtc
