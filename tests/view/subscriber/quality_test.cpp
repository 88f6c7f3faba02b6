// The window stream's quality decisions on a hand-moved clock, and its
// rules for single frames: which sizes are converted, which drops are
// logged, and when a smaller picture re-asserts HIGH.

#include <gtest/gtest.h>

#include "rtc/native/video_frame_buffer.hpp"
#include "view/subscriber/quality.hpp"
#include "view/subscriber/window_stream.hpp"

namespace tavix::subscriber {
namespace {

using namespace std::chrono_literals;

MonoTime at(std::chrono::milliseconds t) { return MonoTime{} + t; }

// Ticks every second from `from` to `to` (inclusive) and returns the
// instants at which the machine asked for a change, with the change.
std::vector<std::pair<std::int64_t, QualityStep>> walk(QualityMachine& m, std::int64_t from, std::int64_t to,
                                                       const std::vector<std::int64_t>& frames_at = {}) {
  std::vector<std::pair<std::int64_t, QualityStep>> out;
  for (std::int64_t s = from; s <= to; ++s) {
    for (auto f : frames_at)
      if (f == s) m.on_frame(at(std::chrono::seconds(s) - 1ms));
    if (auto step = m.on_tick(at(std::chrono::seconds(s))); step != QualityStep::none) out.emplace_back(s, step);
  }
  return out;
}

using Steps = std::vector<std::pair<std::int64_t, QualityStep>>;
constexpr auto Low = QualityStep::to_low;
constexpr auto High = QualityStep::to_high;

TEST(QualityMachine, NothingChangesBeforeTheFirstFrame) {
  QualityMachine m(at(0ms));
  EXPECT_EQ(walk(m, 1, 300), Steps{});
}

TEST(QualityMachine, StallProbesAndBackOff) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> frames;  // whole seconds (just before the tick)
    std::int64_t until;
    Steps want;
  };
  const Case cases[] = {
      // Last frame at ~0 s: LOW at 5 s, probe 4 s later (no frames on LOW),
      // which starves for 5 s: LOW again with one failure, then 60 s on
      // LOW, then two failures and 120 s.
      {"starved",
       {0},
       400,
       {{5, Low}, {9, High}, {14, Low}, {74, High}, {79, Low}, {199, High}, {204, Low}, {324, High}, {329, Low}}},
      // Frames keep arriving on LOW: the probe waits 10 s, and delivers.
      {"frames on low", {0, 6, 7, 8, 16}, 30, {{5, Low}, {15, High}, {21, Low}, {25, High}, {30, Low}}},
  };
  for (const auto& c : cases) {
    QualityMachine m(at(0ms));
    EXPECT_EQ(walk(m, 0, c.until, c.frames), c.want) << c.what;
  }
}

TEST(QualityMachine, ADeliveringProbeResetsTheFailuresAndVisibilityRestartsTheClock) {
  QualityMachine m(at(0ms));
  m.on_frame(at(0ms));
  EXPECT_EQ(m.on_tick(at(5s)), Low);
  EXPECT_EQ(m.on_tick(at(9s)), High);
  EXPECT_EQ(m.on_tick(at(14s)), Low);
  EXPECT_EQ(m.failures, 1u);
  EXPECT_EQ(m.on_tick(at(74s)), High);
  m.on_frame(at(75s));
  EXPECT_EQ(m.failures, 0u);
  EXPECT_FALSE(m.high_pending);
  // Back from off screen: on HIGH, the stall counted from now.
  EXPECT_EQ(m.on_tick(at(80s)), Low);
  m.on_visible_again(at(200s));
  EXPECT_FALSE(m.on_low);
  EXPECT_EQ(m.on_tick(at(204s)), QualityStep::none);
  EXPECT_EQ(m.on_tick(at(205s)), Low);
  EXPECT_TRUE(m.downgraded);
}

