// Frame buffers and the libyuv routines over them: layouts, shared versus
// copied pixels, RGB byte orders and colour values, round trips, scaling,
// the packed-RGB kind, the typed views and the core's buffer kinds.
#include <gtest/gtest.h>

#include <api/video/i010_buffer.h>
#include <api/video/i420_buffer.h>
#include <api/video/i422_buffer.h>
#include <api/video/i444_buffer.h>
#include <api/video/nv12_buffer.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "rtc/bindings/video_frame_buffer.hpp"
#include "rtc/native/video_frame_buffer.hpp"

namespace lf = livekit_ffi;

namespace {

// A smooth test picture: gradients in all three planes, so conversion error
// stays small and any plane mix-up shows. The values stay inside the RGB
// gamut; clipped colours would lose their chroma on the way back.
void fill_gradient(lf::I420Buffer& b) {
  // Luma climbs by one per step right or down, from 64. At 64x32, the largest picture used here, x
  // + y peaks at 63 + 31 = 94, so the brightest sample is 158 and the modulo never makes a jump.
  for (uint32_t y = 0; y < b.height(); ++y)
    for (uint32_t x = 0; x < b.width(); ++x) b.mutable_data_y()[y * b.stride_y() + x] = uint8_t(64 + (x + y) % 128);
  for (uint32_t y = 0; y < b.chroma_height(); ++y)
    for (uint32_t x = 0; x < b.chroma_width(); ++x) {
      // U depends on the column alone and V on the row alone, in opposite directions. At chroma
      // position (5, 2) they are 117 and 142, so swapped planes or swapped axes give wrong values.
      b.mutable_data_u()[y * b.stride_u() + x] = uint8_t(112 + x % 32);
      b.mutable_data_v()[y * b.stride_v() + x] = uint8_t(144 - y % 32);
    }
}

// Writes whole rows one at a time and steps by the stride, so it works for padded buffers too.
// Bytes between the width and the stride are left as they were.
void fill_flat(lf::I420Buffer& b, uint8_t y, uint8_t u, uint8_t v) {
  for (uint32_t r = 0; r < b.height(); ++r) std::fill_n(b.mutable_data_y() + r * b.stride_y(), b.width(), y);
  for (uint32_t r = 0; r < b.chroma_height(); ++r) {
    std::fill_n(b.mutable_data_u() + r * b.stride_u(), b.chroma_width(), u);
    std::fill_n(b.mutable_data_v() + r * b.stride_v(), b.chroma_width(), v);
  }
}

// Returns the largest absolute difference between two planes of w by h samples, each walked with
// its own stride. Both planes must really hold that area. An empty area gives 0, which looks like
// a perfect match, so sizes have to be right before the result means anything.
int max_plane_diff(const uint8_t* a, uint32_t sa, const uint8_t* b, uint32_t sb, uint32_t w, uint32_t h) {
  int worst = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) worst = std::max(worst, std::abs(int(a[y * sa + x]) - int(b[y * sb + x])));
  return worst;
}

// The same measure against one constant: samples 119 and 122 against 120 give 2. It suits flat
// pictures, where every sample has the same expected value.
int max_diff_from(const uint8_t* a, uint32_t sa, uint8_t value, uint32_t w, uint32_t h) {
  int worst = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) worst = std::max(worst, std::abs(int(a[y * sa + x]) - int(value)));
  return worst;
}

}  // namespace

// Odd sizes round the chroma planes up: 5x3 luma needs (5 + 1) / 2 = 3 by (3 + 1) / 2 = 2 chroma
// samples, or 6 bytes per plane at the tight stride.
TEST(FrameBuffer, LayoutOfANewI420Buffer) {
  auto b = lf::new_i420_buffer(5, 3);
  EXPECT_EQ(b->stride_y(), 5u);
  EXPECT_EQ(b->stride_u(), 3u);
  EXPECT_EQ(b->stride_v(), 3u);
  EXPECT_EQ(b->chroma_width(), 3u);
  EXPECT_EQ(b->chroma_height(), 2u);
  auto p = lf::planes_of(*b);
  EXPECT_EQ(p.y.size(), 15u);
  EXPECT_EQ(p.u.size(), 6u);
  EXPECT_EQ(p.v.size(), 6u);

  // The explicit strides come in the order Y, U, V. The span of a padded plane covers its last row
  // in full: V is 6 * 2 = 12 bytes although a row has 3 samples.
  auto wide = lf::new_i420_buffer(5, 3, 8, 4, 6);
  EXPECT_EQ(wide->stride_y(), 8u);
  EXPECT_EQ(wide->stride_v(), 6u);
  EXPECT_EQ(lf::planes_of(*wide).v.size(), 12u);
}

