// The share frame pump on hand-moved clocks: the grid and its macroblock
// caps, the minimised hold, idle refreshes, stale region frames, the
// statistics line and the remote-input table; then the task itself on a
// runtime, woken as the capture thread wakes it.

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

#include "meeting/share_pump.hpp"
#include "session/state/remote_input.hpp"
#include "tavix_test/eventually.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/recording_events.hpp"

namespace tavix::meeting {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(ShareGrid, LargeFramesArePacedByTheirMacroblocks) {
  struct Case {
    std::uint32_t width, height, fps;
    std::uint64_t interval_us;
  };
  const Case cases[] = {
      {5120, 2880, 60, 33'333},    // 57,600 macroblocks: 30 fps
      {1920, 1080, 60, 16'666},    // 8,160: below the 120 fps cap
      {7680, 4320, 60, 16'666},    // 129,600: no cap, the share's rate alone
      {7680, 4320, 24, 41'666},    //
      {2560, 1728, 240, 8'333},    // exactly 17,280: 120 fps
      {2560, 1744, 240, 16'666},   // 17,440: 60 fps
      {3840, 2304, 240, 16'666},   // exactly 34,560: still 60
      {3840, 2320, 240, 33'333},   // 34,800: 30
      {5120, 3456, 240, 33'333},   // exactly 69,120: still 30
      {5120, 3472, 240, 4'166},    // 69,440: no cap
      {17, 1, 240, 8'333},         // a partial macroblock counts whole
      {1920, 1080, 0, 1'000'000},  // 0 fps is 1 fps
  };
  for (const auto& c : cases) {
    const std::uint64_t configured = 1'000'000 / std::max<std::uint32_t>(c.fps, 1);
    EXPECT_EQ(pacing_interval_us(configured, c.width, c.height), c.interval_us)
        << c.width << "x" << c.height << " at " << c.fps;
  }
}

TEST(ShareGrid, FramesTakeTheirSlotWaitOrReanchor) {
  struct Step {
    std::uint64_t capture_us;
    std::optional<std::uint64_t> pushed;
    std::optional<std::uint64_t> due = std::nullopt;  // when a refused frame goes
  };
  const Step steps[] = {
      {10'000, 10'000},       // the first frame starts the grid at its own time
      {10'400, std::nullopt,  // over half an interval before the next slot (11,000), 400 after the
       10'500},               //   frame before: it goes once the grid's half an interval opens
      {10'600, 11'000},       // less than half an interval early: takes the slot
      {11'050, std::nullopt,  // the next slot is 12,000: over half an interval early, 450 after the
       11'100},               //   frame before: half an interval after that one
      {11'499, 12'000},       // as early, but 899 after the frame before: on time for its source
      {11'999, std::nullopt,  // half an interval after the frame before, but before the previous slot's
       13'000},               //   time (12,000): its own slot, which its source's next frame takes
      {13'700, 13'000},       // within one interval after its slot: the slot's time
      {14'100, 14'000},       //
      {16'500, 16'500},       // two intervals late: re-anchored at its own time
      {16'999, std::nullopt,  // 499 after it and 501 early
       17'000},               //
      {17'000, 17'500},       //
  };
  GridClock grid;
  for (const auto& s : steps) {
    EXPECT_EQ(grid.admit(s.capture_us, 1'000), s.pushed) << s.capture_us;
    if (!s.pushed) {
      EXPECT_EQ(grid.due(s.capture_us, 1'000), s.due) << s.capture_us;
      // Looked at then (the waiting frame's turn), the grid takes it; the
      // grid itself has not moved for it.
      GridClock copy = grid;
      EXPECT_TRUE(copy.admit(s.capture_us, 1'000, *s.due)) << s.capture_us;
    }
  }

  // Sums saturate and the pushed time stops at zero.
  GridClock edge;
  EXPECT_EQ(edge.admit(kMax - 10, 1'000), kMax - 10);
  EXPECT_EQ(edge.next_slot, kMax);
  EXPECT_EQ(edge.admit(kMax, 1'000), kMax - 1'000);
}

// A pump on hand-moved clocks with recording ports.
struct PumpFixture {
  explicit PumpFixture(std::uint32_t fps = 30, publisher::ShareKind kind = publisher::ShareKind::window) {
    PumpPorts ports;
    ports.clocks = &clocks;
    ports.push = [this](const capture::CapturedFrame& frame, std::uint64_t number, std::uint64_t timestamp) {
      pushes.push_back(
          {frame.captured_at_us, number, timestamp, frame.bytes.empty() ? std::uint8_t{0} : frame.bytes[0], wall_us()});
      PushResult r;
      r.outcome = next_outcome;
      r.convert_ms = convert_ms;
      r.capture_frame_return_ms = 0.5;
      r.capture_age_ms = age_ms;
      return r;
    };
    ports.target_record = [this](std::uint32_t) { return record; };
    ports.window_minimized = [this](std::uint32_t) { return minimized; };
    ports.remote_input_active = [this](std::uint32_t) { return remote_input; };
    ports.region_warning = [this](std::uint32_t, std::optional<bool>&) { ++warnings; };
    ports.give_back = [this](std::vector<std::uint8_t> bytes) { given_back.push_back(bytes.empty() ? 0 : bytes[0]); };
    pump.emplace(7, fps, kind, std::move(ports));
  }

  capture::CapturedFrame frame(std::uint64_t capture_us, std::uint8_t marker = 1,
                               std::optional<std::uint64_t> region_generation = std::nullopt) {
    capture::CapturedFrame f;
    f.width = 64;
    f.height = 48;
    f.stride = 64 * 4;
    f.bytes.assign(std::size_t(64) * 48 * 4, marker);
    f.captured_at_us = capture_us;
    f.region_generation = region_generation;
    return f;
  }
  std::uint64_t wall_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(clocks.wall_now().time_since_epoch()).count();
  }
  // One pass that ends in a refresh wake-up.
  void refresh_after(std::chrono::milliseconds d) {
    pump->begin_pass();
    clocks.advance(d);
    pump->on_refresh();
  }

  // The clocks moved on to `capture_us` and the frame captured then handed
  // to the pump, as the task does; a frame that waited and whose turn comes
  // first goes then (the task's slot wake-up).
  void arrive(std::uint64_t capture_us, std::uint8_t marker = 1) {
    if (const auto due = pump->slot_due_in(); due && wall_us() + std::uint64_t(due->count()) <= capture_us) {
      clocks.advance(*due);
      pump->on_slot_due();
    }
    if (capture_us > wall_us()) clocks.advance(std::chrono::microseconds(capture_us - wall_us()));
    pump->on_frame(frame(capture_us, marker));
  }

  struct Push {
    std::uint64_t capture_us, number, timestamp;
    std::uint8_t marker;
    std::uint64_t pushed_at_us;  // the wall clock then
  };
  ManualClocks clocks;
  std::vector<Push> pushes;
  PushOutcome next_outcome = PushOutcome::accepted;
  double convert_ms = 2.0;
  double age_ms = 4.0;
  std::optional<capture::TargetRecord> record;
  bool minimized = false;
  bool remote_input = false;
  int warnings = 0;
  std::vector<std::uint8_t> given_back;  // the marker of each frame's bytes given back
  std::optional<SharePump> pump;
};

TEST(SharePump, FasterFramesAreDroppedAndThePushedTimesStepByOneInterval) {
  tavix::test::LogCapture logs(logging::LevelFilter::info);
  PumpFixture f(30);
  EXPECT_EQ(logs.count("windows session: share 7 frame clock=grid (30 fps: publishing the push gate's ladder point, "
                       "not the frame's capture instant)"),
            1u);
  // A frame every 10 ms for one second at 30 fps.
  for (std::uint64_t t = 1'000'000; t < 2'000'000; t += 10'000) f.pump->on_frame(f.frame(t));
  ASSERT_GE(f.pushes.size(), 29u);
  ASSERT_LE(f.pushes.size(), 31u);
  for (std::size_t i = 1; i < f.pushes.size(); ++i) {
    EXPECT_EQ(f.pushes[i].timestamp - f.pushes[i - 1].timestamp, 33'333u) << i;
    EXPECT_EQ(f.pushes[i].number, i + 1) << "the counter goes with every push";
  }
  // The last frame refused may still wait for its slot; every other
  // refused one was replaced by a newer frame.
  EXPECT_EQ(f.pump->statistics().gate_skipped, 100u - f.pushes.size() - (f.pump->has_waiting_frame() ? 1 : 0));
  EXPECT_EQ(f.pump->statistics().accepted, f.pushes.size());
  EXPECT_EQ(logs.count("windows session: share 7 pushed first frame 64x48"), 1u);
}

TEST(SharePump, AMinimisedWindowHoldsItsLastFrameUntilRestored) {
  tavix::test::LogCapture logs(logging::LevelFilter::info);
  PumpFixture f(30);
  f.pump->on_frame(f.frame(1'000'000, 1));
  ASSERT_EQ(f.pushes.size(), 1u);

  f.minimized = true;
  for (int i = 1; i <= 5; ++i) f.pump->on_frame(f.frame(1'000'000 + i * 100'000, 2));
  for (int i = 0; i < 3; ++i) f.refresh_after(3s);
  EXPECT_EQ(f.pushes.size(), 1u) << "no frame and no refresh while minimised";
  EXPECT_TRUE(f.pump->holding());
  EXPECT_EQ(logs.count("windows session: share 7 HOLDING last frame: window is minimized; frames resume on restore"),
            1u);
  EXPECT_EQ(f.pump->statistics().gate_skipped, 0u) << "held frames never reach the grid";

  f.minimized = false;
  f.pump->on_frame(f.frame(2'000'000, 3));
  ASSERT_EQ(f.pushes.size(), 2u);
  EXPECT_EQ(f.pushes[1].marker, 3);
  EXPECT_FALSE(f.pump->holding());
  EXPECT_EQ(logs.count("windows session: share 7 resumed pushing (window restored)"), 1u);
}

TEST(SharePump, ASourceAtTheShareRateKeepsEveryFrameThroughItsJitter) {
  // A painter at 30 fps whose frames reach the pump up to 6 ms early or late
  // (a loaded machine): every one is pushed, on its slot.
  PumpFixture f(30);
  const std::int64_t jitter_us[] = {0, -6'000, 5'000, -3'000, 6'000, -6'000, 1'000, -5'000, 4'000, -2'000};
  for (std::uint64_t i = 0; i < 300; ++i)
    f.pump->on_frame(f.frame(std::uint64_t(1'000'000 + std::int64_t(i * 33'333) + jitter_us[i % 10])));
  EXPECT_EQ(f.pushes.size(), 300u);
  EXPECT_EQ(f.pump->statistics().gate_skipped, 0u);
  for (std::size_t i = 1; i < f.pushes.size(); ++i)
    EXPECT_EQ(f.pushes[i].timestamp - f.pushes[i - 1].timestamp, 33'333u) << i;
}

// The share's first capture reads the window whenever the share starts,
// anywhere between two frames of its source, and that frame sets the grid's
// phase: the frames of a source at the share's rate may then all come up to
// a whole interval before their slots. From the first frame that follows
// its predecessor by about an interval on, each goes out the moment it
// comes, and the pushed times step by one interval.
TEST(SharePump, ASourceAtTheShareRateGoesOutAtOnceWhateverPhaseItsFirstFrameGaveTheGrid) {
  // Each frame's capture a little early or late, in fractions of an interval.
  const double jitter[] = {0, -0.06, 0.06, -0.03, 0.045, -0.045};
  for (const std::uint32_t fps : {30u, 60u}) {
    const std::uint64_t interval = 1'000'000 / fps;
    // How far the first capture lags its source's cadence.
    for (const double phase : {0.0, 0.15, 0.4, 0.5, 0.6, 0.75, 0.9}) {
      SCOPED_TRACE(fmt::format("{} fps, the first frame {} of an interval after its source's", fps, phase));
      PumpFixture f(fps);
      const std::uint64_t t0 = f.wall_us();
      std::vector<std::uint64_t> captures = {t0};
      for (int k = 1; k < 200; ++k)
        captures.push_back(std::uint64_t(double(t0) - phase * double(interval) + double(k * interval) +
                                         jitter[k % 6] * double(interval)));
      // The frames that did not go out the moment they came.
      std::vector<std::size_t> held;
      for (std::size_t k = 0; k < captures.size(); ++k) {
        f.arrive(captures[k], std::uint8_t(k));
        const bool at_once = !f.pushes.empty() && f.pushes.back().capture_us == captures[k] &&
                             f.pushes.back().pushed_at_us == captures[k];
        // The second frame may follow the first closely, and waits as the
        // end of a burst does.
        if (k >= 2 && !at_once) held.push_back(k);
      }
      EXPECT_TRUE(held.empty()) << held.size() << " frames waited, the first of them frame " << held.front();
      EXPECT_EQ(f.pushes.size(), captures.size());
      EXPECT_EQ(f.pump->statistics().gate_skipped, 0u);
      for (std::size_t i = 1; i < f.pushes.size(); ++i)
        ASSERT_EQ(f.pushes[i].timestamp - f.pushes[i - 1].timestamp, interval) << i;
    }
  }
}

// A source a little or a lot faster than the share's rate: the grid keeps
// the pushed rate at the share's, a frame it has no slot for is replaced by
// the next one, and none that goes out waited for its slot.
TEST(SharePump, AFasterSourceLosesTheFramesOverTheShareRateAndNoneWaits) {
  constexpr std::uint64_t kInterval = 33'333;
  struct Case {
    std::uint64_t period_us;
    std::size_t pushed_at_least, pushed_at_most;  // of 600 frames
  };
  const Case cases[] = {
      {kInterval - 300, 594, 596},  // 30.3 fps: one frame in 111 goes
      {30'303, 545, 547},           // 33 fps
      {25'000, 450, 452},           // 40 fps: a quarter goes
      {20'000, 360, 362},           // 50 fps
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("a frame every {} us", c.period_us));
    PumpFixture f(30);
    const std::uint64_t t0 = f.wall_us();
    for (std::uint64_t k = 0; k < 600; ++k) f.arrive(t0 + k * c.period_us, std::uint8_t(k));
    EXPECT_GE(f.pushes.size(), c.pushed_at_least);
    EXPECT_LE(f.pushes.size(), c.pushed_at_most);
    std::size_t waited = 0;
    for (std::size_t i = 0; i < f.pushes.size(); ++i) {
      if (f.pushes[i].pushed_at_us != f.pushes[i].capture_us) ++waited;
      if (i > 0) {
        ASSERT_EQ(f.pushes[i].timestamp - f.pushes[i - 1].timestamp, kInterval) << i;
      }
    }
    EXPECT_EQ(waited, 0u) << "pushes that waited for their slots";
  }
}

// One frame after two that went on their slots (the grid's next slot is
// t0 + 2 intervals): a little early it goes at once; far early (a burst,
// soon after the frame before) it waits, and goes with its slot's time once
// the grid opens for it, not before.
TEST(SharePump, AFrameALittleEarlyGoesAtOnceAndOneFarEarlyWaitsForItsTurn) {
  constexpr std::uint64_t kInterval = 33'333;
  struct Case {
    const char* name;
    std::uint64_t early_us;                    // before its slot
    std::optional<std::uint64_t> waits_until;  // after t0; none: at once
  };
  const Case cases[] = {
      {"on its slot", 0, std::nullopt},
      {"5 ms early", 5'000, std::nullopt},
      {"16 ms early: within half an interval", 16'000, std::nullopt},
      {"20 ms early, 13 ms after the frame before", 20'000, kInterval + kInterval / 2},
      {"30 ms early, 3 ms after the frame before", 30'000, kInterval + kInterval / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PumpFixture f(30);
    const std::uint64_t t0 = f.wall_us();
    f.arrive(t0, 1);
    f.arrive(t0 + kInterval, 2);
    ASSERT_EQ(f.pushes.size(), 2u);
    const std::uint64_t slot = t0 + 2 * kInterval;
    f.arrive(slot - c.early_us, 3);
    if (!c.waits_until) {
      ASSERT_EQ(f.pushes.size(), 3u);
      EXPECT_EQ(f.pushes.back().pushed_at_us, slot - c.early_us);
      EXPECT_EQ(f.pushes.back().timestamp, slot);
      continue;
    }
    EXPECT_EQ(f.pushes.size(), 2u);
    ASSERT_TRUE(f.pump->has_waiting_frame());
    const auto due = f.pump->slot_due_in();
    ASSERT_TRUE(due);
    EXPECT_EQ(f.wall_us() + std::uint64_t(due->count()), t0 + *c.waits_until);
    // Woken a moment early: it still waits.
    f.clocks.advance(*due - 1us);
    f.pump->on_slot_due();
    EXPECT_EQ(f.pushes.size(), 2u);
    f.clocks.advance(1us);
    f.pump->on_slot_due();
    ASSERT_EQ(f.pushes.size(), 3u);
    EXPECT_EQ(f.pushes.back().marker, 3);
    EXPECT_EQ(f.pushes.back().timestamp, slot) << "its slot's time";
    EXPECT_FALSE(f.pump->has_waiting_frame());
  }
}

TEST(SharePump, StaticContentIsRefreshedFastAtFirstThenEverySecond) {
  PumpFixture f(30);
  // Before the first frame the refresh does nothing.
  f.refresh_after(100ms);
  EXPECT_TRUE(f.pushes.empty());

  f.pump->on_frame(f.frame(1'000'000, 9));
  ASSERT_EQ(f.pushes.size(), 1u);
  // In the first 5 s: every 33 ms, stamped with the wall clock, grid untouched.
  f.refresh_after(20ms);
  EXPECT_EQ(f.pushes.size(), 1u) << "less than a period since the last push";
  f.refresh_after(33ms);
  ASSERT_EQ(f.pushes.size(), 2u);
  EXPECT_EQ(f.pushes[1].marker, 9);
  EXPECT_EQ(f.pushes[1].timestamp, f.wall_us());
  EXPECT_EQ(f.pushes[1].number, 2u);

  // Whole seconds elapsed at most 4 count as the first 5 s.
  f.clocks.advance(4900ms - 153ms);  // 100 + 20 + 33 ms have passed
  EXPECT_EQ(f.pump->begin_pass(), 33ms);
  f.clocks.advance(100ms);
  EXPECT_EQ(f.pump->begin_pass(), 1000ms);
  const auto before = f.pushes.size();
  f.refresh_after(1500ms);
  f.pump->on_refresh();
  EXPECT_EQ(f.pushes.size(), before + 1) << "the last push was long ago; a second refresh right after it waits";
  f.refresh_after(999ms);
  EXPECT_EQ(f.pushes.size(), before + 1);
  f.clocks.advance(1ms);
  f.pump->on_refresh();
  EXPECT_EQ(f.pushes.size(), before + 2) << "exactly one slow period after the last push";

  // Remote input brings the fast period back.
  f.remote_input = true;
  EXPECT_EQ(f.pump->begin_pass(), 33ms);
  f.clocks.advance(33ms);
  f.pump->on_refresh();
  EXPECT_EQ(f.pushes.size(), before + 3);
  f.remote_input = false;
  EXPECT_EQ(f.pump->begin_pass(), 1000ms);

  // The next captured frame is still judged against the grid, which the
  // refreshes did not move: too early, it waits for its slot.
  f.pump->on_frame(f.frame(1'010'000, 1));
  EXPECT_EQ(f.pushes.size(), before + 3);
  EXPECT_TRUE(f.pump->has_waiting_frame());
}

// The refresh of a still window falls due one period after the last push,
// whatever else woke the pump meanwhile: its 5 s statistics tick once put
// it off by up to a period, and a still window went 3 s without a frame,
// which makes the receiving engine ask for a key frame.
TEST(SharePump, TheRefreshFallsDueOnePeriodAfterTheLastPush) {
  PumpFixture f(30);
  f.clocks.advance(6s);  // past the share's first seconds
  f.pump->on_frame(f.frame(1'000'000, 1));
  ASSERT_EQ(f.pushes.size(), 1u);
  EXPECT_EQ(f.pump->begin_pass(), 1000ms);
  EXPECT_EQ(f.pump->refresh_due_in(), 1000ms);
  // A statistics tick 900 ms later, and a frame the grid refuses: neither
  // moves the refresh.
  f.clocks.advance(900ms);
  f.pump->on_statistics_tick();
  f.pump->begin_pass();
  EXPECT_EQ(f.pump->refresh_due_in(), 100ms);
  f.clocks.advance(50ms);
  f.pump->begin_pass();
  EXPECT_EQ(f.pump->refresh_due_in(), 50ms);
  f.clocks.advance(50ms);
  EXPECT_EQ(f.pump->refresh_due_in(), 0ms);
  f.pump->on_refresh();
  ASSERT_EQ(f.pushes.size(), 2u);
  EXPECT_EQ(f.pump->refresh_due_in(), 1000ms);

  // A refresh that sends nothing (the window is minimised) waits a whole
  // period again, so the task is never woken in a loop.
  f.minimized = true;
  f.clocks.advance(1000ms);
  f.pump->on_refresh();
  EXPECT_EQ(f.pushes.size(), 2u);
  EXPECT_EQ(f.pump->refresh_due_in(), 1000ms);
  f.clocks.advance(2500ms);
  EXPECT_EQ(f.pump->refresh_due_in(), 0ms);
  f.pump->on_refresh();
  EXPECT_EQ(f.pump->refresh_due_in(), 1000ms);
}

TEST(SharePump, AFailedPushLeavesThePreviousLastFrameForRefreshes) {
  PumpFixture f(30);
  f.pump->on_frame(f.frame(1'000'000, 1));
  f.next_outcome = PushOutcome::failed;
  f.pump->on_frame(f.frame(1'040'000, 2));
  ASSERT_EQ(f.pushes.size(), 2u);
  EXPECT_EQ(f.pump->statistics().push_failed, 1u);
  f.next_outcome = PushOutcome::rejected;
  f.refresh_after(40ms);
  ASSERT_EQ(f.pushes.size(), 3u);
  EXPECT_EQ(f.pushes[2].marker, 1) << "the failed frame never became the last frame";
  EXPECT_EQ(f.pump->statistics().source_rejected, 1u);
  EXPECT_EQ(f.pump->statistics().pushed, 2u) << "accepted plus rejected";

  // A failed refresh keeps the frame too, and does not move the last push.
  f.next_outcome = PushOutcome::failed;
  f.refresh_after(40ms);
  f.next_outcome = PushOutcome::accepted;
  f.pump->begin_pass();
  f.pump->on_refresh();
  ASSERT_EQ(f.pushes.size(), 5u);
  EXPECT_EQ(f.pushes[4].marker, 1);
}

// The source keeps to the share's rate by its own clock and may refuse a
// frame the grid let go: the picture is offered again until the source takes
// it, and never once it did or a newer frame came.
TEST(SharePump, APictureTheSourceRefusedIsOfferedAgainUntilItIsTaken) {
  constexpr std::uint64_t kInterval = 33'333, kDelay = kInterval + kInterval / 2;
  // Offers a refused picture as the task does, `accepted_on` being the
  // offer the source takes (0: none); the markers pushed after the refusal.
  const auto offers = [&](PumpFixture& f, int accepted_on) {
    std::vector<std::uint8_t> markers;
    for (int offer = 1; offer <= 8; ++offer) {
      const auto due = f.pump->slot_due_in();
      if (!due) break;
      EXPECT_EQ(std::uint64_t(due->count()), kDelay) << "offer " << offer;
      f.clocks.advance(*due - 1ms);
      f.pump->on_slot_due();  // woken early: nothing goes
      f.clocks.advance(1ms);
      f.next_outcome = offer == accepted_on ? PushOutcome::accepted : PushOutcome::rejected;
      const auto before = f.pushes.size();
      f.pump->on_slot_due();
      EXPECT_EQ(f.pushes.size(), before + 1) << "offer " << offer;
      markers.push_back(f.pushes.back().marker);
      EXPECT_EQ(f.pushes.back().timestamp, f.wall_us()) << "sent as a refresh is, at its own time";
    }
    return markers;
  };
  struct Case {
    const char* name;
    int accepted_on;
    std::vector<std::uint8_t> offered;
  };
  const Case cases[] = {
      {"taken at the first offer", 1, {2}},
      {"taken at the third", 3, {2, 2, 2}},
      {"never taken: four offers, then the refreshes", 0, {2, 2, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PumpFixture f(30);
    const std::uint64_t t0 = f.wall_us();
    f.pump->on_frame(f.frame(t0, 1));
    f.next_outcome = PushOutcome::rejected;
    f.clocks.advance(40ms);
    f.pump->on_frame(f.frame(t0 + 40'000, 2));
    ASSERT_TRUE(f.pump->offering_again());
    EXPECT_EQ(offers(f, c.accepted_on), c.offered);
    EXPECT_FALSE(f.pump->slot_due_in()) << "no offer after the last";
    f.next_outcome = PushOutcome::accepted;
    f.refresh_after(40ms);
    EXPECT_EQ(f.pushes.back().marker, 2) << "the refresh sends the newest picture";
  }

  // A refused repeat of a picture the source took is no reason to offer it.
  PumpFixture taken(30);
  taken.pump->on_frame(taken.frame(taken.wall_us(), 1));
  taken.next_outcome = PushOutcome::rejected;
  taken.refresh_after(40ms);
  EXPECT_FALSE(taken.pump->slot_due_in());

  // A newer frame ends the offers: at once when it goes, and its wait for
  // its slot comes first when it waits.
  PumpFixture newer(30);
  const std::uint64_t n0 = newer.wall_us();
  newer.pump->on_frame(newer.frame(n0, 1));
  newer.next_outcome = PushOutcome::rejected;
  newer.clocks.advance(40ms);
  newer.pump->on_frame(newer.frame(n0 + 40'000, 2));
  newer.next_outcome = PushOutcome::accepted;
  newer.clocks.advance(2ms);
  newer.pump->on_frame(newer.frame(n0 + 42'000, 3));  // too early for the grid
  ASSERT_TRUE(newer.pump->has_waiting_frame());
  ASSERT_TRUE(newer.pump->slot_due_in());
  EXPECT_LT(std::uint64_t(newer.pump->slot_due_in()->count()), kDelay) << "the waiting frame's slot";
  newer.clocks.advance(*newer.pump->slot_due_in());
  newer.pump->on_slot_due();
  EXPECT_EQ(newer.pushes.back().marker, 3);
  EXPECT_FALSE(newer.pump->slot_due_in()) << "taken: nothing more to offer";

  // Minimised meanwhile: the offers stop with the refreshes.
  PumpFixture hidden(30);
  const std::uint64_t h0 = hidden.wall_us();
  hidden.pump->on_frame(hidden.frame(h0, 1));
  hidden.next_outcome = PushOutcome::rejected;
  hidden.clocks.advance(40ms);
  hidden.pump->on_frame(hidden.frame(h0 + 40'000, 2));
  hidden.minimized = true;
  hidden.clocks.advance(*hidden.pump->slot_due_in());
  hidden.pump->on_slot_due();
  EXPECT_EQ(hidden.pushes.size(), 2u);
  EXPECT_FALSE(hidden.pump->slot_due_in());
}

TEST(SharePump, EveryFrameItIsDoneWithGoesBackForReuseAndTheLastFrameStays) {
  PumpFixture f(30);
  f.pump->on_frame(f.frame(1'000'000, 1));
  f.pump->on_frame(f.frame(1'005'000, 2));  // too soon: the grid drops it
  f.pump->on_frame(f.frame(1'040'000, 3));  // pushed: 1 is no longer the last frame
  f.minimized = true;
  f.pump->on_frame(f.frame(1'080'000, 4));
  f.minimized = false;
  f.next_outcome = PushOutcome::failed;
  f.pump->on_frame(f.frame(1'120'000, 5));
  EXPECT_EQ(f.given_back, (std::vector<std::uint8_t>{2, 1, 4, 5}));
  f.next_outcome = PushOutcome::accepted;
  f.refresh_after(40ms);
  ASSERT_EQ(f.pushes.size(), 4u);
  EXPECT_EQ(f.pushes.back().marker, 3) << "the last frame's bytes are still its own";
}

// A window that changes in a burst of paints and then rests: the capture
// delivers a frame after the first paint and one after the last, a few
// milliseconds apart. The grid refuses the second; it must still go out, or
// the viewer keeps the half-painted picture until the window changes again.
TEST(SharePump, TheLastFrameOfABurstGoesOutAtItsSlotAndRefreshesRepeatIt) {
  struct Case {
    const char* name;
    std::uint32_t fps;
    std::vector<std::uint64_t> burst_us;  // after the first frame, which starts the grid
  };
  const Case cases[] = {
      {"two frames 3 ms apart at 30 fps", 30, {3'000}},
      {"four frames a few hundred microseconds apart at 30 fps", 30, {400, 800, 1'200}},
      {"a burst at 5 fps", 5, {2'000, 9'000}},
      {"a burst at 15 fps that straddles its slot", 15, {20'000, 40'000, 66'000, 70'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PumpFixture f(c.fps);
    const std::uint64_t t0 = f.wall_us();
    const std::uint64_t interval = 1'000'000 / c.fps;
    f.pump->on_frame(f.frame(t0, 1));
    std::uint8_t marker = 1;
    std::uint64_t at = t0;
    for (const auto offset : c.burst_us) {
      f.clocks.advance(std::chrono::microseconds(t0 + offset - at));
      at = t0 + offset;
      f.pump->on_frame(f.frame(at, ++marker));
    }
    const std::uint8_t last = marker;
    ASSERT_FALSE(f.pushes.empty());
    if (f.pushes.back().marker != last) {
      // The newest frame waits; the pump's wait for it ends no later than
      // its slot.
      ASSERT_TRUE(f.pump->has_waiting_frame());
      const auto due = f.pump->slot_due_in();
      ASSERT_TRUE(due);
      EXPECT_LE(due->count(), std::int64_t(interval));
      // Woken a little early: nothing goes yet, it still waits.
      if (due->count() > 1'000) {
        f.clocks.advance(*due - 1ms);
        f.pump->on_slot_due();
        EXPECT_NE(f.pushes.back().marker, last);
        EXPECT_TRUE(f.pump->has_waiting_frame());
        f.clocks.advance(1ms);
      } else {
        f.clocks.advance(*due);
      }
      f.pump->on_slot_due();
    }
    ASSERT_EQ(f.pushes.back().marker, last) << "the burst's last picture went out";
    EXPECT_FALSE(f.pump->has_waiting_frame());
    for (std::size_t i = 1; i < f.pushes.size(); ++i)
      EXPECT_EQ((f.pushes[i].timestamp - f.pushes[0].timestamp) % interval, 0u) << "on the grid: push " << i;
    EXPECT_EQ(f.pump->statistics().gate_skipped, c.burst_us.size() + 1 - f.pushes.size())
        << "only frames a newer one replaced count as skipped";
    // The window rests: every refresh sends that last picture.
    for (int i = 0; i < 3; ++i) {
      f.refresh_after(2s);
      EXPECT_EQ(f.pushes.back().marker, last);
    }
  }
}

TEST(SharePump, AWaitingFrameGivesWayToNewerOnesAndIsNeverPushedTwice) {
  PumpFixture f(30);
  const std::uint64_t t0 = f.wall_us();
  f.pump->on_frame(f.frame(t0, 1));
  f.clocks.advance(2ms);
  f.pump->on_frame(f.frame(t0 + 2'000, 2));  // waits
  // A frame in its slot goes at once and the older waiting one goes back.
  f.clocks.advance(30ms);
  f.pump->on_frame(f.frame(t0 + 32'000, 3));
  ASSERT_EQ(f.pushes.size(), 2u);
  EXPECT_EQ(f.pushes[1].marker, 3);
  EXPECT_FALSE(f.pump->has_waiting_frame());
  EXPECT_EQ(f.given_back, (std::vector<std::uint8_t>{2, 1}));
  f.pump->on_slot_due();
  EXPECT_EQ(f.pushes.size(), 2u) << "nothing waits";

  // A refresh before the slot leaves the waiting frame to the slot and does
  // not show the older picture again meanwhile.
  PumpFixture slow(5);
  const std::uint64_t s0 = slow.wall_us();
  slow.pump->on_frame(slow.frame(s0, 1));
  slow.clocks.advance(5ms);
  slow.pump->on_frame(slow.frame(s0 + 5'000, 2));
  slow.refresh_after(33ms);
  slow.refresh_after(33ms);
  EXPECT_EQ(slow.pushes.size(), 1u);
  slow.clocks.advance(*slow.pump->slot_due_in());
  slow.pump->on_slot_due();
  ASSERT_EQ(slow.pushes.size(), 2u);
  EXPECT_EQ(slow.pushes[1].marker, 2);
  EXPECT_EQ(slow.pushes[1].timestamp, s0 + 200'000) << "on its slot";
  slow.refresh_after(40ms);
  EXPECT_EQ(slow.pushes.back().marker, 2) << "the slot's frame is the last frame now";
}

TEST(SharePump, AWaitingFrameOfAMinimisedWindowOrAMovedRegionIsDropped) {
  PumpFixture f(30);
  const std::uint64_t t0 = f.wall_us();
  f.pump->on_frame(f.frame(t0, 1));
  f.pump->on_frame(f.frame(t0 + 1'000, 2));
  f.minimized = true;
  f.clocks.advance(40ms);
  f.pump->on_slot_due();
  EXPECT_EQ(f.pushes.size(), 1u);
  EXPECT_FALSE(f.pump->has_waiting_frame());
  EXPECT_TRUE(f.pump->holding());

  PumpFixture r(30, publisher::ShareKind::display_region);
  r.record = capture::TargetRecord{};
  r.record->generation = 5;
  const std::uint64_t r0 = r.wall_us();
  r.pump->on_frame(r.frame(r0, 1, 5));
  r.pump->on_frame(r.frame(r0 + 1'000, 2, 5));
  r.record->generation = 6;
  r.clocks.advance(40ms);
  r.pump->on_slot_due();
  EXPECT_EQ(r.pushes.size(), 1u);
  EXPECT_FALSE(r.pump->has_waiting_frame());
}

TEST(SharePump, RegionFramesOfAnOlderPlacementAreDropped) {
  tavix::test::LogCapture logs(logging::LevelFilter::debug);
  PumpFixture f(30, publisher::ShareKind::display_region);
  // No record: every frame is stale.
  f.pump->on_frame(f.frame(1'000'000, 1, 5));
  EXPECT_TRUE(f.pushes.empty());

  f.record = capture::TargetRecord{};
  f.record->generation = 5;
  f.pump->on_frame(f.frame(1'100'000, 1, 4));  // older crop
  f.pump->on_frame(f.frame(1'200'000, 1));     // no generation at all
  EXPECT_TRUE(f.pushes.empty());
  EXPECT_EQ(logs.count("windows session: share 7 dropped stale GPU ROI frame"), 3u);

  f.pump->on_frame(f.frame(1'300'000, 2, 5));
  ASSERT_EQ(f.pushes.size(), 1u);
  f.refresh_after(40ms);
  EXPECT_EQ(f.pushes.size(), 2u);

  // The region moved: the next refresh discards the last frame for good.
  f.record->generation = 6;
  f.refresh_after(40ms);
  EXPECT_EQ(f.pushes.size(), 2u);
  EXPECT_FALSE(f.pump->has_last_frame());
  f.record->generation = 5;
  f.refresh_after(40ms);
  EXPECT_EQ(f.pushes.size(), 2u) << "refreshes stop until a new frame arrives";
  // A region share is never held as minimised.
  f.minimized = true;
  f.pump->on_frame(f.frame(1'400'000, 3, 5));
  EXPECT_EQ(f.pushes.size(), 3u);
}

TEST(SharePump, TheStatisticsLineComesAtOnceAndResetsEveryPeriod) {
  tavix::test::LogCapture logs(logging::LevelFilter::info);
  PumpFixture f(30);
  f.pump->on_statistics_tick();
  EXPECT_EQ(logs.count("windows session: share 7 pump_pushed=0 accepted=0 frame(s) in the last 5s (0.0 fps), "
                       "push_failed=0 source_rejected=0 gate_skipped=0 avg_convert_ms=0.00 "
                       "avg_capture_frame_return_ms=0.00 max_capture_age_ms=0.0 max_convert_ms=0.00 "
                       "max_capture_frame_return_ms=0.00 push_gate_fps=30"),
            1u);

  f.pump->on_frame(f.frame(1'000'000));
  f.convert_ms = 4.0;
  f.age_ms = std::nan("");
  f.pump->on_frame(f.frame(1'040'000));
  f.next_outcome = PushOutcome::rejected;
  f.pump->on_frame(f.frame(1'080'000));
  f.next_outcome = PushOutcome::failed;
  f.pump->on_frame(f.frame(1'100'000));
  f.pump->on_frame(f.frame(1'110'000));  // too early for its slot: waits
  f.pump->on_frame(f.frame(1'112'000));  // replaces it, which the grid counts as skipped
  logs.clear();
  f.pump->on_statistics_tick();
  EXPECT_EQ(logs.count("windows session: share 7 pump_pushed=3 accepted=2 frame(s) in the last 5s (0.6 fps), "
                       "push_failed=1 source_rejected=1 gate_skipped=1 avg_convert_ms=3.33 "
                       "avg_capture_frame_return_ms=0.50 max_capture_age_ms=4.0 max_convert_ms=4.00 "
                       "max_capture_frame_return_ms=0.50 push_gate_fps=30"),
            1u)
      << (logs.lines().empty() ? "" : logs.lines().back().text());
  EXPECT_EQ(f.pump->statistics().pushed, 0u);
  EXPECT_EQ(f.pump->frame_counter(), 4u) << "the frame counter is not reset";
}

TEST(SharePump, AStatisticsTickHeldUpPastItsPeriodSkipsTheMissedOnesInsteadOfBursting) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  struct Case {
    std::chrono::milliseconds fired_late;
    std::chrono::milliseconds next_after_due;
  };
  // How late the tick fired after it was due, and when the next one comes.
  for (const Case c : {Case{0ms, 5000ms}, Case{30ms, 5000ms}, Case{4999ms, 5000ms}, Case{5000ms, 10000ms},
                       Case{12000ms, 17000ms}, Case{60000ms, 65000ms}}) {
    const auto next = next_statistics_tick(t0, t0 + c.fired_late);
    EXPECT_EQ(next - t0, c.next_after_due) << "fired " << c.fired_late.count() << " ms late";
    EXPECT_GT(next, t0 + c.fired_late) << "the next tick is never already due";
  }
}

TEST(RemoteInput, ADeadlineKeepsTheWindowActiveUntilItPasses) {
  using namespace session;
  const MonoTime t0{std::chrono::hours(1)};
  set_remote_input_deadline_at(1, t0 + 750ms);
  set_remote_input_deadline_at(2, t0 + 100ms);
  EXPECT_TRUE(remote_input_deadline_active_at(1, t0));
  EXPECT_FALSE(remote_input_deadline_active_at(3, t0));
  EXPECT_FALSE(remote_input_deadline_active_at(2, t0 + 100ms)) << "the deadline itself has passed";
  // A later input replaces the deadline.
  set_remote_input_deadline_at(1, t0 + 1500ms);
  EXPECT_TRUE(remote_input_deadline_active_at(1, t0 + 1000ms));
  EXPECT_FALSE(remote_input_deadline_active_at(1, t0 + 1500ms));
  // Expired entries went with the queries: setting 2 again is a new entry.
  set_remote_input_deadline(2, 10s);
  EXPECT_TRUE(remote_input_deadline_active(2));
}

TEST(RegionWarning, OnlyAChangedOffDisplayFlagIsSent) {
  tavix::test::RecordingEvents events;
  MeetingApp app;
  app.events = &events;
  capture::TargetCatalog catalog;
  std::optional<bool> last;
  emit_region_warning(app, catalog, 12, last);
  EXPECT_TRUE(events.events().empty()) << "an unknown target sends nothing";
  EXPECT_FALSE(last);

  capture::TargetRecord record;
  record.token = 12;
  record.title = "Tavix View: Ann #12";
  catalog.upsert(record);
  emit_region_warning(app, catalog, 12, last);
  emit_region_warning(app, catalog, 12, last);
  catalog.set_off_display(12, true);
  emit_region_warning(app, catalog, 12, last);
  record.title = "Tavix View";
  catalog.upsert(record);
  catalog.set_off_display(12, false);
  emit_region_warning(app, catalog, 12, last);
  const auto sent = events.named("region-warning");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].text(), R"({"windowId":12,"selectorLabel":"region-window-12","outsideDisplay":false})");
  EXPECT_EQ(sent[1].text(), R"({"windowId":12,"selectorLabel":"region-window-12","outsideDisplay":true})");
  EXPECT_EQ(sent[2].text(), R"({"windowId":12,"selectorLabel":null,"outsideDisplay":false})");
}

// The inputs of a pump task on `runtime`: window 7 at `fps`, in room
// generation 3, with an empty slot and its wake-up.
SharePumpInputs task_inputs(Runtime& runtime, std::uint32_t fps) {
  SharePumpInputs in;
  in.window_id = 7;
  in.share_fps = fps;
  in.generation = std::make_shared<std::atomic<std::uint64_t>>(3);
  in.start_generation = 3;
  in.slot = std::make_shared<capture::LatestFrameSlot>();
  in.wakeup = std::make_shared<PumpWakeup>(runtime.executor());
  return in;
}

// The task on a runtime: a wake-up brings each frame, the first statistics
// line comes at once, refreshes follow when frames stop, and either a
// generation change or an abort ends it.
TEST(SharePumpTask, FramesFlowUntilTheRoomMovesOnOrTheShareStops) {
  tavix::test::LogCapture logs(logging::LevelFilter::info);
  Runtime runtime{Runtime::Options{2, 1, "pump-test"}};
  for (const bool by_abort : {false, true}) {
    SharePumpInputs in = task_inputs(runtime, 30);
    std::mutex mutex;
    std::vector<std::uint64_t> pushed;
    PumpPorts ports;
    ports.push = [&](const capture::CapturedFrame& frame, std::uint64_t, std::uint64_t) {
      std::lock_guard lock(mutex);
      pushed.push_back(frame.captured_at_us);
      return PushResult{PushOutcome::accepted, 1, 1, 1};
    };
    CancellationToken abort;
    logs.clear();
    auto done = runtime.spawn_future(run_share_frame_pump(in, ports, abort));
    // The first statistics line comes at once, before any frame.
    const auto first_line = std::chrono::steady_clock::now() + 10s;
    while (!logs.contains("windows session: share 7 pump_pushed=0 accepted=0 frame(s) in the last 5s (0.0 fps)") &&
           std::chrono::steady_clock::now() < first_line) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(logs.count("windows session: share 7 pump_pushed=0 accepted=0 frame(s) in the last 5s (0.0 fps)"), 1u);
    for (std::uint64_t i = 0; i < 5; ++i) {
      capture::CapturedFrame frame;
      frame.width = frame.height = 16;
      frame.stride = 64;
      frame.bytes.assign(16 * 64, 0);
      frame.captured_at_us = 1'000'000 + i * 100'000;
      in.slot->put(frame);
      in.wakeup->notify();
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < until) {
        {
          std::lock_guard lock(mutex);
          if (pushed.size() == i + 1) break;
        }
        std::this_thread::sleep_for(1ms);
      }
    }
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(pushed.size(), 5u);
    }
    // No new frame: within its first 5 s the pump refreshes the last one
    // every 33 ms, and a refresh is told apart from the other wake-ups.
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::size_t now_pushed = 0;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mutex);
        now_pushed = pushed.size();
      }
      if (now_pushed >= 8) break;
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(now_pushed, 8u) << "idle refreshes of the last frame";
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(pushed.back(), 1'400'000u) << "a refresh pushes the last captured frame";
    }
    if (by_abort) {
      abort.cancel();
    } else {
      in.generation->store(4);
      in.wakeup->notify();  // any wake-up finds the room changed
    }
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << (by_abort ? "abort" : "generation");
  }
}

// The task wakes the pump at the slot of a frame the grid refused: the
// burst's last frame goes out on the grid, before any refresh would send it.
TEST(SharePumpTask, AFrameTooEarlyForItsSlotIsPushedWhenTheSlotComes) {
  Runtime runtime{Runtime::Options{2, 1, "pump-test"}};
  SharePumpInputs in = task_inputs(runtime, 10);
  std::mutex mutex;
  struct Pushed {
    std::uint8_t marker;
    std::uint64_t timestamp;
  };
  std::vector<Pushed> pushed;
  PumpPorts ports;
  ports.push = [&](const capture::CapturedFrame& frame, std::uint64_t, std::uint64_t timestamp) {
    std::lock_guard lock(mutex);
    pushed.push_back({frame.bytes[0], timestamp});
    return PushResult{PushOutcome::accepted, 1, 1, 1};
  };
  CancellationToken abort;
  auto done = runtime.spawn_future(run_share_frame_pump(in, ports, abort));
  const auto put = [&](std::uint8_t marker) {
    capture::CapturedFrame frame;
    frame.width = frame.height = 16;
    frame.stride = 64;
    frame.bytes.assign(16 * 64, marker);
    frame.captured_at_us = std::uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    in.slot->put(frame);
    in.wakeup->notify();
    return frame.captured_at_us;
  };
  const auto pushes = [&] {
    std::lock_guard lock(mutex);
    return pushed;
  };
  const std::uint64_t first = put(1);
  ASSERT_TRUE(tavix::test::eventually([&] { return pushes().size() == 1; }, 10s));
  std::this_thread::sleep_for(2ms);
  put(2);
  ASSERT_TRUE(tavix::test::eventually([&] { return !pushes().empty() && pushes().back().marker == 2; }, 10s));
  const auto all = pushes();
  const auto it = std::find_if(all.begin(), all.end(), [](const Pushed& p) { return p.marker == 2; });
  ASSERT_NE(it, all.end());
  EXPECT_EQ(it->timestamp, first + 100'000) << "pushed at its slot, on the grid (a refresh carries its own time)";
  abort.cancel();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

// The pump and its waits run on the share's own push thread: the capture's
// wake-up reaches it there, and frames go out while every worker of the
// runtime is held by other work (before, each frame first waited for a
// worker, which on a loaded machine made up nearly all of its time from the
// capture to the push).
TEST(SharePumpTask, FramesGoOutWhileEveryRuntimeWorkerIsBusy) {
  tavix::test::LogCapture logs(logging::LevelFilter::info);
  constexpr std::size_t kWorkers = 2;
  Runtime runtime{Runtime::Options{kWorkers, 1, "pump-test"}};
  SharePumpInputs in = task_inputs(runtime, 30);
  std::mutex mutex;
  std::vector<std::uint8_t> pushed;
  PumpPorts ports;
  ports.push = [&](const capture::CapturedFrame& frame, std::uint64_t, std::uint64_t) {
    std::lock_guard lock(mutex);
    pushed.push_back(frame.bytes[0]);
    return PushResult{PushOutcome::accepted, 1, 1, 1};
  };
  const auto pushes = [&] {
    std::lock_guard lock(mutex);
    return pushed;
  };
  CancellationToken abort;
  auto done = runtime.spawn_future(run_share_frame_pump(in, ports, abort));
  ASSERT_TRUE(tavix::test::eventually([&] { return logs.contains("share 7 pump_pushed=0"); }, 10s));
  // Every worker held until the frames went out (or the wait gave up), and
  // let go before the runtime joins them however the test ends.
  struct Release {
    std::promise<void> promise;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { now(); }
  } release;
  std::shared_future<void> released = release.promise.get_future().share();
  std::atomic<std::size_t> held{0};
  for (std::size_t i = 0; i < kWorkers; ++i) {
    runtime.post([&held, released] {
      ++held;
      released.wait();
    });
  }
  ASSERT_TRUE(tavix::test::eventually([&] { return held.load() == kWorkers; }, 10s));
  for (std::uint8_t marker = 1; marker <= 3; ++marker) {
    capture::CapturedFrame frame;
    frame.width = frame.height = 16;
    frame.stride = 64;
    frame.bytes.assign(16 * 64, marker);
    frame.captured_at_us = std::uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    in.slot->put(frame);
    in.wakeup->notify();
    const bool out = tavix::test::eventually(
        [&] {
          const auto all = pushes();
          return std::find(all.begin(), all.end(), marker) != all.end();
        },
        5s);
    EXPECT_TRUE(out) << "frame " << int(marker) << " waited for a runtime worker";
    if (!out) break;
    std::this_thread::sleep_for(40ms);  // the next frame on time for its slot
  }
  release.now();
  abort.cancel();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tavix::meeting
