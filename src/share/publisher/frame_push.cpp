/*
 * Turns captured pictures into I420 frames of the published size and hands them to a track's sink,
 * on one thread per PushState. A push converts the picture into a pooled buffer, takes a frame id,
 * letterboxes if the size differs from the published one, then delivers with a minimum gap between
 * calls and records the outcome. Window pictures arrive as BGRA or NV12 and camera pictures as
 * NV12. A BGRA window moves the published size once its own size has held for two seconds, while a
 * camera does so after a short run of dropped frames. BGRA conversion runs in horizontal bands,
 * with AVX2 for full range where the CPU has it, and gives the same integers on each path.
 */
#include "share/publisher/frame_push.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <utility>

#include "base/band_crew.hpp"
#include "base/check.hpp"
#include "logging/log.hpp"
#include "share/publisher/diagnostic_events.hpp"
#include "share/publisher/publish_options.hpp"

namespace tavix::publisher {

namespace {

constexpr const char* kTarget = "desktop_lib::transport::publisher";
// The least time between the return of one call into the sink and the start of the next; the
// delivery step sleeps for whatever part of it is left.
constexpr auto kPacing = std::chrono::microseconds(1100);

double ms_between(MonoTime from, MonoTime to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

// Wall time in microseconds since the epoch. A clock set before the epoch answers 0, because a
// negative count cast to unsigned would turn into a huge time.
std::uint64_t wall_us(Clocks& clocks) {
  const auto since = clocks.wall_now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

// Luma weights in 16-bit fixed point. Each set adds up to 65,536, so white sums to 255 * 65,536 =
// 16,711,680 and a grey pixel's sum is exactly its value times 65,536, which leaves its chroma at
// 128.
struct Weights {
  std::int64_t kr, kg, kb;
};

constexpr Weights weights_of(MatrixCoefficients matrix) {
  return matrix == MatrixCoefficients::bt601 ? Weights{19'595, 38'470, 7'471} : Weights{13'933, 46'871, 4'732};
}

std::pair<std::uint32_t, std::uint32_t> i420_size(const rtc::I420Buffer& b) { return {b.width(), b.height()}; }

// The planes are views into the buffer's memory and own nothing, so they must not outlive the
// buffer or its replacement in the pool.
I420Planes planes_of(rtc::I420Buffer& buffer) {
  auto data = buffer.data_mut();
  auto strides = buffer.strides();
  return {data.y, data.u, data.v, strides.y, strides.u, strides.v};
}

// Names the edge that falls short, for the log line and the diagnostic event. An edge equal to the
// minimum is long enough.
std::string_view axis_below(std::uint32_t w, std::uint32_t h, std::uint32_t min_edge) {
  const bool narrow = w < min_edge, low = h < min_edge;
  if (narrow && low) return "both";
  if (narrow) return "width";
  if (low) return "height";
  return "not_applicable";
}

}  // namespace

// ---- conversion -------------------------------------------------------------------------------

BgraCheck check_bgra(std::uint32_t width, std::uint32_t height, std::uint64_t src_stride, std::size_t src_length,
                     const I420Planes& dst) {
  constexpr std::uint64_t kI32Max = std::numeric_limits<std::int32_t>::max();
  if (src_stride > kI32Max) return BgraCheck::Invalid;
  if (width == 0 || height == 0) return BgraCheck::Invalid;
  if (height > 1 && (src_stride >= (1u << 30) || dst.stride_y >= (1u << 30))) return BgraCheck::Invalid;
  // A stride may be longer than its row but not shorter. The product is taken in 64 bits, since
  // width * 4 can pass 32 bits before it is compared. Passing this also bounds the width, so the
  // rounding up below cannot overflow.
  if (dst.stride_y < width || src_stride < std::uint64_t{width} * 4) return BgraCheck::Invalid;
  const std::uint32_t half = (width + 1) / 2;
  if (dst.stride_u < half || dst.stride_v < half) return BgraCheck::Invalid;
  // The source length must match exactly: a buffer with spare bytes at the end is refused as well
  // as a short one.
  if (src_length != src_stride * height) return BgraCheck::Invalid;
  if (dst.y.size() < std::uint64_t{dst.stride_y} * height) return BgraCheck::Invalid;
  const std::uint64_t rows = (height + 1) / 2;
  // The last chroma row needs only its own samples, not a whole stride. A 5x3 picture has 3
  // samples a row in 2 rows, so with a stride of 64 it needs 64 + 3 = 67 bytes.
  const std::uint64_t need_u = std::uint64_t{dst.stride_u} * (rows - 1) + half;
  const std::uint64_t need_v = std::uint64_t{dst.stride_v} * (rows - 1) + half;
  if (dst.u.size() < need_u || dst.v.size() < need_v) return BgraCheck::ChromaTooSmall;
  return BgraCheck::Ok;
}

namespace {

// Probed once; tests switch it off to compare the two paths.
std::atomic<bool> g_use_avx2{__builtin_cpu_supports("avx2") != 0};
// The most bands a frame's conversion is cut into; tests set 1 for the
// one-thread picture.
std::atomic<std::uint32_t> g_max_bands{6};

// The divisors are compile-time constants in each instance, so the compiler
// turns every division into a multiply and shift; the result stays exact.
template <MatrixCoefficients Matrix, PixelRange Range>
struct Conversion {
  static constexpr Weights k = weights_of(Matrix);
  static constexpr bool full = Range == PixelRange::full;
  // A colour difference is scaled by m / q. Pure blue in BT.601 differs from its luma sum by
  // 14,806,575: full range divides by 116,130 and gets 127.5, while video range multiplies by 224,
  // divides by 29,613,097 and gets 112, so U is 128 + 112 = 240.
  static constexpr std::int64_t m = full ? 1 : 224;
  static constexpr std::int64_t qb = full ? (Matrix == MatrixCoefficients::bt601 ? 116'130 : 121'610)
                                          : (Matrix == MatrixCoefficients::bt601 ? 29'613'097 : 31'014'993);
  static constexpr std::int64_t qr = full ? (Matrix == MatrixCoefficients::bt601 ? 91'881 : 103'210)
                                          : (Matrix == MatrixCoefficients::bt601 ? 23'429'775 : 26'319'346);

  // |hi - l| * m / q rounded half away from zero, offset by 128 on the side
  // of the difference and kept to 0..255 (the negative side stops at -128).
  // Every value fits 32 bits: the magnitude is at most 255 * 65,536 * 224,
  // below 2^32 with q / 2 added. Written without branches so the row loop
  // vectorises.
  template <std::uint32_t Q>
  static inline std::uint8_t chroma(std::uint32_t hi, std::uint32_t l) {
    // The sign is kept apart and the smaller value is taken from the larger, because these are
    // unsigned and the plain difference would wrap for a negative one.
    const bool negative = hi < l;
    const std::uint32_t magnitude = ((negative ? l - hi : hi - l) * std::uint32_t(m) + Q / 2) / Q;
    // The two sides have different limits because 128 + 128 would not fit a byte. Full-range
    // BT.601 blue rounds to a magnitude of 128, is held at 127 and gives 255; yellow has the same
    // magnitude on the negative side and gives 0.
    const std::uint32_t up = 128 + (magnitude > 127 ? 127 : magnitude);
    const std::uint32_t down = 128 - (magnitude > 128 ? 128 : magnitude);
    return static_cast<std::uint8_t>(negative ? down : up);
  }

  // One row: lumas into `y`, each pixel's offset chroma into `cu`, `cv`.
  static void row(const std::uint8_t* line, std::uint32_t width, std::uint8_t* y, std::uint8_t* cu, std::uint8_t* cv) {
    std::uint32_t done = 0;
    if constexpr (full) {
      // Only full range has a vector path. In video range, or with the switch off, `done` stays 0
      // and the scalar loop converts the whole row.
      if (g_use_avx2) done = row_full_avx2(line, width, y, cu, cv);
    }
    row_scalar(line + std::size_t(done) * 4, width - done, y + done, cu + done, cv + done);
  }

  // Eight pixels at a time, the same integers: the divisions by q become
  // a multiply by ceil(2^42 / q) and a shift, exact for every dividend
  // below 2^25 (the largest is 255 * 65,536 + q / 2). Thirty-two pixels'
  // bytes are stored at once, the last few groups of eight on their own.
  // Answers the pixels done; the scalar loop takes the rest.
  __attribute__((target("avx2"))) static std::uint32_t row_full_avx2(const std::uint8_t* line, std::uint32_t width,
                                                                     std::uint8_t* y, std::uint8_t* cu,
                                                                     std::uint8_t* cv) {
    std::uint32_t x = 0;
    // Each group reads exactly its own 32 source bytes, so nothing past the row is touched. A
    // width of 45 does 32 pixels here and 8 in the next loop, and leaves 5 to the caller.
    for (; x + 32 <= width; x += 32) {
      const Eight a = eight(line + std::size_t(x) * 4), b = eight(line + std::size_t(x + 8) * 4),
                  c = eight(line + std::size_t(x + 16) * 4), d = eight(line + std::size_t(x + 24) * 4);
      store32(y + x, a.y, b.y, c.y, d.y);
      store32(cu + x, a.u, b.u, c.u, d.u);
      store32(cv + x, a.v, b.v, c.v, d.v);
    }
    for (; x + 8 <= width; x += 8) {
      const Eight e = eight(line + std::size_t(x) * 4);
      store8(y + x, e.y);
      store8(cu + x, e.u);
      store8(cv + x, e.v);
    }
    return x;
  }

  // Eight pixels' luma and offset chroma, one value in each 32-bit lane.
  struct Eight {
    __m256i y, u, v;
  };
  __attribute__((target("avx2"))) static inline Eight eight(const std::uint8_t* pixels) {
    // The weighted sum two products at a time: each pixel's blue and red
    // bytes as one pair of 16-bit lanes, its green and alpha as another.
    // Green's weight does not fit a signed 16-bit lane, so it goes in as
    // kg - 65,536 with g << 16 added back: the plain loop's integer exactly.
    static_assert(k.kr < 32'768 && k.kb < 32'768 && k.kg >= 32'768 && k.kg < 65'536);
    // Blue's weight sits in the low half of each lane and red's in the high half, matching the
    // order of the bytes masked out below. The multiply-add then gives b * kb + r * kr in one
    // step.
    const __m256i kbr = _mm256_set1_epi32(std::int32_t((std::uint32_t(k.kr) << 16) | std::uint32_t(k.kb)));
    // The high half is zero, so alpha adds nothing to the sum. For BT.709 the low half holds
    // 46,871 - 65,536 = -18,665.
    const __m256i kg = _mm256_set1_epi32(std::int32_t(std::uint32_t(k.kg - 65'536) & 0xFFFF));
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels));
    const __m256i br = _mm256_and_si256(px, _mm256_set1_epi32(0x00FF00FF));  // b | r << 16
    const __m256i ga = _mm256_srli_epi16(px, 8);                             // g | a << 16
    // Shifting by 16 pushes alpha out of the lane and leaves g * 65,536, which makes up for the
    // 65,536 taken off green's weight.
    const __m256i l = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(br, kbr), _mm256_madd_epi16(ga, kg)),
                                       _mm256_slli_epi32(ga, 16));
    const __m256i luma = _mm256_min_epu32(_mm256_srli_epi32(_mm256_add_epi32(l, _mm256_set1_epi32(32'768)), 16),
                                          _mm256_set1_epi32(255));
    // Blue is moved up 16 bits, which drops red from the lane; red already stands there and only
    // needs masking. Both differences stay within 255 * 65,536 either way, so signed 32-bit lanes
    // hold them.
    return {luma, chroma8<std::uint32_t(qb)>(_mm256_sub_epi32(_mm256_slli_epi32(br, 16), l)),
            chroma8<std::uint32_t(qr)>(_mm256_sub_epi32(_mm256_and_si256(br, _mm256_set1_epi32(0x00FF0000)), l))};
  }

  // Four groups of eight byte values in 32-bit lanes into 32 bytes in
  // order: the packs interleave the groups by 128-bit lane, and the
  // permute puts the 4-byte runs back in place.
  __attribute__((target("avx2"))) static void store32(std::uint8_t* out, __m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
  }

  // The vector form of `chroma` for m = 1, taking the signed difference in each lane. It must
  // round and clamp just as the scalar form does, since one row can be finished by the other.
  template <std::uint32_t Q>
  __attribute__((target("avx2"))) static __m256i chroma8(__m256i d) {
    // Rounding the multiplier up makes each product slightly too large. A quotient's fraction is
    // at most (Q - 1) / Q, so the result stays exact as long as the excess is below 1 / Q, which
    // the second assertion checks for dividends under 2^25. The first assertion keeps the
    // multiplier within the 32 bits the multiply reads.
    constexpr std::uint64_t kMagic = ((std::uint64_t{1} << 42) + Q - 1) / Q;
    static_assert(kMagic < (std::uint64_t{1} << 32));
    static_assert((kMagic * Q - (std::uint64_t{1} << 42)) * (std::uint64_t{1} << 25) < (std::uint64_t{1} << 42));
    const __m256i negative = _mm256_cmpgt_epi32(_mm256_setzero_si256(), d);
    const __m256i t = _mm256_add_epi32(_mm256_abs_epi32(d), _mm256_set1_epi32(std::int32_t(Q / 2)));
    const __m256i magic = _mm256_set1_epi64x(std::int64_t(kMagic));
    // The multiply reads only the low half of each 64-bit lane and gives a 64-bit product. The
    // even lanes go first, then the odd ones are shifted down for a second round, and the two sets
    // of quotients are merged back into their places.
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(t, magic), 42);
    const __m256i odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(t, 32), magic), 42);
    const __m256i magnitude = _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
    const __m256i base = _mm256_set1_epi32(128);
    const __m256i up = _mm256_add_epi32(base, _mm256_min_epu32(magnitude, _mm256_set1_epi32(127)));
    const __m256i down = _mm256_sub_epi32(base, _mm256_min_epu32(magnitude, base));
    // The blend goes by the top bit of each byte. The comparison filled whole lanes with ones or
    // zeros, so all four bytes of a lane come from the same side.
    return _mm256_blendv_epi8(up, down, negative);
  }

  // Eight 32-bit lanes of byte values into eight bytes.
  __attribute__((target("avx2"))) static void store8(std::uint8_t* out, __m256i v) {
    const __m256i words = _mm256_packus_epi32(v, v);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    // The packs work within each 128-bit half, so the first four values end up at the bottom of
    // the low half and the other four at the bottom of the high half. Each is taken out as one
    // 32-bit word.
    const std::uint32_t low = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(bytes)));
    const std::uint32_t high = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1)));
    std::memcpy(out, &low, 4);
    std::memcpy(out + 4, &high, 4);
  }

  // Each 2x2 block's chroma from the two rows' per-pixel values, (a + b +
  // c + d + 2) >> 2 as the plain loop has it, 32 blocks at a time: byte pairs
  // summed into 16-bit lanes (at most 1,020 with the rounding), shifted and
  // packed back in order. Answers the blocks done.
  __attribute__((target("avx2"))) static std::uint32_t average_avx2(const std::uint8_t* r0, const std::uint8_t* r1,
                                                                    std::uint32_t blocks, std::uint8_t* out) {
    std::uint32_t i = 0;
    for (; i + 32 <= blocks; i += 32) {
      // packus interleaves the two halves lane by lane; the permute puts
      // the four quarters back in order.
      const std::size_t at = std::size_t(i) * 2;
      const __m256i packed = _mm256_packus_epi16(means16(r0 + at, r1 + at), means16(r0 + at + 32, r1 + at + 32));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permute4x64_epi64(packed, 0xD8));
    }
    return i;
  }

  // Sixteen blocks' means in 16-bit lanes.
  __attribute__((target("avx2"))) static __m256i means16(const std::uint8_t* r0, const std::uint8_t* r1) {
    // Multiplying by ones and adding neighbours sums each horizontal pair. The first operand is
    // read as unsigned, so chroma values above 127 keep their worth; a pair reaches at most 510.
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1));
    const __m256i four = _mm256_add_epi16(_mm256_maddubs_epi16(a, ones), _mm256_maddubs_epi16(b, ones));
    return _mm256_srli_epi16(_mm256_add_epi16(four, _mm256_set1_epi16(2)), 2);
  }

  // The scalar conversion, also used for the pixels a vector pass leaves over. `__restrict`
  // promises the compiler that the source and the three outputs do not overlap, which callers must
  // keep true.
  static void row_scalar(const std::uint8_t* __restrict line, std::uint32_t width, std::uint8_t* __restrict y,
                         std::uint8_t* __restrict cu, std::uint8_t* __restrict cv) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t b = line[4 * x], g = line[4 * x + 1], r = line[4 * x + 2];
      const std::uint32_t l = std::uint32_t(k.kr) * r + std::uint32_t(k.kg) * g + std::uint32_t(k.kb) * b;
      // Video range maps the sum onto 16..235, with half the divisor added to round. White gives
      // (16,711,680 * 219 + 8,355,840) / 16,711,680 = 219, so 235; that numerator, about 3.67
      // billion, still fits 32 unsigned bits.
      const std::uint32_t luma = full ? (l + 32'768) >> 16 : 16 + (l * 219 + 8'355'840) / 16'711'680;
      y[x] = static_cast<std::uint8_t>(luma > 255 ? 255 : luma);
      cu[x] = chroma<std::uint32_t(qb)>(b << 16, l);
      cv[x] = chroma<std::uint32_t(qr)>(r << 16, l);
    }
  }

  // Converts rows two at a time: luma goes straight to the destination, while per-pixel chroma
  // waits in scratch rows until both rows of a block are known. Chroma is thus rounded once per
  // pixel and again in the block mean. `src` and `dst` must start on an even row of the picture.
  static void run(const std::uint8_t* src, std::uint32_t src_stride, std::uint32_t width, std::uint32_t height,
                  const I420Planes& dst) {
    // One scratch per thread, because several bands run this at once. It holds four rows of
    // `width` bytes, U and V for each row of the pair, and keeps its memory between frames.
    thread_local std::vector<std::uint8_t> scratch;
    scratch.resize(std::size_t(width) * 4);
    std::uint8_t* cu0 = scratch.data();
    std::uint8_t* cv0 = cu0 + width;
    std::uint8_t* cu1 = cv0 + width;
    std::uint8_t* cv1 = cu1 + width;
    const std::uint32_t pairs = width / 2;
    for (std::uint32_t r = 0; r < height; r += 2) {
      // False only for the last row of an odd height, where the second pair of scratch rows still
      // holds older values and must not be read.
      const bool two = r + 1 < height;
      std::uint8_t* y0 = dst.y.data() + std::size_t(r) * dst.stride_y;
      row(src + std::size_t(r) * src_stride, width, y0, cu0, cv0);
      if (two) row(src + std::size_t(r + 1) * src_stride, width, y0 + dst.stride_y, cu1, cv1);
      std::uint8_t* u = dst.u.data() + std::size_t(r / 2) * dst.stride_u;
      std::uint8_t* v = dst.v.data() + std::size_t(r / 2) * dst.stride_v;
      if (two) {
        std::uint32_t i = 0;
        if (g_use_avx2) {
          // U and V have the same number of blocks, so one count serves for both. The loop below
          // picks up the last 0 to 31 pairs, or all of them without AVX2.
          i = average_avx2(cu0, cu1, pairs, u);
          average_avx2(cv0, cv1, pairs, v);
        }
        for (; i < pairs; ++i) {
          u[i] = static_cast<std::uint8_t>((cu0[2 * i] + cu0[2 * i + 1] + cu1[2 * i] + cu1[2 * i + 1] + 2) >> 2);
          v[i] = static_cast<std::uint8_t>((cv0[2 * i] + cv0[2 * i + 1] + cv1[2 * i] + cv1[2 * i + 1] + 2) >> 2);
        }
        // A block cut by the right edge averages its own two pixels.
        if (width & 1) {
          u[pairs] = static_cast<std::uint8_t>((cu0[width - 1] + cu1[width - 1] + 1) >> 1);
          v[pairs] = static_cast<std::uint8_t>((cv0[width - 1] + cv1[width - 1] + 1) >> 1);
        }
      } else {
        // The bottom row alone: two pixels a block, or one at the corner.
        for (std::uint32_t i = 0; i < pairs; ++i) {
          u[i] = static_cast<std::uint8_t>((cu0[2 * i] + cu0[2 * i + 1] + 1) >> 1);
          v[i] = static_cast<std::uint8_t>((cv0[2 * i] + cv0[2 * i + 1] + 1) >> 1);
        }
        if (width & 1) {
          u[pairs] = cu0[width - 1];
          v[pairs] = cv0[width - 1];
        }
      }
    }
  }
};