TEST(FrameBuffer, ViewsSharePixelsAndCopiesDoNot) {
  auto b = lf::new_i420_buffer(16, 8);
  fill_flat(*b, 50, 60, 70);
  auto generic = b->as_buffer();
  EXPECT_EQ(generic->buffer_type(), int32_t(lf::VideoFrameBufferType::I420));
  // Converting a buffer that is already I420 hands out another view of the same pixels. The copy
  // on the next line is taken before the write below, so it must still hold 50 afterwards.
  auto view = generic->to_i420();
  auto copy = lf::copy_i420_buffer(*generic);
  generic.reset();  // the views hold their own references
  view->mutable_data_y()[0] = 99;
  EXPECT_EQ(b->data_y()[0], 99);
  EXPECT_EQ(copy->data_y()[0], 50);
  // The reverse direction: a write to the copy must not reach the source, whose U stays 60.
  copy->mutable_data_u()[0] = 1;
  EXPECT_EQ(b->data_u()[0], 60);
}

TEST(FrameBuffer, Nv12ConvertsToI420OfTheSameSize) {
  auto nv12 = lf::new_nv12_buffer(7, 5);
  // A 7x5 picture has 4x3 chroma pairs, so each interleaved chroma row holds at least 8 bytes.
  // Both loops go through the strides, since the buffer picks its own.
  for (uint32_t y = 0; y < 5; ++y) std::fill_n(nv12->mutable_data_y() + y * nv12->stride_y(), 7, uint8_t(80));
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 4; ++x) {
      nv12->mutable_data_uv()[y * nv12->stride_uv() + 2 * x] = 90;       // U
      nv12->mutable_data_uv()[y * nv12->stride_uv() + 2 * x + 1] = 200;  // V
    }
  auto generic = nv12->as_buffer();
  EXPECT_EQ(generic->buffer_type(), int32_t(lf::VideoFrameBufferType::NV12));
  // get_i420 is a cast and not a conversion: on an NV12 buffer it gives an empty handle. to_i420
  // below is the call that converts.
  EXPECT_TRUE(generic->get_i420()->empty());
  auto i420 = generic->to_i420();
  ASSERT_EQ(i420->width(), 7u);
  ASSERT_EQ(i420->height(), 5u);
  // The samples checked lie on the far edges: luma column 6 of 7, U column 3 of 4, and V in the
  // last chroma row and column. A conversion that rounded odd sizes down would miss them.
  EXPECT_EQ(i420->data_y()[6], 80);
  EXPECT_EQ(i420->data_u()[3], 90);
  EXPECT_EQ(i420->data_v()[2 * i420->stride_v() + 3], 200);
  // Equal pointers show that the cast back to NV12 shares the pixels.
  EXPECT_EQ(generic->get_nv12()->data_y(), nv12->data_y());
}

