// The latency telemetry with the clock moved by hand: the bucket bounds and
// what a sample counts as, the quantile estimates, a role's session from its
// first active tick to its final summary (the minute, the 120 cap, the
// rounding of the interval, the dimensions), the property list and the log
// line; then the three probe tables that feed it and the replay summary.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "remote_control/sessions/latency_probes.hpp"
#include "remote_control/sessions/latency_telemetry.hpp"
#include "remote_control/sessions/replay_summary.hpp"
#include "tavix_test/log_capture.hpp"

namespace tavix::rc_latency_telemetry {
namespace {

using namespace std::chrono_literals;
using remote_control::protocol::RemoteControlAction;
using remote_control::protocol::RemoteControlType;

// Times in these tests are T0 plus an offset, so results depend on differences alone. Lying 1000 h
// past the clock's epoch, it also differs from a default-constructed MonoTime.
const MonoTime T0 = MonoTime{} + 1000h;

// Fills the histogram through add(), so the filtering and clamping of samples apply: a sample that
// add() ignores leaves an empty histogram.
StageHistogram histogram_of(std::initializer_list<double> samples) {
  StageHistogram h;
  for (double s : samples) h.add(s);
  return h;
}

TEST(LatencyBuckets, BoundsAreGeometricFromOneMillisecondAndEndAtFiveSeconds) {
  // Each step multiplies by 1.05. Bound 174 is 1.05^174, about 4863.378; another step would give
  // about 5106.5, so bound 175 is cut to 5000 instead.
  const auto& b = latency_bucket_bounds();
  EXPECT_EQ(b.front(), 1.0);
  EXPECT_NEAR(b[1], 1.05, 1e-12);
  EXPECT_NEAR(b[174], 4863.378, 1e-3);
  EXPECT_EQ(b[175], 5000.0);
  // Two equal neighbours would make a bucket no sample can fall into, so the order has to be
  // strict.
  for (std::size_t i = 1; i < b.size(); ++i) EXPECT_LT(b[i - 1], b[i]) << i;
}

TEST(LatencyBuckets, ASampleFallsInTheBucketOfTheBoundsAtOrBelowItAndBadOnesAreIgnored) {
  // The bucket index is the number of bounds at or below the sample, capped at 175. 0.999 has none
  // below it and goes to 0, 1.0 meets the first bound and goes to 1, and 4863.38 just passes bound
  // 174 and goes to 175.
  const struct {
    double ms;
    std::optional<std::size_t> bucket;  // none: ignored
    // What min and max hold afterwards: samples over 5000 are cut to 5000 before they are stored.
    // Ignored rows don't use it.
    double kept;
  } rows[] = {
      {0.0, 0, 0.0},
      {-0.0, 0, 0.0},
      {0.999, 0, 0.999},
      {1.0, 1, 1.0},
      {1.05, 2, 1.05},
      {4863.38, 175, 4863.38},
      {5000.0, 175, 5000.0},
      {90000.0, 175, 5000.0},
      {-1.0, std::nullopt, 0},
      {std::nan(""), std::nullopt, 0},
      {std::numeric_limits<double>::infinity(), std::nullopt, 0},
  };
  for (const auto& r : rows) {
    const auto h = histogram_of({r.ms});
    if (!r.bucket) {
      EXPECT_EQ(h.n, 0u) << r.ms;
      // An ignored row has no bucket to look up; dereferencing the empty optional below would be
      // undefined.
      continue;
    }
    EXPECT_EQ(h.n, 1u) << r.ms;
    EXPECT_EQ(h.buckets[*r.bucket], 1u) << r.ms;
    EXPECT_EQ(h.max, r.kept) << r.ms;
    EXPECT_EQ(h.min, r.kept) << r.ms;
  }
}

TEST(LatencyQuantiles, EstimatesAreBucketMeansClampedIntoTheSamplesRange) {
  // No samples gives no value rather than 0, which is a real estimate for samples under half a
  // millisecond.
  EXPECT_EQ(histogram_quantile(StageHistogram{}, 0.5), std::nullopt);
  // In the 18 and 2 row the p95 target is 0.95 * 20 = 19, one past the 18 samples of 10 ms, so the
  // 40 ms bucket answers. In the last row 1000 ms lies in the bucket from about 972.06 to 1020.66,
  // whose mean rounds to 996; 7.3 ms is the smallest sample, so its bucket's mean of about 7.2 is
  // raised to 7.3 and reported as 7.
  const struct {
    std::vector<double> samples;
    std::uint32_t p50, p95, max;
  } rows[] = {
      // One sample is its own estimate, whatever its bucket's mean.
      {{250.0}, 250, 250, 250},
      {{7.3}, 7, 7, 7},
      {{0.4}, 0, 0, 0},
      // 18 of 10 ms, 2 of 40 ms: the 19th sample is the first 40.
      {{10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 40, 40}, 10, 40, 40},
      // The estimate of 1000 ms is its bucket's mean, below the sample.
      {{1000.0, 7.3}, 7, 996, 1000},
  };
  for (const auto& r : rows) {
    StageHistogram h;
    for (double s : r.samples) h.add(s);
    Stages stages;
    stages[3] = h;
    // Asks for an empty stage as well as the filled one, so the single entry below shows that
    // stage 0 was skipped and that the entry carries the stage's index, not its place in the list.
    const std::uint8_t list[] = {0, 3};
    const auto entries = quantiles(list, stages);
    ASSERT_EQ(entries.size(), 1u) << "a stage without samples has no entry";
    EXPECT_EQ(entries[0], (StageEntry{3, r.p50, r.p95, r.max, static_cast<std::uint32_t>(r.samples.size())}))
        << r.samples.front();
  }
}

TEST(LatencyQuantiles, SaturatedCountsFallBackToTheMaximum) {
  // After saturation `n` can exceed what the buckets hold: no bucket reaches
  // the target and the answer is the largest sample.
  StageHistogram h;
  // The fields are set by hand because reaching saturation through add() would take over four
  // billion calls. One sample in the buckets against a count of 10 puts the 0.95 target out of
  // reach, so the maximum of 42.4 is returned, rounded to 42.
  h.buckets[10] = 1;
  h.n = 10;
  h.min = 1.6;
  h.max = 42.4;
  EXPECT_EQ(histogram_quantile(h, 0.95), 42u);
  // At the low end the estimate can't drop below the minimum: 1.6 rounds to 2.
  EXPECT_EQ(histogram_quantile(h, 0.0), 2u);
  // Full buckets stop growing instead of wrapping round to zero.
  h.buckets[10] = std::numeric_limits<std::uint32_t>::max();
  h.n = std::numeric_limits<std::uint32_t>::max();
  // 1.6 lies between 1.05^9 (about 1.55) and 1.05^10 (about 1.63), so it goes to bucket 10, the
  // full one.
  h.add(1.6);
  EXPECT_EQ(h.buckets[10], std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(h.n, std::numeric_limits<std::uint32_t>::max());
}

TEST(LatencyRole, ASessionRunsFromTheFirstActiveTickAndSummarisesOnceAMinute) {
  RoleTelemetry role(TelemetryRole::host);
  // An inactive tick without a session neither opens one nor reports anything, so the calls that
  // follow find no session to write to.
  EXPECT_EQ(role.tick(false, T0), std::nullopt);
  role.record_sample(kInputRttMs, 5);  // no session: lost
  EXPECT_FALSE(role.set_dimension(kWindowCodec, "h264"));
  EXPECT_EQ(role.session_id(), std::nullopt);

  // The first active tick opens the session and starts its interval at T0; there is nothing to
  // summarise yet.
  EXPECT_EQ(role.tick(true, T0), std::nullopt);
  const auto id = role.session_id();
  ASSERT_TRUE(id);
  // 32 lower-case hex digits, that is 128 bits. The value differs from session to session, so the
  // test checks its form and reuses it in the expected log line.
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);

  // set_dimension() reports whether the value was accepted. The two refused spellings leave no
  // trace: the summary line below shows just the accepted ones.
  EXPECT_FALSE(role.set_dimension(kWindowCodec, "H264")) << "values are case-sensitive";
  EXPECT_FALSE(role.set_dimension(0, "eu-West")) << "region: lower case only";
  EXPECT_TRUE(role.set_dimension(0, "eu-west_1"));
  EXPECT_TRUE(role.set_dimension(kWindowCodec, "h264"));
  role.record_sample(kReplayInjectMs, 12);
  role.record_sample(kReplayInjectMs, 12);
  role.add_counter(2);

  // A tick that comes too early must leave the collected data alone; the summary at 60.499 s still
  // has both samples and the count of 2.
  EXPECT_EQ(role.tick(true, T0 + 59999ms), std::nullopt) << "under a minute";
  const auto s = role.tick(true, T0 + 60499ms);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rc_session_id, *id);
  EXPECT_EQ(s->interval_s, 60u);
  EXPECT_FALSE(s->final);
  EXPECT_EQ(s->stages, (std::vector<StageEntry>{{kReplayInjectMs, 12, 12, 12, 2}}));
  EXPECT_EQ(s->counters, std::vector<std::uint64_t>{2});
  // Pins the whole line, including the order of its parts. Stages without samples and dimensions
  // that were not set are left out.
  EXPECT_EQ(summary_line(*s),
            "remote-control-latency-summary: role=host rc_session_id=" + *id +
                " interval_s=60 final=false replay_inject_ms_p50=12 replay_inject_ms_p95=12 replay_inject_ms_max=12 "
                "replay_inject_ms_n=2 input_stall_count=2 lk_region=eu-west_1 window_codec=h264");
  const auto props = summary_properties(*s);
  // The interval, the final flag and the first stage figure must stay JSON numbers and a boolean;
  // turned into strings they would read the same in the log line but not here.
  EXPECT_TRUE(props[2].second.is_number_integer());
  EXPECT_TRUE(props[3].second.is_boolean());
  EXPECT_TRUE(props[4].second.is_number_integer());

