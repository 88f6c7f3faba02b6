// Real cameras without a camera: the V4L2 layer and the capture over it, run
// against a scripted driver. Listing and modes, negotiation as a function of
// the driver's answers, NV12/YUYV/MJPEG buffers into NV12 (the JPEGs encoded
// here with libjpeg from a known picture), and the reader thread's frames,
// drops, stream errors and teardown.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/runtime.hpp"
#include "media/camera/camera.hpp"
#include "media/camera/self_view.hpp"
#include "media/camera/v4l2_capture.hpp"
#include "platform/v4l2/scripted_driver.hpp"
#include "tavix_test/log_capture.hpp"

namespace tavix::camera {
namespace {

namespace v4l2 = platform::v4l2;
using FakeFormat = v4l2::ScriptedFormat;
using FakeNode = v4l2::ScriptedNode;
using FakeSize = v4l2::ScriptedSize;
using FakeV4l2 = v4l2::ScriptedDriver;

// A driver's frame interval is seconds per frame, numerator first: {1, 30} is 1/30 s. Modes hold
// the inverse, a rate, so the same value shows up there as 30, 1.
const std::vector<std::pair<std::uint32_t, std::uint32_t>> k30 = {{1, 30}};

// Builds a node with one format, one size and 30 fps, so a start on it has a single mode to
// choose. The path must begin with "/dev/", because the link is built from what follows it.
FakeNode camera_node(std::string path, std::uint32_t format, std::uint32_t w, std::uint32_t h) {
  FakeNode n;
  n.path = std::move(path);
  // substr(5) drops "/dev/", so "/dev/video0" gives "usb-Fake_video0-video-index0". It reads
  // n.path because the parameter was moved from above.
  n.link = "/dev/v4l/by-id/usb-Fake_" + n.path.substr(5) + "-video-index0";
  n.formats = {FakeFormat{format, {FakeSize{w, h, k30}}}};
  return n;
}

// Six nodes go in and four come out: the metadata node and the one without streaming vanish, while
// a node that cannot be opened stays.
TEST(V4l2Listing, CaptureNodesInNodeOrderWithStableIdsAndNames) {
  FakeV4l2 io;
  FakeNode a = camera_node("/dev/video0", v4l2::kYuyv, 640, 480);
  a.card = "Front Camera";
  FakeNode meta = camera_node("/dev/video1", v4l2::kYuyv, 640, 480);
  meta.video_capture = false;
  meta.metadata_capture = true;
  FakeNode no_streaming = camera_node("/dev/video2", v4l2::kYuyv, 640, 480);
  no_streaming.streaming = false;
  FakeNode by_path = camera_node("/dev/video3", v4l2::kMjpeg, 640, 480);
  by_path.link = "/dev/v4l/by-path/pci-0000:00:14.0-usb-0:2:1.0-video-index0";
  by_path.card = "Side Camera";
  FakeNode denied = camera_node("/dev/video4", v4l2::kYuyv, 640, 480);
  // With the open refused, the card name cannot be read, which is why the expected name below is
  // "video4" and not a card.
  denied.open_error = EACCES;
  // Sorting paths as text would put video10 ahead of video3 and video4; expecting it last pins the
  // order of the nodes themselves.
  FakeNode bare = camera_node("/dev/video10", v4l2::kNv12, 640, 480);
  // Without a by-id or by-path link the node path has to serve as the id.
  bare.link.reset();
  bare.card = "Bare";
  io.nodes = {a, meta, no_streaming, by_path, denied, bare};

  auto cameras = list_cameras(io);
  ASSERT_EQ(cameras.size(), 4u);
  EXPECT_EQ(cameras[0].id, "/dev/v4l/by-id/usb-Fake_video0-video-index0");
  EXPECT_EQ(cameras[0].name, "Front Camera");
  EXPECT_EQ(cameras[1].id, "/dev/v4l/by-path/pci-0000:00:14.0-usb-0:2:1.0-video-index0");
  EXPECT_EQ(cameras[1].name, "Side Camera");
  // Refused to us: listed by its node's name, so choosing it names the cause.
  EXPECT_EQ(cameras[2].id, "/dev/v4l/by-id/usb-Fake_video4-video-index0");
  EXPECT_EQ(cameras[2].name, "video4");
  EXPECT_EQ(cameras[3].id, "/dev/video10");
  EXPECT_EQ(io.open_count(), 0u);  // every probe closed its node

  // Each listing reads the nodes afresh: an unplugged camera is gone.
  io.nodes.erase(io.nodes.begin());
  // Five nodes remain, and the same two are still left out, so three are listed.
  EXPECT_EQ(list_cameras(io).size(), 3u);
}

// Covers two layers over one node: the raw list keeps the driver's order and the pixel formats,
// while the native list merges, filters and sorts by size and rate alone.
TEST(V4l2Listing, ModesOfTheCandidateFormatsSortedWithoutRepeatsAndBounded) {
  FakeV4l2 io;
  FakeNode n;
  n.path = "/dev/video0";
  // Each entry has a purpose: 640x480 at 30 fps comes in two formats, GREY is not a candidate,
  // 160x120 reports no intervals, and 161x120 has an odd width.
  n.formats = {
      FakeFormat{v4l2::kMjpeg, {FakeSize{1280, 720, {{1, 30}}}, FakeSize{640, 480, {{1, 30}, {1, 15}}}}},
      FakeFormat{v4l2::fourcc('G', 'R', 'E', 'Y'), {FakeSize{320, 240, {{1, 30}}}}},
      FakeFormat{v4l2::kYuyv, {FakeSize{640, 480, {{1, 30}}}, FakeSize{160, 120, {}}, FakeSize{161, 120, k30}}},
  };
  io.nodes = {n};

  auto fd = io.open("/dev/video0");
  auto raw = v4l2::list_modes(io, fd);
  ASSERT_TRUE(raw.has_value()) << raw.error();
  // GREY is already gone here, but the odd width is not. The interval {1, 15} turns into the rate
  // 15/1, and a size without intervals is kept once with the rate 0/0 instead of being lost.
  const std::vector<v4l2::Mode> expected_raw = {
      {v4l2::kMjpeg, 1280, 720, 30, 1}, {v4l2::kMjpeg, 640, 480, 30, 1}, {v4l2::kMjpeg, 640, 480, 15, 1},
      {v4l2::kYuyv, 640, 480, 30, 1},   {v4l2::kYuyv, 160, 120, 0, 0},   {v4l2::kYuyv, 161, 120, 30, 1},
  };
  EXPECT_EQ(*raw, expected_raw);
  // The third argument caps the number of modes: of the six above, two come back.
  EXPECT_EQ(v4l2::list_modes(io, fd, 2)->size(), 2u);
  io.close(fd);

  auto listed = list_native_modes(io, std::string("no such camera"));  // falls back to the first camera
  ASSERT_TRUE(listed.has_value());
  // Sizes ascend, and within a size the faster rate comes first, so 30 precedes 15. 640x480 at 30
  // fps appears once although MJPEG and YUYV both offer it, and 161x120 is dropped.
  const std::vector<CameraMode> expected = {{160, 120, 0, 0}, {640, 480, 30, 1}, {640, 480, 15, 1}, {1280, 720, 30, 1}};
  EXPECT_EQ(*listed, expected);

  io.nodes.clear();
  // No camera at all gives an empty list, not an error.
  EXPECT_TRUE(list_native_modes(io, std::nullopt)->empty());

  // 600 intervals of one size: the 512 bound holds.
  FakeNode many;
  many.path = "/dev/video0";
  FakeSize size{640, 480, {}};
  // The intervals run from 1/1 to 1/600 and all differ, so a result of 512 can only come from the
  // bound and not from merged repeats.
  for (std::uint32_t i = 1; i <= 600; ++i) size.intervals.emplace_back(1, i);
  many.formats = {FakeFormat{v4l2::kYuyv, {size}}};
  io.nodes = {many};
  fd = io.open("/dev/video0");
  EXPECT_EQ(v4l2::list_modes(io, fd)->size(), 512u);
  io.close(fd);
}

// Passes one mode at a whole fps through driver_modes. front() needs that mode to survive the
// call, so the cases with odd widths below call driver_modes directly and take whatever list it
// returns.
DriverMode dm(std::uint32_t format, std::uint32_t w, std::uint32_t h, std::uint32_t fps) {
  return driver_modes({v4l2::Mode{format, w, h, fps, 1}}).front();
}

// negotiate reaches the driver only through the callable it is given, so each case swaps in an
// answer function and checks three things: which formats were asked and in what order, the final
// choice or error, and the number of warnings.
TEST(V4l2Negotiation, TheDecisionFollowsTheDriversAnswers) {
  using Answer = std::function<Result<v4l2::FormatAnswer>(const v4l2::Mode&)>;
  // Agrees to everything but reports the rate 0/0, in which case the rate of the asked mode
  // stands: the results below read 30/1.
  const Answer echo = [](const v4l2::Mode& m) {
    return Result<v4l2::FormatAnswer>(v4l2::FormatAnswer{m.pixel_format, m.width, m.height, 0, 0, 0, 0});
  };
  // Swaps any MJPEG request for YUYV 640x480. For other formats it agrees to the size but sets
  // 25/1 in the last two fields, and that rate must win over the 30 fps asked for.
  const Answer no_mjpeg = [](const v4l2::Mode& m) {
    if (m.pixel_format == v4l2::kMjpeg) return Result<v4l2::FormatAnswer>(v4l2::FormatAnswer{v4l2::kYuyv, 640, 480});
    return Result<v4l2::FormatAnswer>(v4l2::FormatAnswer{m.pixel_format, m.width, m.height, 0, 0, 25, 1});
  };
  // Keeps the format but halves both sides, so a request for 320x240 is answered with 160x120 and
  // no mode can be accepted.
  const Answer shrinks = [](const v4l2::Mode& m) {
    return Result<v4l2::FormatAnswer>(v4l2::FormatAnswer{m.pixel_format, m.width / 2, m.height / 2});
  };
  // Returns an error instead of a different format. The two are handled differently: a different
  // answer moves on to the next format, an error ends the negotiation.
  const Answer busy = [](const v4l2::Mode&) {
    return Result<v4l2::FormatAnswer>(fail("failed to set the camera format: Device or resource busy (16)"));
  };
  // asked is compared as a whole, so one driver call too many fails a case just as a wrong choice
  // does.
  struct Case {
    const char* name;
    std::vector<DriverMode> modes;
    std::optional<CameraFormatPreference> preference;
    Answer answer;
    std::vector<std::string> asked;  // what the driver was asked, in order
    std::string result;              // "FMT WxH num/den" or the error text
    std::size_t rejected = 0;        // "cannot be delivered as NV12" warnings
  };
  // The order of asking shows the ranking: MJPG 1280x720 goes before YUYV 640x480, but at equal
  // size NV12 goes before MJPG and YUYV before MJPG. One bad answer rules out the whole format:
  // after MJPG 1280x720 fails, MJPG 1920x1080 is never asked. In the shrinking case four modes
  // make three attempts, one per format, and the error quotes the last of them.
  const std::vector<Case> cases = {
      {"the ranked first mode when the driver agrees",
       {dm(v4l2::kYuyv, 640, 480, 30), dm(v4l2::kMjpeg, 1280, 720, 30)},
       std::nullopt,
       echo,
       {"MJPG 1280x720"},
       "MJPG 1280x720 30/1"},
      {"the preference first",
       {dm(v4l2::kYuyv, 640, 480, 30), dm(v4l2::kMjpeg, 1280, 720, 30)},
       CameraFormatPreference{640, 480, 30},
       echo,
       {"YUYV 640x480"},
       "YUYV 640x480 30/1"},
      {"another format in the answer rules the asked format out, and the driver's rate is kept",
       {dm(v4l2::kMjpeg, 1280, 720, 30), dm(v4l2::kMjpeg, 1920, 1080, 30), dm(v4l2::kYuyv, 640, 480, 30)},
       std::nullopt,
       no_mjpeg,
       {"MJPG 1280x720", "YUYV 640x480"},
       "YUYV 640x480 25/1",
       1},
      {"a smaller size in every answer fails after one attempt per format",
       {dm(v4l2::kMjpeg, 1280, 720, 30), dm(v4l2::kNv12, 1280, 720, 30), dm(v4l2::kYuyv, 640, 480, 30),
        dm(v4l2::kYuyv, 320, 240, 30)},
       std::nullopt,
       shrinks,
       {"NV12 1280x720", "MJPG 1280x720", "YUYV 320x240"},
       "camera configuration failed: the driver answered YUYV 160x120 for YUYV 320x240",
       3},
      {"an ioctl failure ends it at once",
       {dm(v4l2::kYuyv, 640, 480, 30), dm(v4l2::kMjpeg, 640, 480, 30)},
       std::nullopt,
       busy,
       {"YUYV 640x480"},
       "failed to set the camera format: Device or resource busy (16)"},
      {"no usable mode",
       driver_modes({v4l2::Mode{v4l2::kYuyv, 641, 480, 30, 1}}),
       std::nullopt,
       echo,
       {},
       "camera exposes no usable video media type"},
      {"a preferred size no NV12 frame can have is not a candidate, so it cannot fail the start",
       driver_modes({v4l2::Mode{v4l2::kYuyv, 1279, 720, 30, 1}, v4l2::Mode{v4l2::kYuyv, 640, 480, 30, 1}}),
       CameraFormatPreference{1279, 720, 30},
       echo,
       {"YUYV 640x480"},
       "YUYV 640x480 30/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so the counts below hold that case's messages only.
    test::LogCapture logs(logging::LevelFilter::info);
    std::vector<std::string> asked;
    // The request is recorded before it is answered, so refused and failed attempts appear in the
    // list as well.
    auto result = negotiate(c.modes, c.preference, [&](const v4l2::Mode& m) {
      asked.push_back(v4l2::fourcc_text(m.pixel_format) + " " + std::to_string(m.width) + "x" +
                      std::to_string(m.height));
      return c.answer(m);
    });
    EXPECT_EQ(asked, c.asked);
    // Success and failure are folded into one string, so a case that should fail but succeeds
    // shows the chosen mode in the test output.
    const std::string got = result
                                ? v4l2::fourcc_text(result->pixel_format) + " " + std::to_string(result->layout.width) +
                                      "x" + std::to_string(result->layout.height) + " " +
                                      std::to_string(result->rate_numerator) + "/" +
                                      std::to_string(result->rate_denominator)
                                : result.error().text();
    EXPECT_EQ(got, c.result);
    // A format ruled out by its answer logs one warning. A driver error logs none of these, hence
    // 0 for the busy case.
    EXPECT_EQ(logs.containing("cannot be delivered as NV12").size(), c.rejected);
    if (result) {
      EXPECT_EQ(logs.containing("camera: pinned native media type ").size(), 1u);
    }
  }

  // The warning names the mode, its format and the driver's answer.
  test::LogCapture logs(logging::LevelFilter::info);
  ASSERT_TRUE(negotiate({dm(v4l2::kMjpeg, 1280, 720, 30), dm(v4l2::kNv12, 640, 480, 30)}, std::nullopt, no_mjpeg));
  EXPECT_EQ(logs.messages(logging::Level::warn),
            (std::vector<std::string>{"camera: native mode 1280x720 @ 30/1 fps format=MJPG cannot be delivered as NV12 "
                                      "(the driver answered YUYV 640x480 for MJPG 1280x720); trying the next camera "
                                      "mode"}));
  // The driver answered 25/1 for NV12, yet this line carries 30/1: it names the listed mode that
  // was pinned, not the rate the driver settled on.
  EXPECT_EQ(logs.messages(logging::Level::info),
            (std::vector<std::string>{"camera: pinned native media type 640x480 @ 30/1 fps (nv12=true)"}));
}

// A smooth picture (JPEG keeps it within a few levels).
struct Picture {
  // Both sides must be even, since each chroma pair covers 2x2 pixels. 320x240 holds 76800 luma
  // and 38400 chroma bytes.
  std::uint32_t w, h;
  std::vector<std::uint8_t> y, uv;  // packed NV12
};

// Fills gradients that stay inside a byte: at 320x240 luma runs from 40 to 40 + 149 + 49 = 238. U
// changes only by column and V only by row, so a conversion that swaps the two or mixes up rows
// and columns does not match.
Picture picture(std::uint32_t w, std::uint32_t h) {
  Picture p{w, h, std::vector<std::uint8_t>(std::size_t{w} * h), std::vector<std::uint8_t>(std::size_t{w} * h / 2)};
  for (std::uint32_t r = 0; r < h; ++r)
    for (std::uint32_t c = 0; c < w; ++c)
      p.y[std::size_t{r} * w + c] = static_cast<std::uint8_t>(40 + 150 * c / w + 50 * r / h);
  for (std::uint32_t r = 0; r < h / 2; ++r)
    for (std::uint32_t c = 0; c < w / 2; ++c) {
      // c counts chroma pairs, not pixels, so a row has w / 2 of them and pair c starts at byte 2
      // * c.
      p.uv[std::size_t{r} * w + 2 * c] = static_cast<std::uint8_t>(100 + 50 * c / (w / 2));
      p.uv[std::size_t{r} * w + 2 * c + 1] = static_cast<std::uint8_t>(160 - 50 * r / (h / 2));
    }
  return p;
}

// Lays the picture out as a driver would with rows of stride bytes, which must be at least the
// width. The gap after each row keeps the filler 0xEE, so a converter that takes padding for
// pixels is caught by the comparison.
std::vector<std::uint8_t> as_nv12(const Picture& p, std::uint32_t stride) {
  std::vector<std::uint8_t> out(std::size_t{stride} * p.h * 3 / 2, 0xEE);
  for (std::uint32_t r = 0; r < p.h; ++r) std::copy_n(&p.y[std::size_t{r} * p.w], p.w, &out[std::size_t{r} * stride]);
  // Chroma begins after stride * h bytes, not w * h, and uses the same stride. With 384 and 240
  // that is byte 92160.
  for (std::uint32_t r = 0; r < p.h / 2; ++r)
    std::copy_n(&p.uv[std::size_t{r} * p.w], p.w, &out[std::size_t{stride} * p.h + std::size_t{r} * stride]);
  return out;
}

// Packs two pixels into four bytes, Y U Y V, so a row needs at least 2 * w bytes. Luma rows 2k and
// 2k + 1 carry the same chroma row, so a conversion gets the exact original back whether it picks
// one of them or averages both; this allows a tolerance of 0.
std::vector<std::uint8_t> as_yuyv(const Picture& p, std::uint32_t stride) {
  std::vector<std::uint8_t> out(std::size_t{stride} * p.h, 0xEE);
  for (std::uint32_t r = 0; r < p.h; ++r)
    for (std::uint32_t c = 0; c < p.w; c += 2) {
      std::uint8_t* o = &out[std::size_t{r} * stride + 2 * c];
      // c is even, so it is at once the pixel column and the byte offset of its chroma pair:
      // column 6 belongs to pair 3, which starts at byte 6.
      const std::uint8_t* uv = &p.uv[std::size_t{r / 2} * p.w + c];
      o[0] = p.y[std::size_t{r} * p.w + c];
      o[1] = uv[0];
      o[2] = p.y[std::size_t{r} * p.w + c + 1];
      o[3] = uv[1];
    }
  return out;
}

// Encodes the picture in memory, feeding libjpeg full-resolution YCbCr rows whose chroma is
// repeated over each 2x2 block. The encoder's own 4:2:0 reduction then gets four equal samples, so
// the loss comes from the compression alone.
std::vector<std::uint8_t> as_jpeg(const Picture& p) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  // A null buffer with size 0 makes jpeg_mem_dest allocate and grow its own memory. The caller
  // then owns it, hence the free at the end.
  unsigned char* data = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &data, &size);
  cinfo.image_width = p.w;
  cinfo.image_height = p.h;
  cinfo.input_components = 3;
  // Has to be set before jpeg_set_defaults, which derives the JPEG's colour space and sampling
  // from it. Giving YCbCr directly avoids a trip through RGB that would add rounding errors.
  cinfo.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&cinfo);  // 2×2 luma sampling: 4:2:0, as cameras send
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> row(std::size_t{p.w} * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    // jpeg_write_scanlines advances next_scanline, so the loop has no counter of its own and the
    // row number must be read before the write.
    const std::uint32_t r = cinfo.next_scanline;
    for (std::uint32_t c = 0; c < p.w; ++c) {
      row[3 * c] = p.y[std::size_t{r} * p.w + c];
      // Clearing the lowest bit of c sends both pixels of a pair to the same chroma bytes: columns
      // 6 and 7 both read U at 6 and V at 7.
      row[3 * c + 1] = p.uv[std::size_t{r / 2} * p.w + (c & ~1u)];
      row[3 * c + 2] = p.uv[std::size_t{r / 2} * p.w + (c & ~1u) + 1];
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // data and size are final only after jpeg_finish_compress has flushed the output, and the buffer
  // may have moved while it grew, so the copy comes last.
  std::vector<std::uint8_t> out(data, data + size);
  std::free(data);
  return out;
}

// Returns the largest difference of any single byte, so one badly wrong pixel cannot hide in an
// average. Both inputs must hold at least n bytes; n = 0 gives 0.
int max_difference(const std::vector<std::uint8_t>& a, const std::uint8_t* b, std::size_t n) {
  int worst = 0;
  for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

// Makes a negotiated format without a driver, at a fixed 30/1. The result of check_buffer_limits
// is dereferenced unchecked, so w and h must be a size it accepts. bpl is the row length in bytes,
// 0 for MJPEG, which has no rows.
NegotiatedFormat format_of(std::uint32_t fourcc, std::uint32_t w, std::uint32_t h, std::uint32_t bpl) {
  return NegotiatedFormat{*check_buffer_limits(w, h), 30, 1, fourcc, bpl};
}

TEST(V4l2Conversion, EachFormatBecomesThePictureAsNv12) {
  const Picture p = picture(320, 240);
  // tolerance is the largest allowed difference per byte: 0 for raw formats, which only move bytes
  // around, and 6 for the lossy JPEG.
  struct Case {
    const char* name;
    NegotiatedFormat format;
    std::vector<std::uint8_t> bytes;
    int tolerance;
  };
  const std::vector<Case> cases = {
      {"NV12 packed", format_of(v4l2::kNv12, 320, 240, 320), as_nv12(p, 320), 0},
      {"NV12 with rows wider than the width", format_of(v4l2::kNv12, 320, 240, 384), as_nv12(p, 384), 0},
      {"YUYV packed", format_of(v4l2::kYuyv, 320, 240, 640), as_yuyv(p, 640), 0},
      {"YUYV with rows wider than the width", format_of(v4l2::kYuyv, 320, 240, 704), as_yuyv(p, 704), 0},
      {"MJPEG", format_of(v4l2::kMjpeg, 320, 240, 0), as_jpeg(p), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = convert_to_nv12(c.format, c.bytes);
    ASSERT_TRUE(out.has_value());
    // The output is packed whatever the input stride was: 115200 bytes here. It is an ASSERT
    // because the comparisons below read that many bytes through raw pointers.
    ASSERT_EQ(out->size(), 320u * 240 * 3 / 2);
    EXPECT_LE(max_difference(p.y, out->data(), p.y.size()), c.tolerance);
    EXPECT_LE(max_difference(p.uv, out->data() + p.y.size(), p.uv.size()), c.tolerance);
  }
}

// Each of these buffers must give no picture at all instead of a partial, padded or scaled one.
TEST(V4l2Conversion, ShortBuffersAndBrokenJpegsAreDropped) {
  const Picture p = picture(320, 240);
  auto jpeg = as_jpeg(p);
  // Holds no 0xFF byte, so there is no JPEG marker anywhere in it.
  std::vector<std::uint8_t> garbage(4000, 0x5A);
  std::vector<std::uint8_t> header_only(jpeg.begin(), jpeg.begin() + 200);
  struct Case {
    const char* name;
    NegotiatedFormat format;
    std::vector<std::uint8_t> bytes;
  };
  auto nv12 = as_nv12(p, 384);
  // Rows are 384 bytes for 320 of picture, so the last 64 bytes are padding. Cutting 65 takes
  // exactly one byte of chroma with them, the smallest cut that loses picture data.
  nv12.resize(nv12.size() - 65);  // the last chroma row is cut
  auto yuyv = as_yuyv(p, 640);
  // These rows have no padding, so a single missing byte already belongs to the picture.
  yuyv.pop_back();
  const std::vector<Case> cases = {
      {"NV12 one row short", format_of(v4l2::kNv12, 320, 240, 384), nv12},
      {"YUYV one byte short", format_of(v4l2::kYuyv, 320, 240, 640), yuyv},
      {"not a JPEG", format_of(v4l2::kMjpeg, 320, 240, 0), garbage},
      {"a JPEG cut after its header", format_of(v4l2::kMjpeg, 320, 240, 0), header_only},
      {"a JPEG of another size", format_of(v4l2::kMjpeg, 640, 480, 0), jpeg},
      {"empty", format_of(v4l2::kMjpeg, 320, 240, 0), {}},
  };
  // The 320x240 JPEG against a negotiated 640x480 is sound in itself; it fails because consumers
  // were promised the negotiated size.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(convert_to_nv12(c.format, c.bytes).has_value());
  }
}

// Polls f every 2 ms until it holds or the limit passes. f runs many times, so it must not change
// what it checks.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One more check after the deadline, so a condition that came true during the last sleep still
  // counts.
  return f();
}

TEST(V4l2Capture, DeliversEachGoodBufferCountsBadOnesAndStopsOnAnUnplug) {
  // Locals are destroyed in reverse order, so the capture, declared last, goes before the sink,
  // backend, driver and runtime it works with. Keep the declarations in this order.
  Runtime runtime;
  FakeV4l2 io;
  const Picture p = picture(320, 240);
  FakeNode n = camera_node("/dev/video0", v4l2::kMjpeg, 320, 240);
  // The bad buffer sits between two good ones, so the second good frame proves that the reader
  // carries on after a failed conversion.
  n.frames = {as_jpeg(p), std::vector<std::uint8_t>(3000, 0x11), as_jpeg(p)};
  n.fail_after = FakeNode::Failure::enodev;
  io.nodes = {n};
  V4l2Backend backend(io);
  FrameSink sink(runtime.executor());
  // The self view is shared state outside this test's objects; clearing it keeps a frame of an
  // earlier test from satisfying the check at the end.
  camera_self_view::clear();
  test::LogCapture logs(logging::LevelFilter::info);
  auto capture = backend.start(std::nullopt, std::nullopt, sink);
  ASSERT_TRUE(capture.has_value()) << capture.error().text();
  auto status = (*capture)->status();
  EXPECT_EQ((*capture)->device_id(), "/dev/v4l/by-id/usb-Fake_video0-video-index0");
  EXPECT_EQ((*capture)->frame_size(), (std::pair<std::uint32_t, std::uint32_t>{320, 240}));
  EXPECT_EQ((*capture)->frame_rate(), (std::pair<std::uint32_t, std::uint32_t>{30, 1}));
  EXPECT_FALSE((*capture)->used_default_fallback());

  // The failure comes after the scripted frames, so once the error is visible the counts below are
  // final.
  ASSERT_TRUE(eventually([&] { return status->last_error().has_value(); }));
  EXPECT_EQ(*status->last_error(), "failed to read a camera frame: No such device (19)");
  EXPECT_TRUE(logs.contains("camera: capturing '/dev/v4l/by-id/usb-Fake_video0-video-index0' at 320x240 @ 30/1 fps"));
  EXPECT_EQ(logs.count("camera: failed to read a camera frame: No such device (19)"), 1u);
  EXPECT_EQ(logs.count("camera: dropped a MJPG frame that did not convert (1 dropped so far)"), 1u);
  EXPECT_EQ(status->frames.load(), 2u);
  EXPECT_EQ(dropped_frames(**capture), 1u);
  EXPECT_EQ(sink.stats_snapshot().captured, 2u);
  auto latest = sink.take_latest();
  ASSERT_TRUE(latest.has_value());
  EXPECT_LE(max_difference(p.y, latest->y.data(), p.y.size()), 6);
  // The self view adds 16 bytes to the 115200 of the NV12 picture.
  EXPECT_EQ(camera_self_view::take_frame().size(), 16u + 320 * 240 * 3 / 2);

  (*capture)->stop();
  (*capture)->stop();
  capture->reset();
  const std::vector<std::string> expected = {"open /dev/video0",
                                             "close",  // the listing's probe
                                             "open /dev/video0",
                                             "S_FMT MJPG 320x240",
                                             "STREAMON",
                                             "STREAMOFF",
                                             "munmap",
                                             "munmap",
                                             "munmap",
                                             "munmap",
                                             "close"};
  // Pins the teardown order: streaming stops before the four buffers are unmapped, and the
  // descriptor is closed last. The second stop and the reset add no calls, so teardown runs once.
  EXPECT_EQ(io.calls_snapshot(), expected);
  EXPECT_EQ(io.open_count(), 0u);
}

// Both failures follow one good frame, so each case checks that the frame still counts and that
// the error text names its own cause.
TEST(V4l2Capture, PollErrorsAndIoErrorsStopTheCaptureWithTheirCause) {
  struct Case {
    FakeNode::Failure failure;
    const char* error;
  };
  const Case cases[] = {
      {FakeNode::Failure::pollerr, "camera device reported an error while streaming"},
      {FakeNode::Failure::eio, "failed to read a camera frame: Input/output error (5)"},
  };
  Runtime runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeV4l2 io;
    const Picture p = picture(64, 48);
    FakeNode n = camera_node("/dev/video0", v4l2::kYuyv, 64, 48);
    // 128 is the packed row length: 64 pixels at two bytes each.
    n.frames = {as_yuyv(p, 128)};
    n.fail_after = c.failure;
    io.nodes = {n};
    V4l2Backend backend(io);
    auto capture = backend.start(std::nullopt, std::nullopt, FrameSink(runtime.executor()));
    ASSERT_TRUE(capture.has_value());
    auto status = (*capture)->status();
    ASSERT_TRUE(eventually([&] { return status->last_error().has_value(); }));
    EXPECT_EQ(*status->last_error(), c.error);
    EXPECT_EQ(status->frames.load(), 1u);
  }
}

// Walks through the ways a start can go: no camera, choice by id, fallback to the first camera,
// and failures in opening, listing formats and setting one.
TEST(V4l2Capture, StartChoosesTheCameraByIdAndNamesWhatFails) {
  Runtime runtime;
  FakeV4l2 io;
  V4l2Backend backend(io);
  EXPECT_EQ(backend.start(std::nullopt, std::nullopt, FrameSink(runtime.executor())).error().text(),
            "no camera devices are available");

  FakeNode first = camera_node("/dev/video0", v4l2::kYuyv, 64, 48);
  FakeNode second = camera_node("/dev/video2", v4l2::kNv12, 96, 64);
  io.nodes = {first, second};
  struct Case {
    std::optional<std::string> id;
    std::string chosen;
    bool fallback;
  };
  // Asking for no particular camera takes the first one without counting as a fallback. The flag
  // is set only when an id was given and matches no listed camera.
  const Case cases[] = {
      {std::nullopt, *first.link, false},       {std::string(), *first.link, false},
      {*second.link, *second.link, false},      {std::string("/dev/video2"), *first.link, true},  // a path is not an id
      {std::string("gone"), *first.link, true},
  };
  // Each capture ends with its pass of the loop, so the next start finds the node closed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("(none)"));
    test::LogCapture logs(logging::LevelFilter::info);
    auto capture = backend.start(c.id, std::nullopt, FrameSink(runtime.executor()));
    ASSERT_TRUE(capture.has_value());
    EXPECT_EQ((*capture)->device_id(), c.chosen);
    EXPECT_EQ((*capture)->used_default_fallback(), c.fallback);
    EXPECT_EQ(logs.count("fps (preferred camera unavailable; using default)"), c.fallback ? 1u : 0u);
  }