// Where each colour lands in memory, per byte order (libyuv names the
// components from the most significant byte of a little-endian word).
TEST(FrameBuffer, RgbByteOrders) {
  struct Case {
    lf::VideoFormatType format;
    int r, g, b, a;  // byte offsets within a pixel
  };
  // Example for the first row: the ARGB word 0xAARRGGBB is stored low byte first as B, G, R, A,
  // which puts red at offset 2, green at 1, blue at 0 and alpha at 3.
  const Case cases[] = {
      {lf::VideoFormatType::ARGB, 2, 1, 0, 3},
      {lf::VideoFormatType::BGRA, 1, 2, 3, 0},
      {lf::VideoFormatType::ABGR, 0, 1, 2, 3},
      {lf::VideoFormatType::RGBA, 3, 2, 1, 0},
  };
  // Limited-range BT.601 pure red: Y 81, U 90, V 240.
  auto red = lf::new_i420_buffer(4, 2);
  fill_flat(*red, 81, 90, 240);
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.format));
    // Four bytes for each of 4 pixels in 2 rows, 32 bytes in all, with the tight stride of 16 that
    // is passed below.
    std::vector<uint8_t> rgb(4 * 4 * 2);
    ASSERT_TRUE(lf::i420_to_rgb(c.format, lf::planes_of(*red), rgb, 16, 4, 2).has_value());
    // The picture is flat, so the first pixel speaks for all. The colour bounds leave room for
    // fixed-point rounding; alpha is exact, because I420 carries none and the conversion fills in
    // 255.
    EXPECT_GE(rgb[c.r], 250);
    EXPECT_LE(rgb[c.g], 5);
    EXPECT_LE(rgb[c.b], 5);
    EXPECT_EQ(rgb[c.a], 255);
  }
}

// I420 -> RGB -> I420 keeps the picture within a small error per plane
// (luma is exact up to rounding; chroma is averaged over 2x2 blocks).
TEST(FrameBuffer, RoundTripsStayWithinTolerance) {
  struct Case {
    lf::VideoFormatType format;
    uint32_t width, height;
    int luma_tolerance, chroma_tolerance;
  };
  const Case cases[] = {
      {lf::VideoFormatType::ARGB, 64, 32, 2, 3}, {lf::VideoFormatType::BGRA, 64, 32, 2, 3},
      {lf::VideoFormatType::ABGR, 64, 32, 2, 3}, {lf::VideoFormatType::RGBA, 64, 32, 2, 3},
      {lf::VideoFormatType::ARGB, 33, 17, 2, 3},  // odd sizes: the last chroma column/row is half a block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.format) << " " << c.width << "x" << c.height);
    auto src = lf::new_i420_buffer(c.width, c.height);
    fill_gradient(*src);
    // At width 33 this is 33 * 4 + 12 = 144 bytes per row. The extra 12 expose code that steps by
    // the width instead of the stride, as each row would then start further off.
    const uint32_t stride = c.width * 4 + 12;  // padded rows
    std::vector<uint8_t> rgb(stride * c.height);
    ASSERT_TRUE(lf::i420_to_rgb(c.format, lf::planes_of(*src), rgb, stride, int(c.width), int(c.height)));
    // A fresh destination, so the comparison below can't pass on samples left over from the
    // source.
    auto back = lf::new_i420_buffer(c.width, c.height);
    ASSERT_TRUE(lf::rgb_to_i420(c.format, rgb, stride, lf::mutable_planes_of(*back), int(c.width), int(c.height)));
    EXPECT_LE(max_plane_diff(src->data_y(), src->stride_y(), back->data_y(), back->stride_y(), c.width, c.height),
              c.luma_tolerance);
    // The chroma size is taken from the source; both buffers were created with the same width and
    // height, so it fits both. For 33x17 it is 17x9.
    EXPECT_LE(max_plane_diff(src->data_u(), src->stride_u(), back->data_u(), back->stride_u(), src->chroma_width(),
                             src->chroma_height()),
              c.chroma_tolerance);
    EXPECT_LE(max_plane_diff(src->data_v(), src->stride_v(), back->data_v(), back->stride_v(), src->chroma_width(),
                             src->chroma_height()),
              c.chroma_tolerance);
  }
}

