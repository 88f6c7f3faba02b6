#pragma once
// Identifiers from the operating system's random source (getrandom).
// Grant tokens, clipboard operation ids and input ids are 16 bytes written as
// 32 lower-case hex digits; redundant-stream ids are 8 bytes, 16 digits.
//
// Two kinds of caller: what must never come from anything but the random
// source (a secret such as a grant token) uses the aborting forms; an
// identifier with a fallback of its own uses the `try_` forms and takes
// that fallback when the source fails.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/expected.hpp"

namespace tavix {

// Where random bytes come from: fills `out` with `n` bytes or gives the
// failure's text. The process's source is the kernel's unless a test put
// another in place.
using RandomSource = Result<void> (*)(void* out, std::size_t n);
// Replaces the process's source (nullptr: the kernel's); gives the one it
// replaced. Thread-safe; meant for tests.
RandomSource set_random_source(RandomSource source);

// `n` random bytes, or the source's failure.
Result<void> try_random_bytes(void* out, std::size_t n);
// Fills `out` with `n` random bytes; aborts, with `what` in the message, if
// the source cannot supply them (an identifier from a weak source would be
// worse than stopping).
void random_bytes(void* out, std::size_t n, std::string_view what = "random source unavailable");

// `bytes` random bytes as 2*bytes lower-case hex digits; none when the
// source fails.
std::optional<std::string> try_random_hex_id(std::size_t bytes);
// The same; aborts with `what` when the source fails.
std::string random_hex_id(std::size_t bytes, std::string_view what = "random source unavailable");

inline std::string random_id_128() { return random_hex_id(16); }
inline std::string random_id_64() { return random_hex_id(8); }

// The stand-in for a random identifier when the source failed: the
// nanoseconds from the Unix epoch to `now` (0 before it) as a little-endian
// integer of `bytes` bytes, written like a random one.
std::string clock_hex_id(std::size_t bytes, std::chrono::system_clock::time_point now);

// A version-4 UUID in its canonical lower-case form.
std::string random_uuid_v4();

}  // namespace tavix
