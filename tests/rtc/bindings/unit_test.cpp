// The bindings' own rules, without engine threads: serialized errors, parse
// errors, SDP type texts, format-line conversions, parameter fixes, log
// forwarding and empty handles.
#include <gtest/gtest.h>
#include <rtc_base/logging.h>

#include <algorithm>
#include <vector>

#include "rtc/bindings/enums.hpp"
#include "rtc/bindings/handle.hpp"
#include "rtc/bindings/peer_connection.hpp"
#include "rtc/bindings/peer_connection_factory.hpp"
#include "rtc/bindings/rtc_error.hpp"
#include "rtc/bindings/rtp_parameters.hpp"
#include "rtc/bindings/session_description.hpp"
#include "rtc/native/engine_log.hpp"
#include "tavix_test/log_capture.hpp"

namespace trtc = tavix::rtc;
namespace lf = livekit_ffi;

namespace {

// The text is a fixed 22-character hex header followed by the message: 8 digits of type, 8 of
// detail, 2 of flag and 4 of cause. In "0000000300000000011234x" that gives type 3, detail 0, flag
// 01, cause 0x1234 and the message "x".
TEST(RtcErrorText, DeserializesEveryHeaderField) {
  struct Case {
    std::string text;
    uint32_t type, detail;
    bool flag;
    uint16_t cause;
    std::string message;
  } cases[] = {
      {"0000000300000000000000bad", 3, 0, false, 0, "bad"},    {"0000000300000000011234x", 3, 0, true, 0x1234, "x"},
      {"0000000a00000000000000", 10, 0, false, 0, ""},          // exactly 22: empty message
      {"0000000c00000000000000m", 0, 0, false, 0, "m"},         // type 12 reads 0
      {"0000006300000009000000m", 0, 0, false, 0, "m"},         // type 99, detail 9 read 0
      {"00000006000000070200ffm", 6, 7, false, 0xff, "m"},      // flag "02" is not set
      {"0000000B0000000101ABCDhi", 11, 1, true, 0xabcd, "hi"},  // upper-case digits read
  };
  for (const auto& c : cases) {
    auto parsed = trtc::deserialize_rtc_error(c.text);
    // Stops the test at the first row that does not parse, because the lines below dereference the
    // result.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->error_type, c.type) << c.text;
    EXPECT_EQ(parsed->error_detail, c.detail) << c.text;
    EXPECT_EQ(parsed->has_sctp_cause_code, c.flag) << c.text;
    EXPECT_EQ(parsed->sctp_cause_code, c.cause) << c.text;
    EXPECT_EQ(parsed->message, c.message) << c.text;
    // What the native side writes reads back unchanged.
    if (c.type == 3) {
      // Only the type 3 rows are written back. Others cannot return the same text: "0000000c..."
      // reads as type 0, so the original digits are gone after parsing.
      EXPECT_EQ(lf::serialize_rtc_error(*parsed), c.text);
    }
  }
  // One character short of the fixed header, so there is no complete cause field to read.
  EXPECT_FALSE(trtc::deserialize_rtc_error("000000030000000000000").has_value());  // 21 characters
  // The "g" falls in the flag field, at "0g". One digit that is not hex refuses the whole text
  // instead of reading as 0.
  EXPECT_FALSE(trtc::deserialize_rtc_error("00000003000000000g0000msg").has_value());
}

// Unlike deserialize_rtc_error, which returns an empty result for bad text, parse_rtc_error ends
// the process. "short" has 5 characters, fewer than the header needs.
TEST(RtcErrorText, MalformedIsFatal) { EXPECT_DEATH(trtc::parse_rtc_error("short"), "malformed serialized RtcError"); }

TEST(RtcErrorText, ConversionAndDisplay) {
  // Walks types 0 to 11. Only 6 keeps a meaning of its own, InvalidState; the others collapse into
  // Internal, while the message is carried over unchanged.
  for (uint32_t type = 0; type <= 11; ++type) {
    auto converted = trtc::from_bridge_error({type, "m", 0, false, 0});
    EXPECT_EQ(converted.error_type, type == 6 ? trtc::RtcErrorType::InvalidState : trtc::RtcErrorType::Internal);
    EXPECT_EQ(converted.message, "m");
  }
  EXPECT_EQ((trtc::RtcError{trtc::RtcErrorType::Internal, "add_ice_candidate cancelled"}.to_string()),
            "an RtcError occurred: Internal - add_ice_candidate cancelled");
}

TEST(SdpText, ParseErrorsAndTypes) {
  // The leading 8 digits give the length of the offending SDP line, and what follows that line is
  // the description. Length 3 takes "a=x" and leaves "bad line", with no separator between them.
  auto parsed = trtc::decode_sdp_parse_error("00000003a=xbad line");
  EXPECT_EQ(parsed.line, "a=x");
  EXPECT_EQ(parsed.description, "bad line");
  EXPECT_EQ(parsed.to_string(), "Failed to parse sdp: a=x - bad line");
  // Length 0 is valid: the line is empty and the whole remainder becomes the description.
  auto empty_line = trtc::decode_sdp_parse_error("00000000just the description");
  EXPECT_EQ(empty_line.line, "");
  EXPECT_EQ(empty_line.description, "just the description");
  // The prefix claims 9 characters but only 3 follow. That is fatal, not cut down to what is
  // there.
  EXPECT_DEATH(trtc::decode_sdp_parse_error("00000009a=x"), "malformed");

  EXPECT_EQ(trtc::sdp_type_from_text("offer").value(), trtc::SdpType::Offer);
  EXPECT_EQ(trtc::sdp_type_from_text("pranswer").value(), trtc::SdpType::PrAnswer);
  // Matching is case-sensitive, so "Offer" is refused just like the empty text, with the same
  // error.
  EXPECT_EQ(trtc::sdp_type_from_text("Offer").error(), "invalid SdpType");
  EXPECT_EQ(trtc::sdp_type_from_text("").error(), "invalid SdpType");
  // Two texts exist for one value: sdp_type_text gives the lower-case SDP word that
  // sdp_type_from_text reads, sdp_type_name the enumerator's name for display. They are not
  // interchangeable.
  EXPECT_EQ(trtc::sdp_type_text(trtc::SdpType::PrAnswer), "pranswer");
  EXPECT_EQ(trtc::sdp_type_name(trtc::SdpType::PrAnswer), "PrAnswer");
}

// Each piece between semicolons yields one pair. A piece that does not split into exactly two
// parts at "=" is kept under an empty name with its first part as the value, so "a=b=c" gives {"",
// "a"} and loses the rest. The empty piece after a trailing semicolon also yields a pair.
TEST(FormatLine, SplitTable) {
  using Pairs = lf::CodecParameterList;
  struct Case {
    std::string line;
    Pairs pairs;
  } cases[] = {
      {"profile-id=1;x=2", {{"profile-id", "1"}, {"x", "2"}}},
      {"a=1;", {{"a", "1"}, {"", ""}}},
      {"a=b=c", {{"", "a"}}},
      {"minptime", {{"", "minptime"}}},
      {" a = 1 ", {{" a ", " 1 "}}},  // nothing is trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(trtc::split_fmtp_line(c.line), c.pairs) << c.line;

  // A pair with an empty name is written as its bare value without "=", which is the reverse of
  // how split_fmtp_line reads "minptime".
  EXPECT_EQ(trtc::join_fmtp_line({{"level-asymmetry-allowed", "1"}, {"", "solo"}}).value(),
            "level-asymmetry-allowed=1;solo");
  // No parameters means no format line at all, which differs from an empty line.
  EXPECT_FALSE(trtc::join_fmtp_line({}).has_value());
}

TEST(CodecPreference, MimeTypeGivesKindAndName) {
  // The MIME type is cut at slashes: the first part picks the kind (1 for video, 0 for audio), the
  // second is the codec name, and further parts such as "extra" are ignored. The mime_type field
  // of the result stays empty.
  auto vp9 = trtc::rtp_codec_capability_to_bridge({"video/VP9/extra", 90000, std::nullopt, "profile-id=0"});
  EXPECT_EQ(vp9.kind, 1);
  EXPECT_EQ(vp9.name, "VP9");
  EXPECT_EQ(vp9.mime_type, "");
  EXPECT_EQ(vp9.clock_rate, 90000);
  EXPECT_FALSE(vp9.preferred_payload_type.has_value());
  EXPECT_EQ(vp9.parameters, (lf::CodecParameterList{{"profile-id", "0"}}));
  // A missing format line gives an empty parameter list, without an empty pair in it.
  auto opus = trtc::rtp_codec_capability_to_bridge({"audio/opus", 48000, 2, std::nullopt});
  EXPECT_EQ(opus.kind, 0);
  EXPECT_EQ(opus.num_channels, 2);
  EXPECT_TRUE(opus.parameters.empty());
  // A kind other than audio or video is fatal, and so is a type with no slash, since "video" alone
  // names no codec.
  EXPECT_DEATH(trtc::rtp_codec_capability_to_bridge({"text/plain", {}, {}, {}}), "invalid media type");
  EXPECT_DEATH(trtc::rtp_codec_capability_to_bridge({"video", {}, {}, {}}), "invalid media type");
}

// Takes engine parameters through the bindings' records and back, as a caller does who reads the
// parameters and applies them again. Fields without a place in the records return as fixed
// defaults and not as the engine had them.
TEST(RtpParameterConversion, ReadThenApplyFixesWhatTheRecordsDoNotCarry) {
  lf::RtpParameters engine;
  engine.transaction_id = "t1";
  lf::RtpEncodingParameters layer;
  layer.rid = "f";
  layer.bitrate_priority = 4.0;
  layer.num_temporal_layers = 3;
  layer.adaptive_ptime = true;
  layer.max_bitrate_bps = 1'500'000;
  layer.network_priority = 3;
  engine.encodings.push_back(layer);
  lf::RtpCodecParameters codec;
  // 0x160 is 352; its low 8 bits are 0x60, or 96, which is what the record holds below.
  codec.payload_type = 0x160;  // keeps its low 8 bits
  codec.parameters = {{"a", "1"}};
  engine.codecs.push_back(codec);

  auto read = trtc::rtp_parameters_from_bridge(engine);
  EXPECT_EQ(read.codecs[0].payload_type, 0x60);
  EXPECT_EQ(read.encodings[0].priority, trtc::Priority::High);
  EXPECT_EQ(read.encodings[0].max_bitrate, 1'500'000u);

  auto applied = trtc::rtp_parameters_to_bridge(read);
  ASSERT_EQ(applied.encodings.size(), 1u);
  // The layer started with priority 4.0, 3 temporal layers and adaptive ptime on. None of these
  // survive the trip, so applying parameters that were only read still resets them.
  EXPECT_EQ(applied.encodings[0].bitrate_priority, 1.0);
  EXPECT_FALSE(applied.encodings[0].num_temporal_layers.has_value());
  EXPECT_FALSE(applied.encodings[0].adaptive_ptime);
  // The network priority does survive: 3 reads as Priority::High and High is written as 3 again.
  EXPECT_EQ(applied.encodings[0].network_priority, 3);
  EXPECT_EQ(applied.encodings[0].rid, "f");
  EXPECT_EQ(applied.transaction_id, "t1");
  EXPECT_EQ(applied.codecs[0].parameters, codec.parameters);
}

TEST(EngineEnums, UnknownValuesAreLoggedNotFatal) {
  tavix::test::LogCapture capture;
  EXPECT_EQ(trtc::ice_gathering_state_from_engine(3), trtc::IceGatheringState::Unknown);
  // 7 is a known value here and logs nothing, as does signaling state 5 further down. Six
  // conversions therefore leave four error records.
  EXPECT_EQ(trtc::ice_connection_state_from_engine(7), trtc::IceConnectionState::Max);
  EXPECT_EQ(trtc::ice_connection_state_from_engine(8), trtc::IceConnectionState::Unknown);
  EXPECT_EQ(trtc::signaling_state_from_engine(5), trtc::SignalingState::Closed);
  EXPECT_EQ(trtc::direction_from_engine(5), trtc::RtpTransceiverDirection::Unknown);
  EXPECT_EQ(trtc::priority_from_engine(4), trtc::Priority::Unknown);
  // The messages are compared in call order, so reordering the conversions above means reordering
  // this list.
  EXPECT_EQ(capture.messages(tavix::logging::Level::error),
            (std::vector<std::string>{"unknown IceGatheringState", "unknown IceConnectionState",
                                      "unknown RtpTransceiverDirection", "unknown Priority"}));
}

// One line end is removed, either "\n" or "\r\n". A lone "\r" is not a line end and stays, and of
// two newlines only the last goes.
TEST(EngineLog, LineEndsAndLevels) {
  EXPECT_EQ(lf::strip_line_end("a\r\n"), "a");
  EXPECT_EQ(lf::strip_line_end("a\n"), "a");
  EXPECT_EQ(lf::strip_line_end("a\r"), "a\r");
  EXPECT_EQ(lf::strip_line_end("\n"), "");
  EXPECT_EQ(lf::strip_line_end("a\n\n"), "a\n");

  using tavix::logging::Level;
  tavix::test::LogCapture capture;
  // The braces must come through as plain text: the engine's line is data and not a format string.
  lf::log_sink_callback("info {}\n", lf::LogSeverity::Info);
  lf::log_sink_callback("warn", lf::LogSeverity::Warning);
  lf::log_sink_callback("error", lf::LogSeverity::Error);
  lf::log_sink_callback("verbose", lf::LogSeverity::Verbose);
  lf::log_sink_callback("none", lf::LogSeverity::None);
  // Info lines of the engine become debug records, so a maximum of info drops the next one. That
  // is why six calls leave five records.
  capture.set_max(tavix::logging::LevelFilter::info);
  lf::log_sink_callback("dropped info", lf::LogSeverity::Info);
  auto records = capture.lines();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].level, Level::debug);
  EXPECT_EQ(records[0].message, "info {}");
  EXPECT_EQ(records[0].target, "libwebrtc");
  EXPECT_EQ(records[0].module_path, "libwebrtc::imp::peer_connection_factory");
  EXPECT_EQ(records[1].level, Level::warn);
  EXPECT_EQ(records[2].level, Level::error);
  EXPECT_EQ(records[3].level, Level::trace);
  // Severity None has no level of its own and falls to trace, like Verbose.
  EXPECT_EQ(records[4].level, Level::trace);
}

