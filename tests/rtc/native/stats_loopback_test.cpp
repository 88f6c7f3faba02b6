// The statistics of a real call: one peer connection sends audio, video and
// data-channel messages to another in the same process over loopback, and
// the reports of both connections, of the video sender and of the video
// receiver are read into records.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "rtc/bindings/stats.hpp"
#include "rtc/native/audio_track.hpp"
#include "rtc/native/data_channel.hpp"
#include "rtc/native/jsep.hpp"
#include "rtc/native/media_stream.hpp"
#include "rtc/native/peer_connection.hpp"
#include "rtc/native/peer_connection_factory.hpp"
#include "rtc/native/rtp_sender.hpp"
#include "rtc/native/video_frame.hpp"
#include "rtc/native/video_frame_buffer.hpp"
#include "rtc/native/video_track_source.hpp"
#include "rtc/native/webrtc.hpp"

namespace lf = livekit_ffi;
namespace tr = tavix::rtc;
using namespace std::chrono_literals;

namespace {

#include "loopback_peers.inc"

struct Reading {
  tr::StatsReport report;
  std::vector<tr::StatsFault> faults;
  // Tells an empty report from no answer at all. Only deliver sets it to true; a dropped context
  // or a timeout leaves it false.
  bool delivered = false;
};

// One statistics request; the context is the same box for all three kinds.
template <class Base>
struct StatsBox : Base {
  // The promise travels inside the context that the engine holds, so whoever ends up destroying
  // the context also settles the request.
  std::promise<Reading> result;
  bool completed = false;
  // If the context is destroyed without a callback, the waiting thread gets an undelivered Reading
  // at once and does not sit out kWait. The completed flag matters: a second set_value would
  // throw, and an exception leaving a destructor ends the process.
  ~StatsBox() override {
    if (!completed) result.set_value(Reading{});
  }
};

// The downcast is valid only because request() makes each context as a StatsBox of the same Base.
// The function owns the context, so the box dies on return, after completed has been set and the
// promise filled.
template <class Base>
void deliver(std::unique_ptr<Base> context, tr::StatsReport report, std::vector<tr::StatsFault> faults) {
  auto* box = static_cast<StatsBox<Base>*>(context.get());
  box->completed = true;
  box->result.set_value(Reading{std::move(report), std::move(faults), true});
}

// The future has to be taken before the box is moved into start, since the box is out of reach
// afterwards. On a timeout the result is a default Reading with delivered false; an answer that
// comes later still finds its promise in the box, and nobody reads it.
template <class Base, class Start>
Reading request(Start start) {
  auto box = std::make_unique<StatsBox<Base>>();
  auto future = box->result.get_future();
  start(std::move(box));
  if (future.wait_for(kWait) != std::future_status::ready) return {};
  return future.get();
}

Reading pc_stats(lf::PeerConnection& pc) {
  // The template argument picks the context type, and deliver must be instantiated with the same
  // one, or its cast would go to the wrong box. The sender and receiver versions below follow the
  // same rule.
  return request<lf::PeerContext>([&](auto box) { pc.get_stats(std::move(box), &deliver<lf::PeerContext>); });
}
Reading sender_stats(lf::RtpSender& sender) {
  return request<lf::SenderContext>([&](auto box) { sender.get_stats(std::move(box), &deliver<lf::SenderContext>); });
}
Reading receiver_stats(lf::RtpReceiver& receiver) {
  return request<lf::ReceiverContext>(
      [&](auto box) { receiver.get_stats(std::move(box), &deliver<lf::ReceiverContext>); });
}

// A multiset keeps repeats, so the caller can ask both whether a type occurs and how often: two
// outbound streams give a count of 2 for "outbound-rtp".
std::multiset<std::string> type_names(const tr::StatsReport& report) {
  std::multiset<std::string> names;
  for (const auto& entry : report) names.insert(std::string(tr::stats_type_name(entry)));
  return names;
}

std::string describe(const std::multiset<std::string>& names) {
  std::string out;
  // Going through a set visits each distinct name once, while the count comes from the multiset.
  // Two codecs and one transport print as "codec x2, transport x1, ".
  for (const auto& name : std::set<std::string>(names.begin(), names.end())) {
    out += name + " x" + std::to_string(names.count(name)) + ", ";
  }
  return out;
}

// The pointers refer to entries inside the report, in report order. They are valid only while that
// report lives and is not changed, so do not pass a temporary.
template <class T>
std::vector<const T*> all(const tr::StatsReport& report) {
  std::vector<const T*> out;
  for (const auto& entry : report) {
    if (const auto* record = std::get_if<T>(&entry)) out.push_back(record);
  }
  return out;
}

// The record of the given type whose base id is `id`.
template <class T>
const T* by_id(const tr::StatsReport& report, const std::string& id) {
  // Used to follow references between records, such as a stream's codec_id. The type is part of
  // the lookup: an id that belongs to a record of another type gives null, just as an unknown id
  // does.
  for (const auto* record : all<T>(report)) {
    if (record->rtc.id == id) return record;
  }
  return nullptr;
}

// Returns the first match, which is enough here because the call has one audio and one video
// stream in each direction used. T must have a stream member, so this fits the RTP records only.
template <class T>
const T* of_kind(const tr::StatsReport& report, std::string_view kind) {
  for (const auto* record : all<T>(report)) {
    if (record->stream.kind == kind) return record;
  }
  return nullptr;
}

// Counts what arrives; the engine counts a message as received once it has
// handed it to an observer.
struct MessageCounter : lf::DataChannelObserverWrapper {
  // Atomic because the callback increments it while the test thread polls it in its wait loop.
  std::atomic<int> messages{0};
  void on_state_change(int32_t /*state*/) override {}
  void on_message(std::string_view /*data*/, bool /*binary*/) override { ++messages; }
  void on_buffered_amount_change(uint64_t /*sent_data_size*/) override {}
};

// A test gets two peers from one factory, adds its own media and then calls negotiate. The source
// stays null until a test sets it, and push_frames dereferences it without a check, so set it
// first.
class StatsCall : public ::testing::Test {
 protected:
  static constexpr uint32_t kWidth = 320, kHeight = 180;

