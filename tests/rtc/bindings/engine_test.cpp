// The bindings over the real engine: two peer connections in one process,
// connected over loopback, driven from tasks on our runtime.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "rtc/bindings/data_channel.hpp"
#include "rtc/bindings/peer_connection.hpp"
#include "rtc/bindings/peer_connection_factory.hpp"

namespace trtc = tavix::rtc;
using namespace std::chrono_literals;
using tavix::Task;

namespace {

constexpr auto kWait = 10s;

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Events from engine threads, waited for with a deadline.
template <class T>
class Inbox {
 public:
  void push(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
    cv_.notify_all();
  }
  std::optional<T> pop(std::chrono::milliseconds limit = kWait) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

struct ReceivedMessage {
  std::string data;
  bool binary;
};

// Wires a data channel's message and state handlers into inboxes.
struct ChannelProbe {
  explicit ChannelProbe(trtc::DataChannel dc) : channel(std::move(dc)) {
    channel.on_message([this](const trtc::DataBuffer& b) { messages.push({std::string(b.data), b.binary}); });
    channel.on_state_change([this](trtc::DataChannelState s) { states.push(s); });
  }
  // The channel outlives the probe (the connection holds it) and reports its
  // closing on the engine's thread: clearing a slot waits for a running handler.
  ~ChannelProbe() {
    channel.on_message({});
    channel.on_state_change({});
  }
  ChannelProbe(const ChannelProbe&) = delete;
  ChannelProbe& operator=(const ChannelProbe&) = delete;
  bool wait_open() {
    for (int i = 0; i < 5 && channel.state() != trtc::DataChannelState::Open; ++i) states.pop(2s);
    return channel.state() == trtc::DataChannelState::Open;
  }
  trtc::DataChannel channel;
  Inbox<ReceivedMessage> messages;
  Inbox<trtc::DataChannelState> states;
};

// Parameters, not lambda captures: the task outlives the expression that
// starts it.
Task<void> add_candidate(trtc::PeerConnection pc, trtc::IceCandidate candidate) {
  co_await pc.add_ice_candidate(std::move(candidate));
}

class BindingsPair : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = trtc::PeerConnectionFactory::create({.allow_loopback = true});
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    factory.emplace(std::move(*created));
    auto pa = factory->create_peer_connection({});
    auto pb = factory->create_peer_connection({});
    ASSERT_TRUE(pa && pb);
    a.emplace(std::move(*pa));
    b.emplace(std::move(*pb));
    // Trickle: each local candidate goes to the other side as text, as it
    // would through the signalling server. Like the signalling code, the
    // relay holds candidates until the remote description is applied.
    to_b.target.emplace(b->clone());
    to_a.target.emplace(a->clone());
    wire_trickle(*a, to_b, a_candidate_threads);
    wire_trickle(*b, to_a, b_candidate_threads);
    b->on_data_channel([this](trtc::DataChannel dc) { remote_channels.push(std::move(dc)); });
    b->on_track([this](trtc::TrackEvent event) {
      track_threads.push(thread_name());
      remote_tracks.push(std::move(event));
    });
  }

  void TearDown() override {
    if (a) a->close();
    if (b) b->close();
  }

  struct Relay {
    tavix::Runtime* runtime = nullptr;
    std::optional<trtc::PeerConnection> target;
    std::mutex mutex;
    bool ready = false;
    std::vector<trtc::IceCandidate> pending;

    // No lock is held while a candidate is handed on: adding one blocks on
    // the signalling thread, which may be waiting for this very lock.
    void deliver(trtc::IceCandidate candidate) {
      {
        std::lock_guard lock(mutex);
        if (!ready) {
          pending.push_back(std::move(candidate));
          return;
        }
      }
      runtime->spawn("add candidate", add_candidate(target->clone(), std::move(candidate)));
    }
    void open() {
      std::vector<trtc::IceCandidate> queued;
      {
        std::lock_guard lock(mutex);
        ready = true;
        queued.swap(pending);
      }
      for (auto& c : queued) runtime->spawn("add candidate", add_candidate(target->clone(), std::move(c)));
    }
  };

  void wire_trickle(trtc::PeerConnection& from, Relay& relay, Inbox<std::string>& threads) {
    relay.runtime = &runtime;
    from.on_ice_candidate([&relay, &threads](trtc::IceCandidate candidate) {
      threads.push(thread_name());
      auto copy = trtc::IceCandidate::parse(candidate.sdp_mid(), candidate.sdp_mline_index(), candidate.candidate());
      if (copy) relay.deliver(std::move(*copy));
    });
  }