// Rows of a band: whole 2x2 chroma blocks, and enough of them that handing
// a band over costs little against converting it.
constexpr std::uint32_t kMinBandRows = 96;

// Splits the picture into bands of whole rows and converts each on its own. Bands share no output
// row, so they need no locking among themselves. A picture under 192 rows stays on the calling
// thread.
template <MatrixCoefficients M, PixelRange R>
void convert_in_bands(const std::uint8_t* src, std::uint32_t src_stride, std::uint32_t width, std::uint32_t height,
                      const I420Planes& dst) {
  const std::uint32_t bands = std::min(g_max_bands.load(), std::max<std::uint32_t>(1, height / kMinBandRows));
  if (bands <= 1) return Conversion<M, R>::run(src, src_stride, width, height, dst);
  // The rows are rounded up to an even count so that no chroma row is shared by two bands. A
  // height of 1,080 in 6 bands gives 180 rows each; 577 gives 98 each, with 87 left for the last.
  const std::uint32_t rows = ((height + bands - 1) / bands + 1) & ~1u;
  BandCrew::shared().run(bands, [&](std::uint32_t band) {
    const std::uint32_t top = band * rows;
    // Rounding up can use up the height before the last band when the limit is set high. A height
    // of 4,801 in 50 bands takes 98 rows each, so the last would start at row 4,802 and has
    // nothing to do.
    if (top >= height) return;
    const std::uint32_t count = std::min(rows, height - top);
    const std::size_t chroma_top = top / 2;
    I420Planes part;
    part.stride_y = dst.stride_y;
    part.stride_u = dst.stride_u;
    part.stride_v = dst.stride_v;
    // Each view runs on to the end of its plane; it is `count` that keeps a band from writing into
    // the next one.
    part.y = dst.y.subspan(std::size_t(top) * dst.stride_y);
    part.u = dst.u.subspan(chroma_top * dst.stride_u);
    part.v = dst.v.subspan(chroma_top * dst.stride_v);
    Conversion<M, R>::run(src + std::size_t(top) * src_stride, src_stride, width, count, part);
  });
}

}  // namespace

