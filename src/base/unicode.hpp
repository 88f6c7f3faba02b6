#pragma once
// Unicode helpers over UTF-8 text. Limits in the system are stated in Unicode
// scalar values ("characters") or in bytes; these helpers never split a
// character.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavix {

bool is_valid_utf8(std::string_view text);

// Decodes the scalar value at `pos`, advancing `pos`; nullopt (and `pos`
// unchanged) on an invalid or truncated sequence.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

// The Unicode White_Space property (not just ASCII blanks).
bool is_unicode_white_space(char32_t c);

// Removes leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

// Number of scalar values; invalid bytes count one each.
std::size_t count_scalars(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);

// The prefix holding the first `max_scalars` scalar values.
std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars);

// Replaces invalid sequences with U+FFFD.
std::string to_valid_utf8(std::string_view text);

// A participant's name as every view draws it: without the characters that
// steer text direction or draw nothing (bidi controls, zero-width and other
// format characters, fillers), controls and runs of white space as one
// space, trimmed; invalid sequences as U+FFFD. The pages draw names by the
// same rule, so a notice built here reads as the views do.
std::string drawn_name(std::string_view name);

}  // namespace tavix