  template <class T>
  T run(Task<T> task) {
    auto result = runtime.block_on(tavix::with_timeout(std::move(task), kWait));
    EXPECT_TRUE(result.has_value()) << "timed out";
    return std::move(*result);
  }

  // Offer from `offerer` (a), answer from `answerer` (b); `edit_answer` may change
  // the answer's text on its way back, as a media server's would differ.
  Task<std::string> negotiate(trtc::PeerConnection offerer, trtc::PeerConnection answerer,
                              std::function<std::string(std::string)> edit_answer = {}) {
    auto offer = co_await offerer.create_offer();
    if (!offer) co_return "create_offer: " + offer.error().to_string();
    auto offer_text = offer->stringify();
    if (auto r = co_await offerer.set_local_description(std::move(*offer)); !r) co_return r.error().to_string();
    auto remote_offer = trtc::SessionDescription::parse(offer_text, trtc::SdpType::Offer);
    if (!remote_offer) co_return remote_offer.error().to_string();
    if (auto r = co_await answerer.set_remote_description(std::move(*remote_offer)); !r)
      co_return r.error().to_string();
    to_b.open();
    auto answer = co_await answerer.create_answer();
    if (!answer) co_return "create_answer: " + answer.error().to_string();
    auto answer_text = answer->stringify();
    if (auto r = co_await answerer.set_local_description(std::move(*answer)); !r) co_return r.error().to_string();
    if (edit_answer) answer_text = edit_answer(answer_text);
    auto remote_answer = trtc::SessionDescription::parse(answer_text, trtc::SdpType::Answer);
    if (!remote_answer) co_return remote_answer.error().to_string();
    if (auto r = co_await offerer.set_remote_description(std::move(*remote_answer)); !r)
      co_return r.error().to_string();
    to_a.open();
    co_return "";
  }

  tavix::Runtime runtime{tavix::Runtime::Options{.workers = 2, .blocking_threads = 1, .name = "rtc-test"}};
  std::optional<trtc::PeerConnectionFactory> factory;
  std::optional<trtc::PeerConnection> a, b;
  Relay to_b, to_a;
  Inbox<trtc::DataChannel> remote_channels;
  Inbox<trtc::TrackEvent> remote_tracks;
  Inbox<std::string> a_candidate_threads, b_candidate_threads, track_threads;
};

TEST_F(BindingsPair, DataChannelsBothWaysOnTheSignallingThread) {
  auto reliable = a->create_data_channel("_reliable", {});
  ASSERT_TRUE(reliable.has_value());
  trtc::DataChannelInit lossy_init;
  lossy_init.ordered = false;
  lossy_init.max_retransmits = 0;
  auto lossy = a->create_data_channel("_lossy", lossy_init);
  ASSERT_TRUE(lossy.has_value());
  ChannelProbe local_reliable(std::move(*reliable)), local_lossy(std::move(*lossy));

  ASSERT_EQ(run(negotiate(a->clone(), b->clone())), "");

  std::map<std::string, std::unique_ptr<ChannelProbe>> remote;
  for (int i = 0; i < 2; ++i) {
    auto dc = remote_channels.pop();
    ASSERT_TRUE(dc.has_value()) << "remote channel " << i;
    auto label = dc->label();
    remote[label] = std::make_unique<ChannelProbe>(std::move(*dc));
  }
  ASSERT_TRUE(local_reliable.wait_open());
  ASSERT_TRUE(local_lossy.wait_open());
  ASSERT_TRUE(remote.count("_reliable") && remote.count("_lossy"));

  // A message without retransmissions is lost whole if one of its chunks
  // is, so the unreliable channel carries what fits one packet.
  const std::string big(200 * 1024, '\x42');
  const std::string small(900, '\x07');
  struct Case {
    ChannelProbe* from;
    ChannelProbe* to;
    const std::string* binary;
  } cases[] = {
      {&local_reliable, remote["_reliable"].get(), &big},
      {remote["_reliable"].get(), &local_reliable, &big},
      {&local_lossy, remote["_lossy"].get(), &small},
      {remote["_lossy"].get(), &local_lossy, &small},
  };
  for (auto& c : cases) {
    auto label = c.from->channel.label();
    ASSERT_TRUE(c.from->channel.send("grüß dich", false).has_value()) << label;
    auto text = c.to->messages.pop();
    ASSERT_TRUE(text.has_value()) << label;
    EXPECT_EQ(text->data, "grüß dich");
    EXPECT_FALSE(text->binary);
    ASSERT_TRUE(c.from->channel.send(*c.binary, true).has_value()) << label;
    auto bytes = c.to->messages.pop();
    ASSERT_TRUE(bytes.has_value()) << label;
    EXPECT_TRUE(bytes->data == *c.binary) << label << " got " << bytes->data.size() << " bytes";
    EXPECT_TRUE(bytes->binary);
  }

  // Text must be UTF-8; nothing reaches the engine otherwise.
  auto invalid = local_reliable.channel.send("ok\xff", false);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind, trtc::DataChannelError::Kind::Utf8);
  EXPECT_EQ(invalid.error().utf8_position, 2u);
  EXPECT_EQ(invalid.error().to_string(), "only utf8 strings can be sent");
  EXPECT_FALSE(remote["_reliable"]->messages.pop(200ms).has_value());

  // Engine events reach the core on the engine's signalling thread (the
  // kernel keeps 15 bytes of a thread's name).
  auto thread = a_candidate_threads.pop();
  ASSERT_TRUE(thread.has_value());
  EXPECT_EQ(*thread, "signaling_threa");

  // A closed connection refuses new channels with the engine's state error.
  a->close();
  auto refused = a->create_data_channel("late", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "an RtcError occurred: Internal - Data channel creation failed");
  auto refused_send = local_reliable.channel.send("x", false);
  ASSERT_FALSE(refused_send.has_value());
  EXPECT_EQ(refused_send.error().kind, trtc::DataChannelError::Kind::Send);
}

