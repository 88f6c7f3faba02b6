// The statistics reader on reports built by hand: the engine's own record
// types with members left unset or set to edge values, and records of our
// own whose members carry the wrong types, NaN, unknown texts or repeats.
#include <api/stats/rtc_stats.h>
#include <api/stats/rtc_stats_report.h>
#include <api/stats/rtcstats_objects.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rtc/bindings/stats.hpp"
#include "rtc/native/stats.hpp"

namespace tr = tavix::rtc;

namespace {

// Records of our own, so that a member can carry a type the engine's
// never would.
class OddOutbound final : public webrtc::RTCStats {
 public:
  // The declaration pairs with the IMPL macro after the class, which supplies the type text and
  // the list of members. The type text "outbound-rtp" is what makes the reader treat this class as
  // an outbound stream.
  WEBRTC_RTCSTATS_DECL();
  OddOutbound(const std::string& id, int64_t timestamp_us) : RTCStats(id, timestamp_us) {}

  webrtc::RTCStatsMember<std::string> ssrc{"ssrc"};                     // string for an integer
  webrtc::RTCStatsMember<int32_t> kind{"kind"};                         // integer for a string
  webrtc::RTCStatsMember<double> frame_width{"frameWidth"};             // double for an integer
  webrtc::RTCStatsMember<uint32_t> frame_height{"frameHeight"};         // fits
  webrtc::RTCStatsMember<double> target_bitrate{"targetBitrate"};       // NaN
  webrtc::RTCStatsMember<double> frames_per_second{"framesPerSecond"};  // infinity
  // Comes before its twin in the IMPL list, so its value is the one that stands.
  webrtc::RTCStatsMember<uint64_t> bytes_sent{"bytesSent"};
  webrtc::RTCStatsMember<uint64_t> bytes_sent_again{"bytesSent"};  // a repeated name
  webrtc::RTCStatsMember<std::string> reason{"qualityLimitationReason"};
  // The engine's own map holds doubles. This one holds integers, which the reader converts: 3
  // becomes 3.0.
  webrtc::RTCStatsMember<std::map<std::string, uint64_t>> durations{"qualityLimitationDurations"};
  webrtc::RTCStatsMember<int32_t> active{"active"};  // integer for a boolean
  // No field goes by this name, and the next member differs from "frameHeight" only in case. Both
  // are passed over without a fault.
  webrtc::RTCStatsMember<uint32_t> unknown{"encodingIndex"};
  webrtc::RTCStatsMember<uint32_t> other_case{"FrameHeight"};
  webrtc::RTCStatsMember<std::string> encoder{"encoderImplementation"};
};
// The order of this list is the order in which members are visited, and so the order of the faults
// that the test compares. A member missing from the list would not be read at all.
WEBRTC_RTCSTATS_IMPL(OddOutbound, webrtc::RTCStats, "outbound-rtp", &ssrc, &kind, &frame_width, &frame_height,
                     &target_bitrate, &frames_per_second, &bytes_sent, &bytes_sent_again, &reason, &durations, &active,
                     &unknown, &other_case, &encoder)

class OddDurations final : public webrtc::RTCStats {
 public:
  WEBRTC_RTCSTATS_DECL();
  OddDurations(const std::string& id, int64_t timestamp_us) : RTCStats(id, timestamp_us) {}
  // The right type this time, so that the test can put a bad value inside an otherwise fitting
  // map.
  webrtc::RTCStatsMember<std::map<std::string, double>> durations{"qualityLimitationDurations"};
  webrtc::RTCStatsMember<std::vector<uint64_t>> packets_sent{"packetsSent"};  // a sequence for a number
  webrtc::RTCStatsMember<uint32_t> frames_sent{"framesSent"};
};
// Same type text as OddOutbound, so it also reads as an outbound record.
WEBRTC_RTCSTATS_IMPL(OddDurations, webrtc::RTCStats, "outbound-rtp", &durations, &packets_sent, &frames_sent)

class IceServerStats final : public webrtc::RTCStats {
 public:
  WEBRTC_RTCSTATS_DECL();
  IceServerStats(const std::string& id, int64_t timestamp_us) : RTCStats(id, timestamp_us) {}
  webrtc::RTCStatsMember<std::string> url{"url"};
};
// No record alternative has this type text. The reader drops the whole entry and notes one fault
// with an empty key.
WEBRTC_RTCSTATS_IMPL(IceServerStats, webrtc::RTCStats, "ice-server", &url)

struct Read {
  tr::StatsReport report;
  std::vector<tr::StatsFault> faults;
};

Read read(const webrtc::RTCStatsReport& report) {
  Read out;
  // The records are the return value, while the faults come back through the pointer.
  out.report = livekit_ffi::read_stats_report(report, &out.faults);
  return out;
}

template <class T>
Read read_one(std::unique_ptr<T> stats) {
  // The 0 is the timestamp of the report itself; each record brings its own. AddStats takes
  // ownership, so set the members before moving the record in here.
  auto report = webrtc::RTCStatsReport::Create(0);
  report->AddStats(std::move(stats));
  return read(*report);
}

// Keeps the order of the faults and their repeats. A fault that concerns a whole entry shows up as
// an empty text.
std::vector<std::string> fault_keys(const std::vector<tr::StatsFault>& faults) {
  std::vector<std::string> keys;
  for (const auto& fault : faults) keys.push_back(fault.key);
  return keys;
}

}  // namespace

