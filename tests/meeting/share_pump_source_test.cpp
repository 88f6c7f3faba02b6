// The share frame pump in front of what the share's video source does with
// each frame it is offered: the engine's timestamp aligner and its video
// adapter, capped at the share's frame rate as the sending encoder asks it
// to be. The adapter lets a frame through once one interval has passed
// since the last it let through, by its own clock, which starts half an
// interval after the first frame after a pause; a frame the pump's grid let
// go half an interval after the one before can be too early for it. On
// hand-moved clocks, driven as the pump's task drives it.

#include <gtest/gtest.h>

#include <media/base/video_adapter.h>
#include <rtc_base/timestamp_aligner.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "meeting/share_pump.hpp"

namespace tavix::meeting {
namespace {

using namespace std::chrono_literals;

// The engine's half of a share's video source, as it judges a frame: the
// frame's timestamp aligned to the monotonic clock, then the adapter's
// frame-rate limit.
struct EngineSource {
  explicit EngineSource(int fps) : adapter(4) {
    ::rtc::VideoSinkWants wants;
    wants.max_framerate_fps = fps;
    adapter.OnSinkWants(wants);
  }
  bool take(int width, int height, std::uint64_t timestamp_us, std::int64_t mono_us) {
    const std::int64_t aligned = aligner.TranslateTimestamp(std::int64_t(timestamp_us), mono_us);
    int cropped_w = 0, cropped_h = 0, out_w = 0, out_h = 0;
    return adapter.AdaptFrameResolution(width, height, aligned * 1000, &cropped_w, &cropped_h, &out_w, &out_h);
  }
  ::rtc::TimestampAligner aligner;
  ::cricket::VideoAdapter adapter;
};

struct SourceFixture {
  explicit SourceFixture(std::uint32_t fps) : source(int(fps)) {
    PumpPorts ports;
    ports.clocks = &clocks;
    ports.push = [this](const capture::CapturedFrame& frame, std::uint64_t, std::uint64_t timestamp) {
      const std::uint8_t marker = frame.bytes[0];
      pushed.push_back({marker, wall_us()});
      const bool taken = source.take(int(frame.width), int(frame.height), timestamp, mono_us());
      if (taken) shown.push_back({marker, wall_us()});
      return PushResult{taken ? PushOutcome::accepted : PushOutcome::rejected, 1, 0.1, 1};
    };
    pump.emplace(7, fps, publisher::ShareKind::window, std::move(ports));
  }

  std::uint64_t wall_us() {
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(clocks.wall_now().time_since_epoch()).count());
  }
  std::int64_t mono_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(clocks.mono_now().time_since_epoch()).count();
  }
  capture::CapturedFrame frame(std::uint64_t capture_us, std::uint8_t marker) {
    capture::CapturedFrame f;
    f.width = 64;
    f.height = 48;
    f.stride = 64 * 4;
    f.bytes.assign(std::size_t(64) * 48 * 4, marker);
    f.captured_at_us = capture_us;
    return f;
  }

  // The task's loop until `until_us` (wall clock), or until `stop` says so
  // after a wake-up: each pass waits for the first of the next captured
  // frame, the slot or new offer and the refresh, and hands it to the pump.
  void run_until(std::uint64_t until_us, const std::function<bool()>& stop = {}) {
    for (;;) {
      pump->begin_pass();
      const std::uint64_t now = wall_us();
      enum class Wake { none, frame, slot, refresh } wake = Wake::none;
      std::uint64_t at = until_us;
      if (const auto due = pump->slot_due_in(); due && now + std::uint64_t(due->count()) <= at) {
        at = now + std::uint64_t(due->count());
        wake = Wake::slot;
      }
      if (!arrivals.empty() && arrivals.front().first < at) {
        at = std::max(now, arrivals.front().first);
        wake = Wake::frame;
      }
      const auto refresh = std::uint64_t(
          std::chrono::duration_cast<std::chrono::microseconds>(pump->refresh_due_in()).count());
      if (now + refresh < at) {
        at = now + refresh;
        wake = Wake::refresh;
      }
      if (at > now) clocks.advance(std::chrono::microseconds(at - now));
      switch (wake) {
        case Wake::none: return;
        case Wake::slot: pump->on_slot_due(); break;
        case Wake::refresh: pump->on_refresh(); break;
        case Wake::frame: {
          const auto [captured, marker] = arrivals.front();
          arrivals.pop_front();
          pump->on_frame(frame(captured, marker));
          break;
        }
      }
      if (stop && stop()) return;
    }
  }

  struct Seen {
    std::uint8_t marker;
    std::uint64_t at_us;
  };
  ManualClocks clocks;
  EngineSource source;
  std::deque<std::pair<std::uint64_t, std::uint8_t>> arrivals;  // capture time, marker
  std::vector<Seen> pushed, shown;
  std::optional<SharePump> pump;
};