TEST_F(BindingsPair, TransceiverDirectionChangeIsRenegotiated) {
  trtc::RtpTransceiverInit init;
  init.direction = trtc::RtpTransceiverDirection::SendRecv;
  init.stream_ids = {"screen"};
  auto transceiver = a->add_transceiver_for_media(trtc::MediaKind::Video, init);
  ASSERT_TRUE(transceiver.has_value()) << transceiver.error().to_string();
  EXPECT_FALSE(transceiver->mid().has_value());

  ASSERT_EQ(run(negotiate(a->clone(), b->clone())), "");

  auto event = remote_tracks.pop();
  ASSERT_TRUE(event.has_value());
  ASSERT_TRUE(event->track.is_video());
  EXPECT_EQ(event->track.video()->state(), trtc::TrackState::Live);
  ASSERT_EQ(event->streams.size(), 1u);
  EXPECT_EQ(event->streams[0].id(), "screen");
  EXPECT_EQ(event->transceiver.mid(), transceiver->mid());
  EXPECT_EQ(track_threads.pop().value_or(""), "signaling_threa");
  // Muting a track keeps it live.
  EXPECT_TRUE(event->track.video()->set_enabled(false));
  EXPECT_FALSE(event->track.video()->enabled());
  EXPECT_EQ(event->track.video()->state(), trtc::TrackState::Live);

  ASSERT_TRUE(transceiver->set_direction(trtc::RtpTransceiverDirection::Inactive).has_value());
  EXPECT_EQ(transceiver->direction(), trtc::RtpTransceiverDirection::Inactive);
  ASSERT_EQ(run(negotiate(a->clone(), b->clone())), "");
  auto local = a->current_local_description();
  ASSERT_TRUE(local.has_value());
  EXPECT_NE(local->stringify().find("a=inactive"), std::string::npos);
  EXPECT_EQ(local->debug_string(), "SessionDescription { sdp_type: Offer }");
  EXPECT_EQ(a->signaling_state(), trtc::SignalingState::Stable);

  // Stopped is no direction one may set; the engine's refusal comes back.
  auto stopped = transceiver->set_direction(trtc::RtpTransceiverDirection::Stopped);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_FALSE(stopped.error().message.empty());
  EXPECT_EQ(transceiver->direction(), trtc::RtpTransceiverDirection::Inactive);
}

