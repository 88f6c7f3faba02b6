#pragma once
// The digest's tree reader over the desktop's accessibility bus: the
// window named by a capture token, found by its program, title and frame,
// read with its web documents.

#include "ai_chat/ax_digest.hpp"

namespace tavix::ai_chat {

TreeReader accessibility_bus_reader();

}  // namespace tavix::ai_chat
