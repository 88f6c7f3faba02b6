// The compositor's pure rules: colour conversion, labels and addresses,
// border colours, sizes, dark bars and the crop's confirmation.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "view/compositor/content_crop.hpp"
#include "view/compositor/labels.hpp"
#include "view/compositor/overlay_layer.hpp"
#include "view/compositor/sizing.hpp"
#include "view/compositor/video_color.hpp"

namespace tavix::compositor {
namespace {

using publisher::ColorProfile;
using publisher::MatrixCoefficients;
using publisher::PixelRange;

// Converts a single pixel as a 1 x 1 picture, with one byte per plane and strides of 1. The check
// is an EXPECT because ASSERT needs a function that returns void. A refused conversion returns
// four zeros, whose alpha of 0 can't match an expected pixel with alpha 255.
std::array<std::uint8_t, 4> convert_one(std::uint8_t y, std::uint8_t u, std::uint8_t v, ColorProfile p) {
  const std::uint8_t ys[1] = {y}, us[1] = {u}, vs[1] = {v};
  auto out = video_color::i420_to_bgra({ys, 1, us, 1, vs, 1, 1, 1}, p);
  EXPECT_TRUE(out);
  if (!out) return {};
  return {(*out)[0], (*out)[1], (*out)[2], (*out)[3]};
}

TEST(VideoColor, GoldenPixels) {
  const ColorProfile bt709_full{.matrix = MatrixCoefficients::bt709, .range = PixelRange::full};
  const ColorProfile bt601_video{.matrix = MatrixCoefficients::bt601, .range = PixelRange::video};
  struct Case {
    std::uint8_t y, u, v;
    ColorProfile profile;
    std::array<std::uint8_t, 4> bgra;
  };
  // Full-range BT.709 on {81, 90, 240}: red is 81 + 1.5748 * 112 = 257.4, clamped to 255; green is
  // 81 + 0.1873 * 38 - 0.4681 * 112 = 35.7, so 36; blue is 81 - 1.8556 * 38 = 10.5, just below the
  // half, so 10. The two video-range rows pin that range's ends: luma 235 becomes 255 and 16
  // becomes 0.
  const Case cases[] = {
      {128, 128, 128, bt709_full, {128, 128, 128, 255}},
      {81, 90, 240, bt709_full, {10, 36, 255, 255}},
      {0, 0, 0, bt709_full, {0, 84, 0, 255}},
      {255, 255, 255, bt709_full, {255, 172, 255, 255}},
      {200, 100, 150, bt709_full, {148, 195, 235, 255}},
      {235, 128, 128, bt601_video, {255, 255, 255, 255}},
      {16, 128, 128, bt601_video, {0, 0, 0, 255}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(convert_one(c.y, c.u, c.v, c.profile), c.bgra) << int(c.y) << "," << int(c.u) << "," << int(c.v);
}

TEST(VideoColor, ChromaIsSharedByTwoByTwoBlocksAndOddSizesTakeTheLargerHalf) {
  // 3 x 3: chroma 2 x 2; the right column and bottom row use the second sample.
  std::vector<std::uint8_t> y(9, 128), u = {128, 255, 128, 0}, v = {128, 128, 128, 128};
  // The expected 128 for neutral chroma also pins the default profile to full range, since video
  // range would stretch luma 128 to about 130.
  auto out = video_color::i420_to_bgra({y, 3, u, 2, v, 2, 3, 3}, {});
  ASSERT_TRUE(out);
  // Blue is byte 0 of a BGRA pixel and depends on U but not on V, so it shows which U sample a
  // pixel took. Pixel (2, 0) reads U = 255 and saturates at 255; pixel (2, 2) reads U = 0 and
  // clamps to 0.
  auto blue = [&](int x, int row) { return (*out)[(row * 3 + x) * 4]; };
  EXPECT_EQ(blue(0, 0), 128);
  EXPECT_EQ(blue(1, 0), 128);
  EXPECT_EQ(blue(2, 0), 255);
  EXPECT_EQ(blue(2, 1), 255);
  EXPECT_EQ(blue(0, 2), 128);
  EXPECT_EQ(blue(2, 2), 0);
}

TEST(VideoColor, RefusesPlanesThatDoNotHoldThePicture) {
  // A 3 x 3 picture needs 9 luma bytes and 2 x 2 = 4 bytes in each chroma plane; these vectors
  // hold exactly that, so taking one byte away must be noticed.
  std::vector<std::uint8_t> y(9, 0), c(4, 128);
  struct Case {
    const char* what;
    video_color::I420View view;
  };
  const std::vector<std::uint8_t> short_y(8, 0), short_c(3, 128);
  // Each row spoils one thing in an otherwise valid view. The last is about wrap-around: with a
  // 64-bit size_t the end of the third row, 2 * (SIZE_MAX / 2) + 3, wraps to 1, which would seem
  // to fit into nine bytes.
  const Case cases[] = {
      {"width 0", {y, 3, c, 2, c, 2, 0, 3}},
      {"height 0", {y, 3, c, 2, c, 2, 3, 0}},
      {"luma stride below width", {y, 2, c, 2, c, 2, 3, 3}},
      {"U stride below chroma width", {y, 3, c, 1, c, 2, 3, 3}},
      {"V stride below chroma width", {y, 3, c, 2, c, 1, 3, 3}},
      {"luma one byte short", {short_y, 3, c, 2, c, 2, 3, 3}},
      {"U plane short of two rows", {y, 3, short_c, 2, c, 2, 3, 3}},
      {"V plane short of two rows", {y, 3, c, 2, short_c, 2, 3, 3}},
      {"stride times height overflows", {y, SIZE_MAX / 2, c, 2, c, 2, 3, 3}},
  };
  for (const auto& k : cases) EXPECT_FALSE(video_color::i420_to_bgra(k.view, {})) << k.what;
  // The unspoiled view is accepted, so the refusals above come from the spoiled value and not from
  // the rest of the setup.
  EXPECT_TRUE(video_color::i420_to_bgra({y, 3, c, 2, c, 2, 3, 3}, {}));
}

// The vector path against the plain one. Both are the same integers, so
// every byte must agree: for every (Y, U, V) there is, on both matrices, and
// on random frames of odd sizes and padded strides in every profile, where
// the vector loops' tails and the shared chroma of odd edges are exercised.
class VectorPath {
 public:
  // The guard lives until the result has been built, then puts the switch back, so neither
  // function leaves its setting behind for other tests.
  static std::vector<std::uint8_t> plain(const video_color::I420View& in, ColorProfile p, std::size_t pitch) {
    VectorPath off(false);
    return run(in, p, pitch);
  }
  static std::vector<std::uint8_t> vector(const video_color::I420View& in, ColorProfile p, std::size_t pitch) {
    VectorPath on(true);
    return run(in, p, pitch);
  }

 private:
  // Sets the process-wide switch and keeps the value the setter returns, which the destructor
  // passes back. The constructor is private, so the switch can't be held beyond one call of plain
  // or vector.
  explicit VectorPath(bool on) : was_(video_color::testing::set_vector_conversion(on)) {}
  ~VectorPath() { video_color::testing::set_vector_conversion(was_); }
  // The pitch is in bytes and must be at least width * 4. The returned buffer includes the gaps
  // between rows, so comparing two results compares the gaps as well.
  static std::vector<std::uint8_t> run(const video_color::I420View& in, ColorProfile p, std::size_t pitch) {
    // A marked pitch gap shows a write past the row.
    std::vector<std::uint8_t> out(pitch * in.height, 0xA5);
    EXPECT_TRUE(video_color::i420_to_bgra_into(in, p, out.data(), pitch));
    return out;
  }
  bool was_;
};

// Both matrices in both ranges. The video-range entries check that turning the vector switch on
// leaves their output unchanged.
const ColorProfile kAllProfiles[] = {{.matrix = MatrixCoefficients::bt709, .range = PixelRange::full},
                                     {.matrix = MatrixCoefficients::bt601, .range = PixelRange::full},
                                     {.matrix = MatrixCoefficients::bt709, .range = PixelRange::video},
                                     {.matrix = MatrixCoefficients::bt601, .range = PixelRange::video}};

// 4096 x 4096 holding every (Y, U, V): each (U, V) pair owns 64 chroma
// samples, whose 2 x 2 blocks carry the luma values 0..255 between them.
struct EveryPixelValue {
  // 4096 * 4096 is 2^24, exactly the number of (Y, U, V) byte triples, so each triple occurs once.
  // The 2048 * 2048 chroma samples are 64 for each of the 65536 (U, V) pairs.
  static constexpr std::uint32_t w = 4096, h = 4096, cw = w / 2;
  std::vector<std::uint8_t> y, u, v;
  // Members are initialised in the order of declaration, so v can take its size from u only while
  // u is declared before it.
  EveryPixelValue() : y(std::size_t{w} * h), u(std::size_t{cw} * (h / 2)), v(u.size()) {
    // For c = 131372, pair is 300 and group is 2, so U = 1 and V = 44. The sample sits at chroma
    // column 300, row 64, and its block, columns 600 and 601 of rows 128 and 129, gets luma 8, 9,
    // 10 and 11. Groups 0 to 63 thus cover luma 0 to 255.
    for (std::size_t c = 0; c < u.size(); ++c) {
      const std::size_t pair = c % 65536, group = c / 65536;
      u[c] = static_cast<std::uint8_t>(pair / 256);
      v[c] = static_cast<std::uint8_t>(pair % 256);
      const std::size_t cx = c % cw, cy = c / cw;
      for (int k = 0; k < 4; ++k) y[(cy * 2 + k / 2) * w + cx * 2 + k % 2] = static_cast<std::uint8_t>(group * 4 + k);
    }
  }
  video_color::I420View view() const { return {y, w, u, cw, v, cw, w, h}; }
};

TEST(VideoColor, VectorPathMatchesThePlainOneForEveryPixelValue) {
  // Without AVX2 both sides of the comparison would run the plain code and the test would pass
  // without showing anything, so it is skipped instead.
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 here: only the plain path runs";
  const EveryPixelValue picture;
  const auto in = picture.view();
  constexpr std::uint32_t w = EveryPixelValue::w;
  // Video range has no vector path; the odd sizes below show it stays plain.
  for (const ColorProfile p : {ColorProfile{.matrix = MatrixCoefficients::bt709, .range = PixelRange::full},
                               ColorProfile{.matrix = MatrixCoefficients::bt601, .range = PixelRange::full}}) {
    const auto a = VectorPath::plain(in, p, std::size_t{w} * 4);
    const auto b = VectorPath::vector(in, p, std::size_t{w} * 4);
    // Both buffers have the same pitch and height, so b is as long as a, which this three-iterator
    // form requires. Dividing the reported offset by 4 gives the pixel, and the remainder gives
    // the channel in B, G, R, A order.
    const auto diff = std::mismatch(a.begin(), a.end(), b.begin());
    EXPECT_TRUE(diff.first == a.end()) << "matrix " << int(p.matrix) << " range " << int(p.range)
                                       << ": first difference at byte " << (diff.first - a.begin());
  }
}

TEST(VideoColor, VectorPathMatchesThePlainOneOnOddSizesAndPaddedStrides) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated. It must not be
  // zero: shifts and exclusive-ors would keep a zero state at zero for good.
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  const auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return static_cast<std::uint8_t>(seed >> 24);
  };
  struct Size {
    std::uint32_t w, h, pad;
  };
  // Around the 16- and 32-pixel steps of the vector loops and their tails.
  const Size sizes[] = {{1, 1, 0},  {2, 1, 3},  {3, 3, 0},  {15, 2, 1}, {16, 1, 0}, {17, 5, 7},   {31, 3, 0},
                        {33, 4, 5}, {47, 9, 2}, {48, 2, 0}, {63, 3, 1}, {64, 2, 0}, {1921, 3, 1}, {1920, 1080, 0}};
  for (const Size s : sizes) {
    // Halves are rounded up without adding first: a width of 17 gives 17 - 8 = 9 chroma columns.
    const std::size_t cw = s.w - s.w / 2, ch = s.h - s.h / 2;
    // The padding is counted in samples here and in whole pixels for the output. For 17 x 5 with
    // pad 7 the luma stride is 24, the chroma stride 16 and the output pitch 68 + 28 = 96 bytes.
    const std::size_t sy = s.w + s.pad, sc = cw + s.pad;
    std::vector<std::uint8_t> y(sy * s.h), u(sc * ch), v(sc * ch);
    for (auto& b : y) b = next();
    for (auto& b : u) b = next();
    for (auto& b : v) b = next();
    const video_color::I420View in{y, sy, u, sc, v, sc, s.w, s.h};
    const std::size_t pitch = std::size_t{s.w} * 4 + s.pad * 4;
    for (const ColorProfile p : kAllProfiles) {
      EXPECT_EQ(VectorPath::plain(in, p, pitch), VectorPath::vector(in, p, pitch))
          << s.w << "x" << s.h << " pad " << s.pad << " matrix " << int(p.matrix) << " range " << int(p.range);
    }
  }
}

// The compositor's own conversion (libyuv's, for bt709 full) against the
// integer reference: never more than one level apart on any channel, for
// every (Y, U, V) and on odd sizes and padded strides, alpha 255, and
// nothing written past a row.
TEST(VideoColor, TheCompositorsConversionIsWithinOneLevelOfTheReference) {
  // Returns the largest channel difference between the two conversions. The default profile given
  // to the reference has to mean full-range BT.709, since the other function has that profile
  // fixed.
  const auto worst = [](const video_color::I420View& in, std::size_t pitch) {
    // The second vector is copied from the first while that still holds nothing but the marker
    // byte, so both start out equal; it must stay ahead of the conversions.
    std::vector<std::uint8_t> want(pitch * in.height, 0xA5), got(want);
    EXPECT_TRUE(video_color::i420_to_bgra_into(in, {}, want.data(), pitch));
    EXPECT_TRUE(video_color::bt709_full_i420_to_bgra_into(in, got.data(), pitch));
    int most = 0;
    for (std::size_t row = 0; row < in.height; ++row)
      for (std::size_t i = 0; i < pitch; ++i) {
        const std::size_t at = row * pitch + i;
        // Bytes past the visible row must still hold the marker. They are skipped after that
        // check, so the gap never counts towards the colour difference.
        if (i >= std::size_t{in.width} * 4) {
          EXPECT_EQ(got[at], 0xA5) << "written past the row at byte " << i << " of row " << row;
          continue;
        }
        // Alpha is checked exactly, because the one-level tolerance below would let 254 through.
        if (i % 4 == 3) {
          EXPECT_EQ(got[at], 255);
        }
        most = std::max(most, std::abs(int(got[at]) - int(want[at])));
      }
    return most;
  };
  const EveryPixelValue picture;
  EXPECT_LE(worst(picture.view(), std::size_t{EveryPixelValue::w} * 4), 1) << "over every (Y, U, V)";

  std::uint64_t seed = 0x2545F4914F6CDD1DULL;
  const auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return static_cast<std::uint8_t>(seed >> 24);
  };
  // The first entry names the element type and the bare braces after it take that type. The sizes
  // mix odd and even edges, with and without padding.
  for (const auto [w, h, pad] :
       {std::array<std::uint32_t, 3>{1, 1, 0}, {3, 3, 2}, {17, 5, 7}, {1401, 788, 0}, {1921, 3, 1}}) {
    const std::size_t cw = w - w / 2, ch = h - h / 2, sy = w + pad, sc = cw + pad;
    std::vector<std::uint8_t> y(sy * h), u(sc * ch), v(sc * ch);
    for (auto* plane : {&y, &u, &v})
      for (auto& b : *plane) b = next();
    EXPECT_LE(worst({y, sy, u, sc, v, sc, w, h}, std::size_t{w} * 4 + pad * 4), 1) << w << "x" << h << " pad " << pad;
  }
  // A 3 x 3 picture at a pitch of 12 writes 36 bytes, so the output is large enough and the luma
  // plane, 8 bytes instead of 9, is what gets the input refused.
  std::vector<std::uint8_t> out(64);
  const std::vector<std::uint8_t> short_luma(8), chroma(4);
  EXPECT_FALSE(video_color::bt709_full_i420_to_bgra_into({short_luma, 3, chroma, 2, chroma, 2, 3, 3}, out.data(), 12))
      << "a refused input, as the reference refuses it";
}

TEST(Labels, OwnersAreEncodedInjectively) {
  struct Case {
    const char* owner;
    const char* surface;
  };
  // Letters, digits, '-', '/' and ':' pass through; the other bytes here become '_' and two
  // lowercase hex digits, byte by byte, so a two-byte UTF-8 character gives two escapes. An empty
  // owner leaves two dashes together.
  const Case cases[] = {
      {"a b.c", "tavix-remote-a_20b_2ec-7"},
      {"\xc3\xa9", "tavix-remote-_c3_a9-7"},
      {"_", "tavix-remote-_5f-7"},
      {"Az09-/:", "tavix-remote-Az09-/:-7"},
      {"", "tavix-remote--7"},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_window_label({c.owner, 7}), c.surface) << c.owner;
  // Owners that a one-for-one replacement would merge stay apart.
  EXPECT_NE(remote_window_label({"a b", 1}), remote_window_label({"a.b", 1}));
  // This is why '_' itself is escaped: "a_20b" becomes a_5f20b, while "a b" becomes a_20b. If '_'
  // passed through, both owners would share one label.
  EXPECT_NE(remote_window_label({"a_20b", 1}), remote_window_label({"a b", 1}));
  // The prefix keeps a share's overlays apart from its remote window, although owner and number
  // are the same.
  EXPECT_EQ(control_overlay_label({"bob", 3}), "tavix-control-bob-3");
  EXPECT_EQ(pointer_overlay_label({"bob", 3}), "tavix-pointer-bob-3");
}

TEST(Labels, BorderColours) {
  struct Case {
    const char* name;
    const char* identity;
    std::optional<std::uint8_t> index;
    const char* colour;
  };
  // A valid index decides the colour by itself. Otherwise the name is hashed, and a name of
  // nothing but white space gives way to the identity: "Bob" hashes to (66 * 31 + 111) * 31 + 98 =
  // 66965, which is 5 modulo 6, the last palette entry.
  const Case cases[] = {
      {"anyone", "id", 2, "#7ff0a3"},
      {"a", "id", std::nullopt, "#6e8bff"},  // 97 mod 6 = 1
      {"   ", "Bob", std::nullopt, "#8fa6b8"},
      {"a", "id", 6, "#6e8bff"},                         // index 6 is no index
      {"\xe2\x80\x83", "Bob", std::nullopt, "#8fa6b8"},  // an em space is white space too
  };
  for (const auto& c : cases) EXPECT_EQ(owner_border_color(c.name, c.identity, c.index), c.colour) << c.name;
  // A character above U+FFFF hashes as its two surrogates: 0xD83D, 0xDE00.
  const std::uint32_t h = 0xD83Du * 31u + 0xDE00u;
  EXPECT_EQ(owner_border_color("\xf0\x9f\x98\x80", "x", std::nullopt), kParticipantPalette[h % 6]);
}

TEST(Labels, SurfaceAddressEncoding) {
  // One parameter object is changed step by step below, so later checks still see the earlier
  // changes.
  SurfacePageParams p;
  p.window_id = 42;
  p.owner_identity = "user-1";
  p.owner_display_name = "Ann";
  p.title = "Q&A notes";
  p.source_kind = publisher::ShareKind::display_region;
  p.share_instance_id = "s.1";
  p.control_mode = platform::input::ControlMode::full_control;
  const std::string base = surface_page_address(p);
  // The whole address is compared, so the order of the parameters is pinned too. '-' and '.' are
  // percent-encoded along with the space and '&', and the colour's '#' travels as %23, hence the
  // substr(1) that drops the plain one.
  EXPECT_EQ(base,
            "compositor/surface.html?windowId=42&owner=Ann&title=Q%26A%20notes&ownerIdentity=user%2D1&borderColor=%23" +
                owner_border_color("Ann", "user-1", std::nullopt).substr(1) +
                "&borderStroke=4&borderRadius=10&remoteControl=0&targetKind=display_region&shareInstanceId=s%2E1"
                "&controlMode=fullControl");
  // Index 5 is the last of the six palette entries. With 6 the parameter is left out altogether
  // instead of being sent with a value the palette lacks.
  p.palette_index = 5;
  EXPECT_NE(surface_page_address(p).find("&ownerPaletteIndex=5"), std::string::npos);
  p.palette_index = 6;
  EXPECT_EQ(surface_page_address(p).find("ownerPaletteIndex"), std::string::npos);
  // The query and the fragment are cut from the source address. The search is for b%3D1 because
  // values are encoded here; a plain b=1 would not be found even if the query had been kept.
  p.source_url = "https://example.com/a?b=1#c";
  EXPECT_NE(surface_page_address(p).find("&url=https%3A%2F%2Fexample%2Ecom%2Fa"), std::string::npos);
  EXPECT_EQ(surface_page_address(p).find("b%3D1"), std::string::npos);
  // An ftp address yields no url parameter at all, not an empty one.
  p.source_url = "ftp://example.com/a";
  EXPECT_EQ(surface_page_address(p).find("&url="), std::string::npos);
  // A missing share instance keeps its parameter with an empty value, unlike the palette index and
  // the url, which disappear. The closing '&' in the search proves that the value is empty.
  p.share_instance_id.reset();
  EXPECT_NE(surface_page_address(p).find("&shareInstanceId=&"), std::string::npos);
}

TEST(Sizing, InitialSurfaceSize) {
  struct Case {
    std::uint32_t w, h;
    std::optional<std::pair<double, double>> work;
    std::pair<int, int> size;
  };
  // Sizes include a 44-pixel header. In the first row the outer height 832 is 0.8 of 1040; the
  // video gets 832 - 44 = 788, and 788 * 16 / 9 = 1400.9 rounds to 1401. Small sources are not
  // enlarged on large screens, an empty source counts as 1 x 1, and a missing work area or one
  // with a zero side sets no limit.
  const Case cases[] = {
      {3840, 2160, std::make_pair(1920.0, 1040.0), {1401, 832}},
      {800, 600, std::make_pair(1920.0, 1080.0), {800, 644}},
      {800, 600, std::make_pair(3840.0, 2160.0), {800, 644}},
      {0, 0, std::make_pair(1920.0, 1080.0), {1, 45}},
      {1280, 720, std::nullopt, {1280, 764}},
      {1280, 720, std::make_pair(0.0, 1080.0), {1280, 764}},
  };
  for (const auto& c : cases) EXPECT_EQ(initial_surface_size(c.w, c.h, c.work), c.size) << c.w << "x" << c.h;
}

TEST(Sizing, ResizeKeepsTheSourceAspectBelowTheHeader) {
  // The start frame is an 800 x 600 video under the 44-pixel header, the same 4:3 shape as the
  // source, so the expected changes come from the drag alone.
  const OuterFrame start{100, 100, 800, 644};
  const std::pair<std::uint32_t, std::uint32_t> source{1600, 1200};
  struct Case {
    const char* direction;
    double dx, dy;
    OuterFrame out;
  };
  // Pulling East by 200 gives width 1000, so 750 of video and 794 in all. Pulling North by 100
  // moves the top edge to 200 and leaves 500 of video, hence 500 * 4 / 3 wide. West moves x by the
  // 100 that the width loses, which keeps the right edge at 900.
  const Case cases[] = {
      {"East", 200, 0, {100, 100, 1000, 794}},
      {"North", 0, 100, {100, 200, 500 * (4.0 / 3.0), 544}},
      {"West", 100, 0, {200, 100, 700, 569}},
      {"SouthEast", 400, 30, {100, 100, 1200, 944}},  // the larger horizontal move wins
      {"SouthEast", 10, 300, {100, 100, 1200, 944}},  // 900 high -> 1200 wide
      {"East", -700, 0, {100, 100, 300, 269}},        // never narrower than 300
  };
  for (const auto& c : cases) {
    // The parsed direction is optional, so the ASSERT has to stop the test before it is
    // dereferenced below.
    auto d = parse_resize_direction(c.direction);
    ASSERT_TRUE(d) << c.direction;
    const auto f = resize_frame(*d, start, c.dx, c.dy, source);
    EXPECT_NEAR(f.x, c.out.x, 1e-9) << c.direction << " " << c.dx << " " << c.dy;
    EXPECT_NEAR(f.y, c.out.y, 1e-9) << c.direction;
    EXPECT_NEAR(f.width, c.out.width, 1e-9) << c.direction;
    EXPECT_NEAR(f.height, c.out.height, 1e-9) << c.direction;
  }
  // Direction names are matched with their case.
  EXPECT_FALSE(parse_resize_direction("east"));
  // Without a known source the start frame's video gives the aspect.
  const auto f = resize_frame(ResizeDirection::east, start, 200, 0, std::nullopt);
  EXPECT_NEAR(f.height, 1000.0 * 600 / 800 + 44, 1e-9);
  // A very wide source: at least 150 x aspect wide.
  const auto wide = resize_frame(ResizeDirection::east, start, -700, 0, std::make_pair(4000u, 1000u));
  EXPECT_NEAR(wide.width, 600, 1e-9);
  EXPECT_NEAR(wide.height, 150 + 44, 1e-9);
}

TEST(Sizing, CropHeightKeepsTheWidth) {
  // The crop's height is scaled to the window's width and rounded: 1000 * 800 / 1920 = 416.7, so
  // 417 under the 44-pixel header.
  EXPECT_EQ(surface_height_for(1000, 1920, 800), 44 + 417);
  EXPECT_EQ(surface_height_for(800, 1920, 1080), 44 + 450);
}

// Builds an evenly grey frame: chroma is neutral at 128, the strides have no padding, and chroma
// sizes are rounded up for odd pictures.
DecodedFrame luma_frame(std::uint32_t w, std::uint32_t h, std::uint8_t fill) {
  DecodedFrame f;
  f.width = w;
  f.height = h;
  f.stride_y = w;
  f.stride_u = f.stride_v = w - w / 2;
  f.y.assign(std::size_t{w} * h, fill);
  f.u.assign(f.stride_u * (h - h / 2), 128);
  f.v = f.u;
  return f;
}

// Nothing is clamped here: from + count must not exceed the height, or the fill runs past the luma
// plane. A count of 0 paints nothing.
void paint_rows(DecodedFrame& f, std::uint32_t from, std::uint32_t count, std::uint8_t luma) {
  for (std::uint32_t r = from; r < from + count; ++r)
    std::fill_n(f.y.begin() + static_cast<std::ptrdiff_t>(r * f.stride_y), f.width, luma);
}

// The same precondition holds for the width; a column range that is too long would spill into the
// next row.
void paint_cols(DecodedFrame& f, std::uint32_t from, std::uint32_t count, std::uint8_t luma) {
  for (std::uint32_t r = 0; r < f.height; ++r)
    for (std::uint32_t c = from; c < from + count; ++c) f.y[r * f.stride_y + c] = luma;
}

TEST(DarkBars, Scan) {
  // Luma 16 lies below the dark limit of 26 and the content's 120 well above it. Bars of 140 and
  // 140 leave 1080 - 280 = 800 rows.
  auto letterbox = [](std::uint32_t top, std::uint32_t bottom) {
    auto f = luma_frame(1920, 1080, 120);
    paint_rows(f, 0, top, 16);
    paint_rows(f, 1080 - bottom, bottom, 16);
    return f;
  };
  EXPECT_EQ(scan_dark_bars(letterbox(140, 140), publisher::ShareKind::window), (PixelRect{0, 140, 1920, 800}));
  // Bars below 6 are ignored, bars that differ by more than 2 are not taken for a letterbox, and a
  // display region is not cropped even with perfect bars.
  EXPECT_FALSE(scan_dark_bars(letterbox(5, 5), publisher::ShareKind::window));
  EXPECT_FALSE(scan_dark_bars(letterbox(10, 20), publisher::ShareKind::window));
  EXPECT_FALSE(scan_dark_bars(letterbox(140, 140), publisher::ShareKind::display_region));
  EXPECT_FALSE(scan_dark_bars(luma_frame(100, 100, 0), publisher::ShareKind::window)) << "all dark";
  // The 20-row bars would qualify in a wider frame, so the width of 63 is what rules this one out.
  auto narrow = luma_frame(63, 200, 120);
  paint_rows(narrow, 0, 20, 0);
  paint_rows(narrow, 180, 20, 0);
  EXPECT_FALSE(scan_dark_bars(narrow, publisher::ShareKind::window)) << "under 64 wide";
  // Odd bars: x and y made even, sizes rounded up to even.
  auto pillar = luma_frame(200, 100, 120);
  // Seven dark columns on each side leave 200 - 14 = 186, already even, while the left edge moves
  // from 7 down to 6.
  paint_cols(pillar, 0, 7, 10);
  paint_cols(pillar, 193, 7, 10);
  EXPECT_EQ(scan_dark_bars(pillar, publisher::ShareKind::display), (PixelRect{6, 0, 186, 100}));
  // A few bright pixels in a bar row (under 5 %) keep it dark.
  auto noisy = letterbox(140, 140);
  // 90 of 1920 samples is 4.7 %, so 1830 dark ones remain, above the 1824 that make up 95 %.
  std::fill_n(noisy.y.begin() + 10 * 1920, 90, 200);
  EXPECT_EQ(scan_dark_bars(noisy, publisher::ShareKind::window), (PixelRect{0, 140, 1920, 800}));
  auto truncated = letterbox(140, 140);
  truncated.y.resize(truncated.y.size() - 1);
  EXPECT_FALSE(scan_dark_bars(truncated, publisher::ShareKind::window)) << "a short luma plane is not read";
}

// The bars by their definition, each row and column counted whole: the
// scan's early stops must give the same answer for every frame.
std::optional<PixelRect> bars_by_definition(const DecodedFrame& f) {
  // Repeats the rules on bar depth but not those on share kind, least width or a short luma plane.
  // Callers must therefore compare it for a window share, with a complete frame at least 64 wide.
  const std::uint32_t w = f.width, h = f.height;
  auto dark_row = [&](std::uint32_t r) {
    std::uint64_t n = 0;
    for (std::uint32_t c = 0; c < w; ++c) n += f.y[r * f.stride_y + c] < 26;
    // The 95 % test stays in integers, so the limit itself is exact: 95 dark samples of 100 pass
    // and 94 fail.
    return n * 100 >= std::uint64_t{w} * 95;
  };
  auto dark_col = [&](std::uint32_t c) {
    std::uint64_t n = 0;
    for (std::uint32_t r = 0; r < h; ++r) n += f.y[r * f.stride_y + c] < 26;
    return n * 100 >= std::uint64_t{h} * 95;
  };
  // Each depth is counted from its own edge without regard to the opposite one, so an all-dark
  // frame gives top and bottom both equal to h.
  std::uint32_t top = 0, bottom = 0, left = 0, right = 0;
  while (top < h && dark_row(top)) ++top;
  while (bottom < h && dark_row(h - 1 - bottom)) ++bottom;
  while (left < w && dark_col(left)) ++left;
  while (right < w && dark_col(w - 1 - right)) ++right;
  if (std::max(std::max(top, bottom), std::max(left, right)) < 6) return std::nullopt;
  // More than 16 rows and columns must remain: in 100 rows, bars of 41 and 42 leave 17 and pass,
  // while 42 and 42 leave 16 and fail. The sums are signed so that h - 16 can go negative in tiny
  // frames. This has to come before the unsigned subtraction below, which would wrap for
  // overlapping bars.
  if (std::int64_t{top} + bottom >= std::int64_t{h} - 16 || std::int64_t{left} + right >= std::int64_t{w} - 16)
    return std::nullopt;
  // Widening to signed before subtracting matters, since the difference of two unsigned depths
  // would wrap when the second is larger.
  if (std::abs(std::int64_t{left} - right) > 2 || std::abs(std::int64_t{top} - bottom) > 2) return std::nullopt;
  // Bars of 7 above and 6 below in 100 rows leave 87; the top goes down to 6 and the height up to
  // 88, which still ends at row 94 where the lower bar begins.
  const std::uint32_t width = w - left - right, height = h - top - bottom;
  return PixelRect{left & ~1U, top & ~1U, width + (width & 1U), height + (height & 1U)};
}

TEST(DarkBars, TheScanAgreesWithTheDefinitionOnBarsOfEveryDepthAndContent) {
  // Bars of depths near every limit (the 2 apart, the 16 left between,
  // half the frame) over bright, dark and nearly dark content, with bright
  // specks at and around the 5 % a dark row or column may carry, and a
  // bright strip across a dark window (a barcode over a black window).
  // Bar rows carrying exactly 5 % bright samples are dark; one more is not.
  for (const std::uint32_t bright : {5u, 6u}) {
    auto f = luma_frame(100, 100, 120);
    paint_rows(f, 0, 10, 10);
    paint_rows(f, 90, 10, 10);
    // The bright samples go into the outermost rows, 0 and 99. With six of them those rows are no
    // longer dark, so both counts stop at zero although nine dark rows follow.
    for (std::uint32_t r : {0u, 99u}) std::fill_n(f.y.begin() + r * 100, bright, 200);
    EXPECT_EQ(scan_dark_bars(f, publisher::ShareKind::window), bars_by_definition(f)) << bright;
    EXPECT_EQ(scan_dark_bars(f, publisher::ShareKind::window).has_value(), bright == 5) << bright;
  }
  std::uint32_t seed = 7;
  // The seed is fixed and the arithmetic wraps modulo 2^32, so the frames come out the same on
  // each run.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  const std::array<std::uint32_t, 13> depths{0, 1, 5, 6, 7, 20, 40, 41, 42, 43, 44, 45, 60};
  int cases = 0, crops = 0;
  // 25 is the brightest luma that still counts as dark and 26 the first that doesn't, so these two
  // catch a limit that is off by one.
  for (const std::uint8_t content : {std::uint8_t{0}, std::uint8_t{25}, std::uint8_t{26}, std::uint8_t{120}}) {
    for (int i = 0; i < 400; ++i) {
      const std::uint32_t w = 96 + next() % 3, h = 100 + next() % 3;
      auto f = luma_frame(w, h, content);
      // The second bar is 0 to 4 deeper than the first, on both sides of the allowed difference of
      // 2. The modulo keeps the left bar under half the width: a depth of 60 in 96 columns becomes
      // 12.
      const std::uint32_t t = depths[next() % depths.size()], b = std::min(h, t + next() % 5);
      const std::uint32_t l = depths[next() % depths.size()] % (w / 2), r = std::min(w, l + next() % 5);
      paint_rows(f, 0, std::min(t, h), 10);
      paint_rows(f, h - std::min(b, h), std::min(b, h), 10);
      paint_cols(f, 0, l, 10);
      paint_cols(f, w - r, r, 10);
      // Specks: none, or up to 7 % of the frame's samples, anywhere.
      const std::uint32_t specks = (next() % 3 == 0) ? 0 : next() % (w * h * 7 / 100 + 1);
      for (std::uint32_t k = 0; k < specks; ++k) f.y[(next() % h) * f.stride_y + next() % w] = 200;
      if (next() % 4 == 0) {
        const std::uint32_t row = next() % h;
        // The strip is one to three rows high, cut at the bottom edge to meet the precondition of
        // paint_rows.
        paint_rows(f, row, std::min<std::uint32_t>(1 + next() % 3, h - row), 255);
      }
      const auto want = bars_by_definition(f);
      ASSERT_EQ(scan_dark_bars(f, publisher::ShareKind::window), want)
          << "content " << int(content) << ", case " << i << ": " << w << "x" << h << " bars " << t << "/" << b << " "
          << l << "/" << r << ", " << specks << " specks";
      ++cases;
      crops += want.has_value();
    }
  }
  // The table reaches both answers.
  EXPECT_GT(crops, 50);
  // If a change to the generator made nearly all of the 1600 frames give the same answer, these
  // bounds would fail.
  EXPECT_LT(crops, cases - 50);
}

TEST(DarkBars, CropCommitsAfter400msOfTheSameCandidate) {
  using namespace std::chrono_literals;
  const PixelRect c{0, 140, 1920, 800};
  CropState s;
  MonoTime t{};
  std::uint32_t bw = 1920, bh = 1080;
  // Plays one frame at time t. The buffer size decided for it is fed into the next call, so
  // whether a later step reports a resize depends on the steps before it.
  auto step = [&](std::optional<PixelRect> cand) {
    auto d = decide_crop(s, bw, bh, 1920, 1080, cand, t);
    bw = d.buffer_width;
    bh = d.buffer_height;
    return d;
  };
  auto d = step(c);
  EXPECT_FALSE(s.active);
  EXPECT_EQ(d.region, c) << "the bars are blanked while the candidate waits";
  EXPECT_EQ(bw, 1920u);
  t += 399ms;
  step(c);
  EXPECT_FALSE(s.active);
  // The wait ends at exactly 400 ms: the frame at 399 ms leaves the crop waiting and this one
  // commits it.
  t += 1ms;
  d = step(c);
  EXPECT_TRUE(s.active);
  EXPECT_TRUE(d.resized);
  EXPECT_TRUE(d.crop_changed);
  EXPECT_EQ(std::make_pair(bw, bh), std::make_pair(1920u, 800u));
  t += 16ms;
  d = step(c);
  EXPECT_FALSE(d.resized) << "the same crop changes nothing";
  // Bars gone: the crop ends at once and the buffer is the whole frame.
  t += 16ms;
  d = step(std::nullopt);
  EXPECT_FALSE(s.active);
  EXPECT_TRUE(d.crop_changed);
  EXPECT_EQ(std::make_pair(bw, bh), std::make_pair(1920u, 1080u));
  EXPECT_EQ(d.region, (PixelRect{0, 0, 1920, 1080}));
  // A candidate that changes restarts the wait.
  step(c);
  // The wait is measured from the candidate's own first frame. The second candidate has been there
  // for 300 ms at the inactive check, though 600 ms have passed since the first one, and it
  // commits 100 ms later.
  t += 300ms;
  step(PixelRect{0, 100, 1920, 880});
  t += 300ms;
  step(PixelRect{0, 100, 1920, 880});
  EXPECT_FALSE(s.active);
  t += 100ms;
  step(PixelRect{0, 100, 1920, 880});
  EXPECT_TRUE(s.active);
}

// An overlay's premultiplied pixels over the video: "over" per channel,
// rounded, alpha of the video kept; only the painted spans are touched, and
// a layer that lies partly off the buffer is clipped.
TEST(OverlayLayer, BlendsPremultipliedOverWithinItsPaintedSpans) {
  constexpr std::uint32_t kW = 8, kH = 4;
  auto buffer = [] {
    // An even, opaque background, so an untouched pixel can be recognised by its value.
    std::vector<std::uint8_t> b(kW * kH * 4);
    for (std::size_t i = 0; i < b.size(); i += 4) {
      b[i] = 200;
      b[i + 1] = 100;
      b[i + 2] = 50;
      b[i + 3] = 255;
    }
    return b;
  };
  std::vector<std::uint8_t> px(4 * 4 * 4, 0);
  auto set = [&](int x, int y, std::array<std::uint8_t, 4> bgra) {
    std::copy(bgra.begin(), bgra.end(), px.begin() + (y * 4 + x) * 4);
  };
  set(1, 0, {0, 0, 255, 255});      // opaque red
  set(2, 1, {128, 128, 128, 128});  // half-covering white
  set(3, 1, {0, 0, 0, 0});
  set(0, 2, {0, 0, 0, 1});  // all but invisible black: still a painted pixel
  // The layer is given a pointer into px, so px must stay alive and keep its size. The spans start
  // empty and have to be found after the painting and before any blending.
  OverlayLayer layer{px.data(), 16, 4, 4, 1, {}};
  find_painted_spans(layer);
  ASSERT_TRUE(layer.painted());
  using Span = std::pair<std::uint32_t, std::uint32_t>;
  // There is one half-open column range per row. The transparent pixel at (3, 1) doesn't extend
  // its row's span, the one with alpha 1 does count, and the blank last row gives {0, 0}.
  EXPECT_EQ(layer.spans, (std::vector<Span>{{1, 2}, {2, 3}, {0, 1}, {0, 0}}));

  struct Case {
    const char* what;
    std::int32_t dx, dy;
    std::uint32_t first, end;
    int x, y;
    std::array<std::uint8_t, 4> want;
  };
  // Each channel is source + background * (255 - alpha) / 255. Half over: 128 + 200 * 127 / 255 =
  // 227.6, so 228. Alpha 1 turns 200 into 199.2, so 199. With the offset (-1, -1) the layer's
  // pixel (2, 1) lands on (1, 0), while its row 0 is clipped away.
  const Case cases[] = {
      {"opaque", 0, 0, 0, kH, 1, 0, {0, 0, 255, 255}},
      {"half over", 0, 0, 0, kH, 2, 1, {228, 178, 153, 255}},
      {"nearly nothing", 0, 0, 0, kH, 0, 2, {199, 100, 50, 255}},
      {"unpainted", 0, 0, 0, kH, 3, 1, {200, 100, 50, 255}},
      {"moved by (4, 1)", 4, 1, 0, kH, 5, 1, {0, 0, 255, 255}},
      {"outside the rows asked for", 0, 0, 1, kH, 1, 0, {200, 100, 50, 255}},
      {"partly off the buffer", -1, -1, 0, kH, 1, 0, {228, 178, 153, 255}},
  };
  for (const auto& c : cases) {
    auto b = buffer();
    blend_layer(layer, b.data(), kW * 4, kW, kH, c.dx, c.dy, c.first, c.end);
    const auto* p = &b[(c.y * kW + c.x) * 4];
    EXPECT_EQ((std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]}), c.want) << c.what;
    // Nothing outside the layer's pixels changed.
    std::size_t changed = 0;
    const auto before = buffer();
    for (std::size_t i = 0; i < b.size(); ++i) changed += b[i] != before[i];
    // The layer has three painted pixels with three colour channels each, and the background's
    // alpha is already 255, so at most nine bytes may differ.
    EXPECT_LE(changed, 3u * 3u) << c.what;
  }

  // A layer with nothing painted has no spans and changes nothing.
  std::vector<std::uint8_t> empty(4 * 4 * 4, 0);
  OverlayLayer none{empty.data(), 16, 4, 4, 1, {}};
  find_painted_spans(none);
  EXPECT_FALSE(none.painted());
  auto b = buffer();
  blend_layer(none, b.data(), kW * 4, kW, kH, 0, 0, 0, kH);
  EXPECT_EQ(b, buffer());
}

}  // namespace
}  // namespace tavix::compositor
