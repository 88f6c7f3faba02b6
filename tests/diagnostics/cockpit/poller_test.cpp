/*
 * Drives the stats poller one poll at a time against a fake room and a manual clock, and checks
 * what it leaves behind: log lines, journal entries, analytics, history samples, cockpit events
 * and pipeline reports. The fixture wires fakes and one DiagnosticsState into the app, and poll()
 * runs a single poll_once and then moves the clock on by a second. Stall detection compares one
 * poll with the one before, so the number of polls made before a check is part of what a test
 * proves. Standalone tests cover the starvation counter and the memory probe.
 */
#include <gtest/gtest.h>

#include "diagnostics/cockpit/analysis.hpp"
#include "diagnostics/cockpit/memory.hpp"
#include "diagnostics/cockpit/poller.hpp"
#include "diagnostics/cockpit/room_start.hpp"
#include "diagnostics/pipeline_stats/pipeline_stats.hpp"
#include "fakes.hpp"

namespace tavix::diagnostics {
namespace {

using namespace testing;

class Poller : public ::testing::Test {
 protected:
  void SetUp() override {
    pipeline_stats::testing::reset_process_state();
    app.state = state;
    app.events = &events;
    app.analytics = analytics;
    app.memory = memory;
    app.executor = io.get_executor();
    // Has to equal the generation that make() passes by default, since a poller whose generation
    // is no longer current stops at its next poll.
    state->diagnostics_generation = 1;
    {
      auto lock = state->lock();
      state->data().connected = true;
      state->data().local_identity = "alice";
    }
  }
  std::unique_ptr<StatsPoller> make(std::string identity = "alice", std::uint64_t generation = 1) {
    return std::make_unique<StatsPoller>(app, state, generation, room, std::move(identity));
  }
  // The clock moves after the poll, so poll n runs n - 1 seconds after test_epoch(): the first at
  // 0 s, the sixth at 5 s.
  bool poll(StatsPoller& p) {
    bool more = run_sync(io, p.poll_once());
    clocks.advance(std::chrono::milliseconds(1000));
    return more;
  }
  std::vector<std::string> journal() {
    std::vector<std::string> out;
    for (auto& e : event_journal(*state)) out.push_back(e.message);
    return out;
  }

  test::LogCapture log{logging::LevelFilter::debug};
  // Members initialise in the order of declaration, so io must stand before room and clocks before
  // state, which are built from them.
  asio::io_context io;
  ManualClocks clocks{test_epoch()};
  std::shared_ptr<DiagnosticsState> state = std::make_shared<DiagnosticsState>(clocks);
  RecordingEvents events;
  std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
  std::shared_ptr<FakeMemory> memory = std::make_shared<FakeMemory>();
  std::shared_ptr<FakeRoom> room = std::make_shared<FakeRoom>(io.get_executor());
  DiagnosticsApp app;
};

TEST(FrameFlowState, StallPassesOnlyFromTheFifthStarvingPoll) {
  StarvationCounts counts;
  EXPECT_EQ(frame_flow_state(counts, "k", "active", std::nullopt), "active");
  // Four stalled polls at 0 fps are withheld, the fifth passes, and later ones keep passing:
  // reaching the threshold does not restart the count.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(frame_flow_state(counts, "k", "stalled", 0.0)) << i;
  EXPECT_EQ(frame_flow_state(counts, "k", "stalled", 0.0), "stalled");
  EXPECT_EQ(frame_flow_state(counts, "k", "stalled", 0.0), "stalled");
  EXPECT_FALSE(frame_flow_state(counts, "k", "stalled", 2.0));  // a decoded frame resets the count
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(frame_flow_state(counts, "k", "stalled", 0.0));
  EXPECT_EQ(frame_flow_state(counts, "k", "stalled", 0.0), "stalled");
  // Without a measured frame rate the stall is withheld and no entry is made for "j", so a stream
  // that has no rate yet never moves towards a notice.
  EXPECT_FALSE(frame_flow_state(counts, "j", "stalled", std::nullopt));
  EXPECT_EQ(counts.count("j"), 0u);
}

TEST_F(Poller, StarvingRemoteVideoGivesOneNoticeOnTheFifthStalledPoll) {
  room->remotes = {{"bob", "TR_b", "tavix-window-7", "video", true, true, true, false}};
  room->set_report("TR_b", {inbound("video", 5000, 1280, 720, 0, 100)});
  auto p = make();
  ASSERT_TRUE(poll(*p));  // first poll: no elapsed time, the stream counts as active
  {
    auto lock = state->lock();
    auto& s = state->data().tables.video_stream_states;
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s.begin()->second.source, "stats-frame-flow");
    EXPECT_EQ(s.begin()->second.state, "active");
  }
  // The report is unchanged, so no new frames are decoded. Polls 2 to 5 are the first four stalled
  // ones and stay silent; the sixth poll is the fifth stalled one and gives the notice.
  for (int i = 0; i < 4; ++i) poll(*p);
  EXPECT_TRUE(log.containing("Video possibly paused").empty());
  poll(*p);
  auto lines = log.containing("Video possibly paused or stalled for tavix-window-7 (bob)");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "diagnostics: Video possibly paused or stalled for tavix-window-7 (bob) (source=stats-frame-starvation) "
            "decoder_fps=0.00 sdk_smoothed_fps=0.00 display_enqueued_fps=n/a frames_decoded=100 sender_capture=n/a");
  EXPECT_EQ(journal().back(), "Video possibly paused or stalled for tavix-window-7 (bob)");
  EXPECT_EQ(analytics->all().back().second, R"({"source":"stats","sharer_kind":"unknown"})");
  poll(*p);  // the same state again: no second notice
  EXPECT_EQ(log.containing("Video possibly paused").size(), 1u);