// Each of the engine's record types lands in its own alternative, and one
// with every member unset is the alternative's default record under its id
// and timestamp.
TEST(StatsReader, EngineRecordsWithNothingSetReadAsDefaults) {
  // The timestamps run from 11 to 26 without repeats, so a record that ends up under the wrong id
  // or in the wrong place fails its comparison.
  auto report = webrtc::RTCStatsReport::Create(0);
  report->AddStats(std::make_unique<webrtc::RTCCodecStats>("a-codec", 11));
  report->AddStats(std::make_unique<webrtc::RTCInboundRTPStreamStats>("b-inbound", 12));
  report->AddStats(std::make_unique<webrtc::RTCOutboundRTPStreamStats>("c-outbound", 13));
  report->AddStats(std::make_unique<webrtc::RTCRemoteInboundRtpStreamStats>("d-remote-inbound", 14));
  report->AddStats(std::make_unique<webrtc::RTCRemoteOutboundRtpStreamStats>("e-remote-outbound", 15));
  report->AddStats(std::make_unique<webrtc::RTCAudioSourceStats>("f-audio-source", 16));
  report->AddStats(std::make_unique<webrtc::RTCVideoSourceStats>("g-video-source", 17));
  report->AddStats(std::make_unique<webrtc::RTCPeerConnectionStats>("h-pc", 18));
  report->AddStats(std::make_unique<webrtc::RTCDataChannelStats>("i-dc", 19));
  report->AddStats(std::make_unique<webrtc::RTCTransportStats>("j-transport", 20));
  report->AddStats(std::make_unique<webrtc::RTCIceCandidatePairStats>("k-pair", 21));
  report->AddStats(std::make_unique<webrtc::RTCLocalIceCandidateStats>("l-local", 22));
  report->AddStats(std::make_unique<webrtc::RTCRemoteIceCandidateStats>("m-remote", 23));
  report->AddStats(std::make_unique<webrtc::RTCCertificateStats>("n-cert", 24));
  report->AddStats(std::make_unique<webrtc::RTCMediaStreamStats>("o-stream", 25));
  report->AddStats(
      std::make_unique<webrtc::RTCMediaStreamTrackStats>("p-track", 26, webrtc::RTCMediaStreamTrackKind::kVideo));

  auto [records, faults] = read(*report);
  // An unset member is not a fault; its field just keeps the default.
  EXPECT_TRUE(faults.empty());
  ASSERT_EQ(records.size(), 16u);

  auto base = [](std::string id, int64_t timestamp) { return tr::members::RtcStats{std::move(id), timestamp}; };
  // The report keeps entries by id, so the ids above fix the order.
  EXPECT_EQ(records[0], tr::RtcStats(tr::CodecStats{base("a-codec", 11), {}}));
  // The empty braces after the base are the record's other member groups, each at its defaults.
  // Comparing whole variants checks the chosen alternative and its contents in one step.
  EXPECT_EQ(records[1], tr::RtcStats(tr::InboundRtpStats{base("b-inbound", 12), {}, {}, {}}));
  EXPECT_EQ(records[2], tr::RtcStats(tr::OutboundRtpStats{base("c-outbound", 13), {}, {}, {}}));
  EXPECT_EQ(records[3], tr::RtcStats(tr::RemoteInboundRtpStats{base("d-remote-inbound", 14), {}, {}, {}}));
  EXPECT_EQ(records[4], tr::RtcStats(tr::RemoteOutboundRtpStats{base("e-remote-outbound", 15), {}, {}, {}}));
  // The engine has separate classes for audio and video sources, but both land in the same
  // alternative.
  EXPECT_EQ(records[5], tr::RtcStats(tr::MediaSourceStats{base("f-audio-source", 16), {}, {}, {}}));
  EXPECT_EQ(records[6], tr::RtcStats(tr::MediaSourceStats{base("g-video-source", 17), {}, {}, {}}));
  EXPECT_EQ(records[7], tr::RtcStats(tr::PeerConnectionStats{base("h-pc", 18), {}}));
  EXPECT_EQ(records[8], tr::RtcStats(tr::DataChannelStats{base("i-dc", 19), {}}));
  EXPECT_EQ(records[9], tr::RtcStats(tr::TransportStats{base("j-transport", 20), {}}));
  EXPECT_EQ(records[10], tr::RtcStats(tr::CandidatePairStats{base("k-pair", 21), {}}));
  EXPECT_EQ(records[11], tr::RtcStats(tr::LocalCandidateStats{base("l-local", 22), {}}));
  EXPECT_EQ(records[12], tr::RtcStats(tr::RemoteCandidateStats{base("m-remote", 23), {}}));
  EXPECT_EQ(records[13], tr::RtcStats(tr::CertificateStats{base("n-cert", 24), {}}));
  EXPECT_EQ(records[14], tr::RtcStats(tr::StreamStats{base("o-stream", 25), {}}));
  // The track was given an id, a timestamp and a kind, yet it equals a default Track: the record
  // keeps none of them, only the fact that the entry was there.
  EXPECT_EQ(records[15], tr::RtcStats(tr::Track{}));

  // The defaults that are not zero.
  const auto& transport = std::get<tr::TransportStats>(records[9]).transport;
  // Absence takes two forms. The roles have an Unknown value of their own, whereas the states are
  // optional and stay without a value.
  EXPECT_EQ(transport.ice_role, tr::IceRole::Unknown);
  EXPECT_EQ(transport.dtls_role, tr::DtlsRole::Unknown);
  EXPECT_FALSE(transport.dtls_state.has_value());
  EXPECT_FALSE(transport.ice_state.has_value());
  const auto& outbound = std::get<tr::OutboundRtpStats>(records[2]).outbound;
  EXPECT_EQ(outbound.quality_limitation_reason, tr::QualityLimitationReason::None);
  EXPECT_FALSE(outbound.active);
  EXPECT_TRUE(outbound.quality_limitation_durations.empty());
  EXPECT_FALSE(std::get<tr::CandidatePairStats>(records[10]).candidate_pair.state.has_value());
  EXPECT_FALSE(std::get<tr::DataChannelStats>(records[8]).dc.state.has_value());
}