// Picks the compiled instance for the matrix and range, so the divisors are constants inside the
// loops. It checks no sizes itself: `check_bgra` must have answered Ok for the same picture and
// planes, as `push_frame` makes sure.
void bgra_to_i420(const std::uint8_t* src, std::uint32_t src_stride, std::uint32_t width, std::uint32_t height,
                  MatrixCoefficients matrix, PixelRange range, const I420Planes& dst) {
  using M = MatrixCoefficients;
  using R = PixelRange;
  const bool bt601 = matrix == M::bt601, full = range == R::full;
  if (bt601 && full) return convert_in_bands<M::bt601, R::full>(src, src_stride, width, height, dst);
  if (bt601) return convert_in_bands<M::bt601, R::video>(src, src_stride, width, height, dst);
  if (full) return convert_in_bands<M::bt709, R::full>(src, src_stride, width, height, dst);
  return convert_in_bands<M::bt709, R::video>(src, src_stride, width, height, dst);
}

namespace testing {
// Answers the previous setting so that a test can put it back. Asking for the vector path on a CPU
// without AVX2 leaves it off.
bool set_vector_conversion(bool enabled) { return g_use_avx2.exchange(enabled && __builtin_cpu_supports("avx2")); }
std::uint32_t set_conversion_bands(std::uint32_t most) {
  return g_max_bands.exchange(std::max<std::uint32_t>(1, most));
}
}  // namespace testing