  // The interval's data went with its summary; an empty minute gives none
  // but moves the start of the next one.
  EXPECT_EQ(role.tick(true, T0 + 120499ms), std::nullopt);
  role.record_sample(kReplayInjectMs, 3);
  // The empty tick at 120.499 s became the new start, so this interval is 181 - 120.499 = 60.501
  // s. Had the start stayed at 60.499 s, it would come to 121.
  const auto next = role.tick(true, T0 + 181000ms);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->interval_s, 61u) << "60.501 s rounds half up";
  EXPECT_EQ(next->stages.size(), 1u);
  EXPECT_EQ(next->stages[0].n, 1u);
}

TEST(LatencyRole, TheFinalSummaryNeedsFiveSamplesInAStageOrAStallAndTheNextSessionStartsAfresh) {
  // Five samples in one stage or a single stall are enough; four samples alone are not.
  const struct {
    int samples;
    std::uint64_t stalls;
    bool final_summary;
  } rows[] = {{0, 0, false}, {4, 0, false}, {5, 0, true}, {0, 1, true}};
  for (const auto& r : rows) {
    RoleTelemetry role(TelemetryRole::controller);
    role.tick(true, T0);
    ASSERT_TRUE(role.set_dimension(kWindowCodec, "vp8"));
    const auto first = role.session_id();
    for (int i = 0; i < r.samples; ++i) role.record_sample(kInputRttMs, 20.0 + i);
    role.add_counter(r.stalls);
    // Going inactive ends the session at once, without waiting for the minute. 1.5 s is reported
    // as 2.
    const auto s = role.tick(false, T0 + 1500ms);
    EXPECT_EQ(s.has_value(), r.final_summary) << r.samples << " " << r.stalls;
    if (s) {
      EXPECT_TRUE(s->final);
      EXPECT_EQ(s->interval_s, 2u);
      EXPECT_EQ(summary_properties(*s).front().second, "controller");
    }
    // The session ends whether or not it earned a final summary.
    EXPECT_EQ(role.session_id(), std::nullopt);
    role.tick(true, T0 + 2s);
    EXPECT_NE(role.session_id(), first);
    // One sample would be too few for a final summary, but a minute summary has no such threshold.
    // The count of 1 below also shows that samples of the previous session, reported or dropped,
    // did not carry over.
    role.record_sample(kInputRttMs, 1);
    role.add_counter(1);
    const auto fresh = role.tick(true, T0 + 62s);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->stages.at(0).n, 1u);
    EXPECT_TRUE(fresh->dimensions.empty()) << "dimensions do not carry over";
  }
}