// Lines the engine itself logs arrive through its log sink as facade
// records, whatever object is logging.
TEST(EngineLog, TheEnginesOwnLinesReachTheFacade) {
  lf::route_engine_log();
  lf::route_engine_log();  // once per process: no second sink, no doubled lines
  tavix::test::LogCapture capture;
  lf::engine_log(lf::LogSeverity::Warning, "engine sink check");
  auto lines = capture.containing("engine sink check");
  // Exactly one line shows that the repeated route_engine_log call did not add a second sink.
  ASSERT_EQ(lines.size(), 1u);
  auto records = capture.lines();
  // The record is searched by its text and not taken by index, since other engine lines may be
  // captured as well.
  auto it = std::find_if(records.begin(), records.end(),
                         [](const auto& r) { return r.message.find("engine sink check") != std::string::npos; });
  ASSERT_NE(it, records.end());
  EXPECT_EQ(it->level, tavix::logging::Level::warn);
  EXPECT_EQ(it->target, "libwebrtc");
  EXPECT_EQ(it->message.back(), 'k') << "the line end is stripped";
}

// The engine makes verbose lines only while the facade keeps TRACE
// records: some cost far more than the work they describe, and the engine
// asks this before it makes one (the data channels' transport decides so
// whether to print every packet).
TEST(EngineLog, VerboseLinesAreMadeOnlyWhileTraceRecordsAreKept) {
  {
    // The inner scope ends this capture before the next one begins. In both halves
    // route_engine_log runs after the capture has set its level, and the checks expect the
    // engine's own threshold to match that level.
    tavix::test::LogCapture capture(tavix::logging::LevelFilter::debug);
    lf::route_engine_log();
    EXPECT_FALSE(RTC_LOG_CHECK_LEVEL(LS_VERBOSE)) << "verbose lines are made with TRACE records dropped";
    RTC_LOG(LS_INFO) << "info engine line";
    // An info line becomes a debug record, which the debug filter still keeps. Only the verbose
    // lines, which become trace, are held back.
    ASSERT_EQ(capture.containing("info engine line").size(), 1u) << "info lines still arrive";
  }
  tavix::test::LogCapture capture(tavix::logging::LevelFilter::trace);
  lf::route_engine_log();
  EXPECT_TRUE(RTC_LOG_CHECK_LEVEL(LS_VERBOSE));
  RTC_LOG(LS_VERBOSE) << "verbose engine line";
  auto records = capture.lines();
  auto it = std::find_if(records.begin(), records.end(),
                         [](const auto& r) { return r.message.find("verbose engine line") != std::string::npos; });
  ASSERT_NE(it, records.end());
  EXPECT_EQ(it->level, tavix::logging::Level::trace);
  EXPECT_EQ(capture.containing("verbose engine line").size(), 1u);
}