// The luma the conversion gives a black pixel in each range, so that letterbox bars match black in
// the picture.
std::uint8_t black_luma(PixelRange range) { return range == PixelRange::full ? 0 : 16; }

// Fits the source inside the destination at its own aspect ratio and centres it. A 1000x500
// picture in 1920x1080 has ratios 1.92 and 2.16; the smaller one gives 1920x960 at x 0, y 60.
LetterboxPlacement letterbox_placement(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t dst_width,
                                       std::uint32_t dst_height) {
  const float by_width = float(dst_width) / float(src_width);
  const float by_height = float(dst_height) / float(src_height);
  // The smaller ratio wins, so neither edge overruns by more than rounding. Zero over zero gives a
  // height ratio that is not a number, and comparisons with it are false, hence the separate test.
  const float scale = (std::isnan(by_height) || by_height > by_width) ? by_width : by_height;
  auto rounded = [](float v) {
    const float r = std::round(v);
    // A very thin picture still gets one pixel, since the scaler would otherwise be asked for an
    // empty one.
    return r < 1 ? 1u : static_cast<std::uint32_t>(r);
  };
  LetterboxPlacement p;
  p.width = rounded(float(src_width) * scale);
  p.height = rounded(scale * float(src_height));
  p.x = dst_width > p.width ? (dst_width - p.width) / 2 : 0;
  p.y = dst_height > p.height ? (dst_height - p.height) / 2 : 0;
  return p;
}