TEST_F(BindingsPair, SimulcastParametersRoundTrip) {
  trtc::RtpTransceiverInit init;
  init.direction = trtc::RtpTransceiverDirection::SendOnly;
  for (const char* rid : {"q", "h", "f"}) {
    trtc::RtpEncodingParameters layer;
    layer.rid = rid;
    init.send_encodings.push_back(layer);
  }
  init.send_encodings[0].scale_resolution_down_by = 4.0;
  init.send_encodings[1].scale_resolution_down_by = 2.0;
  auto transceiver = a->add_transceiver_for_media(trtc::MediaKind::Video, init);
  ASSERT_TRUE(transceiver.has_value()) << transceiver.error().to_string();

  // A media server answers with the three layers the offer announced; the
  // plain peer here does not, so they are written into its answer.
  auto with_simulcast = [](std::string sdp) {
    auto video = sdp.find("m=video");
    auto end = sdp.find("\r\nm=", video + 1);
    std::string lines = "a=rid:q recv\r\na=rid:h recv\r\na=rid:f recv\r\na=simulcast:recv q;h;f\r\n";
    sdp.insert(end == std::string::npos ? sdp.size() : end + 2, lines);
    return sdp;
  };
  ASSERT_EQ(run(negotiate(a->clone(), b->clone(), with_simulcast)), "");

  auto sender = transceiver->sender();
  auto parameters = sender.parameters();
  ASSERT_EQ(parameters.encodings.size(), 3u);
  EXPECT_EQ(parameters.encodings[0].rid, "q");
  EXPECT_EQ(parameters.encodings[2].rid, "f");

  parameters.encodings[2].active = false;
  parameters.encodings[0].max_bitrate = 150'000;
  parameters.encodings[1].scalability_mode = "L1T3";
  auto applied = sender.set_parameters(parameters);
  ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
  auto read_back = sender.parameters();
  EXPECT_TRUE(read_back.encodings[0].active);
  EXPECT_FALSE(read_back.encodings[2].active);
  EXPECT_EQ(read_back.encodings[0].max_bitrate, 150'000u);
  EXPECT_EQ(read_back.encodings[1].scalability_mode, "L1T3");

  // The engine would take an unknown mode silently; we refuse it.
  read_back.encodings[1].scalability_mode = "L9T9";
  auto refused = sender.set_parameters(read_back);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("L9T9"), std::string::npos);
  EXPECT_EQ(sender.parameters().encodings[1].scalability_mode, "L1T3");

  // A stale transaction id is the engine's refusal.
  auto stale = sender.parameters();
  ASSERT_TRUE(sender.set_parameters(stale).has_value());
  auto again = sender.set_parameters(stale);
  ASSERT_FALSE(again.has_value());

  // An update makes its change again on a fresh read when another read came
  // between its own read and its write (a poll of the layers, here the
  // first run of the change itself), and writes nothing when the change
  // says so; a refused mode ends it without a write.
  int runs = 0;
  auto updated = sender.update_parameters([&](trtc::RtpParameters& p) {
    if (++runs == 1) (void)sender.parameters();
    p.encodings[2].active = true;
    return true;
  });
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(sender.parameters().encodings[2].active);
  runs = 0;
  ASSERT_TRUE(sender.update_parameters([&](trtc::RtpParameters& p) {
    ++runs;
    p.encodings[2].active = false;
    return false;
  }));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(sender.parameters().encodings[2].active);
  auto bad_mode = sender.update_parameters([](trtc::RtpParameters& p) {
    p.encodings[1].scalability_mode = "L9T9";
    return true;
  });
  ASSERT_FALSE(bad_mode.has_value());
  EXPECT_NE(bad_mode.error().message.find("L9T9"), std::string::npos);
  EXPECT_EQ(sender.parameters().encodings[1].scalability_mode, "L1T3");
  // A reader that never stops makes every write stale: the update gives up
  // with the engine's refusal instead of spinning.
  runs = 0;
  auto starved = sender.update_parameters([&](trtc::RtpParameters& p) {
    ++runs;
    (void)sender.parameters();
    p.encodings[2].active = false;
    return true;
  });
  EXPECT_FALSE(starved.has_value());
  EXPECT_GT(runs, 1);
  EXPECT_LT(runs, 20);

  ASSERT_TRUE(sender.set_degradation_preference(trtc::DegradationPreference::MaintainResolution).has_value());
  EXPECT_EQ(sender.parameters().degradation_preference, trtc::DegradationPreference::MaintainResolution);
}

