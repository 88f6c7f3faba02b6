// Frame buffers and the libyuv routines over them: layouts, shared versus
// copied pixels, RGB byte orders, round trips and scaling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "rtc/native/video_frame_buffer.hpp"

namespace lf = livekit_ffi;

namespace {

// A smooth test picture: gradients in all three planes, so conversion error
// stays small and any plane mix-up shows. The values stay inside the RGB
// gamut; clipped colours would lose their chroma on the way back.
void fill_gradient(lf::I420Buffer& b) {
  // Luma climbs from 64 to at most 191 and falls back to 64 once x + y reaches 128. The largest
  // picture passed in is 64x32, where x + y ends at 94, so that jump does not occur.
  for (uint32_t y = 0; y < b.height(); ++y)
    for (uint32_t x = 0; x < b.width(); ++x) b.mutable_data_y()[y * b.stride_y() + x] = uint8_t(64 + (x + y) % 128);
  for (uint32_t y = 0; y < b.chroma_height(); ++y)
    for (uint32_t x = 0; x < b.chroma_width(); ++x) {
      // U depends on the column only and V on the row only, and they start 32 apart (112 and 144).
      // Swapped planes would therefore miss the round-trip tolerance of 3 at the very first
      // sample.
      b.mutable_data_u()[y * b.stride_u() + x] = uint8_t(112 + x % 32);
      b.mutable_data_v()[y * b.stride_v() + x] = uint8_t(144 - y % 32);
    }
}

// Writes only the visible width of each row and steps by the stride, so padding bytes keep
// whatever they held. Chroma loops use the buffer's own rounded-up chroma size.
void fill_flat(lf::I420Buffer& b, uint8_t y, uint8_t u, uint8_t v) {
  for (uint32_t r = 0; r < b.height(); ++r) std::fill_n(b.mutable_data_y() + r * b.stride_y(), b.width(), y);
  for (uint32_t r = 0; r < b.chroma_height(); ++r) {
    std::fill_n(b.mutable_data_u() + r * b.stride_u(), b.chroma_width(), u);
    std::fill_n(b.mutable_data_v() + r * b.stride_v(), b.chroma_width(), v);
  }
}

// Returns the largest absolute sample difference. Each plane has its own stride, so buffers with
// different padding can be compared and the padding is not read; an empty area gives 0.
int max_plane_diff(const uint8_t* a, uint32_t sa, const uint8_t* b, uint32_t sb, uint32_t w, uint32_t h) {
  int worst = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) worst = std::max(worst, std::abs(int(a[y * sa + x]) - int(b[y * sb + x])));
  return worst;
}

// The same measure against one constant: a result of 0 proves that each visible sample equals the
// value.
int max_diff_from(const uint8_t* a, uint32_t sa, uint8_t value, uint32_t w, uint32_t h) {
  int worst = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) worst = std::max(worst, std::abs(int(a[y * sa + x]) - int(value)));
  return worst;
}

}  // namespace

TEST(FrameBuffer, LayoutOfANewI420Buffer) {
  auto b = lf::new_i420_buffer(5, 3);
  // Chroma sizes round up, so odd pictures keep their last column and row: 5x3 luma gives (5 + 1)
  // / 2 = 3 by (3 + 1) / 2 = 2 chroma. The spans are stride times rows, 5 * 3 = 15 and 3 * 2 = 6.
  EXPECT_EQ(b->stride_y(), 5u);
  EXPECT_EQ(b->stride_u(), 3u);
  EXPECT_EQ(b->stride_v(), 3u);
  EXPECT_EQ(b->chroma_width(), 3u);
  EXPECT_EQ(b->chroma_height(), 2u);
  auto p = lf::planes_of(*b);
  EXPECT_EQ(p.y.size(), 15u);
  EXPECT_EQ(p.u.size(), 6u);
  EXPECT_EQ(p.v.size(), 6u);

  // The last three arguments are the Y, U and V strides. The V span covers the full stride on its
  // last row too: 6 * 2 rows = 12 bytes, though only 3 bytes per row are visible.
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
  auto view = generic->to_i420();
  auto copy = lf::copy_i420_buffer(*generic);
  generic.reset();  // the views hold their own references
  // A write through the view must show in the original, while the copy keeps the old 50. The U
  // write below tests the other direction: changing the copy leaves the original at 60.
  view->mutable_data_y()[0] = 99;
  EXPECT_EQ(b->data_y()[0], 99);
  EXPECT_EQ(copy->data_y()[0], 50);
  copy->mutable_data_u()[0] = 1;
  EXPECT_EQ(b->data_u()[0], 60);
}

