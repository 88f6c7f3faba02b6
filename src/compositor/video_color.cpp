#include "compositor/video_color.hpp"

#include <algorithm>
#include <limits>

namespace tavix::video_color {
namespace {

// The coefficients are compile-time constants of each conversion, so the
// division by D becomes a multiplication (a runtime 64-bit division per
// pixel made the conversion ten times slower).
template <Matrix M, Range R>
struct Coefficients {
  static constexpr bool video = R == Range::video;
  static constexpr std::int64_t ku = M == Matrix::bt601 ? (video ? 132201 : 116130) : (video ? 138438 : 121609);
  static constexpr std::int64_t kv = M == Matrix::bt601 ? (video ? 104597 : 91881) : (video ? 117489 : 103206);
  static constexpr std::int64_t kb = M == Matrix::bt601 ? 7471 : 4732;
  static constexpr std::int64_t kr = M == Matrix::bt601 ? 19595 : 13933;
  static constexpr std::int64_t k = 65536 - kb - kr;
  static constexpr std::uint64_t d = static_cast<std::uint64_t>(k) * 65536ULL;
  static_assert(k == (M == Matrix::bt601 ? 38470 : 46871));
};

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

namespace {

template <Matrix M, Range R>
void convert(const I420View& in, std::uint8_t* out, std::size_t pitch) {
  using C = Coefficients<M, R>;
  for (std::uint32_t row = 0; row < in.height; ++row) {
    const std::uint8_t* yr = in.y.data() + row * in.stride_y;
    const std::uint8_t* ur = in.u.data() + (row / 2) * in.stride_u;
    const std::uint8_t* vr = in.v.data() + (row / 2) * in.stride_v;
    std::uint8_t* o = out + row * pitch;
    // Two pixels share each chroma sample. With Pb = L + cb and Pr = L + cr,
    // N = L x 65536 - KB x Pb - KR x Pr = L x K - (KB x cb + KR x cr), where
    // K = 65536 - KB - KR = D / 65536: the same integers, fewer products.
    for (std::uint32_t x = 0; x < in.width; x += 2) {
      const std::int64_t cb = (std::int64_t{ur[x / 2]} - 128) * C::ku;
      const std::int64_t cr = (std::int64_t{vr[x / 2]} - 128) * C::kv;
      const std::int64_t cg = C::kb * cb + C::kr * cr;
      const std::uint32_t end = std::min(x + 2, in.width);
      for (std::uint32_t i = x; i < end; ++i) {
        const std::int64_t y = yr[i];
        const std::int64_t l = C::video ? (y - 16) * 76309 : y * 65536;
        const std::int64_t n = l * C::k - cg;
        // floor((N + D/2) / D) with D = K x 65536 is floor(floor((N + D/2) /
        // 65536) / K): a shift, then a 32-bit division by a constant (N stays
        // below 2^41, so the shifted value fits 32 bits).
        std::uint8_t g = 0;
        if (n >= 0) {
          const auto t = static_cast<std::uint32_t>((static_cast<std::uint64_t>(n) + C::d / 2) >> 16);
          g = static_cast<std::uint8_t>(std::min<std::uint32_t>(t / static_cast<std::uint32_t>(C::k), 255));
        }
        o[0] = clamp_shift(l + cb);
        o[1] = g;
        o[2] = clamp_shift(l + cr);
        o[3] = 255;
        o += 4;
      }
    }
  }
}

}  // namespace

bool i420_to_bgra_into(const I420View& in, ColorProfile profile, std::uint8_t* out, std::size_t pitch) {
  if (!i420_input_valid(in) || pitch < static_cast<std::size_t>(in.width) * 4) return false;
  const bool video = profile.range == Range::video;
  if (profile.matrix == Matrix::bt601) {
    if (video) convert<Matrix::bt601, Range::video>(in, out, pitch);
    else convert<Matrix::bt601, Range::full>(in, out, pitch);
  } else {
    if (video) convert<Matrix::bt709, Range::video>(in, out, pitch);
    else convert<Matrix::bt709, Range::full>(in, out, pitch);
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
