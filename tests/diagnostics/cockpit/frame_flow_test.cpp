/*
 * Checks how per-track diagnostics records are filled from shared tables, and how stalls and
 * display drops become notices. The frame-flow tests seed the tables under the state's lock, build
 * fresh track records, run one pass and compare the fields it wrote, with manual clocks that put
 * ages exactly on either side of a limit. The stall tests go through an app object and read the
 * result back from journal, log and analytics. The watchdog tests skip the locked state and feed
 * plain data plus their own time, one window per step.
 */
#include <gtest/gtest.h>

#include "diagnostics/cockpit/frame_flow.hpp"
#include "diagnostics/cockpit/stall.hpp"
#include "fakes.hpp"

namespace tavix::diagnostics {
namespace {

using namespace testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The stream key is built from the same owner and track as the keys the tests put into the tables;
// with the defaults both are "bob" and "tavix-window-7". Change one side alone and the passes find
// no table entry for the record.
records::TrackDiagnostics received_video(std::string owner = "bob", std::string track = "tavix-window-7") {
  records::TrackDiagnostics t;
  t.kind = "video";
  t.direction = "recv";
  t.sid = "TR_b";
  t.name = track + " (" + owner + ")";
  t.owner_identity = owner;
  t.window_id = 7;
  t.stream_key = records::make_stream_key(owner, track);
  t.stream_state = "active";
  return t;
}

// Carries no owner and no stream key. The remote-report join therefore has to take the owner of a
// sent track from the state's local identity, which the tests set to "alice".
records::TrackDiagnostics sent_video(std::uint32_t window = 42, std::string sid = "TR_s") {
  records::TrackDiagnostics t;
  t.kind = "video";
  t.direction = "send";
  t.sid = std::move(sid);
  t.name = "tavix-window-" + std::to_string(window);
  t.window_id = window;
  return t;
}

class FrameFlow : public ::testing::Test {
 protected:
  // Stands still until a test advances the manual clocks, so an entry stamped now() - 3001 is
  // exactly 3001 ms old when the pass runs.
  std::uint64_t now() { return state.wall_ms(); }
  // Runs f on the data with the lock held for the whole call. Functions that take the whole state
  // are called outside it, while sender_capture_pass takes the data itself and is called inside.
  template <class F>
  void edit(F f) {
    auto lock = state.lock();
    f(state.data());
  }
  // Declared before the state because members are initialised in declaration order and the state
  // is constructed from these clocks.
  ManualClocks clocks{test_epoch()};
  DiagnosticsState state{clocks};
};

TEST_F(FrameFlow, LatencyIsMeasuredWhileFreshElseEstimated) {
  const auto key = records::make_stream_key("bob", "tavix-window-7");
  // At 2999 ms the sample still counts as a measurement; the second round uses 3001 ms, where it
  // no longer does and the estimate takes over.
  edit([&](auto& d) { d.tables.glass_to_glass_samples[key] = {95.0, now() - 2999}; });
  std::vector<records::TrackDiagnostics> tracks{received_video()};
  // A marker value: while a measurement is in use the pass must leave an existing estimate alone,
  // so 1.0 has to survive.
  tracks[0].glass_to_glass_estimate_ms = 1.0;
  receiver_pass(state, tracks, 40.0);
  EXPECT_EQ(tracks[0].glass_to_glass_ms, 95.0);
  EXPECT_EQ(tracks[0].glass_to_glass_status, "calibrated");
  EXPECT_EQ(tracks[0].glass_to_glass_estimate_ms, 1.0);

  edit([&](auto& d) { d.tables.glass_to_glass_samples[key] = {95.0, now() - 3001}; });
  tracks = {received_video()};
  // The estimate here is 58 with a third argument of 40, and 38 in the next round without it. That
  // argument thus adds 20, half its value, and 8 remains on top of the 30 ms jitter buffer.
  tracks[0].jitter_buffer_ms = 30.0;
  receiver_pass(state, tracks, 40.0);
  EXPECT_FALSE(tracks[0].glass_to_glass_ms);
  EXPECT_EQ(tracks[0].glass_to_glass_status, "clock-sync-pending");
  EXPECT_EQ(tracks[0].glass_to_glass_estimate_ms, 58.0);

  tracks = {received_video()};
  tracks[0].jitter_buffer_ms = 30.0;
  receiver_pass(state, tracks, std::nullopt);
  EXPECT_EQ(tracks[0].glass_to_glass_estimate_ms, 38.0);

  tracks = {received_video()};
  // With neither a jitter buffer figure nor the third argument the estimate stays empty instead of
  // falling back to the bare 8.
  receiver_pass(state, tracks, std::nullopt);
  EXPECT_FALSE(tracks[0].glass_to_glass_estimate_ms);

  auto ownerless = received_video();
  ownerless.owner_identity.reset();
  tracks = {ownerless};
  // Preset so the check can tell a cleared status from an untouched one: without an owner the pass
  // must overwrite it with an empty string.
  tracks[0].glass_to_glass_status = "x";
  receiver_pass(state, tracks, std::nullopt);
  EXPECT_EQ(tracks[0].glass_to_glass_status, "");
}

TEST_F(FrameFlow, ClockSyncPeersCalibrateUntilTheyAreTenSecondsOld) {
  edit([&](auto& d) {
    // The limit is inclusive: an age of exactly 10,000 ms still calibrates, 10,001 does not. No
    // latency sample exists here, so bob's peer entry alone produces the "calibrated" status.
    d.tables.clock_sync_peers["bob"] = {now() - 10'000};
    d.tables.clock_sync_peers["old"] = {now() - 10'001};
  });
  std::vector<records::TrackDiagnostics> tracks{received_video()};
  receiver_pass(state, tracks, std::nullopt);
  EXPECT_EQ(tracks[0].glass_to_glass_status, "calibrated");
  // The pass also removes expired peers from the table, even one such as "old" that has no track
  // in the list.
  edit([&](auto& d) { EXPECT_EQ(d.tables.clock_sync_peers.count("old"), 0u); });
}

TEST_F(FrameFlow, PageStreamStatesAndTheFreezeSummary) {
  const auto key = records::make_stream_key("bob", "tavix-window-7");
  edit([&](auto& d) {
    // The pair is the reported state and its source. The source matters twice: it can become the
    // quality limitation, and it decides whether the report may override a state that was already
    // collected.
    d.tables.video_stream_states[key] = {"paused", "stats-frame-starvation"};
    d.tables.receiver_freeze_counts[key] = 4;
  });
  std::vector<records::TrackDiagnostics> tracks{received_video()};
  // An unknown state is open to being replaced by the page's report, unlike the "active" that the
  // helper sets.
  tracks[0].stream_state = "unknown";
  tracks[0].frames_dropped = 9;
  receiver_pass(state, tracks, std::nullopt);
  EXPECT_EQ(tracks[0].stream_state, "paused");
  EXPECT_EQ(tracks[0].quality_limitation, "stats-frame-starvation");
  // The summary combines three places: the freeze count 4 from the table, the 9 dropped frames
  // from the record, and the limitation the pass has just filled in from the source. The
  // limitation therefore has to be settled before the summary is built.
  EXPECT_EQ(tracks[0].receiver_freeze, (records::ReceiverFreeze{4, 9, "stats-frame-starvation"}));

  tracks = {received_video()};  // collected as active: the page's report does not override it
  tracks[0].quality_limitation = "bandwidth";
  receiver_pass(state, tracks, std::nullopt);
  EXPECT_EQ(tracks[0].stream_state, "active");
  EXPECT_EQ(tracks[0].quality_limitation, "bandwidth");
  EXPECT_EQ(tracks[0].receiver_freeze->quality_limitation_reason, "bandwidth");

  edit([&](auto& d) { d.tables.video_stream_states[key] = {"paused", "livekit-js-stream-state"}; });
  tracks = {received_video()};
  receiver_pass(state, tracks, std::nullopt);
  EXPECT_EQ(tracks[0].stream_state, "paused");  // the page's own stream state always wins

  edit([&](auto& d) { d.tables.video_stream_states.clear(); });
  tracks = {received_video()};
  // Padded "none" means no limitation, so the summary's reason must be empty. The summary itself
  // still exists because the freeze count of 4 is still in the table.
  tracks[0].quality_limitation = " none ";
  receiver_pass(state, tracks, std::nullopt);
  EXPECT_FALSE(tracks[0].receiver_freeze->quality_limitation_reason);
}

TEST_F(FrameFlow, CaptureSamplesGiveTheGrabbedStage) {
  CaptureSample sample;
  sample.frame_counter = 100;
  sample.width = 1920;
  sample.height = 1080;
  // A figure that no counter difference below produces, so the checks can tell the capture's own
  // rate from a computed one.
  sample.state.fps = 99;
  edit([&](auto& d) { d.tables.capture_samples[42] = sample; });
  std::vector<records::TrackDiagnostics> tracks{sent_video()};
  edit([&](auto& d) { sender_capture_pass(d, tracks, now()); });
  ASSERT_TRUE(tracks[0].grabbed);
  // A rate needs two sightings of the counter, so the first pass leaves it empty instead of
  // reporting zero.
  EXPECT_FALSE(tracks[0].grabbed->fps);  // first sighting
  EXPECT_EQ(tracks[0].grabbed->width, 1920u);

  clocks.advance(seconds(3));
  // 90 more frames over 3 seconds give 30 fps. The tracks are rebuilt for each pass, so the
  // earlier counter and time have to be kept in the data and not on the record.
  edit([&](auto& d) { d.tables.capture_samples[42].frame_counter = 190; });
  tracks = {sent_video()};
  edit([&](auto& d) { sender_capture_pass(d, tracks, now()); });
  EXPECT_DOUBLE_EQ(*tracks[0].grabbed->fps, 30.0);
  // The computed rate replaces the 99 on the record only. The sample in the table keeps its 99,
  // which the wedged case below relies on.
  EXPECT_DOUBLE_EQ(*tracks[0].capture_state->fps, 30.0);

  clocks.advance(seconds(1));
  edit([&](auto& d) {
    // The counter falls from 190 to 10, as after a restarted capture. The grabbed rate must then
    // be 0, not negative and not a huge wrapped unsigned difference.
    d.tables.capture_samples[42].frame_counter = 10;
    d.tables.capture_samples[42].state.state = records::CaptureRunState::Wedged;
  });
  tracks = {sent_video()};
  edit([&](auto& d) { sender_capture_pass(d, tracks, now()); });
  EXPECT_EQ(*tracks[0].grabbed->fps, 0.0);
  EXPECT_EQ(*tracks[0].capture_state->fps, 99.0);  // a wedged capture keeps its own figure

  // Window 43 has no capture sample, so the grabbed stage stays empty.
  tracks = {sent_video(43)};
  edit([&](auto& d) { sender_capture_pass(d, tracks, now()); });
  EXPECT_FALSE(tracks[0].grabbed);
}

TEST_F(FrameFlow, ShareEpochBindingOncePerSequenceAndMovesProvisionalReports) {
  // A viewer's report filed before the share's epoch is known: its key holds a placeholder epoch
  // derived from the SID. Binding has to rewrite that key, or the report could not be found under
  // the real epoch.
  RemoteReportKey provisional{"alice", "bob", provisional_epoch("TR_s"), std::string("TR_s"), 42};
  edit([&](auto& d) {
    d.tables.remote_lifecycle_reports[provisional] = {records::ShareLifecycle::FirstPresented, now()};
  });
  bind_share_epoch(state, "alice", 42, std::string("TR_s"), std::string("e1"), 7);
  // The same sequence number 7 with another epoch is ignored, so e1 stays bound. Sequence 8 below
  // does replace it.
  bind_share_epoch(state, "alice", 42, std::string("TR_s"), std::string("e9"), 7);
  edit([&](auto& d) {
    EXPECT_EQ(d.tables.share_epochs.at({"alice", "TR_s", 42}), "e1");
    // Still one entry: the report was moved to the new key, not copied beside the old one.
    ASSERT_EQ(d.tables.remote_lifecycle_reports.size(), 1u);
    EXPECT_EQ(d.tables.remote_lifecycle_reports.begin()->first.epoch, "e1");
  });
  bind_share_epoch(state, "alice", 42, std::string("TR_s"), std::string("e2"), 8);
  edit([&](auto& d) { EXPECT_EQ(d.tables.share_epochs.at({"alice", "TR_s", 42}), "e2"); });

  // Each row breaks one requirement: blank owner, window 0, blank SID, missing SID, empty epoch.
  // None may add an entry, so the table still holds just alice's share.
  for (auto [owner, window, sid, epoch] :
       std::vector<std::tuple<std::string, std::uint32_t, std::optional<std::string>, std::optional<std::string>>>{
           {" ", 1, "s", "e"}, {"a", 0, "s", "e"}, {"a", 1, " ", "e"}, {"a", 1, std::nullopt, "e"}, {"a", 1, "s", ""}})
    bind_share_epoch(state, owner, window, sid, epoch, 1);
  edit([&](auto& d) { EXPECT_EQ(d.tables.share_epochs.size(), 1u); });
}

TEST_F(FrameFlow, RemoteReportsJoinTheMatchingRecords) {
  edit([&](auto& d) {
    // Sent tracks are matched as alice's, because a sent record does not name its owner.
    d.local_identity = "alice";
    auto& t = d.tables;
    // Viewers' reports about alice's share of window 42.
    t.remote_stage_reports[{{"alice", "bob", "e1", std::nullopt, 42}, 2}] = {{640, 360, 30.0, 900.0}, 1, now() - 100};
    // Bob's report has no SID and is 100 ms old; Carol's names the SID and is current. Both match,
    // and the later timestamp decides, so Carol's is the one on the record.
    t.remote_stage_reports[{{"alice", "carol", "e1", std::string("TR_s"), 42}, 2}] = {{1280, 720, 30.0, 1.0}, 2, now()};
    t.remote_stage_reports[{{"alice", "dave", "e1", std::string("TR_other"), 42}, 3}] = {{}, 3, now()};
    t.remote_stage_reports[{{"alice", "erin", "e1", std::nullopt, 42}, 3}] = {{}, 4, now() - 5001};  // too old
    // A report without a SID still matches on owner, window and epoch, so this one reaches the
    // record.
    t.remote_freeze_reports[{"alice", "bob", "e1", std::nullopt, 42}] = {{2, 5, std::nullopt}, 1, now()};
    // Owner, window and SID all fit, but the epoch is e0 while the share is bound to e1, so it
    // must not be joined.
    t.remote_lifecycle_reports[{"alice", "bob", "e0", std::string("TR_s"), 42}] = {
        records::ShareLifecycle::FirstDecoded, now()};
    t.share_epochs[{"alice", "TR_s", 42}] = "e1";
    // The sharer bob's reports about his own window 7.
    t.remote_stage_reports[{{"bob", "bob", "e5", std::string("TR_b"), 7}, 0}] = {
        {1920, 1080, 60.0, std::nullopt}, 9, now()};
    t.remote_capture_reports[{"bob", "bob", "e5", std::string("TR_b"), 7}] = {records::CaptureState{}, 9, now()};
    // One millisecond newer than bob's own report, so it would win on time alone. It is rejected
    // because its reporter is not the owner of the window.
    t.remote_capture_reports[{"bob", "mallory", "e5", std::string("TR_b"), 7}] = {records::CaptureState{}, 9,
                                                                                  now() + 1};
    t.remote_lifecycle_reports[{"bob", "bob", "e5", std::string("TR_b"), 7}] = {records::ShareLifecycle::Unpublished,
                                                                                now()};
  });
  std::vector<records::TrackDiagnostics> tracks{sent_video(), received_video()};
  join_remote_reports(state, tracks);

  const auto& sent = tracks[0];
  ASSERT_TRUE(sent.remote_received);
  EXPECT_EQ(sent.remote_received->reporter_id, "carol");  // the newest matching report
  EXPECT_FALSE(sent.remote_decoded);                      // another SID, or too old
  ASSERT_TRUE(sent.remote_receiver_freeze);
  EXPECT_EQ(sent.remote_receiver_freeze->metrics.freeze_count, 2u);
  EXPECT_FALSE(sent.remote_lifecycle);  // filed under an epoch that is no longer the share's

  const auto& recv = tracks[1];
  ASSERT_TRUE(recv.remote_grabbed);
  // Bob's share has no bound epoch, yet his stage and capture reports under e5 are joined. The
  // missing binding holds back just the unpublished lifecycle.
  EXPECT_EQ(recv.remote_grabbed->metrics.fps, 60.0);
  ASSERT_TRUE(recv.remote_capture_state);
  EXPECT_EQ(recv.remote_capture_state->reporter_id, "bob");  // only the owner reports its capture
  EXPECT_FALSE(recv.remote_lifecycle);                       // no bound epoch: an unpublished share does not count
  // Five stage reports went in. The join drops the one that is 5001 ms old from the table and
  // keeps Dave's, which is current but belongs to another SID.
  edit([&](auto& d) { EXPECT_EQ(d.tables.remote_stage_reports.size(), 4u); });

  // The reports are still in the table, but without a local identity there is no owner to match a
  // sent track against.
  edit([&](auto& d) { d.local_identity.reset(); });
  tracks = {sent_video()};
  join_remote_reports(state, tracks);
  EXPECT_FALSE(tracks[0].remote_received);
}

TEST_F(FrameFlow, ProvisionalLifecycleMatchesAfterBinding) {
  edit([&](auto& d) {
    d.local_identity = "alice";
    d.tables.remote_lifecycle_reports[{"alice", "bob", provisional_epoch("TR_s"), std::string("TR_s"), 42}] = {
        records::ShareLifecycle::FirstPresented, now()};
    // Written straight into the table, bypassing bind_share_epoch, so the report stays under its
    // provisional key and the first join finds nothing for e3.
    d.tables.share_epochs[{"alice", "TR_s", 42}] = "e3";
  });
  std::vector<records::TrackDiagnostics> tracks{sent_video()};
  join_remote_reports(state, tracks);
  EXPECT_FALSE(tracks[0].remote_lifecycle);
  // Binding the epoch that is already stored still moves the provisional report, which is what
  // makes the second join succeed.
  bind_share_epoch(state, "alice", 42, std::string("TR_s"), std::string("e3"), 1);
  join_remote_reports(state, tracks);
  ASSERT_TRUE(tracks[0].remote_lifecycle);
  EXPECT_EQ(tracks[0].remote_lifecycle->lifecycle, records::ShareLifecycle::FirstPresented);
}

class Stalls : public ::testing::Test {
 protected:
  // The app starts out empty; a report through it is dropped unless a state is attached, as the
  // test with a bare app shows.
  void SetUp() override {
    app.state = state;
    app.analytics = analytics;
  }
  std::vector<std::string> journal() {
    std::vector<std::string> out;
    for (auto& e : event_journal(*state)) out.push_back(e.message);
    return out;
  }
  test::LogCapture log{logging::LevelFilter::debug};
  std::shared_ptr<DiagnosticsState> state = std::make_shared<DiagnosticsState>();
  std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
  DiagnosticsApp app;
};

TEST_F(Stalls, NoticesFollowStateChanges) {
  // A first report of "active" is stored but gives no notice, since nothing was stalled before it.
  record_video_stream_state(app, "bob", "tavix-window-17", "active", "gallery");
  EXPECT_TRUE(journal().empty());
  {
    auto lock = state->lock();
    EXPECT_EQ(state->data().tables.video_stream_states.size(), 1u);
  }
  record_video_stream_state(app, "bob", "tavix-window-17", "stalled", "gallery");
  // Repeating a state is silent. Together with the repeated pause below, seven reports give four
  // notices.
  record_video_stream_state(app, "bob", "tavix-window-17", "stalled", "gallery");
  record_video_stream_state(app, "bob", "tavix-window-17", "active", "gallery");
  // An empty track name is labelled "a track", and this source gets the weak-connection wording
  // instead of the "possibly paused or stalled" one.
  record_video_stream_state(app, "bob", "", "paused", "livekit-js-stream-state");
  record_video_stream_state(app, "bob", "", "paused", "livekit-js-stream-state");
  // The capitalised state is still treated as a stall for the notice, and the source "x" gets the
  // general wording.
  record_video_stream_state(app, "bob", "tavix-camera-bob", "Paused", "x");
  EXPECT_EQ(journal(), (std::vector<std::string>{"Video possibly paused or stalled for window 17 share from bob",
                                                 "Video resumed for window 17 share from bob",
                                                 "Video paused \xE2\x80\x94 weak connection for a track from bob",
                                                 "Video possibly paused or stalled for webcam from bob"}));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].level, logging::Level::warn);
  EXPECT_EQ(lines[0].message,
            "diagnostics: Video possibly paused or stalled for window 17 share from bob (source=gallery)");
  EXPECT_EQ(lines[1].level, logging::Level::info);
  EXPECT_EQ(lines[0].target, "desktop_lib::diagnostics");
  // Only the stalled report records analytics: neither the page's own paused
  // state nor an unknown state from an unmarked source does.
  EXPECT_EQ(analytics->all().size(), 1u);
}

TEST_F(Stalls, AnalyticsSourceOfAStall) {
  struct Case {
    const char* state;
    const char* source;
    // Empty means that no analytics event is expected for the case.
    std::optional<std::string> property;
  };
  for (const auto& c : std::vector<Case>{{"paused", "gallery-bridge-freeze", "gallery"},
                                         {"paused", "native-no-frame", "native"},
                                         {"paused", "livekit-js-stream-state", std::nullopt},
                                         {"paused", "stats-frame-starvation", "stats"},
                                         {"stalled", "stats-frame-flow", "stats"},
                                         {"stalled", "livekit-js", "gallery"},
                                         {"stalled", "somewhere", "native"}}) {
    // The recorder accumulates across cases, so it is emptied to let each case count its own
    // events.
    analytics->events.clear();
    // The key is different for every case. Notices follow changes per key, so a shared key would
    // let one case's "paused" silence the next.
    video_stall_notices(*state, app, std::string("k-") + c.source + c.state, "x", c.state, c.source, std::nullopt);
    if (!c.property) {
      EXPECT_TRUE(analytics->all().empty()) << c.source;
      continue;
    }
    ASSERT_EQ(analytics->all().size(), 1u) << c.source;
    EXPECT_EQ(analytics->all()[0].first, "remote_video_stalled");
    EXPECT_EQ(analytics->all()[0].second, R"({"source":")" + *c.property + R"(","sharer_kind":"unknown"})") << c.source;
  }
}

TEST_F(Stalls, WithoutManagedStateTheReportIsDropped) {
  DiagnosticsApp bare;
  record_video_stream_state(bare, "bob", "t", "stalled", "gallery");
  EXPECT_TRUE(log.lines().empty());
}

// Drives the watchdog pass over one stream, one 5 s window per step.
class Watchdog : public ::testing::Test {
 protected:
  // Moves time forward, then publishes a window and runs the pass on a fresh record. The rate goes
  // both into the window table and onto the record. The returned lines belong to this step alone,
  // and the flag is kept for the test to read.
  std::vector<std::pair<logging::Level, std::string>> step(double rate, bool new_window = true,
                                                           milliseconds advance = milliseconds(5000)) {
    now += advance;
    // The sequence number is what identifies a window. Leaving it unchanged imitates another tick
    // that sees the same window again.
    if (new_window) ++seq;
    data.tables.display_enqueue_windows[key] = {rate, seq};
    std::vector<records::TrackDiagnostics> tracks{received_video()};
    tracks[0].display_drop_pct = rate;
    std::vector<std::pair<logging::Level, std::string>> lines;
    display_watchdog_pass(data, tracks, now, lines);
    flag = tracks[0].display_drop_flag;
    return lines;
  }
  bool paused() { return data.tables.display_enqueue_backoff[key].paused; }