  // The camera is still listed under its link, so the id matches and the start fails with the
  // permission error instead of quietly falling back to the first camera.
  io.nodes[1].open_error = EACCES;
  auto denied = backend.start(*second.link, std::nullopt, FrameSink(runtime.executor()));
  EXPECT_EQ(denied.error().text(), "camera permission not granted (status: denied)");
  EXPECT_EQ(denied.error().kind(), CameraError::Kind::permission);

  // The driver cannot list its formats: both the start and the mode list say so.
  io.nodes = {first};
  io.nodes[0].enum_format_error = EIO;
  EXPECT_EQ(backend.start(std::nullopt, std::nullopt, FrameSink(runtime.executor())).error().text(),
            "failed to enumerate camera media types: Input/output error (5)");
  EXPECT_EQ(list_native_modes(io, std::nullopt).error().text(),
            "failed to enumerate camera media types: Input/output error (5)");

  // The driver refuses the format request.
  io.nodes = {first};
  // first is a separate copy, so assigning it again above cleared the format-listing error, and
  // this start gets as far as the format request.
  io.nodes[0].set_format_error = EBUSY;
  EXPECT_EQ(backend.start(std::nullopt, std::nullopt, FrameSink(runtime.executor())).error().text(),
            "failed to set the camera format: Device or resource busy (16)");
  // Every failed start has closed the node it opened.
  EXPECT_EQ(io.open_count(), 0u);
}

