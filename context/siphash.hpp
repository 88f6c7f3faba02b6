#pragma once
// SipHash with C compression and D finalisation rounds, in its 64-bit and
// 128-bit output forms (Aumasson and Bernstein). The asset store's perfect
// hash uses SipHash-1-3 with 128-bit output; the 2-4 form is here for the
// published test vectors.

#include <array>
#include <cstdint>
#include <string_view>

namespace tavix::context {

namespace detail {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  constexpr void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

template <int C, int D, bool Wide>
constexpr std::array<std::uint64_t, 2> siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  if (Wide) s.v1 ^= 0xee;
  const std::size_t n = bytes.size();
  const std::size_t whole = n - n % 8;
  auto word = [&](std::size_t at, std::size_t count) {
    std::uint64_t m = 0;
    for (std::size_t j = 0; j < count; ++j)
      m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + j])) << (8 * j);
    return m;
  };
  auto compress = [&](std::uint64_t m) {
    s.v3 ^= m;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= m;
  };
  for (std::size_t i = 0; i < whole; i += 8) compress(word(i, 8));
  compress((static_cast<std::uint64_t>(n & 0xff) << 56) | word(whole, n - whole));
  s.v2 ^= Wide ? 0xee : 0xff;
  for (int r = 0; r < D; ++r) s.round();
  const std::uint64_t h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  if (!Wide) return {h1, 0};
  s.v1 ^= 0xdd;
  for (int r = 0; r < D; ++r) s.round();
  return {h1, s.v0 ^ s.v1 ^ s.v2 ^ s.v3};
}

}  // namespace detail

// The two 64-bit halves (h1 = first eight output bytes, little-endian).
constexpr std::array<std::uint64_t, 2> siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  return detail::siphash<1, 3, true>(k0, k1, bytes);
}
constexpr std::array<std::uint64_t, 2> siphash24_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  return detail::siphash<2, 4, true>(k0, k1, bytes);
}
constexpr std::uint64_t siphash13_64(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  return detail::siphash<1, 3, false>(k0, k1, bytes)[0];
}
constexpr std::uint64_t siphash24_64(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  return detail::siphash<2, 4, false>(k0, k1, bytes)[0];
}

}  // namespace tavix::context