TEST(SharePumpAndSource, TheLastPictureOfABurstReachesTheSourceWithinAFewFrames) {
  struct Case {
    const char* name;
    std::uint32_t fps;
    // When the burst starts after the last refresh of the resting window,
    // and its frames' capture times from its start.
    std::uint64_t after_refresh_us;
    std::vector<std::uint64_t> burst_us;
  };
  const Case cases[] = {
      // The grid lets the second frame go half an interval after the first
      // and the third at the slot after; the source's clock, begun half an
      // interval after the first, is an interval ahead of the third.
      {"three frames at 30 fps, the second half an interval after the first", 30, 400'000, {0, 18'000, 30'000}},
      {"three frames at 15 fps, the second half an interval after the first", 15, 400'000, {0, 36'000, 60'000}},
      // Four fills read a few milliseconds apart: the third goes half an
      // interval after the first, the fourth at the next slot.
      {"four frames 6 ms apart at 30 fps", 30, 400'000, {0, 6'000, 12'000, 18'000}},
      {"four frames 12 ms apart at 15 fps", 15, 400'000, {0, 12'000, 24'000, 36'000}},
      // A refresh starts the source's clock afresh: a change just after it
      // is too early for it.
      {"one frame 5 ms after a refresh at 30 fps", 30, 5'000, {0}},
      {"one frame 20 ms after a refresh at 15 fps", 15, 20'000, {0}},
      {"a burst far from any refresh at 30 fps", 30, 500'000, {0, 1'000, 2'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceFixture f(c.fps);
    const std::uint64_t interval = 1'000'000 / c.fps;
    const std::uint64_t t0 = f.wall_us();
    // The window's first picture, then a rest long enough for the slow
    // refreshes, up to one of them.
    f.arrivals.push_back({t0, 1});
    f.run_until(t0 + 6'500'000);
    const std::size_t rested = f.pushed.size();
    f.run_until(t0 + 9'000'000, [&] { return f.pushed.size() > rested; });
    ASSERT_FALSE(f.shown.empty());
    ASSERT_EQ(f.shown.back().marker, 1);
    const std::uint64_t refresh = f.pushed.back().at_us;
    ASSERT_EQ(refresh, f.wall_us()) << "a slow refresh went last";

    std::uint8_t marker = 1;
    const std::uint64_t start = refresh + c.after_refresh_us;
    for (const auto offset : c.burst_us) f.arrivals.push_back({start + offset, ++marker});
    const std::uint64_t last_capture = start + c.burst_us.back();
    const std::size_t shown_before = f.shown.size();
    f.run_until(last_capture + 2'500'000);

    std::optional<std::uint64_t> last_shown;
    for (std::size_t i = shown_before; i < f.shown.size(); ++i) {
      if (f.shown[i].marker == marker && !last_shown) last_shown = f.shown[i].at_us;
      if (last_shown) {
        EXPECT_EQ(f.shown[i].marker, marker) << "an older picture after the newest, at " << i;
      }
    }
    ASSERT_TRUE(last_shown) << "the source never took the burst's last picture";
    EXPECT_LE(*last_shown - last_capture, 5 * interval)
        << "the source took the last picture " << (*last_shown - last_capture) / 1000 << " ms after its capture";
  }
}

// A picture offered again must not take the turn of a newer one: every
// frame of a window that changes at the share's rate, a few milliseconds
// early or late each time, reaches the source, in order.
TEST(SharePumpAndSource, EveryFrameOfAPictureChangingAtTheShareRateReachesTheSourceInOrder) {
  for (const std::uint32_t fps : {15u, 30u}) {
    SCOPED_TRACE(fps);
    SourceFixture f(fps);
    const std::uint64_t interval = 1'000'000 / fps;
    const std::uint64_t t0 = f.wall_us() + 7'000'000;
    f.arrivals.push_back({f.wall_us(), 1});
    f.run_until(t0);
    const std::int64_t jitter_us[] = {0, 3'000, -2'500, 1'000, -4'000, 4'000, -1'000, 2'000};
    for (std::uint8_t i = 0; i < 60; ++i) {
      f.arrivals.push_back({std::uint64_t(std::int64_t(t0 + i * interval) + jitter_us[i % 8]), std::uint8_t(i + 2)});
    }
    const std::size_t shown_before = f.shown.size();
    f.run_until(t0 + 62 * interval);
    std::vector<int> taken;
    for (std::size_t i = shown_before; i < f.shown.size(); ++i)
      if (taken.empty() || taken.back() != f.shown[i].marker) taken.push_back(f.shown[i].marker);
    std::vector<int> every(60);
    std::iota(every.begin(), every.end(), 2);
    EXPECT_EQ(taken, every) << "the pictures the source took, each once however often it was offered";
  }
}

}  // namespace
}  // namespace tavix::meeting