// Engine members whose width or sign differs from the field's: the value
// converts when it fits and costs only its own field when it does not.
TEST(StatsReader, EngineWidthsConvertWhereTheValueFits) {
  // The ids "in", "pair", "remote" and "remote-ok" sort in this order, which fixes both the record
  // indexes and the order of the faults below.
  auto inbound = std::make_unique<webrtc::RTCInboundRTPStreamStats>("in", 1);
  inbound->packets_lost = -3;        // int32 into signed 64-bit
  inbound->packets_received = 4000;  // uint32 into unsigned 64-bit
  // A plain cast would turn -1 into 18446744073709551615. The reader has to refuse it and leave
  // the field at 0.
  inbound->frames_received = -1;     // int32 into unsigned 64-bit: no
  inbound->jitter = 2;
  // The largest unsigned 32-bit value, which must pass unchanged into a field of the same width.
  inbound->ssrc = 4294967295u;
  inbound->frame_width = 1280;
  inbound->kind = "video";
  auto pair = std::make_unique<webrtc::RTCIceCandidatePairStats>("pair", 1);
  // One more than an unsigned 32-bit field can hold. Cutting off the high bits would also give 0,
  // so the field alone cannot show that the range was checked; the fault for this key does. The
  // same number in the 64-bit field on the next line must survive.
  pair->packets_discarded_on_send = uint64_t{4294967296};  // uint64 into unsigned 32-bit: no
  pair->bytes_discarded_on_send = uint64_t{4294967296};
  pair->current_round_trip_time = 0;
  pair->available_outgoing_bitrate = 2500000;
  auto remote = std::make_unique<webrtc::RTCRemoteInboundRtpStreamStats>("remote", 1);
  remote->round_trip_time_measurements = -1;  // int32 into unsigned 64-bit: no
  remote->round_trip_time = 0.042;
  remote->fraction_lost = 0;
  auto remote_ok = std::make_unique<webrtc::RTCRemoteInboundRtpStreamStats>("remote-ok", 1);
  // The same member as in the record above, now with a value that fits. It shows that the int32
  // source type is accepted and that only the negative value was refused.
  remote_ok->round_trip_time_measurements = 7;

  auto report = webrtc::RTCStatsReport::Create(0);
  report->AddStats(std::move(inbound));
  report->AddStats(std::move(pair));
  report->AddStats(std::move(remote));
  report->AddStats(std::move(remote_ok));
  auto [records, faults] = read(*report);
  ASSERT_EQ(records.size(), 4u);

  const auto& in = std::get<tr::InboundRtpStats>(records[0]);
  EXPECT_EQ(in.received.packets_lost, -3);
  EXPECT_EQ(in.received.packets_received, 4000u);
  EXPECT_EQ(in.received.jitter, 2.0);
  EXPECT_EQ(in.inbound.frames_received, 0u);
  EXPECT_EQ(in.stream.ssrc, 4294967295u);
  EXPECT_EQ(in.inbound.frame_width, 1280u);
  EXPECT_EQ(in.stream.kind, "video");

  const auto& p = std::get<tr::CandidatePairStats>(records[1]).candidate_pair;
  EXPECT_EQ(p.packets_discarded_on_send, 0u);
  EXPECT_EQ(p.bytes_discarded_on_send, 4294967296u);
  EXPECT_EQ(p.available_outgoing_bitrate, 2500000.0);

  const auto& r = std::get<tr::RemoteInboundRtpStats>(records[2]).remote_inbound;
  EXPECT_EQ(r.round_trip_time_measurements, 0u);
  EXPECT_EQ(r.round_trip_time, 0.042);
  EXPECT_EQ(std::get<tr::RemoteInboundRtpStats>(records[3]).remote_inbound.round_trip_time_measurements, 7u);

  // Three faults for the three members that do not fit. The four records are still present, and
  // the other members set on them raise no fault.
  ASSERT_EQ(faults.size(), 3u);
  // Compared in full: record type, record id, member name and reason. The reason names the wanted
  // type as well as the type and value found.
  EXPECT_EQ(faults[0], (tr::StatsFault{"inbound-rtp", "in", "framesReceived",
                                       "out of range for unsigned 64-bit, found int32 -1"}));
  EXPECT_EQ(faults[1].key, "packetsDiscardedOnSend");
  EXPECT_EQ(faults[1].id, "pair");
  EXPECT_EQ(faults[2].key, "roundTripTimeMeasurements");
}