// Buffers the driver flags as damaged are not delivered, not counted as
// corrupt and go back to the driver: with 4 buffers, 4 flagged frames would
// otherwise leave none for the frames after them.
TEST(V4l2Capture, BuffersTheDriverFlagsAsDamagedAreSkippedAndQueuedAgain) {
  Runtime runtime;
  FakeV4l2 io;
  const Picture p = picture(64, 48);
  FakeNode n = camera_node("/dev/video0", v4l2::kYuyv, 64, 48);
  for (int i = 0; i < 6; ++i) n.frames.push_back(as_yuyv(p, 128));
  // Positions count from 0, so frames 0 and 5 are good. Frame 5 can arrive only if the flagged
  // buffers went back to the driver.
  n.flagged = {1, 2, 3, 4};
  io.nodes = {n};
  V4l2Backend backend(io);
  FrameSink sink(runtime.executor());
  auto capture = backend.start(std::nullopt, std::nullopt, sink);
  ASSERT_TRUE(capture.has_value()) << capture.error().text();
  auto status = (*capture)->status();
  ASSERT_TRUE(eventually([&] { return status->frames.load() == 2; }));
  // All six frames were taken, so the four missing from the count were skipped and not left
  // waiting.
  EXPECT_EQ(io.frames_left(0), 0u);
  EXPECT_EQ(dropped_frames(**capture), 0u);
  EXPECT_EQ(sink.stats_snapshot().captured, 2u);
  EXPECT_FALSE(status->last_error().has_value());
}