TEST(FrameBuffer, NegativeHeightFlipsAndIsCheckedByItsMagnitude) {
  auto src = lf::new_i420_buffer(4, 4);
  fill_flat(*src, 16, 128, 128);
  std::fill_n(src->mutable_data_y(), 4, uint8_t(235));  // top row white
  // Exactly the 16 * 4 = 64 bytes that a height of 4 needs. A height of -4 has to pass the same
  // size check and then flip the picture.
  std::vector<uint8_t> rgb(16 * 4);
  ASSERT_TRUE(lf::i420_to_rgb(lf::VideoFormatType::ARGB, lf::planes_of(*src), rgb, 16, 4, -4));
  // Byte 1 of an ARGB pixel is green. Index 3 * 16 + 1 = 49 is the first pixel of the last row,
  // which receives the source's top row; index 1 comes from the black bottom row.
  EXPECT_EQ(rgb[3 * 16 + 1], 255);  // the white row is now at the bottom
  EXPECT_EQ(rgb[1], 0);
}

TEST(FrameBuffer, ScalingGivesTheRequestedSizes) {
  struct Case {
    uint32_t sw, sh, dw, dh;
  };
  // Halving, an uneven ratio, odd sizes, enlarging, and shrinking to a single pixel, whose chroma
  // planes are 1x1 as well.
  const Case cases[] = {{1280, 720, 640, 360}, {1920, 1080, 1280, 720}, {5, 3, 3, 2}, {2, 2, 64, 36}, {640, 360, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
    auto src = lf::new_i420_buffer(c.sw, c.sh);
    // Interpolating between equal samples gives the same sample back, so the checks below can
    // demand a difference of exactly 0. Three different values also reveal swapped planes.
    fill_flat(*src, 120, 70, 180);
    auto out = lf::scale_i420_buffer(*src, c.dw, c.dh);
    // These have to stop the test on a mismatch: the comparisons below walk c.dw by c.dh samples
    // and would otherwise read outside the planes.
    ASSERT_EQ(out->width(), c.dw);
    ASSERT_EQ(out->height(), c.dh);
    EXPECT_EQ(max_diff_from(out->data_y(), out->stride_y(), 120, c.dw, c.dh), 0);
    EXPECT_EQ(max_diff_from(out->data_u(), out->stride_u(), 70, out->chroma_width(), out->chroma_height()), 0);
    EXPECT_EQ(max_diff_from(out->data_v(), out->stride_v(), 180, out->chroma_width(), out->chroma_height()), 0);
  }
}

TEST(FrameBuffer, ScalingIntoAnInvalidSizeIsAnError) {
  auto src = lf::new_i420_buffer(8, 8);
  auto dst = lf::new_i420_buffer(4, 4);
  // The planes are large enough for the request, so the zero width gets as far as libyuv, and its
  // return code comes back as an error value instead of ending the process.
  auto result = lf::i420_scale(lf::planes_of(*src), 8, 8, lf::mutable_planes_of(*dst), 0, 4);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "libyuv error: -1");
}

TEST(FrameBufferDeathTest, UndersizedPlanesStopBeforeWriting) {
  // In this style googletest starts the test program afresh for each death statement, so the child
  // doesn't inherit the state of threads that other tests may have left running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto src = lf::new_i420_buffer(4, 4);
  // One byte less than the 64 that 4 rows of 16 bytes need, the closest size that must still be
  // refused.
  std::vector<uint8_t> short_dst(16 * 4 - 1);
  EXPECT_DEATH((void)lf::i420_to_rgb(lf::VideoFormatType::ARGB, lf::planes_of(*src), short_dst, 16, 4, 4),
               "dst isn't large enough");
  auto planes = lf::planes_of(*src);
  // Shortens only the span, from 4 bytes to 3; the buffer behind it is unchanged. The destination
  // used with it is large enough, so the message has to name the U plane, here also with a
  // negative height.
  planes.u = planes.u.first(planes.u.size() - 1);
  std::vector<uint8_t> dst(16 * 4);
  EXPECT_DEATH((void)lf::i420_to_rgb(lf::VideoFormatType::ARGB, planes, dst, 16, 4, -4), "src_u isn't large enough");
  // 2147483648 is 2^31, one more than a signed 32-bit integer can hold, and libyuv takes its
  // strides as int.
  EXPECT_DEATH(lf::new_i420_buffer(4, 4, 2147483648u, 2, 2), "signed 32-bit");
}

