#include "compositor/video_color.hpp"

#include <algorithm>
#include <limits>

namespace tavix::video_color {
namespace {

struct Coefficients {
  std::int64_t ku, kv, kb, kr;
  std::uint64_t d;
};

Coefficients coefficients(ColorProfile p) {
  const bool video = p.range == Range::video;
  if (p.matrix == Matrix::bt601)
    return {video ? 132201 : 116130, video ? 104597 : 91881, 7471, 19595, 38470ULL * 65536ULL};
  return {video ? 138438 : 121609, video ? 117489 : 103206, 4732, 13933, 46871ULL * 65536ULL};
}

bool mul_fits(std::size_t a, std::size_t b, std::size_t& out) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return false;
  out = a * b;
  return true;
}

inline std::uint8_t clamp_shift(std::int64_t p) {
  if (p < 0) return 0;
  return static_cast<std::uint8_t>(std::min<std::int64_t>((p + 32768) >> 16, 255));
}

}  // namespace

bool i420_input_valid(const I420View& in) {
  if (in.width == 0 || in.height == 0) return false;
  const std::size_t w = in.width, h = in.height;
  const std::size_t cw = w - w / 2, ch = h - h / 2;
  if (in.stride_y < w || in.stride_u < cw || in.stride_v < cw) return false;
  std::size_t need = 0;
  if (!mul_fits(in.stride_y, h, need) || in.y.size() < need) return false;
  if (!mul_fits(in.stride_u, ch, need) || in.u.size() < need) return false;
  if (!mul_fits(in.stride_v, ch, need) || in.v.size() < need) return false;
  std::size_t bytes = 0;
  if (!mul_fits(w * 4, h, bytes) || w > std::numeric_limits<std::size_t>::max() / 4) return false;
  return true;
}

bool i420_to_bgra_into(const I420View& in, ColorProfile profile, std::uint8_t* out, std::size_t pitch) {
  if (!i420_input_valid(in) || pitch < static_cast<std::size_t>(in.width) * 4) return false;
  const Coefficients c = coefficients(profile);
  const bool video = profile.range == Range::video;
  const std::uint64_t half_d = c.d / 2;
  for (std::uint32_t row = 0; row < in.height; ++row) {
    const std::uint8_t* yr = in.y.data() + row * in.stride_y;
    const std::uint8_t* ur = in.u.data() + (row / 2) * in.stride_u;
    const std::uint8_t* vr = in.v.data() + (row / 2) * in.stride_v;
    std::uint8_t* o = out + row * pitch;
    for (std::uint32_t x = 0; x < in.width; ++x) {
      const std::int64_t y = yr[x];
      const std::int64_t u = ur[x / 2];
      const std::int64_t v = vr[x / 2];
      const std::int64_t l = video ? (y - 16) * 76309 : y * 65536;
      const std::int64_t pb = l + (u - 128) * c.ku;
      const std::int64_t pr = l + (v - 128) * c.kv;
      const std::int64_t n = l * 65536 - c.kb * pb - c.kr * pr;
      std::uint8_t g = 0;
      if (n >= 0)
        g = static_cast<std::uint8_t>(std::min<std::uint64_t>((static_cast<std::uint64_t>(n) + half_d) / c.d, 255));
      o[0] = clamp_shift(pb);
      o[1] = g;
      o[2] = clamp_shift(pr);
      o[3] = 255;
      o += 4;
    }
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> i420_to_bgra(const I420View& in, ColorProfile profile) {
  if (!i420_input_valid(in)) return std::nullopt;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(in.width) * 4 * in.height, 0);
  i420_to_bgra_into(in, profile, out.data(), static_cast<std::size_t>(in.width) * 4);
  return out;
}

}  // namespace tavix::video_color