// The texts of the enumerations: exact names read, anything else (another
// case, another word) leaves the default or no value.
TEST(StatsReader, EnumerationTextsMatchExactly) {
  // Each row gives four texts, the values they should read as and the number of faults. The third
  // row differs from valid names only in letter case, and each of its four members counts as a
  // fault: states without a value, roles Unknown.
  struct Case {
    const char* dtls_state;
    const char* ice_state;
    const char* ice_role;
    const char* dtls_role;
    std::optional<tr::DtlsTransportState> want_dtls_state;
    std::optional<tr::IceTransportState> want_ice_state;
    tr::IceRole want_ice_role;
    tr::DtlsRole want_dtls_role;
    std::size_t want_faults;
  } cases[] = {
      {"connected", "checking", "controlling", "server", tr::DtlsTransportState::Connected,
       tr::IceTransportState::Checking, tr::IceRole::Controlling, tr::DtlsRole::Server, 0},
      {"failed", "closed", "controlled", "client", tr::DtlsTransportState::Failed, tr::IceTransportState::Closed,
       tr::IceRole::Controlled, tr::DtlsRole::Client, 0},
      {"Connected", "CHECKING", "Controlling", "Server", std::nullopt, std::nullopt, tr::IceRole::Unknown,
       tr::DtlsRole::Unknown, 4},
      {"", "gone", "leader", "unknown", std::nullopt, std::nullopt, tr::IceRole::Unknown, tr::DtlsRole::Unknown, 3},
  };
  for (const auto& c : cases) {
    // Names the row in failure messages, since the checks below are shared by the whole table.
    SCOPED_TRACE(c.dtls_state);
    auto transport = std::make_unique<webrtc::RTCTransportStats>("t", 1);
    transport->dtls_state = c.dtls_state;
    transport->ice_state = c.ice_state;
    transport->ice_role = c.ice_role;
    transport->dtls_role = c.dtls_role;
    // A control value: it must come through in each row, however many of the texts beside it are
    // refused.
    transport->bytes_sent = 99;
    auto [records, faults] = read_one(std::move(transport));
    ASSERT_EQ(records.size(), 1u);
    const auto& t = std::get<tr::TransportStats>(records[0]).transport;
    EXPECT_EQ(t.dtls_state, c.want_dtls_state);
    EXPECT_EQ(t.ice_state, c.want_ice_state);
    EXPECT_EQ(t.ice_role, c.want_ice_role);
    EXPECT_EQ(t.dtls_role, c.want_dtls_role);
    EXPECT_EQ(t.bytes_sent, 99u);
    EXPECT_EQ(faults.size(), c.want_faults);
  }

  auto outbound = std::make_unique<webrtc::RTCOutboundRTPStreamStats>("o", 1);
  // Capitalised, as our own text function spells the value, but the engine writes "cpu". The field
  // therefore stays at its default, None.
  outbound->quality_limitation_reason = "Cpu";
  EXPECT_EQ(std::get<tr::OutboundRtpStats>(read_one(std::move(outbound)).report[0]).outbound.quality_limitation_reason,
            tr::QualityLimitationReason::None);
  outbound = std::make_unique<webrtc::RTCOutboundRTPStreamStats>("o", 1);
  outbound->quality_limitation_reason = "bandwidth";
  // The keys are kept as plain texts, and entries with the value 0 are kept as well, so the map
  // that is read must have the same four entries.
  outbound->quality_limitation_durations = std::map<std::string, double>{
      {"none", 12.5}, {"cpu", 0}, {"bandwidth", 1.25}, {"other", 0}};
  // Copied, not bound by reference: the Read returned by read_one is a temporary and is gone at
  // the end of this statement. The pair and channel reads below copy for the same reason.
  auto read_back = std::get<tr::OutboundRtpStats>(read_one(std::move(outbound)).report[0]).outbound;
  EXPECT_EQ(read_back.quality_limitation_reason, tr::QualityLimitationReason::Bandwidth);
  // The text function returns the capitalised form "Bandwidth", not the "bandwidth" that was read,
  // so its output cannot be fed back to the reader.
  EXPECT_EQ(tr::quality_limitation_reason_text(read_back.quality_limitation_reason), "Bandwidth");
  EXPECT_EQ(read_back.quality_limitation_durations,
            (std::unordered_map<std::string, double>{{"none", 12.5}, {"cpu", 0}, {"bandwidth", 1.25}, {"other", 0}}));

  auto pair = std::make_unique<webrtc::RTCIceCandidatePairStats>("p", 1);
  pair->state = "in-progress";
  pair->nominated = true;
  auto p = std::get<tr::CandidatePairStats>(read_one(std::move(pair)).report[0]).candidate_pair;
  EXPECT_EQ(p.state, tr::IceCandidatePairState::InProgress);
  EXPECT_TRUE(p.nominated);
  pair = std::make_unique<webrtc::RTCIceCandidatePairStats>("p", 1);
  // The same text is accepted for the transport's ICE state in the table above, so each
  // enumeration has to be matched against its own list of names.
  pair->state = "checking";  // an ICE transport state, not a pair state
  EXPECT_FALSE(std::get<tr::CandidatePairStats>(read_one(std::move(pair)).report[0]).candidate_pair.state);

  auto channel = std::make_unique<webrtc::RTCDataChannelStats>("dc", 1);
  channel->state = "open";
  // The field is signed, so -1 is read as an ordinary value and not refused as out of range.
  channel->data_channel_identifier = -1;
  auto dc = std::get<tr::DataChannelStats>(read_one(std::move(channel)).report[0]).dc;
  EXPECT_EQ(dc.state, tr::DataChannelState::Open);
  EXPECT_EQ(dc.data_channel_identifier, -1);
}