bool letterbox_scale_i420(const rtc::I420Buffer& src, rtc::I420Buffer& dst, PixelRange range) {
  const std::uint32_t dw = dst.width(), dh = dst.height();
  auto d = planes_of(dst);
  const std::uint32_t cw = (dw + 1) / 2, ch = (dh + 1) / 2;
  // The whole destination is painted black first, with chroma at the neutral 128, so the bars need
  // no separate pass and nothing of an earlier picture shows. When scaling then fails, the
  // destination holds only this black.
  for (std::uint32_t r = 0; r < dh; ++r) std::memset(d.y.data() + std::size_t(r) * d.stride_y, black_luma(range), dw);
  for (std::uint32_t r = 0; r < ch; ++r) {
    std::memset(d.u.data() + std::size_t(r) * d.stride_u, 128, cw);
    std::memset(d.v.data() + std::size_t(r) * d.stride_v, 128, cw);
  }
  auto place = letterbox_placement(src.width(), src.height(), dw, dh);
  place.width = std::min(place.width, dw);
  place.height = std::min(place.height, dh);
  // Scaled into a picture of its own and copied in: the scaler checks whole
  // planes, and a window into the destination is shorter than that.
  auto scaled = rtc::I420Buffer::create(place.width, place.height);
  auto s = scaled.data_mut();
  const auto ss = scaled.strides();
  auto ok = rtc::i420_scale(src.data(), src.strides(), int32_t(src.width()), int32_t(src.height()), s, ss,
                            int32_t(place.width), int32_t(place.height));
  if (!ok) {
    TAVIX_WARN(kTarget, "letterbox_scale_i420: I420Scale failed; dropping this frame");
    return false;
  }
  for (std::uint32_t r = 0; r < place.height; ++r) {
    std::memcpy(d.y.data() + std::size_t(place.y + r) * d.stride_y + place.x, s.y.data() + std::size_t(r) * ss.y,
                place.width);
  }
  // Chroma offsets are the luma offsets halved and rounded down: bars that end at row 61 put the
  // first chroma row at 30, the one covering luma rows 60 and 61. The limits keep the copy inside
  // the chroma plane.
  const std::uint32_t scw = std::min((place.width + 1) / 2, cw - place.x / 2);
  const std::uint32_t sch = std::min((place.height + 1) / 2, ch - place.y / 2);
  for (std::uint32_t r = 0; r < sch; ++r) {
    std::memcpy(d.u.data() + std::size_t(place.y / 2 + r) * d.stride_u + place.x / 2,
                s.u.data() + std::size_t(r) * ss.u, scw);
    std::memcpy(d.v.data() + std::size_t(place.y / 2 + r) * d.stride_v + place.x / 2,
                s.v.data() + std::size_t(r) * ss.v, scw);
  }
  return true;
}

// Copies a plane row by row into `scratch` and answers the new stride, which the caller needs to
// find the rows again. On an error the scratch may be partly filled and must not be used.
Result<std::uint32_t> copy_plane(std::span<const std::uint8_t> src, std::uint32_t src_stride, std::uint32_t width,
                                 std::uint32_t rows, std::vector<std::uint8_t>& scratch) {
  if (width > 2'147'483'520u) return tl::make_unexpected(std::string("plane width too large"));
  // The stride is the width rounded up to 64 plus another 64, so each row is followed by at least
  // 64 zero bytes: 1,920 becomes 1,984 and 100 becomes 192. The width limit above keeps this sum
  // below 2^31.
  const std::uint32_t stride = ((width + 63) / 64) * 64 + 64;
  scratch.assign(std::size_t(stride) * rows, 0);
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint64_t start = std::uint64_t{r} * src_stride;
    // Only the row's own bytes must be there, so a last row without its stride padding is
    // accepted.
    if (start + width > src.size()) return tl::make_unexpected(std::string("plane row runs past the source"));
    std::memcpy(scratch.data() + std::size_t(r) * stride, src.data() + start, width);
  }
  return stride;
}

// ---- the pool ---------------------------------------------------------------------------------

rtc::I420Buffer& I420Pool::buffer_for(std::uint32_t width, std::uint32_t height) {
  // A new size drops the whole set, since the buffers cannot be reused for it. A frame still in
  // use elsewhere keeps its memory through its own reference.
  if (width != width_ || height != height_) {
    width_ = width;
    height_ = height;
    buffers_.clear();
    next_ = 0;
  }
  // Buffers are made as they are needed, up to three. After the third one `next_` is back at 0, so
  // the rotation starts with the oldest.
  if (buffers_.size() < 3) {
    buffers_.push_back(rtc::I420Buffer::create(width, height));
    next_ = buffers_.size() % 3;
    return buffers_.back();
  }
  auto& buffer = buffers_[next_];
  next_ = (next_ + 1) % 3;
  // A buffer that someone else still refers to, such as the encoder's queue, is replaced and not
  // overwritten, or a picture in use would change. The returned reference points into the pool and
  // is good until the next call.
  if (!buffer.sole_reference()) buffer = rtc::I420Buffer::create(width, height);
  return buffer;
}

// ---- size classes -----------------------------------------------------------------------------

