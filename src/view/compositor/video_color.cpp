#include "view/compositor/video_color.hpp"

#include <immintrin.h>
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

namespace tavix::video_color {
namespace {

using publisher::ColorProfile;
using publisher::MatrixCoefficients;
using publisher::PixelRange;

// The coefficients are compile-time constants of each conversion, so the
// division by D becomes a multiplication (a runtime 64-bit division per
// pixel made the conversion ten times slower).
template <MatrixCoefficients M, PixelRange R>
struct Coefficients {
  static constexpr bool video = R == PixelRange::video;
  static constexpr std::int64_t ku = M == MatrixCoefficients::bt601 ? (video ? 132201 : 116130)
                                                                    : (video ? 138438 : 121609);
  static constexpr std::int64_t kv = M == MatrixCoefficients::bt601 ? (video ? 104597 : 91881)
                                                                    : (video ? 117489 : 103206);
  static constexpr std::int64_t kb = M == MatrixCoefficients::bt601 ? 7471 : 4732;
  static constexpr std::int64_t kr = M == MatrixCoefficients::bt601 ? 19595 : 13933;
  static constexpr std::int64_t k = 65536 - kb - kr;
  static constexpr std::uint64_t d = static_cast<std::uint64_t>(k) * 65536ULL;
  static_assert(k == (M == MatrixCoefficients::bt601 ? 38470 : 46871));
};

bool mul_fits(std::size_t a, std::size_t b, std::size_t& out) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return false;
  out = a * b;
  return true;
}

// Probed once; tests switch it off to compare the two paths.
std::atomic<bool> g_use_avx2{__builtin_cpu_supports("avx2") != 0};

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
  // A plane's last row needs only its width: a view of a crop starts inside
  // the picture's first row and so ends short of a whole last stride.
  const auto plane_fits = [](std::size_t size, std::size_t stride, std::size_t rows, std::size_t row_bytes) {
    std::size_t need = 0;
    return mul_fits(stride, rows - 1, need) && need <= std::numeric_limits<std::size_t>::max() - row_bytes &&
           size >= need + row_bytes;
  };
  if (!plane_fits(in.y.size(), in.stride_y, h, w)) return false;
  if (!plane_fits(in.u.size(), in.stride_u, ch, cw)) return false;
  if (!plane_fits(in.v.size(), in.stride_v, ch, cw)) return false;
  std::size_t bytes = 0;
  if (!mul_fits(w * 4, h, bytes) || w > std::numeric_limits<std::size_t>::max() / 4) return false;
  return true;
}

namespace {

template <MatrixCoefficients M, PixelRange R>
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

// Full range, thirty-two (then sixteen) pixels at a time, the same integers
// as `convert`.
// With L = Y x 65536 a multiple of 65536, each channel splits into the luma
// plus an offset that depends on the chroma alone:
//   B = clamp(Y + floor((cb + 32768) / 65536)), R likewise with cr, and
//   G = clamp(Y + floor(floor(X / 65536) / K)) with X = K x 32768 - (KB x cb
//   + KR x cr), as floor(a / (65536 x K)) = floor(floor(a / 65536) / K).
// The offsets are made once per chroma row, eight samples at a time, and the
// pixel loop only adds and packs.
// bench/compositor, one core of the shared (loaded) build machine, p50 per
// frame: 1080p 0.69 ms here, 13.5 ms plain, libyuv's I420ToARGB 0.59 ms;
// 4K 5.5 ms here, 53 ms plain, libyuv 3.3 ms (4K is mostly the 33 MB of
// output).
template <MatrixCoefficients M>
struct FullRange {
  using C = Coefficients<M, PixelRange::full>;

