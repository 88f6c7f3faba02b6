#pragma once
// Canonical Base64 (RFC 4648). Decoding is strict: only the alphabet, the
// exact padding the length needs, and zero bits in the unused low bits of the
// last character. Anything else is refused, so each byte string has exactly
// one accepted text.

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavix {

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
// The same, with the reason for a refusal ("Invalid padding", "Invalid
// symbol 45, offset 2.", "Invalid last symbol 104, offset 1.", ...).
Result<std::string> base64_decode_checked(std::string_view text);

// The URL-safe alphabet without padding (JWT segments).
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace tavix