namespace {

// One colour in both representations, so a single row serves as input and as expected output in
// either direction.
struct Colour {
  const char* name;
  uint8_t r, g, b;
  uint8_t y, u, v;  // BT.601, limited range: libyuv's matrix for I420
};
// Grey as an example: 16 + 128 * 219 / 255 is about 125.9, so Y is 126, and equal R, G and B leave
// both chroma values at 128. Tests also pick red by its index 2, so the order matters.
constexpr Colour kColours[] = {
    {"black", 0, 0, 0, 16, 128, 128},  {"white", 255, 255, 255, 235, 128, 128}, {"red", 255, 0, 0, 81, 90, 240},
    {"green", 0, 255, 0, 145, 54, 34}, {"blue", 0, 0, 255, 41, 240, 110},       {"grey", 128, 128, 128, 126, 128, 128},
};

// Byte offsets of R, G, B, A within a pixel of each order.
std::array<int, 4> offsets_of(lf::VideoFormatType format) {
  switch (format) {
    case lf::VideoFormatType::ARGB: return {2, 1, 0, 3};
    case lf::VideoFormatType::BGRA: return {1, 2, 3, 0};
    case lf::VideoFormatType::ABGR: return {0, 1, 2, 3};
    case lf::VideoFormatType::RGBA: return {3, 2, 1, 0};
  }
  // Reached only for a value outside the four orders above. All channels would then share byte 0,
  // so a format added to kFormats needs its own case in the switch.
  return {0, 0, 0, 0};
}

constexpr lf::VideoFormatType kFormats[] = {lf::VideoFormatType::ARGB, lf::VideoFormatType::BGRA,
                                            lf::VideoFormatType::ABGR, lf::VideoFormatType::RGBA};

// Paints every pixel in the byte order of the buffer itself, opaque, and leaves row padding alone.
// For red in BGRA order that sets bytes 0 and 1 to 255, alpha and red, and bytes 2 and 3 to 0.
void fill_rgb(lf::ArgbBuffer& b, const Colour& c) {
  const auto o = offsets_of(b.format());
  auto px = b.mutable_data();
  for (uint32_t y = 0; y < b.height(); ++y)
    for (uint32_t x = 0; x < b.width(); ++x) {
      uint8_t* p = px.data() + y * b.stride() + x * 4;
      p[o[0]] = c.r;
      p[o[1]] = c.g;
      p[o[2]] = c.b;
      p[o[3]] = 255;
    }
}

}  // namespace

// Flat colours through I420 -> RGB and RGB -> I420 against the BT.601
// limited-range values, within libyuv's fixed-point rounding.
TEST(FrameBuffer, ColoursMatchTheirGoldenValuesBothWays) {
  for (const auto& c : kColours) {
    SCOPED_TRACE(c.name);
    auto yuv = lf::new_i420_buffer(8, 4);
    fill_flat(*yuv, c.y, c.u, c.v);
    for (auto format : kFormats) {
      SCOPED_TRACE(int(format));
      auto rgb = lf::argb_from_i420(*yuv, format);
      const auto o = offsets_of(format);
      // The stride comes from the buffer, since argb_from_i420 chose it. A pixel away from the
      // first row and column also shows a wrong row step or pixel step.
      const uint8_t* p = rgb->data().data() + rgb->stride() + 8;  // row 1, pixel 2
      EXPECT_NEAR(p[o[0]], c.r, 2);
      EXPECT_NEAR(p[o[1]], c.g, 2);
      EXPECT_NEAR(p[o[2]], c.b, 2);
      EXPECT_EQ(p[o[3]], 255);

      // The way back starts from exact RGB values and not from the result above, so the rounding
      // errors of the two directions don't add up.
      auto packed = lf::new_argb_buffer(format, 8, 4);
      fill_rgb(*packed, c);
      auto back = packed->to_i420();
      EXPECT_LE(max_diff_from(back->data_y(), back->stride_y(), c.y, 8, 4), 1);
      EXPECT_LE(max_diff_from(back->data_u(), back->stride_u(), c.u, 4, 2), 1);
      EXPECT_LE(max_diff_from(back->data_v(), back->stride_v(), c.v, 4, 2), 1);
      auto nv12 = packed->to_nv12();
      EXPECT_LE(max_diff_from(nv12->data_y(), nv12->stride_y(), c.y, 8, 4), 1);
      // NV12 interleaves its chroma, so the first two bytes are U and V of the first block.
      EXPECT_NEAR(nv12->data_uv()[0], c.u, 1);
      EXPECT_NEAR(nv12->data_uv()[1], c.v, 1);
    }
  }
}