TEST(WindowStreamFrames, SizesDropLoggingAndHighReassertion) {
  EXPECT_FALSE(valid_frame_size(0, 720));
  EXPECT_FALSE(valid_frame_size(16385, 100));
  EXPECT_TRUE(valid_frame_size(16384, 1));
  std::vector<std::uint64_t> logged;
  for (std::uint64_t n = 1; n <= 600; ++n)
    if (log_invalid_frame(n)) logged.push_back(n);
  EXPECT_EQ(logged, (std::vector<std::uint64_t>{1, 300, 600}));

  const auto hd = std::make_optional(std::make_pair(1280u, 720u));
  EXPECT_TRUE(same_shape(640, 360, hd) && below_canonical(640, 360, 1280, 720));
  EXPECT_TRUE(same_shape(1200, 680, hd));
  EXPECT_FALSE(below_canonical(1200, 680, 1280, 720)) << "at least 90 % on both sides";
  EXPECT_FALSE(same_shape(720, 720, hd)) << "another shape is not a lower layer";
  EXPECT_TRUE(same_shape(720, 720, std::nullopt));
  EXPECT_FALSE(below_canonical(4294967295u, 4294967295u, 4294967295u, 4294967295u)) << "saturates, no wrap";

  reset_reassert_for_test();
  EXPECT_TRUE(take_reassert_slot(7, at(0s)));
  EXPECT_FALSE(take_reassert_slot(7, at(9999ms)));
  EXPECT_TRUE(take_reassert_slot(8, at(1s))) << "paced per window id";
  EXPECT_TRUE(take_reassert_slot(7, at(10s)));
  reset_reassert_for_test();
}

// The compositor gets every sample of the picture, at the picture's own
// strides, whether it came as I420 (read in place) or as another kind
// (converted first).
TEST(WindowStreamFrames, PlanesArriveWholeFromI420AndFromNv12) {
  auto i420 = rtc::I420Buffer::create(6, 4);
  {
    auto p = i420.data_mut();
    for (std::size_t i = 0; i < p.y.size(); ++i) p.y[i] = static_cast<std::uint8_t>(10 + i);
    for (std::size_t i = 0; i < p.u.size(); ++i) p.u[i] = static_cast<std::uint8_t>(100 + i);
    for (std::size_t i = 0; i < p.v.size(); ++i) p.v[i] = static_cast<std::uint8_t>(200 + i);
  }
  const auto from_i420 = decoded_planes(i420);
  const auto src = i420.data();
  EXPECT_EQ(from_i420.width, 6u);
  EXPECT_EQ(from_i420.height, 4u);
  EXPECT_EQ(from_i420.stride_y, i420.strides().y);
  EXPECT_EQ(from_i420.stride_u, i420.strides().u);
  EXPECT_EQ(from_i420.y, std::vector<std::uint8_t>(src.y.begin(), src.y.end()));
  EXPECT_EQ(from_i420.u, std::vector<std::uint8_t>(src.u.begin(), src.u.end()));
  EXPECT_EQ(from_i420.v, std::vector<std::uint8_t>(src.v.begin(), src.v.end()));

  auto nv12 = livekit_ffi::new_nv12_buffer(7, 5);
  for (std::uint32_t y = 0; y < 5; ++y)
    for (std::uint32_t x = 0; x < 7; ++x) nv12->mutable_data_y()[y * nv12->stride_y() + x] = std::uint8_t(y * 7 + x);
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) {
      nv12->mutable_data_uv()[y * nv12->stride_uv() + 2 * x] = std::uint8_t(90 + y * 4 + x);       // U
      nv12->mutable_data_uv()[y * nv12->stride_uv() + 2 * x + 1] = std::uint8_t(200 + y * 4 + x);  // V
    }
  const auto wrapped = rtc::wrap_native_buffer(rtc::OwnedHandle<livekit_ffi::VideoFrameBuffer>(nv12->as_buffer()));
  ASSERT_EQ(wrapped->as_i420(), nullptr);
  const auto from_nv12 = decoded_planes(*wrapped);
  ASSERT_EQ(from_nv12.width, 7u);
  ASSERT_EQ(from_nv12.height, 5u);
  for (std::uint32_t y = 0; y < 5; ++y)
    for (std::uint32_t x = 0; x < 7; ++x)
      EXPECT_EQ(from_nv12.y[y * from_nv12.stride_y + x], y * 7 + x) << "luma " << x << "," << y;
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) {
      EXPECT_EQ(from_nv12.u[y * from_nv12.stride_u + x], 90 + y * 4 + x) << "U " << x << "," << y;
      EXPECT_EQ(from_nv12.v[y * from_nv12.stride_v + x], 200 + y * 4 + x) << "V " << x << "," << y;
    }
}

}  // namespace
}  // namespace tavix::subscriber