TEST_F(BindingsPair, ALayerTheAnswerRejectedIsRefusedInLaterParameters) {
  trtc::RtpTransceiverInit init;
  init.direction = trtc::RtpTransceiverDirection::SendOnly;
  for (const char* rid : {"q", "h", "f"}) {
    trtc::RtpEncodingParameters layer;
    layer.rid = rid;
    init.send_encodings.push_back(layer);
  }
  auto transceiver = a->add_transceiver_for_media(trtc::MediaKind::Video, init);
  ASSERT_TRUE(transceiver.has_value()) << transceiver.error().to_string();
  // The answer takes two of the three layers the offer announced.
  auto two_layers = [](std::string sdp) {
    auto video = sdp.find("m=video");
    auto end = sdp.find("\r\nm=", video + 1);
    sdp.insert(end == std::string::npos ? sdp.size() : end + 2,
               "a=rid:q recv\r\na=rid:h recv\r\na=simulcast:recv q;h\r\n");
    return sdp;
  };
  ASSERT_EQ(run(negotiate(a->clone(), b->clone(), two_layers)), "");
  auto sender = transceiver->sender();
  auto parameters = sender.parameters();
  ASSERT_EQ(parameters.encodings.size(), 2u);

  // The rejected layer named again, as a caller that kept the layers it
  // asked for would: refused, and the sender keeps working.
  auto with_rejected = parameters;
  trtc::RtpEncodingParameters f;
  f.rid = "f";
  with_rejected.encodings.push_back(f);
  auto refused = sender.set_parameters(with_rejected);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("current layers"), std::string::npos) << refused.error().message;
  auto reordered = parameters;
  std::swap(reordered.encodings[0], reordered.encodings[1]);
  EXPECT_FALSE(sender.set_parameters(reordered).has_value());
  parameters.encodings[1].active = false;
  auto applied = sender.set_parameters(parameters);
  ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
  EXPECT_FALSE(sender.parameters().encodings[1].active);
}

TEST_F(BindingsPair, AudioFlowsAndStatsReportBothDirections) {
  auto track = factory->create_device_audio_source("tavix-mic");
  ASSERT_TRUE(track.has_value());
  trtc::RtpTransceiverInit init;
  init.direction = trtc::RtpTransceiverDirection::SendOnly;
  init.stream_ids = {"mic"};
  auto transceiver = a->add_transceiver(trtc::MediaStreamTrack(*track), init);
  ASSERT_TRUE(transceiver.has_value()) << transceiver.error().to_string();
  auto sent_track = transceiver->sender().track();
  ASSERT_TRUE(sent_track && sent_track->is_audio());
  EXPECT_EQ(sent_track->id(), "tavix-mic");

  ASSERT_EQ(run(negotiate(a->clone(), b->clone())), "");
  auto event = remote_tracks.pop();
  ASSERT_TRUE(event.has_value());
  ASSERT_TRUE(event->track.is_audio());

  auto stat_types = [&](auto&& get) {
    std::set<std::string> types;
    auto report = run(get());
    EXPECT_TRUE(report.has_value());
    if (!report) return types;
    for (const auto& entry : *report) {
      types.insert(std::string(trtc::stats_type_name(entry)));
      if (const auto* base = trtc::stats_base(entry)) {
        EXPECT_TRUE(!base->id.empty() && base->timestamp > 0);
      }
    }
    return types;
  };
  // RTP takes a moment to start flowing; poll within the deadline.
  std::set<std::string> sent, received;
  for (int i = 0; i < 50 && !(sent.count("outbound-rtp") && received.count("inbound-rtp")); ++i) {
    std::this_thread::sleep_for(100ms);
    sent = stat_types([&] { return transceiver->sender().get_stats(); });
    received = stat_types([&] { return event->receiver.get_stats(); });
  }
  EXPECT_TRUE(sent.count("outbound-rtp")) << "sender stats lack outbound-rtp";
  EXPECT_TRUE(received.count("inbound-rtp")) << "receiver stats lack inbound-rtp";
}

