/*
 * Checks the reports that share tracks turn into: which records yield one, its exact JSON text,
 * its numbering, and the send over the room's data channel. Records from share() go through
 * build_report or build_reports, and the message then goes to serialize, destinations or
 * publish_report. Sequence numbers, share epochs and lower rungs live in process-wide state, so
 * the expected "seq":1 and "e1" hold only because the fixture resets that state before each test.
 */
#include <gtest/gtest.h>

#include "diagnostics/pipeline_stats/pipeline_stats.hpp"
#include "fakes.hpp"

namespace tavix::pipeline_stats {
namespace {

using diagnostics::records::TrackDiagnostics;
using namespace diagnostics::testing;
using std::chrono::seconds;

// Gives a video record with a window id, the form that gets past the record filter; tests then
// spoil one property to see it refused. A "recv" record also needs an owner and a received or
// decoded stage before it yields a report.
TrackDiagnostics share(std::string direction, std::string sid = "TR_s") {
  TrackDiagnostics t;
  t.kind = "video";
  t.direction = std::move(direction);
  t.sid = std::move(sid);
  t.window_id = 42;
  return t;
}

class PipelineStats : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_process_state(); }
};

TEST_F(PipelineStats, SenderReportWireShape) {
  auto t = share("send");
  t.grabbed = diagnostics::records::StageMetrics{1920, 1080, 30.0, std::nullopt};
  t.encoded_sent = diagnostics::records::StageMetrics{1280, 720, 29.5, 2400.0};
  t.capture_state = diagnostics::records::CaptureState{};
  t.capture_state->dirty_rect_count = 3;
  // build_report is given a wall time but no monotonic one, so the rungs are stamped from the
  // process clock. A time from another clock could fall outside the freshness window and drop
  // lowerRungs from the text.
  record_lower_rungs("TR_s", {true, false}, system_clocks().mono_now());
  auto m = build_report("alice", t, 1767225600123);
  ASSERT_TRUE(m);
  auto text = serialize(*m);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"v":1,"role":"sender","reporterId":"alice","ownerIdentity":"alice","windowId":42,"seq":1,)"
            R"("sentAtMs":1767225600123,"grabbed":{"width":1920,"height":1080,"fps":30.0,"kbps":null},)"
            R"("encodedSent":{"width":1280,"height":720,"fps":29.5,"kbps":2400.0},"received":null,"decoded":null,)"
            R"("captureState":{"state":"live","fps":null,"dirtyRectCount":3,"dirtyAreaPx":null,"occlusionPct":null,)"
            R"("cpu":{"lockCopyMs":null,"convertMs":null,"captureFrameReturnMs":null}},"receiverFreeze":null,)"
            R"("publicationSid":"TR_s","shareEpoch":"e1","lifecycle":"published",)"
            R"("lowerRungs":{"funded":true,"delivering":false}})");
  EXPECT_TRUE(destinations(*m).empty());
}

TEST_F(PipelineStats, ReceiverReportWireShapeAndDestinations) {
  auto t = share("recv", "TR_b");
  t.owner_identity = "bob";
  t.decoded = diagnostics::records::StageMetrics{640, 360, 24.0, std::nullopt};
  t.receiver_freeze = diagnostics::records::ReceiverFreeze{1, 2, "bandwidth"};
  t.grabbed = diagnostics::records::StageMetrics{};  // never sent by a receiver
  auto m = build_report("alice", t, 5);
  ASSERT_TRUE(m);
  // Unset stages appear as null, but shareEpoch, lifecycle and lowerRungs are left out altogether
  // for a receiver.
  EXPECT_EQ(*serialize(*m),
            R"({"v":1,"role":"receiver","reporterId":"alice","ownerIdentity":"bob","windowId":42,"seq":1,)"
            R"("sentAtMs":5,"grabbed":null,"encodedSent":null,"received":null,)"
            R"("decoded":{"width":640,"height":360,"fps":24.0,"kbps":null},"captureState":null,)"
            R"("receiverFreeze":{"freezeCount":1,"framesDropped":2,"qualityLimitationReason":"bandwidth"},)"
            R"("publicationSid":"TR_b"})");
  EXPECT_EQ(destinations(*m), (std::vector<std::string>{"bob"}));

  t.owner_identity = "alice";
  auto own = build_report("alice", t, 5);
  EXPECT_TRUE(destinations(*own).empty());  // a report to oneself goes to everyone
}

