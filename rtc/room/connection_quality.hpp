#pragma once
// How well a participant's link carries its media, as the server grades it;
// the room reports each change, and the cockpit's event journal names it.

#include <cstdint>

namespace tavix::room {

enum class ConnectionQuality : std::uint8_t { Excellent = 0, Good = 1, Poor = 2, Lost = 3 };

}  // namespace tavix::room