TEST(FrameBuffer, PackedRgbIsTheEnginesNativeKindAndKeepsItsPixels) {
  // Six pixels take 24 bytes, so a stride of 32 leaves 8 bytes of padding in each of the 3 rows;
  // the data span of 96 bytes includes them.
  auto packed = lf::new_argb_buffer(lf::VideoFormatType::BGRA, 6, 3, 32);  // padded rows
  EXPECT_EQ(packed->stride(), 32u);
  EXPECT_EQ(packed->data().size(), 32u * 3);
  // A new packed buffer starts zeroed, padding included.
  EXPECT_TRUE(std::all_of(packed->data().begin(), packed->data().end(), [](uint8_t b) { return b == 0; }));
  fill_rgb(*packed, kColours[2]);

  auto generic = packed->as_buffer();
  // The engine has no packed-RGB kind of its own, so such a buffer travels as Native, and get_argb
  // is how to get back to the pixels and their byte order.
  EXPECT_EQ(generic->buffer_type(), int32_t(lf::VideoFrameBufferType::Native));
  EXPECT_EQ(generic->width(), 6u);
  auto view = generic->get_argb();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->data().data(), packed->data().data());
  EXPECT_EQ(view->format(), lf::VideoFormatType::BGRA);
  // The engine's own conversion, as an encoder would ask for it.
  auto i420 = generic->to_i420();
  EXPECT_LE(max_diff_from(i420->data_y(), i420->stride_y(), kColours[2].y, 6, 3), 1);
  // A buffer that isn't packed RGB answers the cast with null, which callers have to test for.
  EXPECT_EQ(lf::new_i420_buffer(4, 4)->as_buffer()->get_argb(), nullptr);
}

TEST(FrameBuffer, Nv12ToEveryPackedOrderAgrees) {
  auto nv12 = lf::new_nv12_buffer(6, 4);
  std::fill_n(nv12->mutable_data_y(), nv12->stride_y() * 4, uint8_t(145));
  // Four luma rows share two chroma rows. The step of 2 writes a U and V pair each time, here the
  // chroma of pure green.
  for (uint32_t i = 0; i < nv12->stride_uv() * 2; i += 2) {
    nv12->mutable_data_uv()[i] = 54;
    nv12->mutable_data_uv()[i + 1] = 34;
  }
  for (auto format : kFormats) {
    SCOPED_TRACE(int(format));
    auto rgb = lf::argb_from_nv12(*nv12, format);
    const auto o = offsets_of(format);
    // Row 2, pixel 5, the last column of the 6 pixel row: it takes its chroma from the last pair
    // in the second chroma row.
    const uint8_t* p = rgb->data().data() + 2 * rgb->stride() + 4 * 5;
    EXPECT_NEAR(p[o[0]], 0, 2);
    EXPECT_NEAR(p[o[1]], 255, 2);
    EXPECT_NEAR(p[o[2]], 0, 2);
  }
}

TEST(FrameBufferDeathTest, PackedRgbStrideTooSmallStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Four pixels need 16 bytes, so 15 is the largest stride that must be refused.
  EXPECT_DEATH(lf::new_argb_buffer(lf::VideoFormatType::ARGB, 4, 4, 15), "stride too small");
}

// ---- the core's buffer kinds ----

namespace {

namespace cr = tavix::rtc;

// Takes the reference by value and moves it along, so the handle owns one reference and the
// caller's own pointer stays valid after the handle is gone.
cr::OwnedHandle<lf::VideoFrameBuffer> handle_of(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer) {
  return cr::OwnedHandle<lf::VideoFrameBuffer>(std::make_unique<lf::VideoFrameBuffer>(std::move(buffer)));
}

}  // namespace