TEST_F(PipelineStats, SequenceNumbersAndSkippedRecords) {
  TrackDiagnostics camera = share("send");
  camera.window_id.reset();  // a camera track carries no window id
  TrackDiagnostics audio = share("send");
  audio.kind = "audio";
  TrackDiagnostics empty_recv = share("recv");
  empty_recv.owner_identity = "bob";
  TrackDiagnostics ownerless = share("recv");
  // A stage with default members still counts as present, so this record fails on the missing
  // owner alone. empty_recv is the reverse: it has an owner and no stage.
  ownerless.received = diagnostics::records::StageMetrics{};
  TrackDiagnostics sideways = share("both");
  TrackDiagnostics first = share("send", "TR_1");
  TrackDiagnostics second = share("send", "TR_2");

  auto reports = build_reports({camera, audio, first, empty_recv, ownerless, sideways, second}, "alice", 77);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].seq, 1u);  // the camera and audio records use no number
  EXPECT_EQ(reports[1].seq, 5u);  // the three skipped share records used theirs
  EXPECT_EQ(reports[0].sent_at_ms, reports[1].sent_at_ms);
  EXPECT_EQ(reports[0].share_epoch, "e1");
  // The skipped records carry TR_s, so "e2" here also shows that they claimed no epoch, although
  // three of them used a sequence number.
  EXPECT_EQ(reports[1].share_epoch, "e2");
}

TEST_F(PipelineStats, ShareEpochsAreStableAndBounded) {
  // A blank SID gets no epoch and uses no number: the next call still returns e1.
  EXPECT_FALSE(share_epoch("  "));
  EXPECT_EQ(share_epoch("TR_a"), "e1");
  EXPECT_EQ(share_epoch("TR_b"), "e2");
  EXPECT_EQ(share_epoch("TR_a"), "e1");
  // TR_a and TR_b hold e1 and e2, so TR_fill_0 gets e3 and TR_fill_197 gets e200, which is why the
  // check below expects i + 3. Numbers go on rising after an eviction.
  for (int i = 0; i < 198; ++i) share_epoch("TR_fill_" + std::to_string(i));
  // 200 entries now; a new SID evicts one of them first.
  EXPECT_EQ(share_epoch("TR_new"), "e201");
  int kept = 0;
  for (int i = 0; i < 198; ++i) {
    auto e = share_epoch("TR_fill_" + std::to_string(i));
    if (e == "e" + std::to_string(i + 3)) ++kept;
  }
  bool a_kept = share_epoch("TR_a") == "e1";
  bool b_kept = share_epoch("TR_b") == "e2";
  EXPECT_EQ(kept + int(a_kept) + int(b_kept), 199);  // exactly one entry made room
}

TEST_F(PipelineStats, LowerRungsOnlyWhileRecent) {
  ManualClocks clocks;
  MonoTime at = clocks.mono_now();
  record_lower_rungs("TR_s", {true, true}, at);
  EXPECT_EQ(lower_rungs_for("TR_s", at + seconds(11)), (LowerRungs{true, true}));
  // The window excludes its end: 11.999 s still counts as recent, 12 s does not.
  EXPECT_EQ(lower_rungs_for("TR_s", at + seconds(11) + std::chrono::milliseconds(999)), (LowerRungs{true, true}));
  EXPECT_FALSE(lower_rungs_for("TR_s", at + seconds(12)));
  EXPECT_FALSE(lower_rungs_for("TR_other", at));
  remove_lower_rungs("TR_s");
  EXPECT_FALSE(lower_rungs_for("TR_s", at));

  auto t = share("send");
  auto m = build_report("alice", t, 1);
  // Once the rungs are removed the key is absent, not null.
  EXPECT_FALSE(json::dump(to_json(*m)).find("lowerRungs") != std::string::npos);
}

TEST_F(PipelineStats, PublishSendsReliablyOnTheTopic) {
  asio::io_context io;
  FakeRoom room(io.get_executor());
  auto t = share("recv", "TR_b");
  t.owner_identity = "bob";
  t.received = diagnostics::records::StageMetrics{};
  auto m = build_report("alice", t, 1);
  run_sync(io, publish_report(room, *m));
  auto sent = room.published_packets();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "tavix.pipeline-stats");
  EXPECT_EQ(sent[0].kind, room::DataPacketKind::Reliable);
  EXPECT_EQ(sent[0].destination_identities, (std::vector<std::string>{"bob"}));
  // Serializing again gives the same bytes, because the sequence number was fixed in build_report
  // and not at sending.
  EXPECT_EQ(sent[0].payload, *serialize(*m));
}

}  // namespace
}  // namespace tavix::pipeline_stats