// A driver that answers another format than the one asked for: the capture
// moves on to the next format and runs at what the driver really delivers.
TEST(V4l2Capture, ADriverAnsweringAnotherFormatMovesTheStartToTheNextFormat) {
  Runtime runtime;
  FakeV4l2 io;
  FakeNode n;
  n.path = "/dev/video0";
  n.link = "/dev/v4l/by-id/usb-Fake_video0-video-index0";
  n.formats = {FakeFormat{v4l2::kMjpeg, {FakeSize{1280, 720, k30}}}, FakeFormat{v4l2::kYuyv, {FakeSize{64, 48, k30}}}};
  // Replaces the driver's reply to a format request. The start has to compare the reply with its
  // request, since the call itself succeeds here.
  n.answer = [](const v4l2::Mode& asked) {
    // This driver has lost its JPEG encoder and falls back to raw frames.
    if (asked.pixel_format == v4l2::kMjpeg) return v4l2::FormatAnswer{v4l2::kYuyv, 64, 48};
    return v4l2::FormatAnswer{asked.pixel_format, asked.width, asked.height};
  };
  const Picture p = picture(64, 48);
  // The frames match the second format; read as the 1280x720 JPEG first asked for, they would not
  // convert.
  n.frames = {as_yuyv(p, 128)};
  io.nodes = {n};
  V4l2Backend backend(io);
  FrameSink sink(runtime.executor());
  test::LogCapture logs(logging::LevelFilter::info);
  auto capture = backend.start(std::nullopt, std::nullopt, sink);
  ASSERT_TRUE(capture.has_value()) << capture.error().text();
  EXPECT_EQ((*capture)->frame_size(), (std::pair<std::uint32_t, std::uint32_t>{64, 48}));
  auto status = (*capture)->status();
  ASSERT_TRUE(eventually([&] { return status->frames.load() == 1; }));
  auto latest = sink.take_latest();
  ASSERT_TRUE(latest.has_value());
  // YUYV is carried over without loss, so the planes are compared for equality.
  EXPECT_EQ(latest->y, p.y);
  EXPECT_EQ(latest->uv, p.uv);
  (*capture)->stop();
  auto calls = io.calls_snapshot();
  std::vector<std::string> asked;
  // Keeps only the format requests, so the check does not depend on the opens, closes and buffer
  // calls around them.
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(asked),
               [](const std::string& c) { return c.rfind("S_FMT", 0) == 0; });
  EXPECT_EQ(asked, (std::vector<std::string>{"S_FMT MJPG 1280x720", "S_FMT YUYV 64x48"}));
  EXPECT_EQ(logs.count("cannot be delivered as NV12"), 1u);
}