TEST(FrameBuffer, Nv12ConvertsToI420OfTheSameSize) {
  auto nv12 = lf::new_nv12_buffer(7, 5);
  for (uint32_t y = 0; y < 5; ++y) std::fill_n(nv12->mutable_data_y() + y * nv12->stride_y(), 7, uint8_t(80));
  // A 7x5 picture has 4x3 chroma samples. NV12 interleaves them, so sample x sits at bytes 2x and
  // 2x + 1 and each row needs 8 bytes.
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 4; ++x) {
      nv12->mutable_data_uv()[y * nv12->stride_uv() + 2 * x] = 90;       // U
      nv12->mutable_data_uv()[y * nv12->stride_uv() + 2 * x + 1] = 200;  // V
    }
  auto generic = nv12->as_buffer();
  EXPECT_EQ(generic->buffer_type(), int32_t(lf::VideoFrameBufferType::NV12));
  // get_i420 does not convert: for an NV12 buffer its result is empty. to_i420 below does the
  // conversion.
  EXPECT_TRUE(generic->get_i420()->empty());
  auto i420 = generic->to_i420();
  ASSERT_EQ(i420->width(), 7u);
  ASSERT_EQ(i420->height(), 5u);
  // These samples sit on the odd edges, where a size rounded down would lose data: luma column 6
  // is the last of 7, chroma column 3 the last of 4, and chroma row 2 the last of 3.
  EXPECT_EQ(i420->data_y()[6], 80);
  EXPECT_EQ(i420->data_u()[3], 90);
  EXPECT_EQ(i420->data_v()[2 * i420->stride_v() + 3], 200);
  // Equal pointers prove that get_nv12 exposes the original pixels and not a copy.
  EXPECT_EQ(generic->get_nv12()->data_y(), nv12->data_y());
}

// Where each colour lands in memory, per byte order (libyuv names the
// components from the most significant byte of a little-endian word).
TEST(FrameBuffer, RgbByteOrders) {
  struct Case {
    lf::VideoFormatType format;
    int r, g, b, a;  // byte offsets within a pixel
  };
  const Case cases[] = {
      {lf::VideoFormatType::ARGB, 2, 1, 0, 3},
      {lf::VideoFormatType::BGRA, 1, 2, 3, 0},
      {lf::VideoFormatType::ABGR, 0, 1, 2, 3},
      {lf::VideoFormatType::RGBA, 3, 2, 1, 0},
  };
  // Limited-range BT.601 pure red: Y 81, U 90, V 240.
  auto red = lf::new_i420_buffer(4, 2);
  // The conversion gives R = 1.164 * 65 + 1.596 * 112, about 254, while G and B come out near or
  // below 0 and clamp. Hence the bounds of 250 and 5 instead of exact values.
  fill_flat(*red, 81, 90, 240);
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.format));
    std::vector<uint8_t> rgb(4 * 4 * 2);
    ASSERT_TRUE(lf::i420_to_rgb(c.format, lf::planes_of(*red), rgb, 16, 4, 2).has_value());
    // The offsets index the first pixel. For ARGB, the little-endian word has blue in its lowest
    // byte, so memory reads B, G, R, A and red is at offset 2.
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
      {lf::VideoFormatType::ARGB, 64, 32, 2, 3},  {lf::VideoFormatType::BGRA, 64, 32, 2, 3},
      {lf::VideoFormatType::ABGR, 64, 32, 2, 3},  {lf::VideoFormatType::RGBA, 64, 32, 2, 3},
      {lf::VideoFormatType::ARGB, 33, 17, 2, 3},  // odd sizes: the last chroma column/row is half a block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.format) << " " << c.width << "x" << c.height);
    auto src = lf::new_i420_buffer(c.width, c.height);
    fill_gradient(*src);
    // Padding makes the stride differ from width * 4, so code that ignored the stride would shift
    // each later row. For width 33 it is 132 + 12 = 144 bytes.
    const uint32_t stride = c.width * 4 + 12;  // padded rows
    std::vector<uint8_t> rgb(stride * c.height);
    ASSERT_TRUE(lf::i420_to_rgb(c.format, lf::planes_of(*src), rgb, stride, int(c.width), int(c.height)));
    auto back = lf::new_i420_buffer(c.width, c.height);
    ASSERT_TRUE(lf::rgb_to_i420(c.format, rgb, stride, lf::mutable_planes_of(*back), int(c.width), int(c.height)));
    EXPECT_LE(max_plane_diff(src->data_y(), src->stride_y(), back->data_y(), back->stride_y(), c.width, c.height),
              c.luma_tolerance);
    // Chroma is compared over its own rounded-up size, 17x9 for the 33x17 case, so the
    // half-covered edge blocks are checked too.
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
  std::vector<uint8_t> rgb(16 * 4);
  // The destination holds exactly 4 rows of 16 bytes, so the size check has to use 4, the
  // magnitude of the height. With neutral chroma, luma 235 becomes 255 and luma 16 becomes 0.
  ASSERT_TRUE(lf::i420_to_rgb(lf::VideoFormatType::ARGB, lf::planes_of(*src), rgb, 16, 4, -4));
  EXPECT_EQ(rgb[3 * 16 + 1], 255);  // the white row is now at the bottom
  EXPECT_EQ(rgb[1], 0);
}