  // floor(X / 65536) is within +-kBias, so adding kBias x K makes it a
  // non-negative dividend below 2^25, which a multiply by kMagic =
  // ceil(2^42 / K) and a shift divide exactly (error x dividend < 2^42).
  static constexpr std::int64_t kBias = 256;
  static constexpr std::int64_t kMaxCg = C::kb * 128 * C::ku + C::kr * 128 * C::kv;
  static_assert((kMaxCg + C::k * 32768) / 65536 + 1 < kBias * C::k);
  static constexpr std::uint64_t kDividendLimit = std::uint64_t{1} << 25;
  static_assert(static_cast<std::uint64_t>(2 * kBias * C::k + 1) < kDividendLimit);
  static constexpr std::uint64_t kMagic = ((std::uint64_t{1} << 42) + C::k - 1) / C::k;
  static_assert(kMagic < (std::uint64_t{1} << 32));
  static_assert((kMagic * C::k - (std::uint64_t{1} << 42)) * kDividendLimit < (std::uint64_t{1} << 42));

  static std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
  }

  // One chroma sample's offsets, for the samples the vector loop leaves.
  static void offsets(std::uint8_t u, std::uint8_t v, std::int16_t& b, std::int16_t& g, std::int16_t& r) {
    const std::int64_t cb = (std::int64_t{u} - 128) * C::ku, cr = (std::int64_t{v} - 128) * C::kv;
    b = static_cast<std::int16_t>(floor_div(cb + 32768, 65536));
    r = static_cast<std::int16_t>(floor_div(cr + 32768, 65536));
    g = static_cast<std::int16_t>(floor_div(C::k * 32768 - (C::kb * cb + C::kr * cr), C::k * 65536));
  }

  // G offsets of the four samples in the even 32-bit lanes of cb and cr.
  __attribute__((target("avx2"))) static __m256i green4(__m256i cb, __m256i cr) {
    const __m256i cg = _mm256_add_epi64(_mm256_mul_epi32(cb, _mm256_set1_epi64x(C::kb)),
                                        _mm256_mul_epi32(cr, _mm256_set1_epi64x(C::kr)));
    const __m256i x = _mm256_sub_epi64(_mm256_set1_epi64x(C::k * 32768), cg);
    // floor(X / 65536) fits 32 bits, so a logical shift leaves it in the low
    // half whatever the sign (AVX2 has no arithmetic 64-bit shift).
    const __m256i t = _mm256_add_epi32(_mm256_srli_epi64(x, 16), _mm256_set1_epi64x(kBias * C::k));
    const __m256i q = _mm256_srli_epi64(_mm256_mul_epu32(t, _mm256_set1_epi64x(static_cast<std::int64_t>(kMagic))), 42);
    return _mm256_sub_epi32(q, _mm256_set1_epi64x(kBias));
  }

