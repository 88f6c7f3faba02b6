#include <gtest/gtest.h>

#include "base/unicode.hpp"
#include "diagnostics/cockpit/camera_reports.hpp"
#include "diagnostics/cockpit/commands.hpp"
#include "fakes.hpp"

namespace tavix::diagnostics {
namespace {

using namespace testing;
using json::Json;

Json minimal_interval() {
  return Json::parse(R"({"participantIdentity":"bob","trackName":"tavix-camera-bob","trackSid":"TR_c",)"
                     R"("route":"gallery-webview","intervalSequence":3,"intervalMs":15000,"streamState":"active",)"
                     R"("stallCause":"not_applicable","gapSinceLastFrameMs":40})");
}

std::string interval_line(const Json& j) {
  auto r = CameraReceiverInterval::from_json(j);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? format_camera_receiver_interval(*r, 1234) : "";
}

TEST(CameraReports, IntervalWithOnlyRequiredFields) {
  EXPECT_EQ(interval_line(minimal_interval()),
            "diagnostics: camera receiver interval route=gallery-webview t_ms=1234 trial_id=TR_c track_sid=TR_c "
            "track_name=tavix-camera-bob participant=bob stream_state=active stall_cause=not_applicable "
            "interval_seq=3 interval_ms=15000 decoded_dimensions=unknown frames_decoded=unknown decoded_fps=unknown "
            "frames_received=unknown frames_rendered=unknown frames_dropped=unknown freeze_count=unknown "
            "freeze_ms=unknown key_frames_decoded=unknown bytes_received=unknown packets_received=unknown "
            "packets_lost=unknown packets_discarded=unknown retransmitted_packets=unknown nack=unknown pli=unknown "
            "fir=unknown jitter_ms=unknown jitter_buffer_ms=unknown jitter_buffer_emitted=unknown decode_ms=unknown "
            "loss_pct=unknown presented_frames=unknown presented_fps=unknown gap_since_last_frame_ms=40 "
            "decoder=unknown presentation=rvfc=unknown observing=unknown paused=unknown hidden=unknown "
            "ready_state=unknown probe_starts=unknown gaps_100ms=unknown gaps_250ms=unknown max_gap_ms=unknown "
            "excess_ms=unknown current_gap_ms=unknown path=protocol=unknown local=unknown remote=unknown "
            "relay=unknown selected_pair_changes=unknown rtt_ms=unknown available_in_kbps=unknown");
}

TEST(CameraReports, ValueRendering) {
  auto j = minimal_interval();
  j["decodedWidth"] = 640;
  j["packetsLost"] = -3;
  j["lossPct"] = 0.5;
  j["totalFreezesDurationMs"] = 250;
  j["decodedFps"] = 30;
  j["presentationPaused"] = false;
  j["trackSid"] = "   ";
  j["participantIdentity"] = " b\nob ";
  auto line = interval_line(j);
  for (const char* part :
       {" decoded_dimensions=unknown ", " packets_lost=-3 ", " loss_pct=0.500 ", " freeze_ms=250.0 ",
        " decoded_fps=30.00 ", " paused=false ", " trial_id=unknown track_sid=unknown ", " participant= bob  "})
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  j["decodedHeight"] = 360;
  EXPECT_NE(interval_line(j).find(" decoded_dimensions=640x360 "), std::string::npos);
}

TEST(CameraReports, FieldTextLimits) {
  EXPECT_EQ(log_field_text(std::nullopt, 10), "unknown");
  EXPECT_EQ(log_field_text("", 10), "unknown");
  EXPECT_EQ(log_field_text("\xE2\x80\x83 ", 10), "unknown");  // Unicode white space only
  EXPECT_EQ(log_field_text("\x01\x01", 10), "");
  EXPECT_EQ(log_field_text(std::string(70, 'a'), 64), std::string(64, 'a'));
  std::string four_byte;
  for (int i = 0; i < 100; ++i) four_byte += "\xF0\x9F\x98\x80";
  EXPECT_EQ(count_scalars(log_field_text(four_byte, 96)), 40u);  // the 160-byte cut comes first
  EXPECT_EQ(log_field_text("a\xC2\x85"
                           "b",
                           10),
            "ab");  // C1 controls are dropped too
}

TEST(CameraReports, RejectedIntervals) {
  struct Case {
    const char* what;
    const char* key;
    Json value;  // null with erase=true removes the key
    bool erase = false;
  };
  std::vector<Case> cases = {
      {"intervalSequence 2^32", "intervalSequence", Json(4294967296ull)},
      {"decodedWidth 2^32", "decodedWidth", Json(4294967296ull)},
      {"framesDecoded 12.5", "framesDecoded", Json(12.5)},
      {"intervalMs -1", "intervalMs", Json(-1)},
      {"gapSinceLastFrameMs -1", "gapSinceLastFrameMs", Json(-1)},
      {"presentationPaused 1", "presentationPaused", Json(1)},
      {"route null", "route", Json(nullptr)},
      {"no stallCause", "stallCause", Json(nullptr), true},
      {"packetsLost too big", "packetsLost", Json(9223372036854775808ull)},
  };
  for (const auto& c : cases) {
    auto j = minimal_interval();
    if (c.erase) j.erase(c.key);
    else j[c.key] = c.value;
    EXPECT_FALSE(CameraReceiverInterval::from_json(j)) << c.what;
  }
  auto extra = minimal_interval();
  extra["foo"] = "bar";
  EXPECT_TRUE(CameraReceiverInterval::from_json(extra));
  EXPECT_FALSE(CameraReceiverInterval::from_json(Json("text")));
}

TEST(CameraReports, ArrayForm) {
  Json arr = Json::array();
  arr.push_back("bob");
  arr.push_back("tavix-camera-bob");
  arr.push_back("TR_c");
  arr.push_back("gallery-webview");
  arr.push_back(1);
  arr.push_back(15000);
  for (int i = 0; i < 44; ++i) arr.push_back(nullptr);
  arr.push_back("stalled");
  arr.push_back("decode_zero");
  arr.push_back(900);
  ASSERT_EQ(arr.size(), 53u);
  auto ok = CameraReceiverInterval::from_json(arr);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->stall_cause, "decode_zero");
  EXPECT_EQ(ok->gap_since_last_frame_ms, 900u);