TEST(LatencyRole, ASessionGivesAtMostOneHundredAndTwentySummariesItsFinalOneIncluded) {
  RoleTelemetry role(TelemetryRole::host);
  role.tick(true, T0);
  int summaries = 0;
  for (int minute = 1; minute <= 125; ++minute) {
    // Each minute gets a sample, since an empty minute gives no summary and would keep the count
    // from reaching the cap.
    role.record_sample(kReplayCompleteMs, 8);
    if (role.tick(true, T0 + minute * 60s)) ++summaries;
  }
  // Five samples meet the final summary's own threshold, so the cap is what limits the total to
  // 120.
  for (int i = 0; i < 5; ++i) role.record_sample(kReplayCompleteMs, 8);
  if (role.tick(false, T0 + 126 * 60s)) ++summaries;
  EXPECT_EQ(summaries, 120);
  // The counter saturates rather than wrapping.
  role.tick(true, T0);
  // A new session has a fresh allowance, although the one before it used up its 120. Wrapping
  // would turn the maximum plus 5 into 4.
  role.add_counter(std::numeric_limits<std::uint64_t>::max());
  role.add_counter(5);
  const auto s = role.tick(false, T0 + 1s);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->counters.front(), std::numeric_limits<std::uint64_t>::max());
}

TEST(LatencyRole, TheProcessRoleLogsItsSummaryUnderItsOwnTarget) {
  test::LogCapture logs;
  // These free functions work on a role shared by the whole process, unlike the local
  // RoleTelemetry objects above, so its state outlives a test.
  tick(TelemetryRole::controller, false, T0);  // whatever an earlier test left
  tick(TelemetryRole::controller, true, T0);
  for (int i = 0; i < 5; ++i) record_sample(TelemetryRole::controller, kInputRttMs, 30);
  tick(TelemetryRole::controller, false, T0 + 10s);
  const auto lines = logs.messages("desktop_lib::rc_latency_telemetry");
  ASSERT_EQ(lines.size(), 1u);
  // The random session id sits in the middle of the line, so the text before and after it is
  // checked separately.
  EXPECT_TRUE(lines[0].starts_with("remote-control-latency-summary: role=controller rc_session_id="));
  EXPECT_NE(lines[0].find(" interval_s=10 final=true input_rtt_ms_p50=30 input_rtt_ms_p95=30 input_rtt_ms_max=30 "
                          "input_rtt_ms_n=5"),
            std::string::npos)
      << lines[0];
}