// One record of ours with a fault in nearly every member: each fault costs
// its own field, the fields that fit are read, and the report goes on.
TEST(StatsReader, OddValuesLoseOnlyTheirOwnField) {
  auto odd = std::make_unique<OddOutbound>("odd", 77);
  // A text of digits is not parsed: the member's type decides, so ssrc stays 0.
  odd->ssrc = "1234";
  odd->kind = 1;
  // The value is whole and would fit, but a double is still refused for an integer field. The
  // opposite direction works, as the integer map below shows.
  odd->frame_width = 1280.0;
  odd->frame_height = 720;
  // NaN and infinity have the right type but are refused because a float field takes finite values
  // only. Both fields stay at 0.0.
  odd->target_bitrate = std::numeric_limits<double>::quiet_NaN();
  odd->frames_per_second = std::numeric_limits<double>::infinity();
  odd->bytes_sent = 1000;
  odd->bytes_sent_again = 2000;
  odd->reason = "cpu";
  odd->durations = std::map<std::string, uint64_t>{{"cpu", 3}};
  // An integer 1 does not count as true, so the flag keeps its default of false.
  odd->active = 1;
  odd->unknown = 5;
  odd->other_case = 9;
  // The text ends in two bytes that cannot occur in UTF-8. Each is replaced by U+FFFD, the bytes
  // EF BF BD, and this is a repair, not a fault: the member does not appear in the fault list.
  odd->encoder = std::string("enc\xff\xfe");  // not UTF-8

  auto report = webrtc::RTCStatsReport::Create(0);
  report->AddStats(std::move(odd));
  // The id "server" sorts between "odd" and "tail-codec", so the unknown entry sits in the middle
  // and the reader has to carry on past it to reach the codec.
  auto server = std::make_unique<IceServerStats>("server", 1);
  server->url = "turn:example";
  report->AddStats(std::move(server));
  auto codec = std::make_unique<webrtc::RTCCodecStats>("tail-codec", 78);
  codec->payload_type = 4294967295u;
  codec->mime_type = "video/VP8";
  report->AddStats(std::move(codec));

  auto [records, faults] = read(*report);
  // Three entries went in and two records come out, so an index into the records need not match
  // the entry's position in the report.
  ASSERT_EQ(records.size(), 2u) << "the entry of an unknown type is left out, the others stay";
  const auto& out = std::get<tr::OutboundRtpStats>(records[0]);
  EXPECT_EQ(out.rtc, (tr::members::RtcStats{"odd", 77}));
  EXPECT_EQ(out.stream.ssrc, 0u);
  EXPECT_EQ(out.stream.kind, "");
  EXPECT_EQ(out.outbound.frame_width, 0u);
  // Right beside the refused width, the height is read as 720, so one bad member does not stop the
  // reading of the next.
  EXPECT_EQ(out.outbound.frame_height, 720u);
  EXPECT_EQ(out.outbound.target_bitrate, 0.0);
  EXPECT_EQ(out.outbound.frames_per_second, 0.0);
  EXPECT_EQ(out.sent.bytes_sent, 1000u) << "the first of a repeated member stands";
  EXPECT_EQ(out.outbound.quality_limitation_reason, tr::QualityLimitationReason::Cpu);
  EXPECT_EQ(out.outbound.quality_limitation_durations, (std::unordered_map<std::string, double>{{"cpu", 3.0}}));
  EXPECT_FALSE(out.outbound.active);
  EXPECT_EQ(out.outbound.encoder_implementation, "enc\xEF\xBF\xBD\xEF\xBF\xBD");

  const auto& codec_read = std::get<tr::CodecStats>(records[1]);
  EXPECT_EQ(codec_read.rtc.id, "tail-codec");
  EXPECT_EQ(codec_read.codec.payload_type, 4294967295u);
  EXPECT_EQ(codec_read.codec.mime_type, "video/VP8");

  // Unknown names ("encodingIndex", "FrameHeight") are no faults.
  EXPECT_EQ(fault_keys(faults), (std::vector<std::string>{"ssrc", "kind", "frameWidth", "targetBitrate",
                                                          "framesPerSecond", "bytesSent", "active", ""}));
  // The reason quotes the text that was found, so it can be told apart from the number 1234.
  EXPECT_EQ(faults[0].reason, "expected unsigned 32-bit, found string \"1234\"");
  // Index 3 is targetBitrate and index 5, below, is bytesSent, following the order of the list
  // above.
  EXPECT_EQ(faults[3].reason, "expected a finite 64-bit float, found double nan");
  EXPECT_EQ(faults[5].reason, "repeated member; the first value stands");
  // The dropped entry's fault comes last, because its entry follows "odd" in the report and the
  // codec after it has none.
  EXPECT_EQ(faults.back().type, "ice-server");
  EXPECT_EQ(faults.back().id, "server");

  // A map with a value that is no number, and a sequence where a number
  // belongs.
  auto durations = std::make_unique<OddDurations>("map", 1);
  // One bad value costs the whole map: the good entry "none" with 1.0 is dropped together with the
  // NaN, and the field is expected to be empty. A partly filled map would look like a complete
  // one.
  durations->durations = std::map<std::string, double>{{"none", 1.0}, {"cpu", std::nan("")}};
  durations->packets_sent = std::vector<uint64_t>{1, 2};
  // Visited after both faulty members, so reading 12 shows that the reader carried on to the end
  // of the record.
  durations->frames_sent = 12;
  auto second = read_one(std::move(durations));
  ASSERT_EQ(second.report.size(), 1u);
  const auto& map_read = std::get<tr::OutboundRtpStats>(second.report[0]);
  EXPECT_TRUE(map_read.outbound.quality_limitation_durations.empty());
  EXPECT_EQ(map_read.sent.packets_sent, 0u);
  EXPECT_EQ(map_read.outbound.frames_sent, 12u);
  // One fault for the whole map and one for the sequence, each under the member's name; the
  // offending map entry does not get a key of its own.
  EXPECT_EQ(fault_keys(second.faults), (std::vector<std::string>{"qualityLimitationDurations", "packetsSent"}));
}