TEST(Handles, EmptyHandleIsAProgrammingError) {
  trtc::SharedHandle<lf::PeerConnection> empty;
  // Cloning an empty handle is allowed and gives another empty one; only deref is fatal.
  EXPECT_TRUE(empty.clone().empty());
  empty.release();  // releasing an empty handle does nothing
  // The message names the kind of pointer and the type it would hold: SharedPtr for a
  // SharedHandle, UniquePtr for an OwnedHandle.
  EXPECT_DEATH(empty.deref(), "called deref on a null SharedPtr<PeerConnection>");
  trtc::OwnedHandle<lf::SessionDescription> owned;
  EXPECT_DEATH(owned.deref(), "called deref on a null UniquePtr<SessionDescription>");
  // Building the factory around an empty handle succeeds. The failure comes at the first call that
  // has to reach the engine object.
  trtc::PeerConnectionFactory factory{trtc::SharedHandle<lf::PeerConnectionFactory>()};
  EXPECT_DEATH(factory.create_peer_connection({}), "called deref on a null SharedPtr<PeerConnectionFactory>");
}

TEST(Configuration, TransportTypeGoesOneHigherAndOffersFillTheBridgeOptions) {
  trtc::RtcConfiguration config;
  config.ice_servers.push_back({{"stun:a", "stun:b"}, "u", "p"});
  config.ice_transport_type = trtc::IceTransportsType::All;
  auto bridge = trtc::configuration_to_bridge(config);
  EXPECT_EQ(bridge.ice_transport_type, 3);
  ASSERT_EQ(bridge.ice_servers.size(), 1u);
  EXPECT_EQ(bridge.ice_servers[0].urls, (std::vector<std::string>{"stun:a", "stun:b"}));

  // Untouched offer options send 0 for both receive counts, while untouched answer options send
  // -1. The two conversions fill the same bridge type but must not share their defaults.
  auto offer = trtc::offer_options_to_bridge({});
  EXPECT_EQ(offer.offer_to_receive_audio, 0);
  EXPECT_EQ(offer.offer_to_receive_video, 0);
  auto answer = trtc::answer_options_to_bridge({});
  EXPECT_EQ(answer.offer_to_receive_audio, -1);
  EXPECT_EQ(answer.offer_to_receive_video, -1);
  EXPECT_TRUE(answer.voice_activity_detection);
  EXPECT_EQ(answer.num_simulcast_layers, 1);
}

}  // namespace
