/*
 * Works out surface sizes by arithmetic alone, with no state kept between calls. The header's
 * height is never scaled: the aspect ratio belongs to the video area below it, so the header is
 * left out of the scaling and added at the end.
 */
#include "view/compositor/sizing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavix::compositor {

std::pair<int, int> initial_surface_size(std::uint32_t w, std::uint32_t h,
                                         std::optional<std::pair<double, double>> work) {
  // The negated comparisons also catch NaN. Without a usable work area the source size is taken,
  // at least 1 x 1.
  if (!work || w == 0 || h == 0 || !(work->first > 0) || !(work->second > 0))
    return {static_cast<int>(std::max<std::uint32_t>(w, 1)),
            static_cast<int>(std::max<std::uint32_t>(h, 1)) + kHeaderHeight};
  const double available = work->second * 0.8 - kHeaderHeight;
  const double by_width = work->first * 0.8 / w;
  const double by_height = std::max(available, 1.0) / h;
  // For 1920 x 1080 on a work area of the same size, the width allows 0.8 and the height 820 /
  // 1080, about 0.759; the smaller gives 1458 x 820, or 864 high with the header.
  double scale = std::isnan(by_height) ? by_width : std::min(by_width, by_height);
  scale = std::min(scale, 1.0);
  const double width = std::max(1.0, std::round(scale * w));
  const double height = std::max(1.0, std::round(scale * h));
  return {static_cast<int>(width), static_cast<int>(height) + kHeaderHeight};
}

std::optional<ResizeDirection> parse_resize_direction(std::string_view t) {
  if (t == "East") return ResizeDirection::east;
  if (t == "North") return ResizeDirection::north;
  if (t == "NorthEast") return ResizeDirection::north_east;
  if (t == "NorthWest") return ResizeDirection::north_west;
  if (t == "South") return ResizeDirection::south;
  if (t == "SouthEast") return ResizeDirection::south_east;
  if (t == "SouthWest") return ResizeDirection::south_west;
  if (t == "West") return ResizeDirection::west;
  return std::nullopt;
}

namespace {
// Converting a double outside the target's range is undefined behaviour, so NaN and negatives
// become 0 and large values the maximum.
std::uint32_t to_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}
}  // namespace

OuterFrame resize_frame(ResizeDirection d, const OuterFrame& s, double dx, double dy,
                        std::optional<std::pair<std::uint32_t, std::uint32_t>> source) {
  using D = ResizeDirection;
  double ws = 0, hs = 0;
  if (source) {
    ws = source->first;
    hs = source->second;
  } else {
    ws = to_u32(s.width);
    hs = to_u32(std::max(s.height - kHeaderHeight, 1.0));
  }
  const double a = std::max(ws / std::max(hs, 1.0), 0.01);
  const bool east = d == D::east || d == D::north_east || d == D::south_east;
  const bool west = d == D::west || d == D::north_west || d == D::south_west;
  const bool north = d == D::north || d == D::north_east || d == D::north_west;
  const bool south = d == D::south || d == D::south_east || d == D::south_west;
  const double wh = east ? s.width + dx : west ? s.width - dx : s.width;
  double c = std::max(s.height - kHeaderHeight, 1.0);
  if (north) c -= dy;
  else if (south) c += dy;
  const double wc = c * a;
  double candidate = 0;
  // A corner drag follows the axis that asks for the larger change of width: at aspect 2, from
  // 1000 x 544 with dx 10 and dy 50 on the south-east corner, 1100 beats 1010.
  if (d == D::east || d == D::west) candidate = wh;
  else if (d == D::north || d == D::south) candidate = wc;
  else candidate = std::abs(wc - s.width) > std::abs(wh - s.width) ? wc : wh;
  // Keeps the video at least 300 wide and 150 high: the floor is 600 at aspect 4 and 300 at aspect
  // 1.
  const double width = std::max(candidate, std::max(150.0 * a, 300.0));
  const double content = std::max(width / a, 150.0);
  const double outer = content + kHeaderHeight;
  OuterFrame out{s.x, s.y, width, outer};
  // Taken from the final size, so the opposite edge stays put even when the minimum applies.
  if (west) out.x = s.x + s.width - width;
  if (north) out.y = s.y + s.height - outer;
  return out;
}

int surface_height_for(int width, std::uint32_t content_width, std::uint32_t content_height) {
  if (content_width == 0 || content_height == 0 || width <= 0) return kHeaderHeight + 1;
  // A width of 960 with 1920 x 1080 gives 540, so 584 in all. Multiplying as double avoids integer
  // overflow.
  const double h = static_cast<double>(width) * content_height / content_width;
  return kHeaderHeight + std::max(1, static_cast<int>(std::lround(h)));
}

}  // namespace tavix::compositor
