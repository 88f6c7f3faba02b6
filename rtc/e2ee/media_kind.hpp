#pragma once
// Audio or video: the kind of a track, of a transceiver and of an encrypted
// frame. The native records number their own media type, which also has
// Data; no track of ours is one.

#include <cstdint>

namespace tavix::e2ee {

enum class MediaKind : uint8_t { Audio = 0, Video = 1 };

}  // namespace tavix::e2ee
