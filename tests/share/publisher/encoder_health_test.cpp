/*
 * Exercises the health checks around a share's video encoder: wedge detection, the top-rung
 * watchdog, the lower-rung table, the stats polls, encoder confirmation and the temporary bitrate
 * floor. The detectors are fed samples directly, while the polls run as coroutines on a Runtime
 * and read scripted reports from a FakeSender. ManualClocks is advanced by hand or from the
 * sender's on_read hook, so minutes of schedule pass without waiting. Many checks count captured
 * log lines, which ties them to the exact log wording. The diagnostic sink, the software-encoder
 * warning and one health table are shared by the process, so tests have to restore or reset them.
 */
#include "share/publisher/encoder_health.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>

#include "diagnostics/pipeline_stats/pipeline_stats.hpp"
#include "fake_sender.hpp"
#include "share/publisher/diagnostic_events.hpp"
#include "stand_in.hpp"
#include "tavix_test/log_capture.hpp"
#include "telemetry/crash_reports/crash_report.hpp"

namespace tavix::publisher {
namespace {

using namespace std::chrono_literals;
using test_support::candidate_pair;
using test_support::FakeSender;
using test_support::outbound_video;

// Collects diagnostic events for as long as it lives by swapping the process-wide sink and putting
// the old one back at the end. The sink captures this, so the object must stay where it was built;
// a copy would still record into the original.
struct Events {
  std::vector<std::pair<std::string, nlohmann::json>> seen;
  DiagnosticSink previous;
  Events() {
    previous = set_diagnostic_sink(
        [this](std::string_view name, const nlohmann::json& props) { seen.emplace_back(std::string(name), props); });
  }
  ~Events() { set_diagnostic_sink(previous); }
};

// 30 frames pushed, none encoded, a 2 Mbit/s target and 0 fps delivered: the sample counts towards
// a wedge on all four figures.
const EncoderSample kWedged{30, 0, 2'000'000, 0};

// Twelve wedged samples in a row: the third runs step 0, the sixth step 1, the ninth reports
// exhaustion, and the count then goes on without further action.
TEST(WedgeDetector, StepsThenExhaustionThenWatching) {
  test::LogCapture logs;
  Events events;
  std::vector<std::uint32_t> steps;
  std::optional<WedgedEncoderRecovery> recovery = WedgedEncoderRecovery{[&](std::uint32_t s) { steps.push_back(s); },
                                                                        0};
  auto state = new_wedge_detector(recovery);
  // sample number -> what the detector did by then
  for (int i = 1; i <= 12; ++i) detect_wedged_encoder(state, kWedged, recovery);
  EXPECT_EQ(steps, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(logs.count("publisher: window-share encoder WEDGED -- 0 frames encoded while funded at 2000kbps (delivered "
                       "0.0fps) for 3 samples; recovery step 1/2: recreate the encoder"),
            1u);
  EXPECT_EQ(logs.count("recovery step 2/2: fall back to the software H.264 encoder"), 1u);
  EXPECT_EQ(logs.count("publisher: window-share encoder still produced 0 frames after 2 recovery steps (funded at "
                       "2000kbps)"),
            1u);
  // Samples 1, 2, 4, 5, 7, 8 and 10..12 log the watching line.
  EXPECT_EQ(logs.count("below the 3sample wedge trigger, watching"), 9u);
  // Three reactions but two events: the move to the second step is logged and emits nothing.
  ASSERT_EQ(events.seen.size(), 2u);
  EXPECT_EQ(events.seen[0].first, "encoder-wedged");
  EXPECT_EQ(events.seen[0].second["recovery_action"], "republish");
  EXPECT_EQ(events.seen[1].first, "encoder-wedge-exhausted");
}

// Through the sink the app installs, a wedged encoder's events reach the
// crash-report service as typed diagnostic events under the schema's names.
TEST(WedgeDetector, AWedgedEncoderReachesTheCrashReportService) {
  test::StandIn sentry("sentry");
  ASSERT_TRUE(sentry.ok()) << sentry.error();
  const std::string dsn = "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(sentry.port()) + "/42";
  ::setenv("TAVIX_SENTRY_DSN", dsn.c_str(), 1);
  // init reads the variable, so it must run while it is set. It is removed directly afterwards to
  // keep it from later tests in the same process.
  ASSERT_TRUE(crash_reports::init());
  ::unsetenv("TAVIX_SENTRY_DSN");
  auto previous = set_diagnostic_sink(crash_report_sink());
  std::optional<WedgedEncoderRecovery> recovery = WedgedEncoderRecovery{[](std::uint32_t) {}, 0};
  auto state = new_wedge_detector(recovery);
  for (int i = 0; i < 12; ++i) detect_wedged_encoder(state, kWedged, recovery);
  set_diagnostic_sink(previous);
  EXPECT_TRUE(crash_reports::flush(5s));
  const auto stored = sentry.wait_stored(2, 10000);
  crash_reports::testing::replace_client(nullptr);

  std::map<std::string, json::Json> by_name;
  for (const auto& entry : stored) by_name[entry["event"]["tags"].value("event_name", "")] = entry["event"];
  ASSERT_EQ(by_name.size(), 2u) << stored.dump();
  const auto& wedged = by_name["encoder-wedged"];
  EXPECT_EQ(wedged["tags"]["recovery_action"], "republish");
  EXPECT_EQ(wedged["tags"]["session_role"], "sharer");
  // Fixes the size of the whole tag set, so adding or dropping a tag fails here even if the tags
  // above are right.
  EXPECT_EQ(wedged["tags"].size(), 51u);
  EXPECT_EQ(wedged["message"], "diagnostic: encoder-wedged session_role=sharer recovery_action=republish");
  const auto& exhausted = by_name["encoder-wedge-exhausted"];
  EXPECT_EQ(exhausted["tags"]["recovery_action"], "exhausted");
  EXPECT_EQ(exhausted["message"], "diagnostic: encoder-wedge-exhausted session_role=sharer recovery_action=exhausted");
}

TEST(WedgeDetector, OnlyFundedFedSilentEncodersCount) {
  struct Case {
    EncoderSample sample;
    bool wedged;
  };
  // The limits by row: a target of 0.5 is unfunded and 1.0 funded; 3.0 fps counts as delivering
  // and 2.9 does not; no pushed frames, or a single encoded one, also clears the count.
  const Case cases[] = {
      {kWedged, true},          {{30, 0, 0.5, 0}, false},  {{0, 0, 2e6, 0}, false}, {{30, 0, 2e6, 3.0}, false},
      {{30, 1, 2e6, 0}, false}, {{30, 0, 1.0, 2.9}, true},
  };
  for (const auto& c : cases) {
    WedgeDetectorState state;
    // Starting from a count of 1 tells the outcomes apart: a wedged sample makes it 2, still below
    // the trigger of 3, and any other resets it to 0.
    detect_wedged_encoder(state, kWedged, std::nullopt);
    detect_wedged_encoder(state, c.sample, std::nullopt);
    EXPECT_EQ(state.consecutive, c.wedged ? 2u : 0u) << c.sample.target_bitrate << " " << c.sample.encode_fps;
  }
}

TEST(WedgeDetector, WithoutRecoveryReportsNotWiredOnce) {
  test::LogCapture logs;
  Events events;
  auto state = new_wedge_detector(std::nullopt);
  // Samples 1 and 2 log watching, the third reports the missing action and sets the flag, and 4 to
  // 6 log watching again: five watching lines and one report, although sample 6 completes another
  // three.
  for (int i = 0; i < 6; ++i) detect_wedged_encoder(state, kWedged, std::nullopt);
  EXPECT_TRUE(state.recovery_unavailable);
  EXPECT_EQ(logs.count("and this publication has no recovery action wired (recreate the encoder not requested)"), 1u);
  EXPECT_EQ(logs.count("watching"), 5u);
  ASSERT_EQ(events.seen.size(), 1u);
  EXPECT_EQ(events.seen[0].second["recovery_action"], "not_wired");
}

// A recovery that starts at 1 stands for a poll begun after step 0 already recreated the encoder;
// three samples then lead straight to the software fallback.
TEST(WedgeDetector, ARepublishedPollContinuesAtStepOne) {
  std::vector<std::uint32_t> steps;
  std::optional<WedgedEncoderRecovery> recovery = WedgedEncoderRecovery{[&](std::uint32_t s) { steps.push_back(s); },
                                                                        1};
  Events events;
  auto state = new_wedge_detector(recovery);
  for (int i = 0; i < 3; ++i) detect_wedged_encoder(state, kWedged, recovery);
  EXPECT_EQ(steps, std::vector<std::uint32_t>{1});
  EXPECT_TRUE(events.seen.empty()) << "only step 0 emits the event";
}

// The helper takes the round trip in seconds, the available bitrate and whether the pair is
// nominated, while the result is in milliseconds.
TEST(CandidatePair, BestSucceededPairByNominationBitrateAndRtt) {
  auto failed = candidate_pair(0.001, 9e9);
  std::get<rtc::CandidatePairStats>(failed).candidate_pair.state = rtc::IceCandidatePairState::Failed;
  EXPECT_FALSE(candidate_pair_stats({failed}));
  // Nomination outranks bitrate: the 5 Mbit/s pair is not nominated. Of the two nominated ones 2
  // Mbit/s beats 1, although its round trip is 40 ms against 30.
  auto best = candidate_pair_stats(
      {candidate_pair(0.020, 5e6, false), candidate_pair(0.030, 1e6, true), candidate_pair(0.040, 2e6, true), failed});
  ASSERT_TRUE(best);
  EXPECT_EQ(best->available_outgoing_bitrate, 2e6);
  EXPECT_DOUBLE_EQ(best->round_trip_ms, 40);
  auto tie = candidate_pair_stats({candidate_pair(0.010), candidate_pair(0.010)});
  EXPECT_DOUBLE_EQ(tie->round_trip_ms, 10);
  auto unordered = candidate_pair_stats({candidate_pair(0.010, 3e6), candidate_pair(0.050, std::nan(""))});
  EXPECT_DOUBLE_EQ(unordered->round_trip_ms, 50) << "the later entry wins when bitrates cannot be ordered";
}

// ---- top rung -------------------------------------------------------------------------------

struct Watch {
  TopRungWatchdog w;
  // The bitrate and frame rate of each ceiling change the watchdog asked for, in order; nothing is
  // applied to a sender.
  std::vector<std::pair<std::uint64_t, double>> ceilings;
  // The configured top rung: an 8 Mbit/s ceiling at 30 fps, which puts the starvation limit at a
  // quarter, 2 Mbit/s.
  RidEncoding top{"h", 8'000'000, 30};
  Watch() { w.top_rid = "h"; }
  // q always has a 400 kbit/s target, so it stays funded and lower_fps alone decides whether it is
  // delivering.
  void sample(double top_target, double lower_fps, double top_fps = 30) {
    watch_top_rung(w, {{"q", 400'000, lower_fps}, {"h", top_target, top_fps}}, top,
                   [this](const std::string&, std::uint64_t bitrate, double fps) {
                     ceilings.emplace_back(bitrate, fps);
                     return std::string("Ok(())");
                   });
  }
};

// Samples stand for 5 s each, so the waits of 30, 60, 120 and 300 s are 6, 12, 24 and 60 calls. A
// wait ends in a probe at the full ceiling, and one starved sample during a probe fails it.
TEST(TopRungWatchdog, ThrottlesProbesAndGivesUpOnItsSchedule) {
  test::LogCapture logs;
  Watch t;
  // 1.9 Mbit/s is just under the 2 Mbit/s limit, and q at 15 fps is delivering, so throttling has
  // a rung to help.
  auto starved = [&](int n) {
    for (int i = 0; i < n; ++i) t.sample(1'900'000, 15);
  };
  starved(2);
  EXPECT_TRUE(t.ceilings.empty());
  starved(1);
  EXPECT_EQ(t.w.throttle_state, ThrottleState::Throttled);
  // The bitrate drops to 50 kbit/s while the frame rate stays at 30.
  EXPECT_EQ(t.ceilings.back(), (std::pair<std::uint64_t, double>{50'000, 30}));
  EXPECT_EQ(logs.count("throttling its ceiling to 50kbps so it stops competing with the funded lower rung for "
                       "bandwidth (this does NOT stop the rung -- see module doc comment); will re-probe in ~30s "
                       "[set_publishing_layer_parameters: Ok(())]"),
            1u);
  starved(6);
  EXPECT_EQ(t.w.throttle_state, ThrottleState::Probing);
  EXPECT_EQ(t.ceilings.back().first, 8'000'000u);
  starved(1);
  EXPECT_EQ(t.w.throttle_state, ThrottleState::Throttled);
  EXPECT_EQ(logs.count("will re-probe in ~60s"), 1u);
  starved(12);
  EXPECT_EQ(t.w.throttle_state, ThrottleState::Probing);
  starved(1);
  EXPECT_EQ(logs.count("will re-probe in ~120s"), 1u);
  starved(24);
  EXPECT_EQ(t.w.throttle_state, ThrottleState::Probing);
  // The third probe to fail, so the watchdog gives up instead of doubling the wait to 240 s.
  starved(1);
  EXPECT_EQ(t.w.throttle_state, ThrottleState::GaveUp);
  EXPECT_EQ(logs.count("gave up after 3 failed recovery probes -- throttled to 50kbps, will keep re-probing every "
                       "~300s"),
            1u);
  starved(60);
  EXPECT_EQ(t.w.throttle_state, ThrottleState::Probing);
  starved(1);
  EXPECT_EQ(t.w.throttle_state, ThrottleState::GaveUp) << "a failed probe after giving up goes straight back";

  // Funding returns: restored at once.
  t.sample(7'000'000, 15);
  // One sample at 7 Mbit/s, above the limit, is enough to leave the given-up state without waiting
  // for the next probe.
  EXPECT_EQ(t.w.throttle_state, ThrottleState::Normal);
  EXPECT_EQ(t.ceilings.back().first, 8'000'000u);
  EXPECT_EQ(logs.count("restored to its configured 8000kbps ceiling"), 1u);
}

TEST(TopRungWatchdog, StarvationNeedsATargetBelowAQuarterOfTheCeiling) {
  // Exactly a quarter of the 8 Mbit/s ceiling is not below it, and a target of 0 or 0.5 counts as
  // unfunded rather than starved. Five samples would be past the trigger of three.
  for (double target : {2'000'000.0, 0.0, 0.5}) {
    Watch t;
    for (int i = 0; i < 5; ++i) t.sample(target, 15);
    EXPECT_EQ(t.w.throttle_state, ThrottleState::Normal) << target;
  }
}

TEST(TopRungWatchdog, WithoutADeliveringLowerRungItReportsInsteadOfThrottling) {
  test::LogCapture logs;
  Watch t;
  for (int i = 0; i < 3; ++i) t.sample(1'900'000, 15);
  ASSERT_EQ(t.w.throttle_state, ThrottleState::Throttled);
  // q now delivers nothing, so holding the top rung down helps no other rung and its 8 Mbit/s
  // ceiling comes back. Continued starvation is reported, once.
  for (int i = 0; i < 4; ++i) t.sample(1'900'000, 0);
  EXPECT_EQ(t.w.throttle_state, ThrottleState::Normal) << "restored at once";
  EXPECT_EQ(t.ceilings.back().first, 8'000'000u);
  EXPECT_EQ(logs.count("but NOT throttling it: no lower rung is delivering (lower rungs funded=true delivering=false)"),
            1u)
      << "once per episode";
}

TEST(TopRungWatchdog, DegradedClassesAndRecovery) {
  test::LogCapture logs;
  Watch funded;
  // 6 Mbit/s is far above the starvation limit, so this concerns delivery alone: 2.5 fps is below
  // 3.0 for three samples.
  for (int i = 0; i < 3; ++i) funded.sample(6'000'000, 15, 2.5);
  EXPECT_EQ(funded.w.degraded_class, DegradedClass::Funded);
  EXPECT_EQ(logs.count("publisher: window-share DEGRADED -- top rung rid=h is FUNDED at 6000kbps (of a configured "
                       "8000kbps ceiling) yet has delivered only 2.5fps (below 3.0) for 3 consecutive samples"),
            1u);
  // Exactly 3.0 fps counts as delivering, and a single such sample ends the episode.
  funded.sample(6'000'000, 15, 3.0);
  EXPECT_EQ(funded.w.degraded_class, DegradedClass::Healthy);
  EXPECT_EQ(logs.count("publisher: window-share recovered -- top rung rid=h is delivering 3.0fps again (target "
                       "6000kbps)"),
            1u);

  Watch unfunded;
  for (int i = 0; i < 3; ++i) unfunded.sample(0, 15, 1.0);
  EXPECT_EQ(unfunded.w.degraded_class, DegradedClass::Unfunded);
  EXPECT_EQ(logs.count("is UNFUNDED (target 0kbps of a configured 8000kbps ceiling)"), 1u);
}

TEST(TopRungWatchdog, NothingChangesWithoutTheTopEntryOrAnExpectedEncoding) {
  Watch t;
  for (int i = 0; i < 5; ++i) {
    // No setter is passed, so neither call may try to change a ceiling: the first has no entry for
    // h, the second has a starving h at 1 kbit/s but no encoding to measure it against.
    watch_top_rung(t.w, {{"q", 400'000, 15}}, t.top, nullptr);
    watch_top_rung(t.w, {{"q", 400'000, 15}, {"h", 1'000, 1}}, std::nullopt, nullptr);
  }
  EXPECT_EQ(t.w.starve_count, 0u);
  EXPECT_EQ(t.w.degraded_count, 0u);
}

TEST(LowerRungHealth, PrunesAtTwoHundredAndAgesOut) {
  ManualClocks clocks;
  LowerRungHealthTable table(clocks);
  table.remember("   ", true, true);
  EXPECT_EQ(table.size(), 0u) << "a blank sid is not written";
  // The entries are 1 ms apart, so TR_0 is the single oldest, and all 200 fit well within the 11 s
  // lifetime. The next write has to evict one by count, not by age.
  for (int i = 0; i < 200; ++i) {
    table.remember("TR_" + std::to_string(i), true, false);
    clocks.advance(1ms);
  }
  table.remember("TR_new", false, false);
  EXPECT_EQ(table.size(), 200u);
  EXPECT_FALSE(table.read("TR_0")) << "the oldest went";
  EXPECT_TRUE(table.read("TR_1"));
  clocks.advance(12s);
  EXPECT_FALSE(table.read("TR_new")) << "older than 11 s reads as absent";
  // At 12 s all entries are stale, and this write clears them as it adds its own, hence a size of
  // 1.
  table.remember("TR_newer", true, true);
  EXPECT_EQ(table.size(), 1u) << "every stale entry is pruned";
}

TEST(LowerRungHealth, TheProcessSinkIsThePipelineStatisticsTable) {
  lower_rung_health().remember("TR_pipeline", true, false);
  EXPECT_EQ(pipeline_stats::lower_rungs_for("TR_pipeline"), (pipeline_stats::LowerRungs{true, false}));
  lower_rung_health().forget("TR_pipeline");
  EXPECT_FALSE(pipeline_stats::lower_rungs_for("TR_pipeline"));
  lower_rung_health().remember("  ", true, true);
  EXPECT_FALSE(pipeline_stats::lower_rungs_for("  "));
}

// ---- the poll ---------------------------------------------------------------------------------

rtc::StatsReport report_of(std::initializer_list<rtc::RtcStats> entries) { return rtc::StatsReport(entries); }

TEST(WindowSharePoll, FirstSampleIsTheBaselineThenTheDetectorRuns) {
  test::LogCapture logs;
  ManualClocks clocks;
  auto sender = std::make_shared<FakeSender>();
  sender->encodings.resize(1);
  auto pushed = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<std::uint32_t> steps;
  WindowSharePollInputs in;
  in.sender = sender;
  in.pushed_frames = pushed;
  in.published_size = [] { return std::pair<std::uint32_t, std::uint32_t>{1920, 1080}; };
  in.clocks = &clocks;
  in.recovery = WedgedEncoderRecovery{[&](std::uint32_t s) { steps.push_back(s); }, 0};
  WindowShareSampler sampler(in);
  // The pushed total reads 150, 300, 450 and 600. The first report is only a baseline, so the
  // comparisons see 300 - 0, 450 - 300 and 600 - 450.
  for (int i = 0; i < 4; ++i) {
    pushed->fetch_add(150);
    clocks.advance(5s);
    // The encoded total stays at 10, so each comparison finds 0 new frames against a 2 Mbit/s
    // target.
    sampler.handle(report_of({outbound_video("", 2e6, 0, 10)}));
  }
  EXPECT_EQ(logs.count("publisher: outbound enc_fps=0.0 frames_encoded=0 keyframes=0"), 3u)
      << "no DEBUG line on the first sample";
  EXPECT_EQ(steps, std::vector<std::uint32_t>{0}) << "three wedged comparisons after the baseline";
  // The first comparison covers the time since the task started.
  EXPECT_EQ(logs.count("frames_pushed=300"), 1u);
  EXPECT_EQ(logs.count("frames_pushed=150"), 2u);

  // No video entry: zeros, limitation None, never wedged.
  clocks.advance(5s);
  sampler.handle({});
  EXPECT_EQ(logs.count("limitation=None target_kbps=0 bwe_kbps=0 rtt_ms=0.00 frames_pushed=0"), 1u);
  EXPECT_EQ(sampler.detector().consecutive, 0u);
}

TEST(WindowSharePoll, FailedReadsAreLoggedOncePerMinute) {
  test::LogCapture logs;
  ManualClocks clocks;
  auto sender = std::make_shared<FakeSender>();
  WindowSharePollInputs in;
  in.sender = sender;
  in.clocks = &clocks;
  WindowShareSampler sampler(in);
  // Reads come 5 s apart, and the three that log fall at 0, 60 and 120 s: the throttle lets a line
  // through at exactly 60 s.
  for (int i = 0; i < 25; ++i) {
    sampler.failed("no transceiver found for track");
    clocks.advance(5s);
  }
  EXPECT_EQ(logs.count("publisher: window-share encoder stats poll failed for 'tavix-window-1': no transceiver found "
                       "for track (throttled to once per 60s"),
            3u)
      << "reads 1, 13 and 25";
}

TEST(WindowSharePoll, LowerRungHealthIsWrittenAndForgotten) {
  ManualClocks clocks;
  LowerRungHealthTable table(clocks);
  auto sender = std::make_shared<FakeSender>();
  sender->encodings.resize(2);
  WindowSharePollInputs in;
  in.sender = sender;
  in.ladder = ShareLadder::TwoRung;
  in.published_size = [] { return std::pair<std::uint32_t, std::uint32_t>{1920, 1080}; };
  in.clocks = &clocks;
  in.health = &table;
  WindowShareSampler sampler(in);
  // q has a target but 0 fps, so it is funded and not delivering. One report is enough to write
  // the table and to settle on h as the top rung.
  sampler.handle(report_of({outbound_video("q", 500'000, 0), outbound_video("h", 5e6, 30)}));
  ASSERT_TRUE(table.read("TR_1"));
  EXPECT_TRUE(table.read("TR_1")->lower_rungs_funded);
  EXPECT_FALSE(table.read("TR_1")->lower_rungs_delivering);
  EXPECT_EQ(sampler.watchdog().top_rid, "h");
  sampler.finish();
  EXPECT_FALSE(table.read("TR_1"));
}

TEST(WindowSharePoll, TheTaskEndsWhenItsTokenFires) {
  Runtime runtime;
  auto sender = std::make_shared<FakeSender>();
  CancellationToken token;
  WindowSharePollInputs in;
  in.sender = sender;
  // The copy shares its state with token, which is how cancelling the original below stops the
  // poll.
  in.token = token;
  in.interval = 1ms;
  sender->on_read = [&] {
    if (sender->stats_reads == 3) token.cancel();
  };
  auto done = runtime.spawn_future(poll_window_share_encoder_stats(in));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sender->stats_reads, 3);
}

TEST(CameraPoll, LogsEachVideoEntryAndThrottlesFailures) {
  test::LogCapture logs;
  Runtime runtime;
  ManualClocks clocks;
  auto sender = std::make_shared<FakeSender>();
  sender->track_name = "tavix-camera-ann";
  CancellationToken token;
  // Two failures 5 s apart fall within one throttle period and log once. The third read succeeds
  // with two video entries, which get a line each.
  sender->reports = {tl::make_unexpected(std::string("no transceiver found for track")),
                     tl::make_unexpected(std::string("no transceiver found for track")),
                     report_of({outbound_video("", 2.5e6, 29.5, 300), outbound_video("x", 1e6, 0)})};
  sender->on_read = [&] {
    clocks.advance(5s);
    if (sender->stats_reads == 4) token.cancel();
  };
  runtime.block_on(poll_camera_encoder_stats(sender, token, 1ms, &clocks));
  EXPECT_EQ(logs.count("publisher: camera encoder stats poll failed for 'tavix-camera-ann': no transceiver found for "
                       "track"),
            1u);
  EXPECT_EQ(logs.count("publisher: camera encoder rid= encoded_fps=29.5 frames_encoded=300"), 1u);
  EXPECT_EQ(logs.count("publisher: camera encoder rid=x encoded_fps=0.0"), 1u);
}

// ---- confirmation and floor -------------------------------------------------------------------

TEST(EncoderClassifier, SoftwareUnlessAHardwareMarkerReportsPowerEfficiency) {
  struct Case {
    const char* name;
    bool power_efficient;
    bool software;
  };
  // A hardware name is believed only with the power-efficient flag, as the two NVENC rows show. A
  // software name wins whatever the flag says, even next to the word hardware, and a blank name is
  // no evidence of software.
  const Case cases[] = {
      {"libavcodec NVENC H.264", true, false},
      {"NVENC", false, true},
      {"OpenH264", true, true},
      {"SimulcastEncoderAdapter (openH264)", true, true},
      {"libvpx", true, true},
      {"   ", false, false},
      {"", true, false},
      {"FFmpeg VAAPI", true, false},
      {"libx264 hardware", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_encoder_implementation(c.name, c.power_efficient), c.software) << c.name;
  }
}

// Builds the two entries the confirmation needs: the video stream names its codec by id, and the
// codec entry with the same id carries the format line.
rtc::StatsReport encoder_report(std::string implementation, bool power_efficient) {
  rtc::OutboundRtpStats out;
  out.stream.kind = "video";
  out.stream.codec_id = "COT01_102";
  out.outbound.encoder_implementation = std::move(implementation);
  out.outbound.power_efficient_encoder = power_efficient;
  rtc::CodecStats codec;
  codec.rtc.id = "COT01_102";
  codec.codec.sdp_fmtp_line = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  return {codec, out};
}

TEST(EncoderConfirmation, ConfirmsWarnsOnceAndRunsThePostWakeRepublish) {
  // The software warning is given once per process, so an earlier test could have used it up.
  testing::reset_software_encoder_warning();
  test::LogCapture logs;
  Runtime runtime;
  auto sender = std::make_shared<FakeSender>();
  // The first read finds no encoder and the second does, which is why the encodings are logged
  // twice.
  sender->reports = {rtc::StatsReport{}, encoder_report("OpenH264", false)};
  int republished = 0;
  // The coroutine reaches republished through the lambda's captures, so the lambda has to live
  // until the task has finished.
  DelayedRepublish again{1ms, [&]() -> Task<void> {
                           ++republished;
                           co_return;
                         }};
  auto found = runtime.block_on(confirm_encoder_implementation(sender, CancellationToken{}, true, again, {1ms}));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->profile_level_id, "42e01f");
  EXPECT_EQ(republished, 1);
  EXPECT_EQ(logs.count("CONFIRMED encoder_implementation = 'OpenH264' (power_efficient=false, "
                       "h264_profile_level_id=42e01f, sdp_fmtp_line='level-asymmetry-allowed=1;packetization-mode=1;"
                       "profile-level-id=42e01f')"),
            1u);
  EXPECT_EQ(logs.count("sender encodings for 'tavix-window-1'"), 2u);
  EXPECT_EQ(logs.count("post-wake track 'tavix-window-1' selected a software encoder; scheduling one delayed"), 1u);

  // A second software result with no republish supplied: the process-wide warning stays at one,
  // and the missing recovery action is logged instead.
  sender->reports = {encoder_report("OpenH264", false)};
  runtime.block_on(confirm_encoder_implementation(sender, CancellationToken{}, true, std::nullopt, {1ms}));
  EXPECT_EQ(logs.count("software encoder suspected"), 1u) << "once per process";
  EXPECT_EQ(logs.count("publisher: post-wake track 'tavix-window-1' has no encoder recovery action"), 1u);

  sender->reports = {encoder_report("libavcodec NVENC", true)};
  // A hardware encoder after a wake needs no repair, so the supplied action must not run.
  int hardware_republish = 0;
  DelayedRepublish unused{1ms, [&]() -> Task<void> {
                            ++hardware_republish;
                            co_return;
                          }};
  runtime.block_on(confirm_encoder_implementation(sender, CancellationToken{}, true, unused, {1ms}));
  EXPECT_EQ(hardware_republish, 0);
}

TEST(EncoderConfirmation, GivesUpAfterTwentyAttempts) {
  test::LogCapture logs;
  Runtime runtime;
  auto sender = std::make_shared<FakeSender>();
  // No reports are scripted, so no attempt sees an encoder. The message speaks of 10 s even though
  // the interval passed here is 1 ms.
  auto found = runtime.block_on(
      confirm_encoder_implementation(sender, CancellationToken{}, false, std::nullopt, {1ms}));
  EXPECT_FALSE(found);
  EXPECT_EQ(sender->stats_reads, 20);
  EXPECT_EQ(logs.count("sender encodings for"), 20u);
  EXPECT_EQ(logs.count("Never observed a video encoder_implementation in stats after 10s"), 1u);
}

// A poll's report: the retransmitted total, and the round trip of the
// connectivity check whose answer was the `answers`th on the pair.
rtc::StatsReport floor_report(std::optional<std::uint64_t> retransmitted, std::optional<double> rtt_ms,
                              std::uint64_t answers = 0) {
  // An absent argument leaves its entry out altogether, so a case can test one kind of evidence
  // without the other.
  rtc::StatsReport r;
  if (retransmitted) r.push_back(outbound_video("", 1e6, 30, 0, *retransmitted));
  if (rtt_ms) {
    auto pair = candidate_pair(*rtt_ms / 1000);
    std::get<rtc::CandidatePairStats>(pair).candidate_pair.responses_received = answers;
    r.push_back(pair);
  }
  return r;
}

TEST(FloorHolder, ReleasesOnRepeatedRetransmissionsOrRisingRtt) {
  using R = FloorHolder::Release;
  struct Case {
    std::vector<rtc::StatsReport> polls;
    std::vector<R> want;
  };
  // The first poll sets the reference. 10, 12, 15, 20 rises three times running and releases; in
  // the next row 12 repeated breaks the run, leaving only two rises after it. Round trips need two
  // raised answers in a row: 95 then 96 against 40 releases, while 60 in between starts the count
  // again.
  const Case cases[] = {
      {{floor_report(10, {}), floor_report(12, {}), floor_report(15, {}), floor_report(20, {})},
       {R::None, R::None, R::None, R::Retransmissions}},
      {{floor_report(10, {}), floor_report(12, {}), floor_report(12, {}), floor_report(15, {}), floor_report(20, {})},
       {R::None, R::None, R::None, R::None, R::None}},
      {{floor_report({}, 40, 1), floor_report({}, 95, 2), floor_report({}, 96, 3)}, {R::None, R::None, R::RoundTrip}},
      {{floor_report({}, 40, 1), floor_report({}, 95, 2), floor_report({}, 60, 3), floor_report({}, 96, 4)},
       {R::None, R::None, R::None, R::None}},
      // One late answer, read again by the polls until the next check is
      // answered, is one sample: a second raised answer is needed.
      {{floor_report({}, 40, 1), floor_report({}, 95, 2), floor_report({}, 95, 2), floor_report({}, 95, 2)},
       {R::None, R::None, R::None, R::None}},
      {{floor_report({}, 40, 1), floor_report({}, 95, 2), floor_report({}, 95, 2), floor_report({}, 96, 3)},
       {R::None, R::None, R::None, R::RoundTrip}},
  };
  for (const auto& c : cases) {
    FloorHolder holder(MonoTime{});
    std::vector<R> got;
    for (const auto& poll : c.polls) got.push_back(holder.observe(poll));
    EXPECT_EQ(got, c.want);
  }
}

TEST(FloorHolder, BackstopAfterThreeHundredSecondsAndCancellation) {
  test::LogCapture logs;
  Runtime runtime;
  ManualClocks clocks;
  auto sender = std::make_shared<FakeSender>();
  // Each read moves the clock 1 s, so the 300 s limit is reached after 300 reads whatever the 1 ms
  // interval takes.
  sender->on_read = [&] { clocks.advance(1s); };
  runtime.block_on(hold_bitrate_floor(sender, CancellationToken{}, 11'197'440, {1ms, &clocks}));
  EXPECT_EQ(sender->stats_reads, 300);
  EXPECT_EQ(logs.count("publisher: window-share min bitrate floor=11197440bps held for 300s with no loss or queueing "
                       "evidence; releasing on the backstop"),
            1u);
  EXPECT_EQ(logs.count("publisher: window-share allocation floor cleared; congestion controller has full range"), 1u);

  logs.clear();
  // The total rises on the second, third and fourth reads, so the release comes 4 s in.
  sender->reports = {floor_report(1, {}), floor_report(2, {}), floor_report(3, {}), floor_report(4, {})};
  sender->clear_answer = tl::make_unexpected(std::string("failed to set sender parameters: closed"));
  runtime.block_on(hold_bitrate_floor(sender, CancellationToken{}, 4'000'000, {1ms, &clocks}));
  EXPECT_EQ(logs.count("publisher: window-share min bitrate floor=4000000bps released after 4000ms: 3 consecutive "
                       "polls carried retransmissions"),
            1u);
  EXPECT_EQ(logs.count("publisher: failed to clear the window-share allocation floor: failed to set sender "
                       "parameters: closed"),
            1u);

  logs.clear();
  CancellationToken token;
  token.cancel();
  const int clears = sender->clears;
  runtime.block_on(hold_bitrate_floor(sender, token, 4'000'000, {1ms, &clocks}));
  EXPECT_EQ(sender->clears, clears) << "a publication going away keeps its floor";
  EXPECT_TRUE(logs.lines().empty());
}

// A poll's report on a congested path: the retransmitted total, the bytes
// the pair has sent so far at `at_s` seconds, and the share of the video
// the receiver last reported lost.
rtc::StatsReport congested_report(std::uint64_t retransmitted, double at_s, double sent_bps, double lost) {
  rtc::StatsReport r;
  r.push_back(outbound_video("", 1e6, 30, 0, retransmitted));
  // A steady 2 ms round trip leaves the retransmissions as the only evidence for a release.
  auto pair = candidate_pair(0.002);
  auto& p = std::get<rtc::CandidatePairStats>(pair);
  // A running total: at 11.2 Mbit/s it grows by 1,400,000 bytes a second. With the microsecond
  // timestamp below, the difference between two polls gives the rate back.
  p.candidate_pair.bytes_sent = std::uint64_t(sent_bps / 8 * at_s);
  p.rtc.timestamp = std::int64_t(at_s * 1e6);
  r.push_back(pair);
  rtc::RemoteInboundRtpStats remote;
  remote.stream.kind = "video";
  remote.remote_inbound.fraction_lost = lost;
  r.push_back(remote);
  return r;
}

// What the engine's estimate is once the floor has gone, as the read
// before a restart sees it: on the pair the transport sends on, which may
// be waiting for the answer to a connectivity check.
rtc::StatsReport holding(double estimate_bps,
                         rtc::IceCandidatePairState state = rtc::IceCandidatePairState::Succeeded) {
  auto pair = candidate_pair(0.002, estimate_bps);
  std::get<rtc::CandidatePairStats>(pair).candidate_pair.state = state;
  return {pair};
}

// Released on the evidence of a path that drops most of what the floor
// sends, the estimate starts again below what the path delivered, after
// the floor is gone, and only ever lower than the engine holds then; a
// floor released on the backstop, one that could not be cleared, or a
// publication that goes meanwhile leave the estimate be.
TEST(FloorHolder, ReleasedOnEvidenceRestartsTheEstimateBelowWhatThePathCarried) {
  test::LogCapture logs;
  Runtime runtime;
  ManualClocks clocks;
  auto sender = std::make_shared<FakeSender>();
  sender->on_read = [&] { clocks.advance(1s); };
  // 11.2 Mbit/s sent, 64 % of it lost: the path delivered 4.03 Mbit/s.
  const auto congested_polls = [&] {
    // Leftovers from the run before are dropped. The totals are 10, 40, 90 and 160, three rises in
    // a row, so the fourth poll releases the floor.
    sender->reports.clear();
    for (int poll = 1; poll <= 4; ++poll)
      sender->reports.push_back(congested_report(std::uint64_t(10 * poll * poll), poll, 11'200'000, 0.64));
  };
  congested_polls();
  sender->reports.push_back(holding(11'197'440));  // still at the floor
  // The last option is the wait between clearing the floor and the read that decides on a restart.
  runtime.block_on(hold_bitrate_floor(sender, CancellationToken{}, 11'197'440, {1ms, &clocks, 1ms}));
  EXPECT_EQ(sender->clears, 1);
  // 11.2 Mbit/s with 36 % arriving is 4,032,000, and 0.85 of that is 3,427,200.
  EXPECT_EQ(sender->restarts, std::vector<std::uint32_t>{3'427'200});
  EXPECT_EQ(logs.count("publisher: send estimate restarted at 3427200bps from 11197440bps, below the 4032000bps the "
                       "path carried"),
            1u);
  // A check in flight on the congested path: the estimate is still the
  // engine's.
  sender->restarts.clear();
  congested_polls();
  sender->reports.push_back(holding(11'197'440, rtc::IceCandidatePairState::InProgress));
  runtime.block_on(hold_bitrate_floor(sender, CancellationToken{}, 11'197'440, {1ms, &clocks, 1ms}));
  EXPECT_EQ(sender->restarts, std::vector<std::uint32_t>{3'427'200});

  // The engine backed off on its own, below where the restart would put
  // it, or its estimate cannot be read: a restart could only raise it.
  for (const auto& after : {Result<rtc::StatsReport>(holding(3'000'000)), Result<rtc::StatsReport>(holding(3'427'200)),
                            Result<rtc::StatsReport>(rtc::StatsReport{}),
                            Result<rtc::StatsReport>(tl::make_unexpected(std::string("closed")))}) {
    sender->restarts.clear();
    congested_polls();
    sender->reports.push_back(after);
    runtime.block_on(hold_bitrate_floor(sender, CancellationToken{}, 11'197'440, {1ms, &clocks, 1ms}));
    EXPECT_TRUE(sender->restarts.empty()) << (after && !after->empty() ? "held 3 Mbit/s or so" : "no figure");
  }
  EXPECT_EQ(logs.count("publisher: send estimate left at 3000000bps, at or below 0.85 of the 4032000bps the path "
                       "carried"),
            1u);
  sender->restarts.clear();

  // The backstop: no evidence of a narrow path, nothing to start from.
  sender->restarts.clear();
  sender->reports.clear();
  for (int poll = 1; poll <= 300; ++poll) sender->reports.push_back(congested_report(5, poll, 11'200'000, 0.0));
  runtime.block_on(hold_bitrate_floor(sender, CancellationToken{}, 11'197'440, {1ms, &clocks, 1ms}));
  EXPECT_TRUE(sender->restarts.empty());

  // The floor could not be cleared: the bound is still there.
  congested_polls();
  // This figure alone would allow a restart, so the failed clear is what prevents it.
  sender->reports.push_back(holding(11'197'440));
  sender->clear_answer = tl::make_unexpected(std::string("failed to set sender parameters: closed"));
  runtime.block_on(hold_bitrate_floor(sender, CancellationToken{}, 11'197'440, {1ms, &clocks, 1ms}));
  EXPECT_TRUE(sender->restarts.empty());

  // The publication ends between the clearing and the restart.
  congested_polls();
  sender->reports.push_back(holding(11'197'440));
  sender->clear_answer = true;
  CancellationToken token;
  sender->on_read = [&] {
    clocks.advance(1s);
    // Of the five queued reports three are gone when the fourth read begins, which leaves two.
    if (sender->reports.size() == 2) token.cancel();  // as the fourth poll reads
  };
  const int clears = sender->clears;
  // The hour-long wait is there to be cut short by the token, so this returns promptly only if
  // cancelling ends it. The floor is still cleared, as the fourth poll had its evidence.
  runtime.block_on(hold_bitrate_floor(sender, token, 11'197'440, {1ms, &clocks, 1h}));
  EXPECT_EQ(sender->clears, clears + 1);
  EXPECT_TRUE(sender->restarts.empty());
}

TEST(FloorHolder, RestartsOnlyBelowTheFloorAndWhatTheEngineHolds) {
  struct Case {
    double carried_bps;
    double held_bps;
    std::optional<std::uint32_t> want;
  };
  constexpr std::uint64_t kFloor = 11'197'440;
  const double unknown = std::nan("");
  // A restart goes to 0.85 of the carried rate and has to be below the floor and strictly below
  // the held estimate: 11,200,000 gives 9,520,000, under the floor, while 14,000,000 gives
  // 11,900,000, over it.
  const Case cases[] = {
      {4'032'000, 11'197'440, 3'427'200},   // most of the floor lost, the engine at the floor
      {11'200'000, 11'197'440, 9'520'000},  // nothing lost, the queue rose
      {4'032'000, 3'427'201, 3'427'200},    // the engine just above where the restart goes
      {4'032'000, 3'427'200, {}},           // the engine already there: no restart raises it, nor keeps it
      {4'032'000, 2'000'000, {}},           // the engine backed off further on its own
      {4'032'000, 0, {}},                   // a pair that names no estimate
      {4'032'000, unknown, {}},             // an estimate that is not a number
      {14'000'000, 20e6, {}},               // 0.85 of what the path carried is above the floor
      {0, 11'197'440, {}},                  // nothing came through: no figure to start from
  };
  for (const auto& c : cases)
    EXPECT_EQ(restart_estimate_bps(c.carried_bps, kFloor, c.held_bps), c.want) << c.carried_bps << " " << c.held_bps;
}

}  // namespace
}  // namespace tavix::publisher
