#pragma once
// What a share shows: a top-level window, a whole display, or a region of a
// display marked by a region window. The values are the metadata document's
// "kind" numbers, which peers read.

#include <cstdint>

namespace tavix::publisher {

enum class ShareKind : std::uint8_t { window = 0, display = 1, display_region = 2 };

}  // namespace tavix::publisher
