#pragma once
// A shared window's control mode: whether a viewer's control moves the
// sharer's own pointer (full control) or leaves it where the sharer has it.
// The sharer's participant metadata carries it as the text of its code, and
// the remote-control protocol reads the same texts: the order is part of what
// peers read, and a text outside the table is `unknown`.

#include <array>
#include <cstdint>
#include <string_view>

namespace tavix::publisher {

enum class ShareControlMode : std::uint8_t { cursorPreserving, fullControl, unknown };

inline constexpr std::array<std::string_view, 3> kShareControlModeNames{"cursorPreserving", "fullControl", "unknown"};

}  // namespace tavix::publisher
