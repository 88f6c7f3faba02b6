#pragma once
// The keysyms that remote text and keys stand for: a character's keysym,
// the decoding of the UTF-8 text that carries them, and the keysyms the X
// server itself acts on, which no remote input may produce.

#include <string_view>
#include <vector>

#include "platform/input/injector_display.hpp"

namespace tavix::platform::input {

// Virtual-terminal switches, the server's termination and its grab and
// logging actions.
bool server_acts_on(Keysym ks);

// The keysym that types one Unicode scalar value; none (0) for controls
// without a key of their own.
Keysym keysym_for(char32_t cp);

// The scalar values of UTF-8 text; a malformed byte reads as U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view s);

}  // namespace tavix::platform::input