  __attribute__((target("avx2"))) static void chroma_row(const std::uint8_t* u, const std::uint8_t* v, std::size_t cw,
                                                         std::int16_t* ob, std::int16_t* og, std::int16_t* orr) {
    const __m256i bias = _mm256_set1_epi32(128), half = _mm256_set1_epi32(32768);
    const __m256i ku = _mm256_set1_epi32(C::ku), kv = _mm256_set1_epi32(C::kv);
    std::size_t i = 0;
    for (; i + 8 <= cw; i += 8) {
      const auto eight = [](const std::uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); };
      const __m256i cb = _mm256_mullo_epi32(_mm256_sub_epi32(_mm256_cvtepu8_epi32(eight(u + i)), bias), ku);
      const __m256i cr = _mm256_mullo_epi32(_mm256_sub_epi32(_mm256_cvtepu8_epi32(eight(v + i)), bias), kv);
      const __m256i b = _mm256_srai_epi32(_mm256_add_epi32(cb, half), 16);
      const __m256i r = _mm256_srai_epi32(_mm256_add_epi32(cr, half), 16);
      const __m256i g = _mm256_blend_epi32(
          green4(cb, cr), _mm256_slli_epi64(green4(_mm256_srli_epi64(cb, 32), _mm256_srli_epi64(cr, 32)), 32), 0xAA);
      // Packing works within 128-bit halves: put the quarters back in order.
      const __m256i bg = _mm256_permute4x64_epi64(_mm256_packs_epi32(b, g), 0xD8);
      const __m256i rr = _mm256_permute4x64_epi64(_mm256_packs_epi32(r, r), 0xD8);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(ob + i), _mm256_castsi256_si128(bg));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(og + i), _mm256_extracti128_si256(bg, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(orr + i), _mm256_castsi256_si128(rr));
    }
    for (; i < cw; ++i) offsets(u[i], v[i], ob[i], og[i], orr[i]);
  }

  static std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

  // Eight offsets, each repeated for the two pixels that share it.
  __attribute__((target("avx2"))) static __m256i twice(const std::int16_t* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_set_m128i(_mm_unpackhi_epi16(v, v), _mm_unpacklo_epi16(v, v));
  }

  // One channel of thirty-two pixels: sixteen offsets, each for two pixels,
  // added to the lumas and clamped to bytes, in the lumas' lane order.
  __attribute__((target("avx2"))) static __m256i channel32(__m256i yl, __m256i yh, const std::int16_t* off) {
    const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(off));
    return _mm256_packus_epi16(_mm256_add_epi16(yl, _mm256_unpacklo_epi16(o, o)),
                               _mm256_add_epi16(yh, _mm256_unpackhi_epi16(o, o)));
  }

  // Sixteen 16-bit values into sixteen bytes, clamped to 0..255.
  __attribute__((target("avx2"))) static __m128i bytes(__m256i w) {
    return _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
  }

  __attribute__((target("avx2"))) static void row(const std::uint8_t* y, const std::int16_t* ob, const std::int16_t* og,
                                                  const std::int16_t* orr, std::uint32_t width, std::uint8_t* o) {
    const __m128i alpha = _mm_set1_epi8(static_cast<char>(0xFF));
    std::uint32_t x = 0;
    // Thirty-two at a time, kept in the order the in-lane unpacks make:
    // pixels 0-7 and 16-23 in one register, 8-15 and 24-31 in the other,
    // which is also how each row of offsets, unpacked twice, comes out.
    const __m256i zero = _mm256_setzero_si256(), alpha32 = _mm256_set1_epi8(static_cast<char>(0xFF));
    for (; x + 32 <= width; x += 32) {
      const __m256i luma = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + x));
      const __m256i yl = _mm256_unpacklo_epi8(luma, zero), yh = _mm256_unpackhi_epi8(luma, zero);
      const __m256i b = channel32(yl, yh, ob + x / 2), g = channel32(yl, yh, og + x / 2),
                    r = channel32(yl, yh, orr + x / 2);
      const __m256i bg_lo = _mm256_unpacklo_epi8(b, g), bg_hi = _mm256_unpackhi_epi8(b, g);
      const __m256i ra_lo = _mm256_unpacklo_epi8(r, alpha32), ra_hi = _mm256_unpackhi_epi8(r, alpha32);
      const __m256i p0 = _mm256_unpacklo_epi16(bg_lo, ra_lo), p1 = _mm256_unpackhi_epi16(bg_lo, ra_lo);
      const __m256i p2 = _mm256_unpacklo_epi16(bg_hi, ra_hi), p3 = _mm256_unpackhi_epi16(bg_hi, ra_hi);
      auto* dst = reinterpret_cast<__m256i*>(o + std::size_t{x} * 4);
      _mm256_storeu_si256(dst, _mm256_permute2x128_si256(p0, p1, 0x20));
      _mm256_storeu_si256(dst + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
      _mm256_storeu_si256(dst + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
      _mm256_storeu_si256(dst + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
    }
    for (; x + 16 <= width; x += 16) {
      const __m256i luma = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x)));
      const __m128i b = bytes(_mm256_add_epi16(luma, twice(ob + x / 2)));
      const __m128i g = bytes(_mm256_add_epi16(luma, twice(og + x / 2)));
      const __m128i r = bytes(_mm256_add_epi16(luma, twice(orr + x / 2)));
      const __m128i bg_lo = _mm_unpacklo_epi8(b, g), bg_hi = _mm_unpackhi_epi8(b, g);
      const __m128i ra_lo = _mm_unpacklo_epi8(r, alpha), ra_hi = _mm_unpackhi_epi8(r, alpha);
      auto* dst = reinterpret_cast<__m128i*>(o + std::size_t{x} * 4);
      _mm_storeu_si128(dst, _mm_unpacklo_epi16(bg_lo, ra_lo));
      _mm_storeu_si128(dst + 1, _mm_unpackhi_epi16(bg_lo, ra_lo));
      _mm_storeu_si128(dst + 2, _mm_unpacklo_epi16(bg_hi, ra_hi));
      _mm_storeu_si128(dst + 3, _mm_unpackhi_epi16(bg_hi, ra_hi));
    }
    for (; x < width; ++x) {
      std::uint8_t* p = o + std::size_t{x} * 4;
      p[0] = clamp8(y[x] + ob[x / 2]);
      p[1] = clamp8(y[x] + og[x / 2]);
      p[2] = clamp8(y[x] + orr[x / 2]);
      p[3] = 255;
    }
  }

  static void convert(const I420View& in, std::uint8_t* out, std::size_t pitch) {
    const std::size_t cw = in.width - in.width / 2;
    thread_local std::vector<std::int16_t> scratch;
    if (scratch.size() < cw * 3) scratch.assign(cw * 3, 0);
    std::int16_t* ob = scratch.data();
    std::int16_t* og = ob + cw;
    std::int16_t* orr = og + cw;
    for (std::uint32_t row_index = 0; row_index < in.height; ++row_index) {
      if (row_index % 2 == 0) {
        chroma_row(in.u.data() + (row_index / 2) * in.stride_u, in.v.data() + (row_index / 2) * in.stride_v, cw, ob, og,
                   orr);
      }
      row(in.y.data() + row_index * in.stride_y, ob, og, orr, in.width, out + row_index * pitch);
    }
  }
};
}  // namespace