  // The total rises from 100 to 130 frames, and a single poll with new frames is enough to end the
  // stall.
  room->set_report("TR_b", {inbound("video", 9000, 1280, 720, 30, 130)});
  poll(*p);
  EXPECT_EQ(journal().back(), "Video resumed for tavix-window-7 (bob)");
}

TEST_F(Poller, SoftwareEncoderNoticeComesOncePerProcess) {
  // Both shares use a software encoder, so a notice kept per track would come twice; the first
  // share in the list gets the only one.
  room->locals = {{"TR_1", "tavix-window-1", true, false}, {"TR_2", "tavix-window-2", true, false}};
  room->set_report("TR_1", {outbound("video", 0, 640, 360, true, "libvpx")});
  room->set_report("TR_2", {outbound("video", 0, 640, 360, true, "OpenH264")});
  auto p = make();
  poll(*p);
  poll(*p);
  // A new poller on the same state must stay silent too, so the memory of the notice can't belong
  // to the poller object.
  auto again = make("alice", 1);  // as after leaving and joining again
  poll(*again);
  auto warn = log.containing("software encoder detected");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0],
            "diagnostics: software encoder detected for tavix-window-1 (encoder_implementation='libvpx'); reduced "
            "performance mode recommended until Intel quality step-down is measured");
  EXPECT_EQ(journal(),
            (std::vector<std::string>{"Reduced performance mode: hardware encoder unavailable for window 1 share"}));
}

TEST_F(Poller, HistoryKeepsTheNewest120AndTheCockpitGetsSnapshots) {
  auto p = make();
  for (int i = 0; i < 150; ++i) poll(*p);
  auto snap = analyze_network(*state);
  ASSERT_EQ(snap.history.size(), 120u);
  // The 150 polls run at 0 to 149 s; keeping 120 drops the first 30, so the oldest sample left is
  // the one from 30 s.
  EXPECT_EQ(snap.history.front().t_ms, 1767225600000u + 30'000);
  EXPECT_EQ(snap.history.back().t_ms, 1767225600000u + 149'000);
  EXPECT_TRUE(events.named("network-stats").empty());

  state->cockpit_open = true;
  poll(*p);
  auto sent = events.named("network-stats");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload["history"].size(), 120u);
  EXPECT_EQ(sent[0].payload["analysis"][0]["title"], "No network bottleneck detected");
}

TEST_F(Poller, PublishesPipelineReportsOnlyWithALocalIdentity) {
  room->locals = {{"TR_1", "tavix-window-1", true, false}, {"TR_cam", "tavix-camera-x", true, false}};
  room->set_report("TR_1", {outbound("video", 0, 640, 360, true, "vaapi")});
  // The camera is polled like the share and counts among the tracks, but it has no window id and
  // so yields no report.
  room->set_report("TR_cam", {outbound("video", 0, 640, 360, true, "vaapi")});
  auto blank = make("  ");
  poll(*blank);
  EXPECT_TRUE(room->published_packets().empty());
  EXPECT_EQ(analyze_network(*state).tracks.size(), 2u);  // the rest of the poll ran

  auto p = make("alice");
  poll(*p);
  auto sent = room->published_packets();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "tavix.pipeline-stats");
  EXPECT_EQ(sent[0].kind, room::DataPacketKind::Reliable);
  EXPECT_TRUE(sent[0].destination_identities.empty());
  auto msg = json::parse_strict(sent[0].payload);
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["role"], "sender");
  EXPECT_EQ((*msg)["shareEpoch"], "e1");
  auto lock = state->lock();
  // The two tables order their keys differently: identity, SID, generation here, but identity,
  // generation, SID for the sequence numbers.
  EXPECT_EQ(state->data().tables.share_epochs.at({"alice", "TR_1", 1}), "e1");
  EXPECT_EQ(state->data().tables.sender_report_seqs.at({"alice", 1, "TR_1"}), (*msg)["seq"].get<std::uint64_t>());
}