TEST(FrameBuffer, ScalingGivesTheRequestedSizes) {
  struct Case {
    uint32_t sw, sh, dw, dh;
  };
  // The cases cover halving, a non-integer ratio, odd sizes, enlarging, and a 1x1 target, whose
  // chroma planes still hold one sample each.
  const Case cases[] = {{1280, 720, 640, 360}, {1920, 1080, 1280, 720}, {5, 3, 3, 2}, {2, 2, 64, 36}, {640, 360, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
    auto src = lf::new_i420_buffer(c.sw, c.sh);
    fill_flat(*src, 120, 70, 180);
    auto out = lf::scale_i420_buffer(*src, c.dw, c.dh);
    ASSERT_EQ(out->width(), c.dw);
    ASSERT_EQ(out->height(), c.dh);
    // On a flat picture each filtered sample is an average of equal values, so the result must
    // match exactly. A difference would point to pixels read from outside the plane or left
    // unwritten.
    EXPECT_EQ(max_diff_from(out->data_y(), out->stride_y(), 120, c.dw, c.dh), 0);
    EXPECT_EQ(max_diff_from(out->data_u(), out->stride_u(), 70, out->chroma_width(), out->chroma_height()), 0);
    EXPECT_EQ(max_diff_from(out->data_v(), out->stride_v(), 180, out->chroma_width(), out->chroma_height()), 0);
  }
}

TEST(FrameBuffer, ScalingIntoAnInvalidSizeIsAnError) {
  auto src = lf::new_i420_buffer(8, 8);
  auto dst = lf::new_i420_buffer(4, 4);
  // The planes are large enough, so only the zero width is at fault. libyuv's return code comes
  // back as an error value, unlike the undersized planes in the death test, which end the process.
  auto result = lf::i420_scale(lf::planes_of(*src), 8, 8, lf::mutable_planes_of(*dst), 0, 4);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "libyuv error: -1");
}

TEST(FrameBufferDeathTest, UndersizedPlanesStopBeforeWriting) {
  // The "threadsafe" style runs the test binary afresh for each death check instead of continuing
  // in a plain fork, so threads already running in the parent do not matter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto src = lf::new_i420_buffer(4, 4);
  // One byte less than the 16 * 4 = 64 that the call needs, which pins the exact limit of the
  // check.
  std::vector<uint8_t> short_dst(16 * 4 - 1);
  EXPECT_DEATH((void)lf::i420_to_rgb(lf::VideoFormatType::ARGB, lf::planes_of(*src), short_dst, 16, 4, 4),
               "dst isn't large enough");
  auto planes = lf::planes_of(*src);
  // Cuts the 2x2 U plane from 4 bytes to 3. The call below passes a negative height, so source
  // planes must be checked by magnitude as well.
  planes.u = planes.u.first(planes.u.size() - 1);
  std::vector<uint8_t> dst(16 * 4);
  EXPECT_DEATH((void)lf::i420_to_rgb(lf::VideoFormatType::ARGB, planes, dst, 16, 4, -4), "src_u isn't large enough");
  // 2147483648 is 2^31, one above the largest signed 32-bit value, so this Y stride cannot be
  // passed on as an int.
  EXPECT_DEATH(lf::new_i420_buffer(4, 4, 2147483648u, 2, 2), "signed 32-bit");
}