// The scripted driver's poll blocks for the reader's whole timeout (1 s)
// unless a descriptor is ready, so only the stop eventfd can end it early.
TEST(V4l2Capture, StopWakesAnIdleReaderAtOnce) {
  Runtime runtime;
  FakeV4l2 io;
  io.nodes = {camera_node("/dev/video0", v4l2::kYuyv, 64, 48)};
  V4l2Backend backend(io);
  auto capture = backend.start(std::nullopt, std::nullopt, FrameSink(runtime.executor()));
  ASSERT_TRUE(capture.has_value());
  // Gives the reader time to enter its poll with nothing to read, so the pushed frame arrives at a
  // waiting thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  io.push_frame(0, as_yuyv(picture(64, 48), 128));
  ASSERT_TRUE(eventually([&] { return (*capture)->status()->frames.load() == 1; }));
  // Lets the reader go back into its poll, so that stop meets it asleep and not on its way round
  // the loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto started = std::chrono::steady_clock::now();
  (*capture)->stop();
  // A stop that waited out the poll would take about 950 ms, 1 s less the 50 ms slept above. The
  // 500 ms limit tells the two apart and still leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  // A requested stop is a normal end and must not be recorded as a stream error.
  EXPECT_FALSE((*capture)->status()->last_error().has_value());
}