// ---- the probe tables ----

RemoteControlMessage input(RemoteControlType kind, std::uint64_t seq, std::optional<std::uint64_t> sent_at_ms) {
  RemoteControlMessage m;
  m.kind = kind;
  m.controller_id = "ctl";
  m.window_id = 7;
  m.seq = seq;
  m.sent_at_ms = sent_at_ms;
  // A click qualifies for the arrival table, while a bare move does not, so pointer inputs count
  // unless a test changes the action.
  if (kind == RemoteControlType::pointer) m.action = RemoteControlAction::click;
  return m;
}

// The excess samples a table recorded, read back through a summary.
struct HostProbe {
  RoleTelemetry host{TelemetryRole::host};
  HostArrivalTable table;
  // The session has to be open before the table records, or the samples would be lost.
  HostProbe() { host.tick(true, T0); }
  // An hour is well past the minute, and the tick stays active, so even a single sample comes
  // back; a final summary would need five.
  std::optional<LatencySummary> summary() { return host.tick(true, T0 + 1h); }
};

TEST(LatencyProbes, TheHostMeasuresArrivalSpacingAgainstSendSpacing) {
  // The excess is the arrival gap less the send gap, never below zero: 95 - 20 = 75, 225 - 150 =
  // 75, and 10 - 50 gives 0. The same 75 ms is a stall for inputs sent 20 ms apart but not for
  // those sent 150 ms apart.
  const struct {
    const char* name;
    std::uint64_t send_gap_ms;
    std::chrono::milliseconds arrival_gap;
    std::optional<StageEntry> excess;
    std::uint64_t stalls;
  } rows[] = {
      {"late and close together: a stall", 20, 95ms, StageEntry{kInputExcessDelayMs, 75, 75, 75, 1}, 1},
      {"late but far apart", 150, 225ms, StageEntry{kInputExcessDelayMs, 75, 75, 75, 1}, 0},
      {"early counts as no delay", 50, 10ms, StageEntry{kInputExcessDelayMs, 0, 0, 0, 1}, 0},
  };
  for (const auto& r : rows) {
    HostProbe p;
    // The first input of a row has nothing to compare with; it sets the baseline and gives no
    // sample.
    p.table.record(input(RemoteControlType::key, 1, 1000), T0, p.host);
    p.table.record(input(RemoteControlType::key, 2, 1000 + r.send_gap_ms), T0 + r.arrival_gap, p.host);
    const auto s = p.summary();
    ASSERT_TRUE(s) << r.name;
    EXPECT_EQ(s->stages, std::vector<StageEntry>{*r.excess}) << r.name;
    // A zero counter is left out of the summary, so no stall means an empty list, not a list
    // holding 0.
    EXPECT_EQ(s->counters, r.stalls ? std::vector<std::uint64_t>{r.stalls} : std::vector<std::uint64_t>{}) << r.name;
  }
}

