#pragma once
// The 128 KeyboardEvent `code` values a controller may send, each with the
// XKB key name of the physical key it names. The X server's keycode for a
// name comes from its keymap, so the host's layout decides the character,
// as a keyboard's own key would.

#include <optional>
#include <string_view>

namespace tavix::platform::input {

// The XKB name ("AC01" for "KeyA"), or none for a code outside the table;
// the match is exact and case-sensitive.
std::optional<std::string_view> xkb_key_name(std::string_view code);

// Every code of the table, in table order.
std::string_view key_code_at(std::size_t index);
inline constexpr std::size_t kKeyCodeCount = 128;

}  // namespace tavix::platform::input