// A frame callback that throws ends the stream with one error and no more
// dequeues; the stream's teardown still runs once.
TEST(V4l2Stream, AFrameCallbackThatThrowsStopsTheReaderWithItsCause) {
  FakeV4l2 io;
  FakeNode n = camera_node("/dev/video0", v4l2::kYuyv, 64, 48);
  // The second frame is bait: it has to be still queued at the end.
  n.frames = {std::vector<std::uint8_t>(64 * 48 * 2, 1), std::vector<std::uint8_t>(64 * 48 * 2, 2)};
  io.nodes = {n};
  auto node = v4l2::open_node(io, "/dev/video0");
  ASSERT_TRUE(node.has_value());
  // Both callbacks run on the reader thread while the test polls errors, so errors and calls are
  // touched under this lock. The final checks read them without it and so rely on stop having
  // ended the reader.
  std::mutex mutex;
  std::vector<std::string> errors;
  int calls = 0;
  // The opened node is moved in, so from here on the stream has to close it, which the open count
  // at the end confirms.
  auto stream = v4l2::Stream::start(
      io, std::move(*node), "tavix-test-reader",
      [&](std::span<const std::uint8_t>) {
        std::lock_guard lock(mutex);
        ++calls;
        throw std::runtime_error("boom");
      },
      [&](const std::string& text) {
        std::lock_guard lock(mutex);
        errors.push_back(text);
      });
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !errors.empty();
  }));
  // Time for a reader that wrongly kept running to take the second frame or report a second error
  // before the checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*stream)->stop();
  (*stream)->stop();
  // The text is fixed: the exception's own message, "boom", does not reach the error callback.
  EXPECT_EQ(errors, (std::vector<std::string>{"camera frame callback panicked"}));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(io.frames_left(0), 1u);
  auto calls_seen = io.calls_snapshot();
  EXPECT_EQ(std::count(calls_seen.begin(), calls_seen.end(), "STREAMOFF"), 1);
  EXPECT_EQ(io.open_count(), 0u);
}

}  // namespace
}  // namespace tavix::camera