TEST(LatencyProbes, OnlyNewerQualifyingInputsWithASendTimeMoveTheArrivalTable) {
  HostProbe p;
  p.table.record(input(RemoteControlType::text, 1, 1000), T0, p.host);
  // A repeat, an older one and one without a send time change nothing.
  p.table.record(input(RemoteControlType::text, 1, 1000), T0 + 500ms, p.host);
  p.table.record(input(RemoteControlType::text, 0, 900), T0 + 500ms, p.host);
  p.table.record(input(RemoteControlType::text, 5, std::nullopt), T0 + 500ms, p.host);
  // A bare move never counts; a move with a button held does.
  auto move = input(RemoteControlType::pointer, 6, 1010);
  move.action = RemoteControlAction::move;
  move.buttons = 0;
  p.table.record(move, T0 + 500ms, p.host);
  EXPECT_EQ(p.host.sample_count(kInputExcessDelayMs), 0u);
  move.buttons = 1;
  // Reuses sequence number 6, which works because the ignored move did not advance the row. The
  // excess is 40 - (1010 - 1000) = 30, measured from the first input; a row moved by one of the
  // inputs at 500 ms would give another figure.
  p.table.record(move, T0 + 40ms, p.host);
  // Another window of the same controller has a row of its own.
  auto other = input(RemoteControlType::wheel, 7, 1020);
  other.window_id = 8;
  // As the first input of its own row it gives no sample. Measured against window 7 it would add
  // an excess of 860 - 10 = 850.
  p.table.record(other, T0 + 900ms, p.host);
  EXPECT_EQ(p.table.size(), 2u);
  const auto s = p.summary();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->stages, (std::vector<StageEntry>{{kInputExcessDelayMs, 30, 30, 30, 1}}));
  p.table.clear();
  EXPECT_EQ(p.table.size(), 0u);
}

RemoteControlMessage sent(std::string input_id, std::uint64_t sent_at_ms) {
  RemoteControlMessage m;
  // The host, window and input id match those of result_for(), which lets a result find its send.
  m.kind = RemoteControlType::key;
  m.target_user_id = "host";
  m.window_id = 7;
  m.input_id = std::move(input_id);
  m.sent_at_ms = sent_at_ms;
  return m;
}

RemoteControlMessage result_for(std::string input_id, std::optional<std::uint64_t> hold_ms) {
  RemoteControlMessage m;
  m.kind = RemoteControlType::result;
  m.controller_id = "host";  // on the controller: the host's identity
  m.window_id = 7;
  m.input_id = std::move(input_id);
  m.host_hold_ms = hold_ms;
  return m;
}