// Every engine kind arrives as its core kind, answers only its own cast,
// and converts to an I420 of the same size; the typed view shares pixels.
TEST(CoreBuffer, ReceivedKindsAreWrappedAsTheirCoreType) {
  struct Case {
    const char* name;
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
    cr::VideoBufferType kind;
  };
  auto i444 = webrtc::I444Buffer::Create(6, 4);
  // Create leaves the planes unset. Zeroing them gives the conversion to I420 further down defined
  // input.
  i444->InitializeData();
  auto i422 = webrtc::I422Buffer::Create(6, 4);
  i422->InitializeData();
  auto i420 = webrtc::I420Buffer::Create(6, 4);
  webrtc::I420Buffer::SetBlack(i420.get());
  i420->MutableDataY()[0] = 100;
  // Copy takes the samples as they are now, so it has to follow the write of 100, which is read
  // back below in its 10-bit form.
  auto i010 = webrtc::I010Buffer::Copy(*i420);
  auto nv12 = webrtc::NV12Buffer::Create(6, 4);
  const Case cases[] = {
      {"I420", i420, cr::VideoBufferType::I420},
      {"I422", i422, cr::VideoBufferType::I422},
      {"I444", i444, cr::VideoBufferType::I444},
      {"I010", i010, cr::VideoBufferType::I010},
      {"NV12", nv12, cr::VideoBufferType::NV12},
      {"packed RGB", lf::new_argb_buffer(lf::VideoFormatType::ARGB, 6, 4)->as_buffer()->engine_buffer(),
       cr::VideoBufferType::Native},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wrapped = cr::wrap_native_buffer(handle_of(c.buffer));
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(wrapped->buffer_type(), c.kind);
    // The casts stand in the numeric order of VideoBufferType, because the loop below uses the
    // enum value as the index. Reordering either one breaks the match.
    const cr::VideoBuffer* casts[] = {wrapped->as_native(), wrapped->as_i420(), wrapped->as_i420a(), wrapped->as_i422(),
                                      wrapped->as_i444(),   wrapped->as_i010(), wrapped->as_nv12()};
    for (int kind = 0; kind < 7; ++kind) {
      // Exactly one cast may answer, the one for the buffer's own kind, and it must return the
      // wrapped object itself. No case here is I420A, so that cast has to stay null throughout.
      EXPECT_EQ(casts[kind] != nullptr, kind == int(c.kind)) << "cast " << kind;
      if (casts[kind]) {
        EXPECT_EQ(casts[kind], wrapped.get());
      }
    }
    EXPECT_EQ(wrapped->width(), 6u);
    EXPECT_EQ(wrapped->height(), 4u);
    auto converted = wrapped->to_i420();
    EXPECT_EQ(converted.width(), 6u);
    EXPECT_EQ(converted.height(), 4u);
    // Checked after to_i420, so it also shows that converting leaves the wrapped engine buffer in
    // place.
    EXPECT_EQ(wrapped->native_base().deref().engine_buffer().get(), c.buffer.get());
  }
  // The typed views share the engine's pixels (the generic handle is gone).
  auto view = cr::wrap_native_buffer(handle_of(i444));
  EXPECT_EQ(view->as_i444()->handle().deref().data_y(), i444->DataY());
  // I444 keeps chroma at full size, 6 wide. I422 below halves the width to 3 and keeps all 4 rows.
  EXPECT_EQ(view->as_i444()->handle().deref().chroma_width(), 6u);
  auto half = cr::wrap_native_buffer(handle_of(i422));
  EXPECT_EQ(half->as_i422()->handle().deref().chroma_width(), 3u);
  EXPECT_EQ(half->as_i422()->handle().deref().chroma_height(), 4u);
  auto deep = cr::wrap_native_buffer(handle_of(i010));
  EXPECT_NEAR(deep->as_i010()->handle().deref().data_y()[0], 100 << 2, 2);  // 8 bits widened to 10
  EXPECT_EQ(deep->debug_text(), "I010Buffer { width: 6, height: 4 }");
}