TEST_F(Poller, FailedPublicationIsLoggedAtDebugAndThePollGoesOn) {
  room->locals = {{"TR_1", "tavix-window-1", true, false}};
  room->set_report("TR_1", {outbound("video", 0, 640, 360, true, "vaapi")});
  room->publish_error = "data channel closed";
  auto p = make();
  // A failed send must neither end the loop nor cost the sample: poll_once still returns true and
  // the history gains its entry.
  EXPECT_TRUE(poll(*p));
  auto lines = log.containing(
      "pipeline-stats: publish_data failed: publish pipeline stats data: room failure: data channel closed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(analyze_network(*state).history.size(), 1u);
}

TEST_F(Poller, MemoryCurveEverySixtiethPoll) {
  // Printed below as 300, so a megabyte in the memory line is 1024 * 1024 bytes.
  memory->private_bytes = 300ull * 1048576;
  memory->handles = 42;
  auto p = make();
  for (int i = 0; i < 59; ++i) poll(*p);
  EXPECT_TRUE(log.containing("memory curve").empty());
  poll(*p);
  EXPECT_EQ(log.containing("diagnostics: memory curve -- phys_footprint_mb=300 live_pixel_buffers=n/a "
                           "os_pressure_level=unknown fd_open=42 fd_soft_limit=unknown")
                .size(),
            1u);

  memory->private_bytes.reset();
  memory->handles.reset();
  memory_curve(memory.get());
  EXPECT_EQ(log.containing("phys_footprint_mb=unknown live_pixel_buffers=n/a os_pressure_level=unknown "
                           "fd_open=unknown")
                .size(),
            1u);

  log.set_max(logging::LevelFilter::warn);
  memory->reads = 0;
  memory_curve(memory.get());
  // At level warn the line would be dropped anyway, so memory_curve has to return before it
  // touches the probe; the read count shows that it does.
  EXPECT_EQ(memory->reads, 0);
}

TEST_F(Poller, StaleGenerationEndsThePoller) {
  auto p = make();
  EXPECT_TRUE(poll(*p));
  state->diagnostics_generation = 5;
  EXPECT_FALSE(poll(*p));
  EXPECT_EQ(log.containing("diagnostics: stats poller stopped (generation 1)").size(), 1u);
}

TEST(Memory, SmapsRollupAndTheRealProcess) {
  const char* text =
      "55d0c000-7ffd0000 ---p 00000000 00:00 0                          [rollup]\n"
      "Rss:              204800 kB\n"
      "Pss:              150000 kB\n"
      "Shared_Clean:      40000 kB\n"
      "Private_Clean:     10000 kB\n"
      "Private_Dirty:    100000 kB\n"
      "Private_Hugetlb:       0 kB\n"
      "Swap:               5000 kB\n"
      "SwapPss:            2000 kB\n";
  // Private_Clean 10000 + Private_Dirty 100000 + Private_Hugetlb 0 + SwapPss 2000 = 112000 kB.
  // Shared pages and the plain Swap figure stay out of the sum.
  EXPECT_EQ(private_bytes_from_smaps_rollup(text), 112000ull * 1024);
  // Text without a private line gives an empty result, so "not known" can't be mistaken for zero
  // bytes.
  EXPECT_FALSE(private_bytes_from_smaps_rollup("Rss: 1 kB\n"));

  ManualClocks clocks;
  ProcMemoryProbe probe(clocks);
  auto info = probe.cached_memory_info();
  ASSERT_TRUE(info.private_bytes);
  // A small test process can hold well under a megabyte of private memory.
  EXPECT_GT(*info.private_bytes, 0u);
  EXPECT_GT(*probe.open_handle_count(), 2u);

  // With a root that doesn't exist both readings come back empty, and the probe reports no error
  // of its own.
  ProcMemoryProbe missing(clocks, "/nonexistent-proc");
  EXPECT_FALSE(missing.cached_memory_info().private_bytes);
  EXPECT_FALSE(missing.open_handle_count());
}

}  // namespace
}  // namespace tavix::diagnostics