// The media-source record has one shape for both kinds; the candidate
// records one member for both ends.
TEST(StatsReader, SharedShapesFillTheMembersThatApply) {
  auto audio = std::make_unique<webrtc::RTCAudioSourceStats>("audio", 1);
  audio->kind = "audio";
  audio->track_identifier = "mic";
  audio->audio_level = 0.25;
  audio->total_samples_duration = 1.5;
  auto video = std::make_unique<webrtc::RTCVideoSourceStats>("video", 1);
  video->kind = "video";
  video->width = 320;
  video->height = 180;
  video->frames = 30;
  video->frames_per_second = 30;
  // The prefixes x and y only place the candidates after "audio" and "video" in id order, so that
  // they are records 2 and 3.
  auto local = std::make_unique<webrtc::RTCLocalIceCandidateStats>("x-local", 1);
  auto remote = std::make_unique<webrtc::RTCRemoteIceCandidateStats>("y-remote", 1);
  // Both candidates are filled through their common base class with the same values, which is what
  // allows the two records to be compared as equal below.
  for (webrtc::RTCIceCandidateStats* candidate : {static_cast<webrtc::RTCIceCandidateStats*>(local.get()),
                                                  static_cast<webrtc::RTCIceCandidateStats*>(remote.get())}) {
    candidate->address = "10.0.0.1";
    // The highest port number. It does not fit in a signed 16-bit integer, so a narrower field
    // would show up here.
    candidate->port = 65535;
    candidate->priority = 2130706431;
    candidate->related_port = -1;
    candidate->protocol = "udp";
    candidate->candidate_type = "srflx";
    // No record holds this member. It is set so that the empty fault list also proves that a known
    // but unused name is passed over quietly.
    candidate->network_type = "ethernet";
  }
  auto report = webrtc::RTCStatsReport::Create(0);
  report->AddStats(std::move(audio));
  report->AddStats(std::move(video));
  report->AddStats(std::move(local));
  report->AddStats(std::move(remote));
  auto [records, faults] = read(*report);
  EXPECT_TRUE(faults.empty());
  ASSERT_EQ(records.size(), 4u);

  const auto& a = std::get<tr::MediaSourceStats>(records[0]);
  EXPECT_EQ(a.media_source, (tr::members::MediaSourceStats{"mic", "audio"}));
  EXPECT_EQ(a.audio_source.audio_level, 0.25);
  EXPECT_EQ(a.audio_source.total_samples_duration, 1.5);
  // The half of the record that does not apply must stay at its defaults: the video half for the
  // microphone, the audio half for the camera.
  EXPECT_EQ(a.video_source, tr::members::VideoSourceStats{});
  const auto& v = std::get<tr::MediaSourceStats>(records[1]);
  EXPECT_EQ(v.video_source, (tr::members::VideoSourceStats{320, 180, 30, 30.0}));
  EXPECT_EQ(v.audio_source, tr::members::AudioSourceStats{});

  const auto& l = std::get<tr::LocalCandidateStats>(records[2]).ice_candidate;
  const auto& r = std::get<tr::RemoteCandidateStats>(records[3]).ice_candidate;
  // Local and remote candidates are different alternatives, but their ice_candidate member has the
  // same type, so the contents compare directly.
  EXPECT_EQ(l, r);
  EXPECT_EQ(l.address, "10.0.0.1");
  EXPECT_EQ(l.port, 65535);
  EXPECT_EQ(l.priority, 2130706431);
  EXPECT_EQ(l.related_port, -1);
  EXPECT_EQ(l.protocol, "udp");
  EXPECT_EQ(l.candidate_type, tr::IceCandidateType::Srflx);
  // Neither member was set on the candidates, so both optionals must be without a value instead of
  // holding some first enumerator.
  EXPECT_FALSE(l.relay_protocol.has_value());
  EXPECT_FALSE(l.tcp_type.has_value());
}

