/*
 * Holds the arithmetic for pointer positions and wheel deltas, without any state of its own. Bad
 * input comes back as an error, and the wheel remainder is passed in and returned, so the caller
 * has to keep it between calls.
 */
#include "platform/input/pointer_math.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavix::platform::input {

Result<Point> normalized_point(const Rect& rect, std::optional<double> x, std::optional<double> y) {
  if (!x) return fail("pointer x is missing");
  if (!y) return fail("pointer y is missing");
  if (!std::isfinite(*x) || !std::isfinite(*y) || rect.width == 0 || rect.height == 0)
    return fail("pointer coordinates are invalid");
  auto axis = [](std::int32_t origin, std::int32_t extent, double v) {
    const double clamped = std::clamp(v, 0.0, 1.0);
    const std::int64_t span = static_cast<std::int64_t>(extent) - 1;
    // A width of 1920 gives a span of 1919: 0.5 becomes 959.5 and rounds to 960, and 1.0 lands on
    // 1919, the last pixel.
    const double product = std::round(static_cast<double>(span) * clamped);  // half away from zero
    const auto rounded = static_cast<std::int64_t>(
        std::clamp(product, static_cast<double>(std::numeric_limits<std::int64_t>::min()),
                   static_cast<double>(std::numeric_limits<std::int64_t>::max())));
    const std::int64_t sum = static_cast<std::int64_t>(origin) + rounded;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  };
  return Point{axis(rect.x, rect.width, *x), axis(rect.y, rect.height, *y)};
}

Result<WheelUnits> wheel_units(double carry, std::optional<std::uint8_t> delta_mode, std::optional<double> delta,
                               bool negate) {
  const double d = delta.value_or(0.0);
  if (!std::isfinite(d)) return fail("wheel delta is invalid");
  // A missing mode counts as mode 0.
  double factor = 3.0;
  if (delta_mode) {
    switch (*delta_mode) {
      case 0: factor = 3.0; break;
      case 1: factor = 120.0; break;
      case 2: factor = 360.0; break;
      default: return fail("unsupported Windows wheel delta mode");
    }
  }
  const double value = negate ? -(d * factor) : d * factor;
  const double total = carry + value;
  if (!std::isfinite(total)) return fail("wheel delta is out of range");
  // Truncation goes toward zero, so the remainder keeps the total's sign. In mode 0 a delta of 0.5
  // makes 1.5: 1 whole, 0.5 carried; the same delta again makes 2 and carries 0.
  const double t = std::trunc(total);
  const auto whole = static_cast<std::int32_t>(std::clamp(t, -2147483648.0, 2147483647.0));
  return WheelUnits{whole, total - static_cast<double>(whole)};
}

}  // namespace tavix::platform::input