  Json short_arr = arr;
  short_arr.erase(short_arr.size() - 1);
  auto bad = CameraReceiverInterval::from_json(short_arr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid length 52, expected struct CameraReceiverInterval with 53 elements");
  Json long_arr = arr;
  long_arr.push_back(1);
  EXPECT_FALSE(CameraReceiverInterval::from_json(long_arr));
}

TEST(CameraReports, Lifecycle) {
  auto only_phase = CameraReceiverLifecycle::from_json(Json::parse(R"({"phase":"subscribed"})"));
  ASSERT_TRUE(only_phase);
  EXPECT_EQ(format_camera_receiver_lifecycle(*only_phase, 9),
            "diagnostics: camera receiver lifecycle route=unknown t_ms=9 phase=subscribed participant=unknown "
            "track_sid=unknown track_name=unknown bridge_age_ms=unknown detail=unknown");
  auto empty_phase = CameraReceiverLifecycle::from_json(Json::parse(R"({"phase":"","detail":"\u0001\u0001"})"));
  ASSERT_TRUE(empty_phase);
  auto line = format_camera_receiver_lifecycle(*empty_phase, 9);
  EXPECT_NE(line.find(" phase=unknown "), std::string::npos);
  EXPECT_TRUE(line.ends_with(" detail="));
  auto arr = CameraReceiverLifecycle::from_json(
      Json::parse(R"(["first_decode",null,null,null,"gallery-webview",null,12])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->bridge_age_ms, 12u);
  auto short_arr = CameraReceiverLifecycle::from_json(Json::parse(R"(["x"])"));
  ASSERT_FALSE(short_arr);
  EXPECT_EQ(short_arr.error(), "invalid length 1, expected struct CameraReceiverLifecycle with 7 elements");
}

TEST(CameraReports, CommandsLogOrRefuse) {
  test::LogCapture log{logging::LevelFilter::debug};
  Json args = Json::object();
  args["interval"] = minimal_interval();
  json::CommandArgs call("record_camera_receiver_interval", &args);
  ASSERT_TRUE(record_camera_receiver_interval_command(call));
  auto lines = log.containing("camera receiver interval");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(log.lines()[0].target, "desktop_lib::diagnostics");

  args["interval"].erase("stallCause");
  auto refused = record_camera_receiver_interval_command(call);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("stallCause"), std::string::npos);
  EXPECT_NE(refused.error().find("interval"), std::string::npos);

  Json none = Json::object();
  json::CommandArgs missing("record_camera_receiver_lifecycle", &none);
  auto no_key = record_camera_receiver_lifecycle_command(missing);
  ASSERT_FALSE(no_key);
  EXPECT_NE(no_key.error().find("missing required key lifecycle"), std::string::npos);
  EXPECT_EQ(log.lines().size(), 1u);

  log.set_max(logging::LevelFilter::warn);
  Json life = Json::object();
  life["lifecycle"] = Json::parse(R"({"phase":"subscribed"})");
  json::CommandArgs quiet("record_camera_receiver_lifecycle", &life);
  EXPECT_TRUE(record_camera_receiver_lifecycle_command(quiet));
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace tavix::diagnostics