namespace tavix::camera {
namespace {

// What the machine lists is capture nodes only, each under /dev/video.
TEST(V4l2RealNode, TheListingNamesVideoNodesOnly) {
  auto& io = platform::v4l2::system_io();
  // rfind with position 0 matches only at the start, so this is a prefix test. On a machine
  // without cameras both loops are empty and the test passes.
  for (const auto& path : io.list_nodes()) EXPECT_EQ(path.rfind("/dev/video", 0), 0u) << path;
  for (const auto& camera : list_cameras(io)) EXPECT_FALSE(camera.id.empty());
}

// A real camera of this machine: its modes and 60 frames at the ranked mode.
// It needs hardware no install step can provide, so without a capture node
// it is skipped, in CI too.
TEST(V4l2RealNode, ListsModesAndCapturesSixtyFramesOnARealCamera) {
  auto& io = platform::v4l2::system_io();
  auto cameras = list_cameras(io);
  if (cameras.empty()) GTEST_SKIP() << "this machine has no V4L2 capture node (no camera)";
  auto modes = list_native_modes(io, cameras.front().id);
  ASSERT_TRUE(modes.has_value()) << modes.error().text();
  EXPECT_FALSE(modes->empty());
  Runtime runtime;
  FrameSink sink(runtime.executor());
  V4l2Backend backend(io);
  auto capture = backend.start(cameras.front().id, std::nullopt, sink);
  ASSERT_TRUE(capture.has_value()) << capture.error().text();
  auto status = (*capture)->status();
  // 60 frames at 30 fps take 2 s. The 10 s limit also covers a slow start or low light, as long as
  // the average stays at 6 fps or more.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Ends at 60 frames, at an error or at the deadline, whichever comes first; the two checks after
  // it tell which one it was.
  while (status->frames.load() < 60 && !status->last_error() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(status->frames.load(), 60u);
  EXPECT_FALSE(status->last_error().has_value());
  (*capture)->stop();
}

}  // namespace
}  // namespace tavix::camera