std::string_view size_class(std::uint32_t width, std::uint32_t height) {
  // Rough names by pixel count, which the diagnostic events carry in place of exact sizes. A limit
  // belongs to the class above it: 1280x720 is exactly 921,600 pixels and counts as medium, and
  // 1920x1080 as large.
  if (width == 0 || height == 0) return "unknown";
  const std::uint64_t px = std::uint64_t{width} * height;
  if (px < 76'800) return "tiny";
  if (px < 921'600) return "small";
  if (px < 2'073'600) return "medium";
  if (px < 8'294'400) return "large";
  return "very_large";
}

// The returned function keeps the source alive for as long as the sink exists and passes on its
// answer, whether the frame was accepted.
FrameSink source_sink(rtc::NativeVideoSource source) {
  return [source = std::move(source)](const rtc::VideoFrame& frame) { return source.capture_frame(frame); };
}

// ---- push state -------------------------------------------------------------------------------

PushState::PushState(PushStateOptions options)
    : clocks_(options.clocks ? *options.clocks : system_clocks()),
      sleep_(options.sleep ? std::move(options.sleep)
                           : [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }),
      sink_(std::move(options.sink)),
      sender_(std::move(options.sender)),
      track_name_(std::move(options.track_name)),
      min_edge_(options.min_edge),
      published_width_(options.width),
      published_height_(options.height),
      cadence_(options.cadence),
      pool_(options.width, options.height) {}

bool PushState::is_camera() const { return track_name_.rfind("tavix-camera-", 0) == 0; }

// For the push thread only, like the pushes themselves: a call from elsewhere fails the owner
// check, and a first call from elsewhere would bind the wrong thread.
void PushState::set_cadence(std::uint32_t fps) {
  check_owner();
  cadence_.store(fps);
}

// Ties the state to the first thread that uses it. The pool, the scratch planes and the streak and
// mismatch fields have no lock and depend on this; the relaxed load is enough because a thread
// sees its own earlier store.
void PushState::check_owner() {
  const auto me = std::this_thread::get_id();
  auto owner = owner_.load(std::memory_order_relaxed);
  if (owner == me) return;
  // The first call binds the thread; a failed exchange leaves the owner in
  // `owner`.
  if (owner == std::thread::id{} && owner_.compare_exchange_strong(owner, me)) return;
  TAVIX_CHECK_MSG(owner == me, "the push path of track '" + track_name_ + "' is another thread's");
}

// The delivery step shared by the window and camera pushes.
struct Delivery {
  // None for a degenerate frame; else the source's answer. `start` gets the
  // instant just before the call into the source.
  static std::optional<bool> check_degenerate_frame(PushState& s, const rtc::VideoFrame& frame, MonoTime& start) {
    const std::uint32_t w = frame.buffer->width(), h = frame.buffer->height();
    // The size tested is that of the outgoing frame, after any letterboxing. A tiny window inside
    // a larger published size therefore passes and is sent with bars, until the published size
    // itself follows the window down.
    if (w < s.min_edge_ || h < s.min_edge_) {
      const auto now = s.clocks_.mono_now();
      // Each undersized frame is skipped, but logged and reported at most once in ten seconds.
      if (s.degenerate_logged_at_ && now - *s.degenerate_logged_at_ < std::chrono::seconds(10)) return std::nullopt;
      s.degenerate_logged_at_ = now;
      const auto pw = s.published_width_.load(), ph = s.published_height_.load();
      const auto axis = axis_below(w, h, s.min_edge_);
      TAVIX_WARN(kTarget, "publisher: skipping degenerate {} frame ({}); holding the last frame",
                 s.is_camera() ? "camera" : "window",
                 fmt::format("frame {}, published {}, axis {}", size_class(w, h), size_class(pw, ph), axis));
      TAVIX_DEBUG(kTarget, "publisher: degenerate frame detail track='{}' frame={}x{} published={}x{} min_edge={}",
                  s.track_name_, w, h, pw, ph, s.min_edge_);
      emit_diagnostic_event("degenerate-frame-skipped", {{"capture_geometry", size_class(w, h)},
                                                         {"configured_geometry", size_class(pw, ph)},
                                                         {"degenerate_axis", axis}});
      return std::nullopt;
    }
    if (s.last_source_return_) {
      const auto since = s.clocks_.mono_now() - *s.last_source_return_;
      // The gap counts from the return of the last call, so time already spent converting is taken
      // off. If 400 µs have passed, the thread sleeps for 700.
      if (since < kPacing) s.sleep_(kPacing - since);
    }
    // Taken after the sleep, so the reported call time leaves the pacing out.
    start = s.clocks_.mono_now();
    const bool accepted = s.sink_ ? s.sink_(frame) : false;
    s.last_source_return_ = s.clocks_.mono_now();
    return accepted;
  }

  static void log_source_boundary(PushState& s, const PushReport& report) {
    const auto now = s.clocks_.mono_now();
    if (s.boundary_logged_at_ && now - *s.boundary_logged_at_ < std::chrono::seconds(5)) return;
    s.boundary_logged_at_ = now;
    TAVIX_DEBUG(kTarget,
                "[DEBUG-MEDIA-FPS] publisher: source boundary track='{}' frame_id={} accepted={} age_ms={:.1f} "
                "convert_ms={:.1f} capture_frame_return_ms={:.1f}",
                s.track_name_, report.frame_id, report.accepted == 1, report.age_ms, report.convert_ms,
                report.capture_frame_return_ms);
  }

  // Letterboxes when needed, builds the frame and delivers it; fills the
  // report and accounts for the outcome.
  static PushReport deliver(PushState& s, rtc::I420Buffer& converted, PixelRange range,
                            std::optional<std::int64_t> timestamp_us, std::uint64_t capture_us, std::uint32_t frame_id,
                            MonoTime convert_start) {
    PushReport report;
    report.frame_id = frame_id;
    const std::uint32_t pw = s.published_width_.load(), ph = s.published_height_.load();
    std::optional<rtc::I420Buffer> boxed;
    // A published size with a zero edge means none is set yet, and the picture goes out at its own
    // size.
    if (pw > 0 && ph > 0 && i420_size(converted) != std::pair{pw, ph}) {
      boxed.emplace(rtc::I420Buffer::create(pw, ph));
      if (!letterbox_scale_i420(converted, *boxed, range)) {
        record_push_outcome(s, 0, 2);
        return report;
      }
    }
    const rtc::I420Buffer& out = boxed ? *boxed : converted;
    rtc::VideoFrame frame;
    frame.buffer = std::make_unique<rtc::NativeBuffer>(out.native_base());
    frame.timestamp_us = timestamp_us.value_or(0);
    frame.rotation = 0;
    frame.frame_metadata = rtc::FrameMetadata{capture_us, frame_id};
    // Covers conversion and letterboxing together, as `convert_start` was read before the first of
    // them.
    report.convert_ms = ms_between(convert_start, s.clocks_.mono_now());
    MonoTime start{};
    const auto answer = check_degenerate_frame(s, frame, start);
    frame.buffer.reset();  // the engine keeps its own reference when it queues the frame
    if (!answer) {
      // Reason 1 keeps a deliberate skip out of the drop streak: it neither lengthens the streak
      // nor ends it.
      record_push_outcome(s, 1, 2);
      return report;
    }
    report.capture_frame_return_ms = ms_between(start, s.clocks_.mono_now());
    const std::uint64_t now_us = wall_us(s.clocks_);
    // A capture time ahead of the wall clock gives age 0, where the unsigned subtraction would
    // wrap to an enormous age.
    report.age_ms = now_us > capture_us ? double(now_us - capture_us) / 1000.0 : 0.0;
    report.accepted = *answer ? 1 : 0;
    record_push_outcome(s, 0, report.accepted);
    log_source_boundary(s, report);
    return report;
  }

  static PushReport nv12(PushState& s, const Nv12Payload& f, std::uint32_t w, std::uint32_t h, PixelRange range,
                         std::uint64_t capture_us, MonoTime start) {
    auto& buffer = s.pool_.buffer_for(w, h);
    auto dst = planes_of(buffer);
    auto fail = [&] {
      TAVIX_WARN(kTarget, "publisher: NV12->I420 conversion failed for {}x{}", w, h);
      record_push_outcome(s, 0, 2);
      return PushReport{};
    };
    if (w == 0 || h == 0) return fail();
    // Chroma comes as interleaved pairs, so an odd width needs one byte more than its luma row: 5
    // pixels have 3 chroma columns and take 6 bytes.
    const std::uint32_t even_w = w + (w & 1);
    const std::uint32_t crows = (h + 1) / 2, ccols = (w + 1) / 2;
    if (f.y_stride < w || f.uv_stride < even_w || dst.stride_y < w || dst.stride_u < ccols || dst.stride_v < ccols)
      return fail();
    if (f.y.size() != std::uint64_t{f.y_stride} * h || f.uv.size() != std::uint64_t{f.uv_stride} * crows) return fail();
    if (dst.y.size() < std::uint64_t{dst.stride_y} * h || dst.u.size() < std::uint64_t{dst.stride_u} * crows ||
        dst.v.size() < std::uint64_t{dst.stride_v} * crows)
      return fail();
    {
      auto ys = copy_plane(f.y, f.y_stride, w, h, s.scratch_y_);
      if (!ys) return fail();
      auto uvs = copy_plane(f.uv, f.uv_stride, even_w, crows, s.scratch_uv_);
      if (!uvs) return fail();
      for (std::uint32_t r = 0; r < h; ++r) {
        std::memcpy(dst.y.data() + std::size_t(r) * dst.stride_y, s.scratch_y_.data() + std::size_t(r) * *ys, w);
      }
      for (std::uint32_t r = 0; r < crows; ++r) {
        const std::uint8_t* uv = s.scratch_uv_.data() + std::size_t(r) * *uvs;
        std::uint8_t* u = dst.u.data() + std::size_t(r) * dst.stride_u;
        std::uint8_t* v = dst.v.data() + std::size_t(r) * dst.stride_v;
        // Splits each U, V pair into the two planes. No value is recalculated, so the picture's
        // range passes through and matters later only for the letterbox bars.
        for (std::uint32_t i = 0; i < ccols; ++i) {
          u[i] = uv[2 * i];
          v[i] = uv[2 * i + 1];
        }
      }
    }
    // Taken once the conversion has succeeded, so a malformed picture uses up no id. A frame
    // dropped later in delivery does leave a gap in the sequence.
    const std::uint32_t frame_id = s.next_frame_id();
    return deliver(s, buffer, range, std::nullopt, capture_us, frame_id, start);
  }

  // Moves the published size to a window's new size once that size has lasted two seconds, so that
  // dragging an edge does not recreate the encoder at each step. Until then `deliver` letterboxes
  // the frames into the old size.
  static void settle(PushState& s, std::uint32_t w, std::uint32_t h) {
    const std::pair<std::uint32_t, std::uint32_t> size{w, h};
    if (size == std::pair{s.published_width_.load(), s.published_height_.load()}) {
      s.pending_size_.reset();
      return;
    }
    const auto now = s.clocks_.mono_now();
    // Another size starts the wait again. Frames at 1200x800 from 0 s and at 1300x800 from 1.5 s
    // move the published size with the first frame at or after 3.5 s.
    if (!s.pending_size_ || s.pending_size_->first != size) {
      s.pending_size_ = {size, now};
      return;
    }
    if (now - s.pending_size_->second < std::chrono::seconds(2)) return;
    s.pending_size_.reset();

    const std::uint32_t old = s.cadence_.load();
    const auto cap = macroblock_fps_cap(w, h);
    // The cap can only lower the cadence. A window that grows and then shrinks keeps the lower
    // rate, unless `set_cadence` raises it.
    const std::uint32_t fresh = cap ? std::min(old, *cap) : old;
    Result<void> applied = tl::make_unexpected(std::string("the track has no sender"));
    if (s.sender_) {
      std::vector<EncodingRequest> requests;
      for (const auto& e : s.sender_->sender_encodings()) {
        // Bitrates are sent back as the sender reported them, and only the frame rate changes. An
        // encoding without a bitrate is left out, and having none to update counts as a failure.
        if (e.max_bitrate) requests.push_back({e.rid, *e.max_bitrate, double(fresh)});
      }
      applied = requests.empty() ? Result<void>(tl::make_unexpected(
                                       std::string("the sender reported no encoding with a bitrate to update")))
                                 : s.sender_->set_encoding_parameters(requests);
    }
    // The cadence is stored only once the sender has taken it, so it does not claim a rate the
    // encoder was never given. A refusal is logged once for this state.
    if (applied) {
      s.cadence_.store(fresh);
      if (fresh != old) {
        TAVIX_INFO(kTarget,
                   "publisher: re-anchor cadence {} -> {} fps at {}x{} for track '{}' (the geometry's Level 5.2 "
                   "ceiling; it does not rise again)",
                   old, fresh, w, h, s.track_name_);
      }
    } else if (!std::exchange(s.cadence_warned_, true)) {
      TAVIX_WARN(kTarget,
                 "publisher: could not re-apply the {} fps cadence for '{}' at {}x{} (was {} fps): {}; the push gate "
                 "still caps the push to this geometry",
                 fresh, s.track_name_, w, h, old, applied.error());
    }
    // The size moves even when the sender refused the cadence, so this frame and the following
    // ones go out without bars.
    s.published_width_.store(w);
    s.published_height_.store(h);
    TAVIX_INFO(kTarget, "publisher: re-anchored '{}' published size to {}x{} (window settled; one encoder recreation)",
               s.track_name_, w, h);
  }

  static PushReport native(PushState& s, const ShareFrame& frame) {
    constexpr const char* kNotHere = "native capture buffers are not implemented for this platform";
    {
      const auto now = s.clocks_.mono_now();
      const bool same_size = frame.width == s.published_width_.load() && frame.height == s.published_height_.load();
      if (same_size && (!s.native_reprobe_at_ || now >= *s.native_reprobe_at_)) {
        const auto tried_at = s.clocks_.mono_now();
        const double took = ms_between(tried_at, s.clocks_.mono_now());
        if (!s.native_failed_once_) {
          s.native_failed_once_ = true;
          s.native_backoff_ = std::chrono::milliseconds(1000);
          TAVIX_WARN(kTarget,
                     "publisher: disabling native CVPixelBuffer publish path for track '{}' ({}; native capture_frame "
                     "took {:.1f}ms); future frames will use NV12->I420 fallback for {}s before re-probing",
                     s.track_name_, kNotHere, took, s.native_backoff_.count() / 1000);
        } else {
          // The wait doubles from 1 s to 2, 4 and then 8 s, where it stays. Only frames at the
          // published size count as a try.
          s.native_backoff_ = std::min(s.native_backoff_ * 2, std::chrono::milliseconds(8000));
          TAVIX_WARN(kTarget,
                     "publisher: native zero-copy re-probe failed after {:.1f}ms ({}); keeping NV12->I420 fallback for "
                     "{}s before the next re-probe",
                     took, kNotHere, s.native_backoff_.count() / 1000);
        }
        s.native_reprobe_at_ = now + s.native_backoff_;
      }
    }
    TAVIX_WARN(kTarget, "publisher: native fallback could not copy NV12 payload: {}",
               "native screen capture is not implemented for this platform");
    record_push_outcome(s, 0, 2);
    return PushReport{};
  }
};

// Outcome 1 is a frame the sink accepted, 0 one it refused and 2 one that never reached it. Only
// outcome 2 with reason 0 adds to the drop streak; either answer from the sink ends it.
void record_push_outcome(PushState& s, std::uint8_t reason, std::uint8_t outcome) {
  s.check_owner();
  if (outcome == 1) s.pushed_frames_->fetch_add(1);
  if (outcome == 0 || outcome == 1) {
    s.drop_streak_ = 0;
    s.drop_streak_start_.reset();
    return;
  }
  if (reason != 0) return;
  const auto now = s.clocks_.mono_now();
  if (s.drop_streak_ < std::numeric_limits<std::uint32_t>::max()) ++s.drop_streak_;
  if (!s.drop_streak_start_) s.drop_streak_start_ = now;
  // Both limits must be met: at 60 fps the thirtieth drop comes after half a second, so the report
  // waits for the sixty-first, at one second. Counting then starts afresh, so a lasting failure is
  // reported again at most once a second.
  if (s.drop_streak_ >= 30 && now - *s.drop_streak_start_ >= std::chrono::seconds(1)) {
    s.drop_streak_ = 0;
    s.drop_streak_start_ = now;
    emit_diagnostic_event("publish-drop-streak",
                          {{"session_role", "sharer"}, {"storm_scope", s.is_camera() ? "camera" : "window_share"}});
  }
}

// Entry point for window frames. It sends each payload kind to its own path; only BGRA frames go
// through `settle` and can move the published size.
PushReport push_frame(PushState& s, const ShareFrame& frame, std::uint64_t capture_us) {
  s.check_owner();
  if (std::holds_alternative<NativePayload>(frame.payload)) return Delivery::native(s, frame);
  const auto start = s.clocks_.mono_now();
  if (const auto* nv12 = std::get_if<Nv12Payload>(&frame.payload)) {
    return Delivery::nv12(s, *nv12, frame.width, frame.height, frame.profile.range, capture_us, start);
  }
  const auto& bgra = std::get<BgraPayload>(frame.payload);
  // Tested before the pool is asked, because a zero size would throw away its buffers and make an
  // empty one.
  if (frame.width == 0 || frame.height == 0) {
    record_push_outcome(s, 0, 2);
    return {};
  }
  auto& buffer = s.pool_.buffer_for(frame.width, frame.height);
  auto dst = planes_of(buffer);
  switch (check_bgra(frame.width, frame.height, bgra.stride, bgra.data.size(), dst)) {
    case BgraCheck::Ok: break;
    case BgraCheck::ChromaTooSmall:
      TAVIX_WARN(kTarget, "publisher: I420 destination strides are too small for {}x{}", frame.width, frame.height);
      [[fallthrough]];
    case BgraCheck::Invalid: record_push_outcome(s, 0, 2); return {};
  }
  bgra_to_i420(bgra.data.data(), bgra.stride, frame.width, frame.height, frame.profile.matrix, frame.profile.range,
               dst);
  const std::uint32_t frame_id = s.next_frame_id();
  // Must come before delivery, so that the frame that completes the wait is already sent at its
  // own size and not letterboxed once more.
  Delivery::settle(s, frame.width, frame.height);
  constexpr std::uint64_t kI64Max = std::numeric_limits<std::int64_t>::max();
  // The frame's timestamp is signed, so a capture time beyond its range is held at the largest
  // value instead of turning negative.
  return Delivery::deliver(s, buffer, frame.profile.range, std::int64_t(std::min(capture_us, kI64Max)), capture_us,
                           frame_id, start);
}

// Entry point for camera frames. A frame of the wrong size is dropped at first, as a camera may
// pass through sizes while switching. If the size persists, the published size follows it or, when
// that is not allowed, the frame goes on to be letterboxed.
PushReport push_camera_frame(PushState& s, const Nv12Payload& frame, std::uint32_t w, std::uint32_t h,
                             std::uint64_t capture_us) {
  s.check_owner();
  {
    const std::uint32_t pw = s.published_width_.load(), ph = s.published_height_.load();
    if (w == pw && h == ph) {
      s.mismatch_size_.reset();
      s.mismatch_first_seen_.reset();
      s.mismatch_frames_ = 0;
      s.mismatch_reported_ = false;
      s.mismatch_recovered_ = false;
    } else {
      const auto now = s.clocks_.mono_now();
      const std::pair<std::uint32_t, std::uint32_t> size{w, h};
      bool recover = false;
      if (s.mismatch_size_ == size) {
        // Thirty drops of the same size end the grace, so the thirty-first frame goes through. One
        // second ends it as well, whichever comes first: at 10 fps that is the eleventh frame.
        if (s.mismatch_frames_ > 29) recover = true;
      } else {
        s.mismatch_size_ = size;
        s.mismatch_first_seen_ = now;
        s.mismatch_frames_ = 0;
        s.mismatch_reported_ = false;
        s.mismatch_recovered_ = false;
      }
      if (!recover) {
        const bool watched_long = now - *s.mismatch_first_seen_ >= std::chrono::seconds(1);
        // Once this size has been let through, or re-anchoring is switched off, there is no more
        // grace and frames go straight to delivery.
        if (!watched_long && !s.mismatch_recovered_ && !s.reanchor_disabled_) {
          ++s.mismatch_frames_;
          record_push_outcome(s, 0, 2);
          return {};
        }
      }
      // At least five seconds lie between two changes. A frame refused here is letterboxed, and
      // the test is made again with each later frame, so a lasting new size is still taken up when
      // the time is over.
      const bool may_reanchor = w > 0 && h > 0 && !s.reanchor_disabled_ &&
                                (!s.last_reanchor_ || now - *s.last_reanchor_ >= std::chrono::seconds(5));
      if (may_reanchor) {
        s.published_width_.store(w);
        s.published_height_.store(h);
        s.last_reanchor_ = now;
        // The 30 seconds run from the first change in the window. A third change within them is
        // still carried out, but sets the flag that bars any further one, so a camera flipping
        // between sizes ends up letterboxed.
        if (!s.reanchor_window_start_ || now - *s.reanchor_window_start_ >= std::chrono::seconds(30)) {
          s.reanchor_window_start_ = now;
          s.reanchor_window_count_ = 1;
        } else if (++s.reanchor_window_count_ > 2) {
          s.reanchor_disabled_ = true;
        }
      }
      // Reported once for each run of one wrong size. The published size shown is the one read on
      // entry, before any change above.
      if (!s.mismatch_reported_) {
        s.mismatch_reported_ = true;
        const char* method = may_reanchor ? "Reanchor" : "Letterbox";
        TAVIX_WARN(kTarget,
                   "publisher: camera frame size {}x{} != published {}x{} past the drop grace; recovering via {}", w, h,
                   pw, ph, method);
        emit_diagnostic_event("camera-size-mismatch-recovery",
                              {{"session_role", "sharer"},
                               {"capture_geometry", size_class(w, h)},
                               {"configured_geometry", size_class(pw, ph)},
                               {"camera_direction", "publish"},
                               {"recovery_action", may_reanchor ? "reanchor" : "letterbox"}});
      }
      s.mismatch_recovered_ = true;
    }
  }
  // Conversion time starts here, after the size handling. The camera path takes video range as
  // given, so letterbox bars get luma 16.
  const auto start = s.clocks_.mono_now();
  return Delivery::nv12(s, frame, w, h, PixelRange::video, capture_us, start);
}

}  // namespace tavix::publisher
