#pragma once
// I420 to packed BGRA on the CPU, in integer arithmetic only (16.16 fixed
// point, rounding half up, clamped to 0..255), with the BT.601 or BT.709
// matrix in full or video range.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "share/publisher/color_profile.hpp"

namespace tavix::video_color {

struct I420View {
  std::span<const std::uint8_t> y;
  std::size_t stride_y = 0;
  std::span<const std::uint8_t> u;
  std::size_t stride_u = 0;
  std::span<const std::uint8_t> v;
  std::size_t stride_v = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// True when the planes hold the whole picture: sizes above 0, strides at
// least a row, and every plane at least (rows - 1) x stride + its row's
// bytes (no overflow), as a view of a crop inside a larger picture has.
bool i420_input_valid(const I420View& in);

// The conversion reads only the matrix and the range of a sharer's colour
// profile; the compositor always converts with bt709 full.

// width x height x 4 bytes, rows packed (pitch width x 4), alpha 255; none
// when the input is refused.
std::optional<std::vector<std::uint8_t>> i420_to_bgra(const I420View& in, publisher::ColorProfile profile);

// The same into a caller's buffer of at least pitch x height bytes (pitch at
// least width x 4); false when the input is refused. For the presenter,
// which writes into its shared-memory image.
bool i420_to_bgra_into(const I420View& in, publisher::ColorProfile profile, std::uint8_t* out, std::size_t pitch);

// The compositor's conversion, for its one profile (bt709 full): libyuv's
// I420ToARGBMatrix with the full-range BT.709 constants, which lands within
// one level of i420_to_bgra on every Y, U and V (a test compares the two
// over all of them) and converts a 1080p frame in about two thirds of its
// time. Same input checks as i420_to_bgra_into.
bool bt709_full_i420_to_bgra_into(const I420View& in, std::uint8_t* out, std::size_t pitch);

namespace testing {
// Switches the sixteen-pixel full-range path on or off (it is on where the
// processor has AVX2); answers whether it was on.
bool set_vector_conversion(bool enabled);
}  // namespace testing

}  // namespace tavix::video_color
