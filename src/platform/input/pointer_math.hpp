#pragma once
// Where a controller's normalized pointer position lands on a rectangle, and
// how a DOM wheel delta becomes wheel units.

#include <cstdint>
#include <optional>

#include "base/expected.hpp"
#include "platform/input/geometry.hpp"

namespace tavix::platform::input {

// The mapping of a normalized position onto `rect` (first pixel at 0, last at
// 1, clamped), with "pointer x is missing", "pointer y is missing" or
// "pointer coordinates are invalid".
Result<Point> normalized_point(const Rect& rect, std::optional<double> x, std::optional<double> y);

struct WheelUnits {
  std::int32_t whole = 0;
  double carry = 0;
};
// Wheel units (120 a line) from a DOM delta and the carried remainder.
Result<WheelUnits> wheel_units(double carry, std::optional<std::uint8_t> delta_mode, std::optional<double> delta,
                               bool negate);

// Units per wheel click; what remains below a click is carried.
inline constexpr std::int32_t kUnitsPerClick = 120;

}  // namespace tavix::platform::input