bool i420_to_bgra_into(const I420View& in, ColorProfile profile, std::uint8_t* out, std::size_t pitch) {
  if (!i420_input_valid(in) || pitch < static_cast<std::size_t>(in.width) * 4) return false;
  const bool video = profile.range == PixelRange::video;
  const bool vector = g_use_avx2.load(std::memory_order_relaxed);
  if (profile.matrix == MatrixCoefficients::bt601) {
    if (video) convert<MatrixCoefficients::bt601, PixelRange::video>(in, out, pitch);
    else if (vector) FullRange<MatrixCoefficients::bt601>::convert(in, out, pitch);
    else convert<MatrixCoefficients::bt601, PixelRange::full>(in, out, pitch);
  } else {
    if (video) convert<MatrixCoefficients::bt709, PixelRange::video>(in, out, pitch);
    else if (vector) FullRange<MatrixCoefficients::bt709>::convert(in, out, pitch);
    else convert<MatrixCoefficients::bt709, PixelRange::full>(in, out, pitch);
  }
  return true;
}

bool bt709_full_i420_to_bgra_into(const I420View& in, std::uint8_t* out, std::size_t pitch) {
  if (!i420_input_valid(in) || pitch < static_cast<std::size_t>(in.width) * 4) return false;
  constexpr std::size_t kMax = std::numeric_limits<int>::max();
  if (in.stride_y > kMax || in.stride_u > kMax || in.stride_v > kMax || pitch > kMax || in.width > kMax / 4 ||
      in.height > kMax)
    return false;
  // libyuv's ARGB is B, G, R, A in memory: the compositor's BGRA.
  return libyuv::I420ToARGBMatrix(in.y.data(), static_cast<int>(in.stride_y), in.u.data(),
                                  static_cast<int>(in.stride_u), in.v.data(), static_cast<int>(in.stride_v), out,
                                  static_cast<int>(pitch), &libyuv::kYuvF709Constants, static_cast<int>(in.width),
                                  static_cast<int>(in.height)) == 0;
}

namespace testing {
bool set_vector_conversion(bool enabled) { return g_use_avx2.exchange(enabled && __builtin_cpu_supports("avx2")); }
}  // namespace testing

std::optional<std::vector<std::uint8_t>> i420_to_bgra(const I420View& in, ColorProfile profile) {
  if (!i420_input_valid(in)) return std::nullopt;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(in.width) * 4 * in.height, 0);
  i420_to_bgra_into(in, profile, out.data(), static_cast<std::size_t>(in.width) * 4);
  return out;
}

}  // namespace tavix::video_color