TEST(LatencyProbes, AResultGivesTheRoundTripLessTheHostsHoldOnceAndOnlyWhileFresh) {
  RoleTelemetry ctl(TelemetryRole::controller);
  ctl.tick(true, T0);
  ControllerSendTable sends;
  sends.record_send(sent("a", 10'000), T0);
  sends.record_send(sent("b", 10'000), T0);
  sends.record_send(sent("c", 10'000), T0);
  auto no_id = sent("d", 10'000);
  no_id.input_id.reset();
  sends.record_send(no_id, T0);
  // The send without an input id is not stored, as no result could be matched to it.
  EXPECT_EQ(sends.size(), 3u);

  // The round trip is 10055 - 10000 = 55 ms by the wall clock; less the 15 ms the host held the
  // input, 40 remain. The monotonic time passed beside it decides whether the entry is still
  // fresh.
  sends.record_result(result_for("a", 15), 10'055, T0 + 55ms, ctl);
  sends.record_result(result_for("a", 15), 10'060, T0 + 60ms, ctl);  // already taken
  // A hold longer than the round trip measures nothing but uses the entry.
  sends.record_result(result_for("b", 90), 10'055, T0 + 55ms, ctl);
  EXPECT_EQ(sends.size(), 1u);
  // 16 s on, the send is past its life.
  sends.record_result(result_for("c", 0), 26'000, T0 + 16s, ctl);
  EXPECT_EQ(sends.size(), 0u);
  const auto s = ctl.tick(true, T0 + 1h);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->stages, (std::vector<StageEntry>{{kInputRttMs, 40, 40, 40, 1}}));
}

TEST(LatencyProbes, TheSendTableForgetsOldEntriesAndHoldsAtMostItsCap) {
  ControllerSendTable sends;
  sends.record_send(sent("old", 1), T0);
  // Age follows the monotonic argument, not the message's send time, which is 1 throughout. At 15
  // s "old" has reached the limit, while "new" is 1 ms old and stays.
  sends.record_send(sent("new", 1), T0 + 14999ms);
  sends.record_send(sent("x", 1), T0 + 15s);
  EXPECT_EQ(sends.size(), 2u) << "the 15 s old entry went at this insertion";

  ControllerSendTable full;
  // The entries are 1 ms apart, so "0" is the oldest. The extra one comes 2 s after it, well
  // within the 15 s life, so the cap and not age pushes it out.
  for (std::size_t i = 0; i < kSendTableCap; ++i) full.record_send(sent(std::to_string(i), 1), T0 + i * 1ms);
  full.record_send(sent("overflow", 1), T0 + 2s);
  EXPECT_EQ(full.size(), kSendTableCap);
  RoleTelemetry ctl(TelemetryRole::controller);
  ctl.tick(true, T0);
  // The result for "0" finds nothing and removes nothing; the one for "1" takes its entry, which
  // leaves one less than the cap.
  full.record_result(result_for("0", 0), 2, T0 + 2s, ctl);
  full.record_result(result_for("1", 0), 2, T0 + 2s, ctl);
  EXPECT_EQ(full.size(), kSendTableCap - 1) << "the oldest was evicted, the next one is still there";
}

RemoteControlMessage status_from_host(std::uint32_t window, std::optional<std::string> share_instance) {
  RemoteControlMessage m;
  m.kind = RemoteControlType::status;
  m.controller_id = "host";
  m.window_id = window;
  m.share_instance_id = std::move(share_instance);
  return m;
}

TEST(LatencyProbes, ControlSessionsFollowTheHostsStatusesAndTheCompositor) {
  ControllerSessionTable sessions;
  ControllerSendTable sends;
  EXPECT_EQ(sessions.update(status_from_host(7, "s1"), StatusClass::active), true);
  EXPECT_EQ(sessions.update(status_from_host(7, "s2"), StatusClass::active), true);
  EXPECT_EQ(sessions.size(), 1u) << "a new share instance replaces the window's session";
  EXPECT_EQ(sessions.update(status_from_host(8, "s1"), StatusClass::active), true);
  EXPECT_EQ(sessions.update(status_from_host(8, "s1"), StatusClass::other), std::nullopt);
  // Window 7 now belongs to "s2", so an end for "s1" comes too late to matter. The later end
  // without an instance closes whichever session the window has.
  EXPECT_EQ(sessions.update(status_from_host(7, "s1"), StatusClass::ended), std::nullopt);
  EXPECT_EQ(sessions.size(), 2u) << "an ended status of another instance ends nothing";
  sessions.update(status_from_host(7, std::nullopt), StatusClass::ended);
  EXPECT_EQ(sessions.size(), 1u);

  // Window 8 disappears from the compositor: kept 10 s, and a return
  // within them clears the stale mark.
  bool shown = false;
  // Captures `shown` by reference, so flipping it changes what later sweeps see. The host
  // comparison also checks that the sweep passes on the identity from the status message.
  const auto is_shown = [&](std::uint32_t, std::string_view host) { return shown && host == "host"; };
  sends.record_send(sent("a", 1), T0);
  EXPECT_TRUE(sessions.sweep(is_shown, T0, sends));
  EXPECT_TRUE(sessions.sweep(is_shown, T0 + 9999ms, sends));
  shown = true;
  // Seen again at the very moment the 10 s would run out. The next absence counts from 11 s, so
  // 20.999 s is still within it and 21 s is not.
  EXPECT_TRUE(sessions.sweep(is_shown, T0 + 10s, sends));
  shown = false;
  EXPECT_TRUE(sessions.sweep(is_shown, T0 + 11s, sends));
  EXPECT_TRUE(sessions.sweep(is_shown, T0 + 20999ms, sends));
  // The send is past its 15 s life by now, yet the sweep leaves the table alone while a session
  // remains.
  EXPECT_EQ(sends.size(), 1u);
  EXPECT_FALSE(sessions.sweep(is_shown, T0 + 21s, sends));
  EXPECT_EQ(sessions.size(), 0u);
  EXPECT_EQ(sends.size(), 0u) << "no session left: the send times go too";
}

}  // namespace
}  // namespace tavix::rc_latency_telemetry

namespace tavix::remote_control::sessions {
namespace {

TEST(ReplaySummary, FiguresComeFromTheSortedDurationsByRoundedIndex) {
  std::vector<std::uint64_t> twenty_one;
  // Runs from 100 down to 80, so the figures are right only if the durations are sorted first.
  for (std::uint64_t i = 0; i < 21; ++i) twenty_one.push_back(100 - i);
  // The index is q * (n - 1), rounded half up. Two values: 0.5 * 1 = 0.5 goes to index 1, the
  // larger. 21 values from 80 to 100: the median is at index 10, which is 90, and p95 at 0.95 * 20
  // = 19, which is 99.
  const struct {
    const char* name;
    ReplayStatsSnapshot stats;
    std::optional<ReplaySummary> summary;
  } rows[] = {
      {"three successes, one failure", {{5, 9, 7}, 3, 1}, ReplaySummary{7, 9, 9, 3, 1}},
      {"only failures", {{}, 0, 2}, ReplaySummary{0, 0, 0, 0, 2}},
      {"no job", {{}, 0, 0}, std::nullopt},
      {"two: the median is the larger", {{4, 2}, 2, 0}, ReplaySummary{4, 4, 4, 2, 0}},
      {"21: p95 at index 19", {twenty_one, 21, 0}, ReplaySummary{90, 99, 100, 21, 0}},
  };
  // Failures alone still give a summary, with zero durations; it is absent when no job ran at all.
  for (const auto& r : rows) EXPECT_EQ(replay_summary(r.stats), r.summary) << r.name;
  EXPECT_EQ(replay_summary_line(ReplaySummary{7, 9, 9, 3, 1}, 1000, 4),
            "remote-control-summary: elapsed_ms_p50=7 elapsed_ms_p95=9 elapsed_ms_max=9 success_count=3 "
            "failure_count=1 replay_high_rate_drops=1000 resolve_high_rate_drops=4");
}

}  // namespace
}  // namespace tavix::remote_control::sessions
