// The camera's pure rules and its delivery: buffer limits and the NV12 split,
// the order in which native modes are tried and listed, the self-view's
// scaling and packing, the synthetic bar, and the sink's counters.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/runtime.hpp"
#include "media/camera/camera.hpp"
#include "media/camera/layout.hpp"
#include "media/camera/self_view.hpp"
#include "media/camera/synthetic.hpp"
#include "tavix_test/log_capture.hpp"

namespace tavix::camera {
namespace {

// Three refusals are told apart here: a zero or odd side, a frame of computable size that passes
// the 32-bit limit, and a size whose own computation overflows. The texts are compared whole, so a
// reworded message has to change in this table too.
TEST(CameraLayout, BufferLimitsAcceptEvenSizesBelowTheLimitAndNameWhatIsWrong) {
  struct Case {
    std::uint32_t w, h;
    const char* error;  // null: accepted
  };
  // The last row reaches the third refusal: 4294967294² still fits in 64 bits, but one and a half
  // times that does not, so the overflow text comes and not the limit's. 65536² × 1.5 is
  // 6,442,450,944, which 64 bits hold easily, so that row gets the limit's text.
  const Case cases[] = {
      {640, 480, nullptr},
      {2, 2, nullptr},
      {0, 480, "camera returned invalid NV12 dimensions 0x480"},
      {640, 0, "camera returned invalid NV12 dimensions 640x0"},
      {1279, 720, "camera returned invalid NV12 dimensions 1279x720"},
      {1280, 721, "camera returned invalid NV12 dimensions 1280x721"},
      // 53,508² × 1.5 is just below 2^32; 53,510² × 1.5 is not.
      {53508, 53508, nullptr},
      {53510, 53510, "camera frame exceeds Media Foundation's buffer limit"},
      {65536, 65536, "camera frame exceeds Media Foundation's buffer limit"},
      {4294967294u, 4294967294u, "camera frame size overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    auto layout = check_buffer_limits(c.w, c.h);
    // The null pointer picks the branch; the ASSERTs in both branches come before the result is
    // read, since an expected must not be read for the side it does not hold.
    if (c.error == nullptr) {
      ASSERT_TRUE(layout.has_value()) << layout.error().text();
      // For 640 × 480 this is 307,200 luma bytes, and the next line expects 153,600 chroma bytes:
      // interleaved U,V rows are as wide as the luma rows, but there are half as many.
      EXPECT_EQ(layout->y_len, std::uint64_t{c.w} * c.h);
      EXPECT_EQ(layout->uv_len, std::uint64_t{c.w} * c.h / 2);
      EXPECT_EQ(layout->width, c.w);
      EXPECT_EQ(layout->height, c.h);
    } else {
      ASSERT_FALSE(layout.has_value());
      EXPECT_EQ(layout.error().text(), c.error);
      // All the refusals in the table share this kind, so the text is what separates a bad
      // dimension from a frame that is too large.
      EXPECT_EQ(layout.error().kind(), CameraError::Kind::other);
    }
  }
}

TEST(CameraLayout, SplitTakesExactlyBothPlanesAndRefusesAnyOtherLength) {
  // 4 × 2 gives 8 luma and 4 chroma bytes, 12 in all. The result is dereferenced without a check,
  // which relies on the size being one that the limits accept.
  auto layout = *check_buffer_limits(4, 2);
  std::vector<std::uint8_t> buffer = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The bytes count up from 1, so a split at the wrong offset shows at once in the two planes. The
  // 77 has to come out unchanged as the frame's timestamp.
  auto frame = split_nv12(buffer, layout, 77);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->y, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(frame->uv, (std::vector<std::uint8_t>{9, 10, 11, 12}));
  EXPECT_EQ(frame->y_stride, 4u);
  EXPECT_EQ(frame->uv_stride, 4u);
  EXPECT_EQ(frame->timestamp, 77u);

  // One byte too many is refused just like one too few: the length must match exactly, so surplus
  // bytes are not silently dropped. The same buffer goes from 12 to 13 and then to 11 bytes.
  buffer.push_back(13);
  EXPECT_EQ(split_nv12(buffer, layout, 0).error().text(), "camera NV12 sample is 13 bytes; expected exactly 12");
  buffer.resize(11);
  EXPECT_EQ(split_nv12(buffer, layout, 0).error().text(), "camera NV12 sample is 11 bytes; expected exactly 12");
}

// The texts are fixed word for word; the context form joins its two parts with a colon and a
// space.
TEST(CameraErrors, EachKindHasItsDisplayText) {
  EXPECT_EQ(CameraError::no_devices().text(), "no camera devices are available");
  EXPECT_EQ(CameraError::no_device().text(), "no camera device available");
  EXPECT_EQ(CameraError::permission("denied").text(), "camera permission not granted (status: denied)");
  EXPECT_EQ(CameraError::configuration("bad").text(), "camera configuration failed: bad");
  EXPECT_EQ(CameraError::context("failed to open camera", "No such device (19)").text(),
            "failed to open camera: No such device (19)");
}

// The rate is the fraction num/den, so mode(1280, 720, 30) is 30 per second and a rate of
// 30000/1001 needs both arguments. NV12 is off unless asked for.
NativeMode mode(std::uint32_t w, std::uint32_t h, std::uint32_t num, std::uint32_t den = 1, bool nv12 = false) {
  return NativeMode{w, h, num, den, nv12};
}

TEST(CameraRanking, ModesAreTriedInTheirRankedOrder) {
  struct Case {
    const char* name;
    std::vector<NativeMode> modes;
    // Without a value the general rule alone orders the modes; with one, modes of the preferred
    // size go ahead of it.
    std::optional<CameraFormatPreference> preference;
    // Indexes into modes, first to be tried first. A mode whose index is absent is one that must
    // not be tried at all.
    std::vector<std::size_t> order;
  };
  // Two rows worked through: with 1920×1080 at 60 preferred, index 2 matches exactly, index 0 has
  // the size at another rate, then the general rule puts the 720p mode 3 before the 4:3 mode 1.
  // With 640×480 at 30 preferred, rates 20 and 40 are both 10 away, so the NV12 mode 2 leads, and
  // 40 then goes before 20 by its numerator.
  const std::vector<Case> cases = {
      {"720p first, then larger 16:9, then other shapes",
       {mode(640, 480, 30), mode(1920, 1080, 30), mode(1280, 720, 30)},
       std::nullopt,
       {2, 1, 0}},
      {"a slow 720p waits until the fast modes are used up",
       {mode(1280, 720, 10), mode(640, 480, 30)},
       std::nullopt,
       {1, 0}},
      {"without a fast mode the rate decides before the size",
       {mode(1280, 720, 5), mode(1920, 1080, 15)},
       std::nullopt,
       {1, 0}},
      {"native NV12 wins between equal modes",
       {mode(1280, 720, 30, 1, false), mode(1280, 720, 30, 1, true)},
       std::nullopt,
       {1, 0}},
      {"among fast modes the one nearer 30 per second",
       {mode(1280, 720, 60), mode(1280, 720, 30)},
       std::nullopt,
       {1, 0}},
      {"29.97 is nearer 30 than 25", {mode(1280, 720, 25), mode(1280, 720, 30000, 1001)}, std::nullopt, {1, 0}},
      {"the preferred size by nearest rate, then the general rule",
       {mode(1920, 1080, 30), mode(640, 480, 30), mode(1920, 1080, 60), mode(1280, 720, 30)},
       CameraFormatPreference{1920, 1080, 60},
       {2, 0, 3, 1}},
      {"an odd width is never chosen by the general rule",
       {mode(1279, 720, 30), mode(640, 480, 30)},
       std::nullopt,
       {1}},
      {"an exact preferred match skips the size test",
       {mode(1279, 720, 30), mode(640, 480, 30)},
       CameraFormatPreference{1279, 720, 30},
       {0, 1}},
      {"equal distance to the preferred rate: NV12, then the larger numerator",
       {mode(640, 480, 20), mode(640, 480, 40), mode(640, 480, 20, 1, true)},
       CameraFormatPreference{640, 480, 30},
       {2, 1, 0}},
      {"a mode without a rate follows the rated ones when none is fast",
       {mode(1280, 720, 0, 0), mode(640, 480, 15)},
       std::nullopt,
       {1, 0}},
      {"a smaller 16:9 above 720 lines beats a larger one; below, the larger wins",
       {mode(3840, 2160, 30), mode(1920, 1080, 30), mode(640, 360, 30), mode(960, 540, 30)},
       std::nullopt,
       {1, 0, 3, 2}},
      {"other shapes by nearness to 16:9", {mode(640, 480, 30), mode(800, 480, 30)}, std::nullopt, {1, 0}},
      {"nothing usable gives an empty order", {mode(0, 0, 30), mode(641, 480, 30)}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the whole vector checks the order and the omissions together, an index too many
    // failing just like a wrong place.
    EXPECT_EQ(rank_native_formats(c.modes, c.preference), c.order);
  }
}

// 640×480 and 480×640 both cover 307,200 pixels, so the height decides and the 480-line mode comes
// first. Within one size 30 per second goes before 15, and the second 640×480 at 30 disappears.
TEST(CameraModeListing, SortsByAreaThenHeightThenFasterFirstAndDropsRepeats) {
  std::vector<CameraMode> modes = {
      {1280, 720, 30, 1}, {640, 480, 30, 1}, {640, 480, 15, 1}, {640, 480, 30, 1}, {480, 640, 30, 1}, {320, 240, 0, 0},
  };
  // The mode with the rate 0/0 stays in the list: its 76,800 pixels put it first, and its missing
  // rate does not remove it.
  std::vector<CameraMode> expected = {
      {320, 240, 0, 0}, {640, 480, 30, 1}, {640, 480, 15, 1}, {480, 640, 30, 1}, {1280, 720, 30, 1},
  };
  EXPECT_EQ(sort_listed_modes(modes), expected);
}

// Builds a tightly packed NV12 frame whose strides equal its width. The chroma length w × h / 2 is
// right for an even height, which the callers here use.
CameraFrame gradient_frame(std::uint32_t w, std::uint32_t h) {
  CameraFrame f;
  f.width = w;
  f.height = h;
  f.y_stride = f.uv_stride = w;
  // Eight different bytes, so that the packed header reveals the byte order in which the timestamp
  // was written.
  f.timestamp = 0x0102030405060708ull;
  f.y.resize(std::size_t{w} * h);
  f.uv.resize(std::size_t{w} * h / 2);
  // The moduli keep the values within a byte and do not divide the widths used here, so the same
  // column differs from one row to the next.
  for (std::size_t i = 0; i < f.y.size(); ++i) f.y[i] = static_cast<std::uint8_t>(i % 251);
  for (std::size_t i = 0; i < f.uv.size(); ++i) f.uv[i] = static_cast<std::uint8_t>((i * 7) % 253);
  return f;
}

// Reads four bytes as a little-endian number. The top byte is widened to unsigned first, because a
// promoted int of 0x80 or more shifted by 24 would run into the sign bit. There is no bounds
// check, so the caller must have checked the length.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

TEST(CameraSelfView, PacksTheScaledSizeWithWholePlanesForAnySize) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
  };
  // The expected sizes follow from halving until the width is at most 640, with odd results
  // brought down to even: 1920×1080 is halved twice to 480×270, while 2592×1944 is halved three
  // times to 324×243 and ends at 242 lines.
  const Case cases[] = {
      {640, 480, 640, 480},  {1280, 720, 640, 360},  {1920, 1080, 480, 270},
      {1366, 768, 340, 192}, {2592, 1944, 324, 242}, {1282, 722, 640, 360},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    auto packed = camera_self_view::pack_frame(gradient_frame(c.w, c.h));
    // An ASSERT, since the next two checks index into the header and would read past the end of a
    // shorter buffer.
    ASSERT_GE(packed.size(), 16u);
    EXPECT_EQ(u32_at(packed, 0), c.out_w);
    EXPECT_EQ(u32_at(packed, 4), c.out_h);
    // The 16 header bytes are four for the width, four for the height and eight for the timestamp;
    // the luma and chroma planes follow. At 640×480 that is 16 + 460,800 = 460,816 bytes.
    EXPECT_EQ(packed.size(), 16 + std::size_t{c.out_w} * c.out_h * 3 / 2);
    // Both sides must be even because a U,V pair covers a block of two by two luma samples.
    EXPECT_EQ(c.out_w % 2, 0u);
    EXPECT_EQ(c.out_h % 2, 0u);
  }
  auto packed = camera_self_view::pack_frame(gradient_frame(640, 480));
  EXPECT_EQ(packed.size(), 460816u);
  auto hd = camera_self_view::pack_frame(gradient_frame(1280, 720));
  // The header byte by byte: 640 is 0x0280 and so 80 02 00 00, 360 is 0x0168 and so 68 01 00 00,
  // and the timestamp follows with its lowest byte first.
  EXPECT_EQ(std::vector<std::uint8_t>(hd.begin(), hd.begin() + 16),
            (std::vector<std::uint8_t>{0x80, 0x02, 0, 0, 0x68, 0x01, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(CameraSelfView, HalvingAveragesFourLumaAndTwoByTwoChromaSamples) {
  // 4 × 4: luma rows 0..3, chroma two rows of U,V pairs.
  const std::vector<std::uint8_t> y = {0,  4,  8,  12,  //
                                       16, 20, 24, 28,  //
                                       33, 33, 40, 40,  //
                                       35, 35, 40, 41};
  // Chroma: two rows of 4 bytes (U, V, U, V).
  const std::vector<std::uint8_t> uv4 = {10, 100, 20, 200,  //
                                         30, 110, 40, 210};
  // The first luma block is 0, 4, 16, 20 and averages to 10, the second 8, 12, 24, 28 and averages
  // to 18.
  auto out = camera_self_view::downscale_nv12(y, uv4, 4, 4);
  EXPECT_EQ(out.width, 2u);
  EXPECT_EQ(out.height, 2u);
  EXPECT_EQ(out.y, (std::vector<std::uint8_t>{10, 18, 34, 40}));  // (33+33+35+35)/4 = 34, (40+40+40+41)>>2 = 40
  // U and V are averaged apart although they lie interleaved: 100 / 4 = 25 for U and 620 / 4 = 155
  // for V. An average over neighbouring bytes would mix the two.
  EXPECT_EQ(out.uv, (std::vector<std::uint8_t>{(10 + 20 + 30 + 40) / 4, (100 + 200 + 110 + 210) / 4}));
}

TEST(CameraSelfView, TheSlotHoldsOnlyTheNewestFrameUntilTakenOrCleared) {
  // The slot is shared by the whole process, so a frame left by an earlier test has to go before
  // the empty slot can be checked.
  camera_self_view::clear();
  EXPECT_TRUE(camera_self_view::take_frame().empty());
  auto first = gradient_frame(64, 48);
  auto second = gradient_frame(64, 48);
  // The two frames now differ in nothing but the timestamp, which is what identifies the taken one
  // below.
  second.timestamp = 99;
  camera_self_view::publish_frame(first);
  camera_self_view::publish_frame(second);
  auto taken = camera_self_view::take_frame();
  ASSERT_EQ(taken.size(), 16u + 64 * 48 * 3 / 2);
  // Byte 8 is the lowest byte of the timestamp; the first frame would have shown 8 here.
  EXPECT_EQ(taken[8], 99);
  EXPECT_TRUE(camera_self_view::take_frame().empty());
  camera_self_view::publish_frame(first);
  camera_self_view::clear();
  EXPECT_TRUE(camera_self_view::take_frame().empty());
}

// Looks at the first row alone, whose samples are the first width bytes of the plane, and returns
// the columns in rising order. The luma 235 marks the bar.
std::vector<std::uint32_t> bar_columns(const CameraFrame& f) {
  std::vector<std::uint32_t> cols;
  for (std::uint32_t c = 0; c < f.width; ++c)
    if (f.y[c] == 235) cols.push_back(c);
  return cols;
}

// Both ends are included, and a from above to gives an empty list. The largest 32-bit value cannot
// serve as to, since c would wrap and the loop would not end.
std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {  // [from, to]
  std::vector<std::uint32_t> out;
  for (std::uint32_t c = from; c <= to; ++c) out.push_back(c);
  return out;
}

TEST(SyntheticCamera, TheBarMovesEightColumnsAFrameAndWraps) {
  auto f10 = render_bar_frame(640, 480, 10, 5);
  // Frame 10 starts the bar at column 10 × 8 = 80, and its width is an eighth of 640, so it ends
  // at 159.
  EXPECT_EQ(bar_columns(f10), range(80, 159));
  auto f75 = render_bar_frame(640, 480, 75, 5);
  // Frame 75 starts at column 600 and would reach 679, so 40 columns wrap to the left edge. They
  // come first in the expected list because the columns are collected from the left.
  auto expected = range(0, 39);
  auto tail = range(600, 639);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(bar_columns(f75), expected);
  // 80 frames × 8 columns are exactly one width of 640, so the picture repeats from there.
  EXPECT_EQ(render_bar_frame(640, 480, 80, 5).y, render_bar_frame(640, 480, 0, 5).y);
  // Every row carries the same bar; chroma is grey.
  for (std::uint32_t r = 0; r < 480; r += 97) EXPECT_EQ(f10.y[std::size_t{r} * 640 + 80], 235) << r;
  // Column 160 of the last row is the first one right of the bar and has to be background again.
  EXPECT_EQ(f10.y[479 * 640 + 160], 128);
  EXPECT_EQ(f10.uv, std::vector<std::uint8_t>(640 * 240, 128));
  EXPECT_EQ(bar_columns(render_bar_frame(6, 2, 1, 0)), (std::vector<std::uint32_t>{2}));  // 1 px when w < 8
}

// Sets or unsets an environment variable for a scope and puts the former state back. Nested guards
// on one name undo themselves correctly because they are destroyed in reverse order.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, since the pointer from getenv may no longer be
    // valid after the variable is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // A variable that was set but empty comes back as empty, while one that was not set is removed;
  // the optional keeps these two apart.
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // The pointer is kept, not the text, so the name must live longer than the guard.
  const char* name_;
  std::optional<std::string> old_;
};

// Refuses each start after counting it, so starts tells whether start_capture turned to the real
// backend or chose the synthetic source.
struct RecordingBackend final : CaptureBackend {
  int starts = 0;
  CameraResult<std::unique_ptr<CameraCapture>> start(const std::optional<std::string>&,
                                                     const std::optional<CameraFormatPreference>&, FrameSink) override {
    ++starts;
    return tl::unexpected(CameraError::no_devices());
  }
};

TEST(SyntheticCamera, OnlyTheExactValueOneSelectsItAndFreezesIt) {
  Runtime runtime;
  for (const char* value : {"true", "01", "1 ", "", "0"}) {
    SCOPED_TRACE(value);
    ScopedEnv source(kSynthSourceVar, value);
    // Freeze is set to "1" in all the rounds, yet must read as off: it has no effect unless the
    // synthetic source is selected too.
    ScopedEnv freeze(kSynthFreezeVar, "1");
    RecordingBackend backend;
    auto capture = start_capture(backend, std::string("cam"), std::nullopt, FrameSink(runtime.executor()));
    EXPECT_EQ(backend.starts, 1);
    EXPECT_FALSE(synthetic_freeze_enabled());
  }
  ScopedEnv source(kSynthSourceVar, "1");
  ScopedEnv freeze(kSynthFreezeVar, "1");
  EXPECT_TRUE(synthetic_freeze_enabled());
  RecordingBackend backend;
  FrameSink sink(runtime.executor());
  // The capture begins after the rejected values have been tried, and the warnings are compared as
  // a complete list, so an additional warning at this start fails the test.
  test::LogCapture logs(logging::LevelFilter::info);
  auto capture = start_capture(backend, std::string("cam"), std::nullopt, sink);
  ASSERT_TRUE(capture.has_value());
  EXPECT_EQ(backend.starts, 0);
  EXPECT_EQ(
      logs.messages(logging::Level::warn),
      (std::vector<std::string>{
          "camera: TAVIX_CAMERA_SYNTH_SOURCE=1 -- publishing a synthetic 640x480@30 test pattern INSTEAD of camera "
          "input (test hook; the rest of the publish path is unchanged; frozen=true, realistic=false)"}));
  EXPECT_EQ((*capture)->device_id(), "tavix-synthetic-camera");
  EXPECT_EQ((*capture)->frame_size(), (std::pair<std::uint32_t, std::uint32_t>{640, 480}));
  EXPECT_EQ((*capture)->frame_rate(), (std::pair<std::uint32_t, std::uint32_t>{30, 1}));
  EXPECT_FALSE((*capture)->used_default_fallback());
  // Frozen: frame after frame the same picture, bar at columns 0..79.
  std::optional<CameraFrame> a, b;
  // Waits at most 200 × 10 ms, about two seconds. Taking a frame empties the slot, so a and b come
  // from two separate deliveries.
  for (int i = 0; i < 200 && !(a && b); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (auto f = sink.take_latest()) (a ? b : a) = std::move(f);
  }
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->y, b->y);
  // Freezing stops the bar but not the clock: the frames stay distinguishable by their rising
  // timestamps.
  EXPECT_LT(a->timestamp, b->timestamp);
  EXPECT_EQ(bar_columns(*a), range(0, 79));
}

TEST(SyntheticCamera, RunsNearThirtyPerSecondAndDeliversNothingAfterStop) {
  Runtime runtime;
  FrameSink sink(runtime.executor());
  // Taken before the start, so the measured time covers at least the pump's whole run and the
  // upper bound below holds.
  const auto began = std::chrono::steady_clock::now();
  auto capture = start_synthetic_capture(sink);
  ASSERT_TRUE(capture.has_value());
  // The status is held separately so that its counter can still be read after the stop.
  auto status = (*capture)->status();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const auto started = std::chrono::steady_clock::now();
  (*capture)->stop();
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_LT(stopped - started, std::chrono::milliseconds(200));
  const auto frames = status->frames.load();
  // Frame k starts no earlier than k fixed steps after the first, however
  // late the thread ran, so the count is bounded by the time that really
  // passed (a loaded machine oversleeps the 1 s above); a pump that made up
  // for late frames would break this bound.
  const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(stopped - began).count();
  // With exactly one second passed the quotient is 30, so at most 31 frames are allowed, the extra
  // one being the first at time zero. The next line asks for at least 15, which leaves room for a
  // slow machine.
  EXPECT_LE(frames, std::uint64_t(elapsed_ns / 33'333'000) + 1) << elapsed_ns / 1'000'000 << " ms";
  EXPECT_GE(frames, std::uint64_t(elapsed_ns / 33'333'000) / 2) << elapsed_ns / 1'000'000 << " ms";
  EXPECT_EQ(sink.stats_snapshot().captured, frames);
  // About three frame steps, long enough for a pump that was still running to change the counters.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(status->frames.load(), frames);
  EXPECT_EQ(sink.stats_snapshot().captured, frames);
  (*capture)->stop();  // a second stop returns at once
  EXPECT_FALSE(status->last_error().has_value());
}

TEST(CameraDelivery, CountsOverwritesKeepsTheNewestAndSendsTheFirstSizeOnce) {
  Runtime runtime;
  FrameSink sink(runtime.executor());
  deliver_frame(sink, render_bar_frame(64, 48, 1, 10));
  deliver_frame(sink, render_bar_frame(64, 48, 2, 20));
  auto stats = sink.stats_snapshot();
  EXPECT_EQ(stats.captured, 2u);
  // The second delivery replaced a frame that nobody had taken, which is what this counter means;
  // both frames still count as captured.
  EXPECT_EQ(stats.overwritten_latest, 1u);
  auto first = sink.shared->first_frame.try_receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (std::pair<std::uint32_t, std::uint32_t>{64, 48}));
  // Two deliveries, one message: the size is announced for the first frame and not again, and the
  // third delivery below does not repeat it either.
  EXPECT_FALSE(sink.shared->first_frame.try_receive().has_value());
  EXPECT_TRUE(sink.shared->frame_ready) << "a wake-up waits for the pump";
  auto latest = sink.take_latest();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->timestamp, 20u);
  // Taking moves the frame out, so the slot stays empty until the next delivery.
  EXPECT_FALSE(sink.take_latest().has_value());
  // A taken slot is not an overwrite.
  deliver_frame(sink, render_bar_frame(64, 48, 3, 30));
  EXPECT_EQ(sink.stats_snapshot().overwritten_latest, 1u);
  EXPECT_FALSE(sink.shared->first_frame.try_receive().has_value());
  // The self-view got the frame too.
  EXPECT_EQ(camera_self_view::take_frame().size(), 16u + 64 * 48 * 3 / 2);
  // At the 64-bit maximum the sum stays there; a wrap to 0 would make a counter appear to run
  // backwards.
  EXPECT_EQ(saturating_add(~0ull, 1), ~0ull);
}

}  // namespace
}  // namespace tavix::camera