TEST(CoreBuffer, I420LayoutCopiesAndPackedOutput) {
  auto b = cr::I420Buffer::create(5, 3);
  EXPECT_EQ(b.strides(), (cr::I420Strides{5, 3, 3}));
  EXPECT_EQ(b.data().y.size(), 15u);
  EXPECT_EQ(b.data().u.size(), 6u);
  EXPECT_EQ(b.data().v.size(), 6u);
  EXPECT_EQ(b.debug_text(), "I420Buffer { width: 5, height: 3 }");

  auto padded = cr::I420Buffer::with_strides(5, 3, 8, 4, 6);
  EXPECT_EQ(padded.strides(), (cr::I420Strides{8, 4, 6}));
  EXPECT_EQ(padded.data().v.size(), 12u);

  // to_i420 on an I420 buffer is a copy: writing to it leaves the source.
  std::fill(b.data_mut().y.begin(), b.data_mut().y.end(), uint8_t(50));
  auto copy = b.to_i420();
  copy.data_mut().y[0] = 200;
  EXPECT_EQ(b.data().y[0], 50);
  EXPECT_NE(copy.data().y.data(), b.data().y.data());

  // A non-I420 kind goes through I420 to packed RGB.
  auto nv12 = lf::new_nv12_buffer(4, 2);
  std::fill_n(nv12->mutable_data_y(), nv12->stride_y() * 2, uint8_t(81));
  // A picture 2 rows high has a single chroma row, so one stride covers all the pairs. With luma
  // 81 this is limited-range red.
  for (uint32_t i = 0; i < nv12->stride_uv(); i += 2) {
    nv12->mutable_data_uv()[i] = 90;
    nv12->mutable_data_uv()[i + 1] = 240;
  }
  auto wrapped = cr::wrap_native_buffer(cr::OwnedHandle<lf::VideoFrameBuffer>(nv12->as_buffer()));
  std::vector<uint8_t> rgba(4 * 4 * 2);
  wrapped->to_argb(cr::VideoFormatType::RGBA, rgba, 16, 4, 2);
  EXPECT_GE(rgba[3], 250);  // R is the last byte of an RGBA pixel
  // RGBA lies in memory as A, B, G, R, so byte 1 is blue and byte 0 is the alpha of 255.
  EXPECT_LE(rgba[1], 5);
  EXPECT_EQ(rgba[0], 255);
}

TEST(CoreBufferDeathTest, EmptyHandlesAndShortDestinationsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(cr::wrap_native_buffer({}), "called deref on a null UniquePtr<VideoFrameBuffer>");
  EXPECT_DEATH(cr::I420Buffer(cr::OwnedHandle<lf::I420Buffer>{}).width(),
               "called deref on a null UniquePtr<I420Buffer>");
  auto b = cr::I420Buffer::create(4, 4);
  // 63 bytes where 64 are needed: the size check must also hold when the call comes through the
  // core's wrapper.
  std::vector<uint8_t> short_dst(16 * 4 - 1);
  EXPECT_DEATH(b.to_argb(cr::VideoFormatType::ARGB, short_dst, 16, 4, 4), "dst isn't large enough");
  EXPECT_DEATH(cr::I420Buffer::with_strides(4, 4, 2147483648u, 2, 2), "signed 32-bit");
}

TEST(CoreBuffer, ScalingFailureComesBackAsText) {
  auto src = cr::I420Buffer::create(8, 8);
  auto dst = cr::I420Buffer::create(4, 4);
  // The first call shows that these buffers and strides are good, so the failure of the second can
  // only come from its zero width.
  auto ok = cr::i420_scale(src.data(), src.strides(), 8, 8, dst.data_mut(), dst.strides(), 4, 4);
  EXPECT_TRUE(ok.has_value());
  auto bad = cr::i420_scale(src.data(), src.strides(), 8, 8, dst.data_mut(), dst.strides(), 0, 4);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "libyuv error: -1");
}