// Every member that the engine's record types declare is read under its
// name, apart from the ones that no record holds. A name that drifts
// between the engine and our tables would leave its field at 0 forever.
TEST(StatsReader, EveryEngineMemberHasItsField) {
  // A bare name is excused in each record type, while name@type excuses it in that type alone. So
  // "priority" may be missing for candidate pairs but must still have a field for the candidates.
  // A new engine member without a field fails the test until it is given one or is listed here.
  const std::set<std::string> left_out = {// legacy or non-standard members that no record holds
                                          "trackId",
                                          "mediaType",
                                          "contentType",
                                          "googTimingFrameInfo",
                                          "jitterBufferFlushes",
                                          "delayedPacketOutageSamples",
                                          "relativePacketArrivalDelay",
                                          "interruptionCount",
                                          "totalInterruptionDuration",
                                          "minPlayoutDelay",
                                          "rtcpTransportStatsId",
                                          "priority@candidate-pair",
                                          "writable",
                                          "isRemote",
                                          "networkType",
                                          "ip",
                                          "vpn",
                                          "networkAdapterType",
                                          "trackIds"};
  // The records are never put into a report, so they can share the id "a". Only their type text
  // and their list of members are used.
  std::vector<std::unique_ptr<webrtc::RTCStats>> all;
  all.push_back(std::make_unique<webrtc::RTCCodecStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCInboundRTPStreamStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCOutboundRTPStreamStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCRemoteInboundRtpStreamStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCRemoteOutboundRtpStreamStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCAudioSourceStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCVideoSourceStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCPeerConnectionStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCDataChannelStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCTransportStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCIceCandidatePairStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCLocalIceCandidateStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCRemoteIceCandidateStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCCertificateStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCMediaStreamStats>("a", 1));
  for (const auto& stats : all) {
    // Keys are looked up by type text. Audio and video sources both read as media-source records,
    // so the keys for that type have to cover the members of both classes.
    const auto keys = livekit_ffi::stats_member_keys(stats->type());
    EXPECT_FALSE(keys.empty()) << stats->type();
    // Members() returns the declared members whether or not they are set, inherited ones included,
    // so the records can stay empty.
    for (const auto* member : stats->Members()) {
      const std::string name = member->name();
      if (left_out.count(name) || left_out.count(name + "@" + stats->type())) continue;
      // A failed expectation does not stop the loop, so a single run lists each missing name with
      // its record type.
      EXPECT_NE(std::find(keys.begin(), keys.end(), name), keys.end()) << stats->type() << " " << name;
    }
  }
}

// The plural spellings that the engine writes land in the same fields.
TEST(StatsReader, PauseAndFreezeDurationsReadUnderBothSpellings) {
  auto inbound = std::make_unique<webrtc::RTCInboundRTPStreamStats>("in", 1);
  // The engine's members say "pauses" and "freezes" while our fields say "pause" and "freeze".
  // Without a key for the plural form these values would be passed over silently and the fields
  // would stay at 0.
  inbound->total_pauses_duration = 1.5;
  inbound->total_freezes_duration = 0.25;
  inbound->pause_count = 2;
  // The bindings keep the returned Read alive to the end of the test, so the reference taken from
  // records below stays valid.
  auto [records, faults] = read_one(std::move(inbound));
  ASSERT_EQ(records.size(), 1u);
  const auto& in = std::get<tr::InboundRtpStats>(records[0]).inbound;
  EXPECT_EQ(in.total_pause_duration, 1.5);
  EXPECT_EQ(in.total_freeze_duration, 0.25);
  EXPECT_EQ(in.pause_count, 2u);
  EXPECT_TRUE(faults.empty());
}
