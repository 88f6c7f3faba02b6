#pragma once
// Identifiers from the operating system's random source (getrandom).
// Grant tokens, clipboard operation ids and input ids are 16 bytes written as
// 32 lower-case hex digits; redundant-stream ids are 8 bytes, 16 digits.

#include <cstddef>
#include <string>

namespace tavix {

// Fills `out` with `n` random bytes; aborts if the kernel cannot supply them
// (an identifier from a weak source would be worse than stopping).
void random_bytes(void* out, std::size_t n);

// `bytes` random bytes as 2*bytes lower-case hex digits.
std::string random_hex_id(std::size_t bytes);

inline std::string random_id_128() { return random_hex_id(16); }
inline std::string random_id_64() { return random_hex_id(8); }

// A version-4 UUID in its canonical lower-case form.
std::string random_uuid_v4();

}  // namespace tavix