TEST_F(BindingsPair, AnAnswerWhoseMaxptimeIsBelowTheMinptimeCanBeWrittenBackOut) {
  auto track = factory->create_device_audio_source("tavix-mic");
  ASSERT_TRUE(track.has_value());
  trtc::RtpTransceiverInit init;
  init.direction = trtc::RtpTransceiverDirection::SendOnly;
  ASSERT_TRUE(a->add_transceiver(trtc::MediaStreamTrack(*track), init).has_value());
  // The answer of a peer that asks for packets of at least 40 ms and at most 20.
  bool edited = false;
  ASSERT_EQ(run(negotiate(a->clone(), b->clone(),
                          [&](std::string sdp) {
                            auto at = sdp.find("minptime=10");
                            if (at == std::string::npos) return sdp;
                            sdp.replace(at, 11, "minptime=40");
                            auto line = sdp.find("\r\n", sdp.find("a=fmtp:", at > 200 ? at - 200 : 0));
                            sdp.insert(line + 2, "a=maxptime:20\r\n");
                            edited = true;
                            return sdp;
                          })),
            "");
  ASSERT_TRUE(edited);
  // What an ICE restart does with the current answer: write it out and read
  // it in again.
  auto remote = a->current_remote_description();
  ASSERT_TRUE(remote);
  const auto text = remote->stringify();
  EXPECT_NE(text.find("minptime=40"), std::string::npos);
  EXPECT_EQ(text.find("a=maxptime:20"), std::string::npos);
  EXPECT_TRUE(trtc::SessionDescription::parse(text, trtc::SdpType::Answer).has_value());
}

TEST_F(BindingsPair, EngineRefusalsBecomeRtcErrors) {
  // An answer while stable is the engine's state error.
  auto offer = run(a->create_offer());
  ASSERT_TRUE(offer.has_value());
  auto as_answer = trtc::SessionDescription::parse(offer->stringify(), trtc::SdpType::Answer);
  ASSERT_TRUE(as_answer.has_value());
  auto refused = run(b->set_remote_description(std::move(*as_answer)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_type, trtc::RtcErrorType::InvalidState);
  EXPECT_FALSE(refused.error().message.empty());

  // A candidate before any remote description is refused through the
  // completion, not thrown.
  auto candidate = trtc::IceCandidate::parse(
      "0", 0, "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0 ufrag abcd");
  ASSERT_TRUE(candidate.has_value()) << candidate.error().to_string();
  EXPECT_NE(candidate->candidate().find("127.0.0.1 50000 typ host"), std::string::npos);
  EXPECT_EQ(candidate->sdp_mid(), "0");
  auto early = run(b->add_ice_candidate(std::move(*candidate)));
  ASSERT_FALSE(early.has_value());

  // Text that is not SDP never becomes a description.
  auto bad = trtc::SessionDescription::parse("v=0\r\nnot sdp\r\n", trtc::SdpType::Offer);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string().rfind("Failed to parse sdp: ", 0), 0u);
  auto bad_candidate = trtc::IceCandidate::parse("0", 0, "candidate:garbage");
  ASSERT_FALSE(bad_candidate.has_value());

  EXPECT_FALSE(a->current_local_description().has_value());
  EXPECT_FALSE(a->current_remote_description().has_value());
}

TEST(BindingsFactory, CapabilitiesAndIdentifiers) {
  auto factory = trtc::PeerConnectionFactory::create();
  ASSERT_TRUE(factory.has_value());
  std::set<std::string> video, audio;
  for (const auto& codec : factory->rtp_sender_capabilities(trtc::MediaKind::Video).codecs)
    video.insert(codec.mime_type);
  for (const auto& codec : factory->rtp_sender_capabilities(trtc::MediaKind::Audio).codecs)
    audio.insert(codec.mime_type);
  EXPECT_TRUE(video.count("video/VP8"));
  EXPECT_TRUE(video.count("video/VP9"));
  EXPECT_TRUE(video.count("video/H264"));
  EXPECT_TRUE(audio.count("audio/opus"));
  bool h264_has_fmtp = false;
  for (const auto& codec : factory->rtp_sender_capabilities(trtc::MediaKind::Video).codecs) {
    if (codec.mime_type == "video/H264" && codec.sdp_fmtp_line) {
      h264_has_fmtp = codec.sdp_fmtp_line->find("profile-level-id=") != std::string::npos;
    }
  }
  EXPECT_TRUE(h264_has_fmtp);

  auto uuid = trtc::PeerConnectionFactory::create_random_uuid();
  ASSERT_EQ(uuid.size(), 36u);
  for (int dash : {8, 13, 18, 23}) EXPECT_EQ(uuid[dash], '-');
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
  EXPECT_NE(uuid, trtc::PeerConnectionFactory::create_random_uuid());
}

}  // namespace
