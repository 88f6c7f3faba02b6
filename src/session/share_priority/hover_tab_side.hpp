#pragma once
// The edge of a shared window its hover tab sits on: the tab's own layout
// and the per-window choices kept across shares both name it.

#include <cstdint>

namespace tavix::share_priority {

enum class HoverTabSide : std::uint8_t { top = 0, right = 1, bottom = 2, left = 3 };

}  // namespace tavix::share_priority
