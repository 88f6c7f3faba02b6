#pragma once
// FNV-1a, as published: one step per byte (exclusive-or the byte into the low
// bits, then multiply by the prime, wrapping). The 32-bit form names redaction
// tokens and camera window ids and checks compact pointer frames; the 128-bit
// form derives room credentials and directory ids.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavix {

inline constexpr std::uint32_t kFnv32Offset = 0x811C9DC5u;
inline constexpr std::uint32_t kFnv32Prime = 0x01000193u;

__extension__ typedef unsigned __int128 u128;
inline constexpr u128 kFnv128Offset = (static_cast<u128>(0x6c62272e07bb0142ull) << 64) | 0x62b821756295c58dull;
inline constexpr u128 kFnv128Prime = (static_cast<u128>(1) << 88) | 0x13Bu;

constexpr std::uint32_t fnv1a_32(std::string_view bytes, std::uint32_t h = kFnv32Offset) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnv32Prime;
  }
  return h;
}

constexpr u128 fnv1a_128(std::string_view bytes, u128 h = kFnv128Offset) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnv128Prime;
  }
  return h;
}

// Lower-case hex, zero-filled: 8 digits for 32 bits, 32 for 128 bits.
std::string hex32(std::uint32_t v);
std::string hex128(u128 v);

// Lower-case hex of arbitrary bytes.
std::string hex_encode(std::string_view bytes);

}  // namespace tavix
