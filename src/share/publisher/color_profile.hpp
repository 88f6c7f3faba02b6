#pragma once
// The colour profile of a shared window's pictures: the transfer function,
// the YUV matrix and range, and the primaries. The sharer converts its BGRA
// frames to I420 with the matrix and range and tells the others the whole
// profile in its participant metadata; the compositor converts I420 back to
// BGRA with a matrix and range of the same sets.

#include <cstdint>

namespace tavix::publisher {

enum class TransferFunction : std::uint8_t { bt709 = 0, srgb = 1 };
enum class MatrixCoefficients : std::uint8_t { bt601 = 0, bt709 = 1 };
enum class PixelRange : std::uint8_t { full = 0, video = 1 };
enum class ColorPrimaries : std::uint8_t { bt709 = 0, bt601_pal = 1, bt601_ntsc = 2, display_p3 = 3 };

// The defaults are the profile a share starts with.
struct ColorProfile {
  TransferFunction transfer = TransferFunction::srgb;
  MatrixCoefficients matrix = MatrixCoefficients::bt709;
  PixelRange range = PixelRange::full;
  ColorPrimaries primaries = ColorPrimaries::bt709;
  friend bool operator==(const ColorProfile&, const ColorProfile&) = default;
};

}  // namespace tavix::publisher