  void SetUp() override {
    factory = loopback_factory();
    // A fatal failure here skips the test body, but TearDown still runs. That is why TearDown
    // checks both pc pointers before closing.
    ASSERT_NE(factory, nullptr);
    std::tie(a, b) = connected_peers(*factory);
  }
  void TearDown() override {
    if (a.pc) a.pc->close();
    if (b.pc) b.pc->close();
  }

  // Pushes frames at 30 fps for `duration`.
  void push_frames(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    // The time is checked before each frame and the sleep lasts at least 33 ms, so 300 ms yields
    // at most 10 frames, pushed at 0, 33, and so on up to 297 ms. A slow machine pushes fewer.
    while (std::chrono::steady_clock::now() < until) {
      source->on_captured_frame(*uniform_frame(kWidth, kHeight, 160, next_ts), {});
      // One thirtieth of a second in microseconds. The value lives in the fixture and not in this
      // function, so timestamps keep rising from one call to the next instead of starting over.
      next_ts += 33'333;
      std::this_thread::sleep_for(33ms);
    }
  }

  // Declared before the peers, so it is destroyed after them.
  std::shared_ptr<lf::PeerConnectionFactory> factory;
  Peer a, b;
  std::shared_ptr<lf::VideoTrackSource> source;
  int64_t next_ts = 1'000'000;
};

TEST_F(StatsCall, ReportsOfAudioVideoAndDataReadWhole) {
  // A queued push source sends silence every 10 ms while nothing is pushed
  // (a device source is silent without the platform device).
  auto audio_source = lf::create_audio_track_source({}, 48000, 1, 100);
  auto audio = lf::create_audio_track(*factory, "mic", audio_source);
  ASSERT_NE(audio, nullptr);
  auto video = add_sent_video(*factory, a, "camera", kWidth, kHeight);
  ASSERT_NE(video.transceiver, nullptr);
  source = video.source;
  lf::RtpTransceiverInit init;
  init.direction = static_cast<int32_t>(lf::RtpTransceiverDirection::SendOnly);
  init.stream_ids = {"stream-1"};
  ASSERT_TRUE(a.pc->add_transceiver(lf::audio_to_media(audio), init).has_value());
  auto channel = a.pc->create_data_channel("_reliable", lf::DataChannelInit{});
  ASSERT_TRUE(channel.has_value()) << channel.error();
  // Audio, video and the data channel are all added before this point, so one exchange covers the
  // three of them.
  negotiate(a, b);

  // The receivers of b, by kind.
  std::map<std::string, std::shared_ptr<lf::RtpReceiver>> receivers;
  // The two remote tracks may arrive in either order, so they are filed by kind and not by
  // position.
  for (int i = 0; i < 2; ++i) {
    auto remote = b.observer->tracks.pop();
    ASSERT_TRUE(remote.has_value()) << "remote track " << i << " never arrived";
    auto receiver = (*remote)->receiver();
    receivers[receiver->track()->kind()] = receiver;
  }
  // Needed for the lookup by "video" near the end: operator[] on a missing key would insert a null
  // receiver, which is then dereferenced.
  ASSERT_EQ(receivers.count("video"), 1u);
  auto video_sender = video.transceiver->sender();

  // Wait for the channel, then send what the data-channel records count.
  auto remote_channel = b.observer->channels.pop();
  ASSERT_TRUE(remote_channel.has_value()) << "the remote data channel never opened";
  // The channel takes ownership of the observer, and the raw pointer stays behind for reading the
  // count. It is usable only as long as the channel keeps the observer.
  auto* counter = new MessageCounter;
  (*remote_channel)->register_observer(std::unique_ptr<lf::DataChannelObserverWrapper>(counter));
  const auto open_by = std::chrono::steady_clock::now() + kWait;
  while ((*channel)->state() != 1 && std::chrono::steady_clock::now() < open_by) std::this_thread::sleep_for(20ms);
  ASSERT_EQ((*channel)->state(), 1) << "data channel never opened";
  // Three messages of 100 bytes make the 3 messages and 300 bytes that both sides' data-channel
  // records are checked against.
  const std::string message(100, 'm');
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*channel)->send(message, false));

  // Video flows until the receiver has decoded full-size frames and the
  // sender has heard back from the receiver (remote-inbound-rtp).
  Reading sent, received;
  // The deadline is tested only after both reports have been read, so there is at least one round.
  // Running out of time does not fail by itself: the loop just ends, and the checks below show
  // what is missing.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    push_frames(300ms);
    sent = pc_stats(*a.pc);
    received = pc_stats(*b.pc);
    const auto* inbound = of_kind<tr::InboundRtpStats>(received.report, "video");
    // The null test comes first because early reports may hold no inbound video yet. Both the
    // count and the width must be reached, as the checks after the loop compare the width exactly.
    const bool decoded = inbound && inbound->inbound.frames_decoded >= 5 && inbound->inbound.frame_width == kWidth;
    // Two, because the audio and the video stream each get a remote-inbound record of their own.
    const bool answered = all<tr::RemoteInboundRtpStats>(sent.report).size() >= 2;
    if ((decoded && answered && counter->messages == 3) || std::chrono::steady_clock::now() > deadline) break;
  }
  ASSERT_TRUE(sent.delivered && received.delivered);
  // The engine's own reports fit the records member for member.
  for (const auto& fault : sent.faults) ADD_FAILURE() << fault.type << " " << fault.key << ": " << fault.reason;
  for (const auto& fault : received.faults) ADD_FAILURE() << fault.type << " " << fault.key << ": " << fault.reason;

  const auto sent_types = type_names(sent.report);
  const auto received_types = type_names(received.report);
  // This list asks only for presence, since the number of candidates, codecs or certificates
  // depends on the machine and the negotiation. Exact counts follow for the types whose number the
  // call fixes: one audio and one video stream make two.
  for (const char* type :
       {"codec", "outbound-rtp", "remote-inbound-rtp", "media-source", "peer-connection", "data-channel", "transport",
        "candidate-pair", "local-candidate", "remote-candidate", "certificate", "stream", "track"}) {
    EXPECT_TRUE(sent_types.count(type)) << type << " missing from the sender's side: " << describe(sent_types);
  }
  for (const char* type : {"codec", "inbound-rtp", "peer-connection", "data-channel", "transport", "candidate-pair",
                           "local-candidate", "remote-candidate", "certificate", "stream", "track"}) {
    EXPECT_TRUE(received_types.count(type))
        << type << " missing from the receiver's side: " << describe(received_types);
  }
  EXPECT_EQ(sent_types.count("outbound-rtp"), 2u) << describe(sent_types);
  EXPECT_EQ(sent_types.count("media-source"), 2u) << describe(sent_types);
  EXPECT_EQ(received_types.count("inbound-rtp"), 2u) << describe(received_types);

  // Every record has its id and a timestamp of this century.
  for (const auto* report : {&sent.report, &received.report}) {
    for (const auto& entry : *report) {
      // A record without a base gives null and is passed over. Track is such a record: it carries
      // neither id nor timestamp.
      if (const auto* base = tr::stats_base(entry)) {
        EXPECT_FALSE(base->id.empty());
        // The bound is 1.6e9 seconds, a moment in 2020, expressed in microseconds: 1.6e15. A
        // timestamp in milliseconds, about 1.7e12, would fail. The 64-bit literal keeps the
        // product from overflowing int.
        EXPECT_GT(base->timestamp, int64_t{1'600'000'000} * 1'000'000);
      }
    }
  }

  // Outbound video: the size that was sent, a codec and a source that exist.
  const auto* out_video = of_kind<tr::OutboundRtpStats>(sent.report, "video");
  ASSERT_NE(out_video, nullptr);
  EXPECT_EQ(out_video->outbound.frame_width, kWidth);
  EXPECT_EQ(out_video->outbound.frame_height, kHeight);
  EXPECT_GT(out_video->outbound.frames_encoded, 0u);
  EXPECT_GT(out_video->outbound.key_frames_encoded, 0u);
  EXPECT_GT(out_video->sent.packets_sent, 0u);
  EXPECT_GT(out_video->sent.bytes_sent, 0u);
  EXPECT_NE(out_video->stream.ssrc, 0u);
  EXPECT_FALSE(out_video->outbound.encoder_implementation.empty());
  EXPECT_TRUE(out_video->outbound.active);
  // The ids in a stream record must resolve within the same report. Here codec_id leads to the
  // codec, and media_source_id below leads to the source.
  const auto* codec = by_id<tr::CodecStats>(sent.report, out_video->stream.codec_id);
  ASSERT_NE(codec, nullptr) << out_video->stream.codec_id;
  // RTP video runs on a 90 kHz clock whatever the codec, so the check does not depend on which
  // codec was negotiated.
  EXPECT_EQ(codec->codec.clock_rate, 90000u);
  // rfind with start position 0 can match only at the beginning, so a result of 0 means that the
  // text starts with "video/".
  EXPECT_EQ(codec->codec.mime_type.rfind("video/", 0), 0u) << codec->codec.mime_type;
  const auto* video_source = by_id<tr::MediaSourceStats>(sent.report, out_video->outbound.media_source_id);
  ASSERT_NE(video_source, nullptr);
  EXPECT_EQ(video_source->media_source.kind, "video");
  EXPECT_EQ(video_source->video_source.width, kWidth);
  EXPECT_EQ(video_source->video_source.height, kHeight);
  EXPECT_GT(video_source->video_source.frames, 0u);
  // Audio and video sources share one record type, so the audio half of a video source must still
  // equal its defaults.
  EXPECT_EQ(video_source->audio_source, tr::members::AudioSourceStats{});

  // Outbound audio: packets of an audio codec at 48 kHz.
  const auto* out_audio = of_kind<tr::OutboundRtpStats>(sent.report, "audio");
  ASSERT_NE(out_audio, nullptr);
  EXPECT_GT(out_audio->sent.packets_sent, 0u);
  const auto* audio_codec = by_id<tr::CodecStats>(sent.report, out_audio->stream.codec_id);
  ASSERT_NE(audio_codec, nullptr);
  EXPECT_EQ(audio_codec->codec.mime_type.rfind("audio/", 0), 0u) << audio_codec->codec.mime_type;
  EXPECT_EQ(audio_codec->codec.clock_rate, 48000u);

  // What the receiver reported back points at our outbound streams.
  for (const auto* remote : all<tr::RemoteInboundRtpStats>(sent.report)) {
    EXPECT_NE(by_id<tr::OutboundRtpStats>(sent.report, remote->remote_inbound.local_id), nullptr);
    // Zero is allowed, because a round trip time that the engine left unset also reads as 0.
    EXPECT_GE(remote->remote_inbound.round_trip_time, 0.0);
  }

  // Inbound video: the size that was sent, and bytes for every frame.
  const auto* in_video = of_kind<tr::InboundRtpStats>(received.report, "video");
  ASSERT_NE(in_video, nullptr);
  EXPECT_EQ(in_video->inbound.frame_width, kWidth);
  EXPECT_EQ(in_video->inbound.frame_height, kHeight);
  EXPECT_GE(in_video->inbound.frames_decoded, 5u);
  // A frame must be received before it can be decoded, so within one report the first counter
  // cannot be behind the second.
  EXPECT_GE(in_video->inbound.frames_received, in_video->inbound.frames_decoded);
  EXPECT_GT(in_video->inbound.bytes_received, 0u);
  // The SSRC identifies the stream on the wire, so equal values show that both reports describe
  // the same video stream.
  EXPECT_EQ(in_video->stream.ssrc, out_video->stream.ssrc);
  EXPECT_GT(in_video->inbound.total_decode_time, 0.0);
  const auto* in_audio = of_kind<tr::InboundRtpStats>(received.report, "audio");
  ASSERT_NE(in_audio, nullptr);
  EXPECT_GT(in_audio->received.packets_received, 0u);
  EXPECT_GT(in_audio->inbound.total_samples_received, 0u);

  // The sender's reports on its streams, once its first one came, point at
  // our inbound streams.
  for (const auto* remote : all<tr::RemoteOutboundRtpStats>(received.report)) {
    // No count is required of these records: if no report from the sender has arrived yet, the
    // loop body does not run.
    const auto* local = by_id<tr::InboundRtpStats>(received.report, remote->remote_outbound.local_id);
    ASSERT_NE(local, nullptr) << remote->remote_outbound.local_id;
    EXPECT_EQ(remote->stream.ssrc, local->stream.ssrc);
    EXPECT_GT(remote->remote_outbound.reports_sent, 0u);
    EXPECT_GT(remote->sent.packets_sent, 0u);
  }

  // Data channel: exactly what was sent.
  for (const auto* dc : all<tr::DataChannelStats>(sent.report)) {
    EXPECT_EQ(dc->dc.label, "_reliable");
    EXPECT_EQ(dc->dc.state, tr::DataChannelState::Open);
    EXPECT_EQ(dc->dc.messages_sent, 3u);
    EXPECT_EQ(dc->dc.bytes_sent, 300u);
  }
  const auto received_channels = all<tr::DataChannelStats>(received.report);
  ASSERT_EQ(received_channels.size(), 1u);
  EXPECT_EQ(received_channels[0]->dc.messages_received, 3u);
  EXPECT_EQ(received_channels[0]->dc.bytes_received, 300u);
  // at(0) throws when there is no such record, which the test framework reports as a failure,
  // where operator[] would read past the end.
  EXPECT_EQ(all<tr::PeerConnectionStats>(sent.report).at(0)->pc.data_channels_opened, 1u);

  // Transport: connected over the selected pair of two host candidates, the
  // offerer controlling.
  for (auto [reading, role] :
       {std::pair{&sent, tr::IceRole::Controlling}, std::pair{&received, tr::IceRole::Controlled}}) {
    const auto transports = all<tr::TransportStats>(reading->report);
    // Audio, video and data are bundled, so each side has a single transport, and the traffic
    // checks below cover all three together.
    ASSERT_EQ(transports.size(), 1u) << "one bundled transport";
    const auto& transport = transports[0]->transport;
    EXPECT_EQ(transport.dtls_state, tr::DtlsTransportState::Connected);
    EXPECT_EQ(transport.ice_role, role);
    // Which side becomes the DTLS client is left open; the role only has to be known.
    EXPECT_NE(transport.dtls_role, tr::DtlsRole::Unknown);
    EXPECT_FALSE(transport.srtp_cipher.empty());
    EXPECT_GT(transport.bytes_sent, 0u);
    EXPECT_GT(transport.bytes_received, 0u);
    // The checks walk a chain of ids inside one report: transport to selected pair, pair to its
    // two candidates, transport to its certificate. Each link is asserted non-null before it is
    // dereferenced.
    const auto* pair = by_id<tr::CandidatePairStats>(reading->report, transport.selected_candidate_pair_id);
    ASSERT_NE(pair, nullptr) << transport.selected_candidate_pair_id;
    EXPECT_EQ(pair->candidate_pair.state, tr::IceCandidatePairState::Succeeded);
    EXPECT_TRUE(pair->candidate_pair.nominated);
    EXPECT_GT(pair->candidate_pair.bytes_sent, 0u);
    EXPECT_GT(pair->candidate_pair.responses_received, 0u);
    const auto* local = by_id<tr::LocalCandidateStats>(reading->report, pair->candidate_pair.local_candidate_id);
    const auto* remote = by_id<tr::RemoteCandidateStats>(reading->report, pair->candidate_pair.remote_candidate_id);
    ASSERT_NE(local, nullptr);
    ASSERT_NE(remote, nullptr);
    EXPECT_TRUE(local->ice_candidate.protocol == "udp" || local->ice_candidate.protocol == "tcp")
        << local->ice_candidate.protocol;
    EXPECT_EQ(local->ice_candidate.protocol, remote->ice_candidate.protocol);
    EXPECT_GT(local->ice_candidate.port, 0);
    EXPECT_FALSE(local->ice_candidate.address.empty());
    // The type is optional and holds no value when the engine's text was not recognised, so this
    // also checks that the text was understood.
    EXPECT_TRUE(local->ice_candidate.candidate_type.has_value());
    EXPECT_TRUE(remote->ice_candidate.candidate_type.has_value());
    const auto* certificate = by_id<tr::CertificateStats>(reading->report, transport.local_certificate_id);
    ASSERT_NE(certificate, nullptr);
    EXPECT_EQ(certificate->certificate.fingerprint_algorithm, "sha-256");
    EXPECT_FALSE(certificate->certificate.fingerprint.empty());
    EXPECT_FALSE(certificate->certificate.base64_certificate.empty());
  }

  // Counters grow between two reports.
  push_frames(500ms);
  // These two requests ask one sender and one receiver instead of the whole connection. They come
  // after another 500 ms of video, so the counters must lie strictly above those in the earlier
  // readings.
  auto later_sent = sender_stats(*video_sender);
  auto later_received = receiver_stats(*receivers["video"]);
  ASSERT_TRUE(later_sent.delivered && later_received.delivered);
  const auto* later_out = of_kind<tr::OutboundRtpStats>(later_sent.report, "video");
  const auto* later_in = of_kind<tr::InboundRtpStats>(later_received.report, "video");
  ASSERT_NE(later_out, nullptr);
  ASSERT_NE(later_in, nullptr);
  EXPECT_GT(later_out->sent.bytes_sent, out_video->sent.bytes_sent);
  EXPECT_GT(later_out->outbound.frames_encoded, out_video->outbound.frames_encoded);
  EXPECT_GT(later_in->inbound.bytes_received, in_video->inbound.bytes_received);
  EXPECT_GT(later_in->inbound.frames_decoded, in_video->inbound.frames_decoded);
  EXPECT_GT(later_out->rtc.timestamp, out_video->rtc.timestamp);

  // A sender's or receiver's report holds its own stream only.
  EXPECT_EQ(of_kind<tr::OutboundRtpStats>(later_sent.report, "audio"), nullptr);
  // The outbound audio and the inbound streams exist in the call, so finding them here would mean
  // that the report was not narrowed to this sender.
  EXPECT_TRUE(all<tr::InboundRtpStats>(later_sent.report).empty());
  EXPECT_EQ(of_kind<tr::InboundRtpStats>(later_received.report, "audio"), nullptr);
  EXPECT_TRUE(all<tr::DataChannelStats>(later_received.report).empty());
}

// A closed connection still answers; the request is never lost.
TEST_F(StatsCall, ClosedConnectionStillAnswers) {
  // TearDown closes this connection a second time, so close() has to tolerate being repeated.
  a.pc->close();
  auto reading = pc_stats(*a.pc);
  // This is the check that separates a real answer from a context dropped unanswered, which would
  // arrive as an empty Reading without faults.
  EXPECT_TRUE(reading.delivered);
  EXPECT_TRUE(reading.faults.empty());
  EXPECT_EQ(all<tr::PeerConnectionStats>(reading.report).size(), 1u);
}

}  // namespace