  DiagnosticsData data;
  // Must equal the stream key of the default received_video(), or the windows would belong to a
  // different stream than the record.
  std::string key = records::make_stream_key("bob", "tavix-window-7");
  MonoTime now{};
  std::uint64_t seq = 0;
  bool flag = false;
};

TEST_F(Watchdog, DropRateLineAtMostOncePerMinute) {
  EXPECT_EQ(step(35).size(), 1u);
  EXPECT_TRUE(step(35).empty());
  EXPECT_TRUE(step(35).empty());
  EXPECT_TRUE(flag);
  auto lines = step(25);
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(flag);
  // The low window at 20 s re-arms the line, so this one appears at 25 s although the first was at
  // 5 s. The next two steps land at 79 s, still silent, and 85 s, exactly 60 s later.
  lines = step(40);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].second, "diagnostics: receiver display enqueue drop rate 40.0% over 5s for tavix-window-7 (bob)");
  EXPECT_TRUE(step(35, true, seconds(54)).empty());
  EXPECT_EQ(step(35, true, seconds(6)).size(), 1u);  // 60 s after the last line
  step(30);
  EXPECT_FALSE(flag);  // exactly 30 is not flagged
}

TEST_F(Watchdog, ThreeHighWindowsPauseForTenSecondsThenOneIsSkipped) {
  step(85);
  step(85);
  // The pause starts with the third high window, at 15 s. The steps below reach 24 s, still
  // paused, and 25 s, where the ten seconds are over.
  auto lines = step(85);
  ASSERT_TRUE(paused());
  EXPECT_EQ(lines.back().second,
            "diagnostics: tavix-window-7 (bob) sustained display-enqueue drop rate (85.0%) -- pausing display-layer "
            "enqueue for 10s");
  step(85, true, seconds(9));
  EXPECT_TRUE(paused());
  lines = step(85, false, seconds(1));
  EXPECT_FALSE(paused());
  EXPECT_EQ(
      lines.back().second,
      "diagnostics: tavix-window-7 (bob) display-enqueue backoff pause expired -- resuming display-layer enqueue");
  step(85);  // the cooldown window
  step(85);
  // The second counted window after the cooldown. Neither the windows before the pause nor the one
  // during it carry over, so a third is needed to pause again.
  step(85);
  EXPECT_FALSE(paused());
  step(85);
  EXPECT_TRUE(paused());
}

TEST_F(Watchdog, ALowWindowResetsTheCountAndRepeatedWindowsCountOnce) {
  step(85);
  // 70 is above the 30 that flags a stream but too low to count towards a pause, so the run of
  // high windows starts again at zero.
  step(70);
  step(85);
  step(85);
  step(85, false);  // the same window seen by another tick
  EXPECT_FALSE(paused());
  step(85);
  EXPECT_TRUE(paused());
}

}  // namespace
}  // namespace tavix::diagnostics
