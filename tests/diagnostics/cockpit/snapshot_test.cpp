/*
 * Pins the JSON of the network snapshot and its records: key names, key order, and which values
 * are null, zero or absent. CannedRoom serves fixed statistics, start_for_room records the join in
 * the state, a StatsPoller adds what it polls, and analyze_network reads the state back as a
 * snapshot for to_json. The poller is built with generation 1 after start_for_room, since one
 * whose generation isn't current would stop. The plain tests hand single records to the
 * serializers without a room.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "diagnostics/cockpit/analysis.hpp"
#include "diagnostics/cockpit/poller.hpp"
#include "diagnostics/cockpit/room_start.hpp"
#include "diagnostics/pipeline_stats/pipeline_stats.hpp"
#include "diagnostics/records/snapshot_json.hpp"
#include "fakes.hpp"

namespace tavix::diagnostics {
namespace {

using namespace testing;

// Compares with a golden file; TAVIX_UPDATE_GOLDEN=1 rewrites it instead.
void expect_golden(const std::string& name, const json::OrderedJson& value) {
  std::string path = std::string(TAVIX_DIAGNOSTICS_GOLDEN_DIR) + "/" + name;
  // OrderedJson keeps keys in insertion order and the comparison is on text, so a key that merely
  // moves fails the test as well.
  std::string text = value.dump(2) + "\n";
  // It is enough that the variable is set: TAVIX_UPDATE_GOLDEN=0 rewrites the file too. Nothing is
  // compared in that mode, so only the changed golden file shows what is different.
  if (std::getenv("TAVIX_UPDATE_GOLDEN")) {
    std::ofstream(path) << text;
    return;
  }
  std::ifstream in(path);
  // A fatal assertion leaves only this helper, not the calling test, so a missing first golden
  // file doesn't keep the caller from checking the second.
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(text, ss.str()) << "golden file " << name << " differs";
}

TEST(Snapshot, BeforeAnyJoin) {
  DiagnosticsState state;
  auto snap = analyze_network(state);
  auto text = records::snapshot_json(snap);
  ASSERT_TRUE(text);
  // Before a join, single values that aren't known are null while lists are empty arrays. The
  // analysis list is empty too, whereas a polled quiet room gets a "No network bottleneck
  // detected" entry.
  EXPECT_EQ(*text, R"({"connected":false,"roomName":null,"serverHost":null,"localIdentity":null,"reconnectCount":0,)"
                   R"("quality":[],"peerRttMs":null,"history":[],"tracks":[],"nativeStartup":[],"analysis":[]})");
}

// A room with one simulcast window share going out, one window share and one
// muted microphone coming in, polled twice one second apart.
class CannedRoom : public ::testing::Test {
 protected:
  // Leaves the generation, the connected flag and the identity alone, unlike the poller fixture,
  // because the tests here go through start_for_room. app.analytics stays unset.
  void SetUp() override {
    pipeline_stats::testing::reset_process_state();
    room = std::make_shared<FakeRoom>(io.get_executor());
    memory = std::make_shared<FakeMemory>();
    memory->private_bytes = 215'000'000;
    app.state = state;
    app.events = &events;
    app.memory = memory;
    app.executor = io.get_executor();
    room->locals = {{"TR_share", "tavix-window-42", true, false}};
    room->remotes = {{"bob", "TR_bob_share", "tavix-window-7", "video", true, true, true, false},
                     {"bob", "TR_bob_mic", "mic", "audio", true, true, true, true}};
  }

  // Byte and frame counters are running totals, so they scale with step. Going from step 1 to 2 in
  // one second, the high layer gains 100,000 bytes, or 800 kbps, and 30 frames; the incoming share
  // gains 150,000 bytes, or 1200 kbps, and the microphone 4,000 bytes, or 32 kbps.
  void set_reports(std::uint64_t step) {
    auto low = outbound("video", 10'000 * step, 320, 180, true, "libvpx", 15);
    auto high = outbound("video", 100'000 * step, 1280, 720, true, "libvpx", 29.97);
    high.target_bitrate = 2'500'000;
    high.frames_encoded = static_cast<std::uint32_t>(30 * step);
    high.key_frames_encoded = 1;
    high.quality_limitation_reason = rtc::QualityLimitationReason::Bandwidth;
    high.nack_count = 3;
    high.pli_count = 1;
    records::RemoteInboundRtpStats rr{0.042, 0.0035, 0.015, 4};
    // The 320x180 layer comes first and other kinds of entry sit among the layers, so code that
    // just took the first entry would describe the share by its smallest layer.
    room->set_report("TR_share", {low, rr, high, records::OtherStats{}});

    auto in = inbound("video", 150'000 * step, 1920, 1080, 24.5, static_cast<std::uint32_t>(24 * step));
    in.decoder_implementation = "FFmpeg";
    in.key_frames_decoded = 2;
    in.frames_dropped = 1;
    // RTP counts loss as packets expected minus packets received, so duplicates can push it below
    // zero; the value has to stay signed on its way to the JSON.
    in.packets_lost = -1;
    in.jitter = 0.0061;
    in.jitter_buffer_delay = 4.5;
    in.jitter_buffer_target_delay = 3.0;
    in.jitter_buffer_minimum_delay = 1.5;
    // WebRTC gives the buffer delays as sums in seconds over what was emitted, so the averages are
    // 4.5 / 90 = 50 ms, a target of 3.0 / 90 = 33.3 ms and a minimum of 1.5 / 90 = 16.7 ms.
    in.jitter_buffer_emitted_count = 90;
    room->set_report("TR_bob_share", {in});
    room->set_report("TR_bob_mic", {inbound("audio", 4'000 * step, 0, 0, 0)});
  }

  asio::io_context io;
  ManualClocks clocks{test_epoch()};
  std::shared_ptr<DiagnosticsState> state = std::make_shared<DiagnosticsState>(clocks);
  RecordingEvents events;
  std::shared_ptr<FakeMemory> memory;
  std::shared_ptr<FakeRoom> room;
  DiagnosticsApp app;
};

TEST_F(CannedRoom, GoldenSnapshotAfterTwoPolls) {
  test::LogCapture log{logging::LevelFilter::debug};
  start_for_room(app, room, "Design review", "wss://sfu.example.test:7880/rtc?access_token=x", "alice");
  StatsPoller poller(app, state, 1, room, "alice");
  set_reports(1);
  // The first poll has nothing to compare with and serves as the baseline. The clock must move and
  // the counters must grow before the second, or there would be no elapsed time and no traffic to
  // work out rates from.
  ASSERT_TRUE(run_sync(io, poller.poll_once()));
  clocks.advance(std::chrono::milliseconds(1000));
  set_reports(2);
  ASSERT_TRUE(run_sync(io, poller.poll_once()));
  {
    // The braces release the lock before analyze_network and event_journal read the same state.
    // The qualities are written straight into the table because no step of this test delivers
    // them.
    auto lock = state->lock();
    state->data().connection_qualities = {{"alice", "excellent"}, {"bob", "poor"}};
  }
  expect_golden("snapshot_two_polls.json", to_json(analyze_network(*state)));
  expect_golden("journal_two_polls.json", records::journal_json(event_journal(*state)));
}

TEST_F(CannedRoom, EveryTrackObjectHasTheFiftyKeysInOrder) {
  start_for_room(app, room, "r", "wss://h", "alice");
  StatsPoller poller(app, state, 1, room, "alice");
  set_reports(1);
  run_sync(io, poller.poll_once());
  auto snap = to_json(analyze_network(*state));
  const std::vector<std::string> keys = {"sid",
                                         "name",
                                         "rawTrackName",
                                         "ownerIdentity",
                                         "windowId",
                                         "kind",
                                         "direction",
                                         "width",
                                         "height",
                                         "fps",
                                         "codecImpl",
                                         "qualityLimitation",
                                         "softwareEncoder",
                                         "targetKbps",
                                         "actualKbps",
                                         "packetsLost",
                                         "framesEncoded",
                                         "keyFramesEncoded",
                                         "framesDecoded",
                                         "keyFramesDecoded",
                                         "framesDropped",
                                         "nackCount",
                                         "firCount",
                                         "pliCount",
                                         "jitterBufferMs",
                                         "jitterBufferTargetMs",
                                         "jitterBufferMinimumMs",
                                         "glassToGlassMs",
                                         "glassToGlassEstimateMs",
                                         "glassToGlassStatus",
                                         "streamState",
                                         "grabbed",
                                         "encodedSent",
                                         "received",
                                         "decoded",
                                         "displayEnqueued",
                                         "framesReceived",
                                         "framesDisplayEnqueued",
                                         "displayDropPct",
                                         "displayDropFlag",
                                         "softwareDecodeFallbacks",
                                         "captureState",
                                         "receiverFreeze",
                                         "remoteGrabbed",
                                         "remoteEncodedSent",
                                         "remoteReceived",
                                         "remoteDecoded",
                                         "remoteCaptureState",
                                         "remoteReceiverFreeze",
                                         "remoteLifecycle"};
  // Guards the list itself, so a key dropped from it by mistake shows up here and not as a
  // puzzling difference in the loop.
  ASSERT_EQ(keys.size(), 50u);
  // One local and two remote tracks: the muted microphone gets a full object too, with the same
  // keys as a video track.
  ASSERT_EQ(snap["tracks"].size(), 3u);
  for (const auto& t : snap["tracks"]) {
    std::vector<std::string> got;
    // Iterators are needed here, since a range-for over a JSON object yields the values without
    // their keys.
    for (auto it = t.begin(); it != t.end(); ++it) got.push_back(it.key());
    EXPECT_EQ(got, keys);
  }
  // Index 0 is the outgoing share, which has no owner identity in the JSON. For the incoming share
  // at index 1 the target rate is the number 0 and not null.
  EXPECT_TRUE(snap["tracks"][0]["ownerIdentity"].is_null());
  EXPECT_GT(snap["tracks"][0]["targetKbps"].get<double>(), 0);
  EXPECT_EQ(snap["tracks"][1]["targetKbps"].get<double>(), 0);
}

TEST(Snapshot, NonFiniteNumbersAreNullAndCaptureStateAlwaysHasCpu) {
  records::TrackDiagnostics t;
  // JSON has no form for NaN or infinity, so both must come out as null for the text to stay
  // parseable.
  t.fps = std::nan("");
  t.actual_kbps = INFINITY;
  t.capture_state = records::CaptureState{};
  t.capture_state->state = records::CaptureRunState::Wedged;
  auto j = to_json(t);
  EXPECT_TRUE(j["fps"].is_null());
  EXPECT_TRUE(j["actualKbps"].is_null());
  EXPECT_EQ(json::dump(j["captureState"]),
            R"({"state":"wedged","fps":null,"dirtyRectCount":null,"dirtyAreaPx":null,"occlusionPct":null,)"
            R"("cpu":{"lockCopyMs":null,"convertMs":null,"captureFrameReturnMs":null}})");
  EXPECT_FALSE(j.contains("streamKey"));

  records::RemoteLifecycleReport life{"bob", records::ShareLifecycle::FirstPresented, 5};
  // The lifecycle keeps its enumerator spelling here, while the capture state above is written in
  // lower case as "wedged".
  EXPECT_EQ(json::dump(to_json(life)), R"({"reporterId":"bob","lifecycle":"FirstPresented","receivedAtMs":5})");

  records::NetworkSample s;
  s.t_ms = 1;
  s.send_kbps = 1.5;
  // The two rates are plain numbers that start at 0.0; the other measurements can be missing and
  // then appear as null.
  EXPECT_EQ(json::dump(to_json(s)),
            R"({"tMs":1,"rttMs":null,"jitterMs":null,"sendKbps":1.5,"recvKbps":0.0,"lossPct":null,)"
            R"("physFootprintMb":null,"livePixelBuffers":null})");

  records::NativeStartupReport n;
  n.window_id = 3;
  // The values are positional: stage, elapsed time, width, height, fps, resolution, capture path,
  // detail. A field inserted in the middle of the struct would shift those after it.
  n.stages.push_back({"firstFrame", 12, 640, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "x"});
  EXPECT_EQ(
      json::dump(to_json(n)),
      R"({"windowId":3,"startedSeq":null,"restartGeneration":null,"capturePath":"","requestedFps":null,)"
      R"("requestedResolution":null,"publicationSid":null,"outcome":"in-progress","stages":[{"stage":"firstFrame",)"
      R"("elapsedMs":12,"width":640,"height":null,"fps":null,"resolution":null,"capturePath":null,"detail":"x"}]})");
}

}  // namespace
}  // namespace tavix::diagnostics
