#pragma once
// The capture-time barcode of the glass-to-glass benchmarks: a window (or a
// browser's canvas) paints the wall-clock time it paints at across its top,
// and a reader that finds the same barcode on another desktop's screen
// knows how old the picture it sees is. One clock serves both ends, as
// everything runs on one machine.
//
// The code is the painting time's milliseconds modulo 2^24 (about 4.6 h),
// then the complement of those 24 bits: 48 bars, bit 0 at the left, each
// 1/48 of the picture's width and kRows rows high, white for a 1 and black
// for a 0. The complement tells a barcode read whole from one caught
// between two frames, torn, or smeared by the encoder. The browser peer
// (browser_glass_publisher.mts) paints the same layout.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "tavix_test/x_screen.hpp"

namespace tavix::bench::barcode {

inline constexpr std::uint32_t kBits = 24;
inline constexpr std::uint32_t kBars = 2 * kBits;
inline constexpr std::uint32_t kMask = (1u << kBits) - 1;
// Rows of the source picture the barcode covers, from the top.
inline constexpr std::uint32_t kRows = 64;
inline constexpr std::uint8_t kWhite = 250, kBlack = 10;

inline std::uint64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::uint32_t ms_of(std::uint64_t us) { return static_cast<std::uint32_t>(us / 1000) & kMask; }

// The 48 bars of `ms`, bit i of the result for bar i.
inline std::uint64_t bars_of(std::uint32_t ms) {
  ms &= kMask;
  return std::uint64_t{ms} | (std::uint64_t{~ms & kMask} << kBits);
}

// The milliseconds a row of a picture's barcode holds, or none when the
// complement does not match. `row` is one row of pixels across the whole
// picture as shown (any width: a scaled picture has scaled bars); each bar
// is read at its centre, with a grey between black and white refused.
inline std::optional<std::uint32_t> read(const std::vector<tavix::test::Rgb>& row) {
  if (row.size() < kBars) return std::nullopt;
  std::uint64_t code = 0;
  for (std::uint32_t bar = 0; bar < kBars; ++bar) {
    const std::size_t x = (2 * std::size_t{bar} + 1) * row.size() / (2 * kBars);
    const auto& p = row[x];
    const int luma = (p[0] + p[1] + p[2]) / 3;
    if (luma > 170) code |= std::uint64_t{1} << bar;
    else if (luma > 85) return std::nullopt;
  }
  const auto ms = static_cast<std::uint32_t>(code & kMask);
  if ((code >> kBits) != (~std::uint64_t{ms} & kMask)) return std::nullopt;
  return ms;
}

// How many milliseconds lie between a barcode's `painted` time and `seen`,
// across the 2^24 wrap.
inline std::uint32_t age_ms(std::uint32_t seen, std::uint32_t painted) { return (seen - painted) & kMask; }

}  // namespace tavix::bench::barcode
