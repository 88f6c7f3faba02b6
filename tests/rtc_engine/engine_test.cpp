// The engine against the real test media server on 127.0.0.1: joins, data
// both ways, rejection, resume and restart; plus the pure pieces.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/runtime.hpp"
#include "rtc/rtc_engine/rtc_engine.hpp"
#include "rtc/rtc_engine/signal_client.hpp"
#include "tavix_test/log_capture.hpp"
#include "tests/rtc_engine/sfu_fixture.hpp"

namespace tavix::rtc_engine {
namespace {

using namespace std::chrono_literals;
using test::SfuServer;

Runtime& runtime() {
  static Runtime rt(Runtime::Options{.workers = 4, .blocking_threads = 1, .name = "engine-test"});
  return rt;
}

EngineOptions loopback_options() {
  static bool once = [] {
    // TAVIX_TEST_LOG=1 shows the engine's log lines on stderr, for the run.
    if (std::getenv("TAVIX_TEST_LOG")) new test::LogCapture();
    LkRuntime::set_factory_options({.allow_loopback = true});
    return true;
  }();
  (void)once;
  EngineOptions o;
  o.join_retries = 0;
  return o;
}

// Collects an engine's events and answers every event that waits for the
// room's reply at once, as a room would.
class EventLog {
 public:
  explicit EventLog(std::shared_ptr<EngineEventChannel> ch) {
    runtime().spawn("event-log", pump(std::move(ch), state_));
  }

  // Waits for the first unseen event that `pred` accepts; earlier ones stay.
  template <class T>
  std::optional<T> wait_for(std::chrono::milliseconds limit, std::function<bool(const T&)> pred = nullptr) {
    std::unique_lock lock(state_->mutex);
    std::optional<T> found;
    state_->cv.wait_for(lock, limit, [&] {
      for (auto it = state_->events.begin(); it != state_->events.end(); ++it) {
        if (auto* e = std::get_if<T>(&*it); e && (!pred || pred(*e))) {
          found = std::move(*e);
          state_->events.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Whether an event of type T came (within `limit`); it is taken off.
  template <class T>
  bool saw(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, limit, [&] {
      for (auto it = state_->events.begin(); it != state_->events.end(); ++it) {
        if (std::holds_alternative<T>(*it)) {
          state_->events.erase(it);
          return true;
        }
      }
      return false;
    });
  }

  std::vector<std::string> names() {
    std::lock_guard lock(state_->mutex);
    return state_->names;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<EngineEvent> events;
    std::vector<std::string> names;
  };
  static Task<void> pump(std::shared_ptr<EngineEventChannel> ch, std::shared_ptr<State> state) {
    while (auto e = co_await ch->receive()) {
      std::visit(
          [](auto& v) {
            if constexpr (requires { v.tx.reply(); }) v.tx.reply();
          },
          *e);
      std::lock_guard lock(state->mutex);
      state->names.push_back(describe(*e));
      state->events.push_back(std::move(*e));
      state->cv.notify_all();
    }
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct Joined {
  RtcEngine::Connected c;
  std::unique_ptr<EventLog> log;
  RtcEngine& engine() { return c.engine; }
};

Joined join(const SfuServer& sfu, const std::string& identity, const std::string& room,
            EngineClock& clock = system_engine_clock()) {
  auto r = runtime().block_on(
      RtcEngine::connect(runtime().executor(), sfu.url(), SfuServer::token(identity, room), loopback_options(), clock));
  if (!r) throw std::runtime_error("join failed: " + r.error().display());
  Joined j{std::move(*r), nullptr};
  j.log = std::make_unique<EventLog>(j.c.events);
  return j;
}

livekit::DataPacket user_packet(const std::string& payload, const std::string& topic,
                                std::vector<std::string> destinations = {}) {
  livekit::DataPacket p;
  auto* u = p.mutable_user();
  u->set_payload(payload);
  u->set_topic(topic);
  // A sender may claim to be someone else; the receiver must not believe it.
  u->set_participant_identity("mallory");
  u->set_participant_sid("PA_forged");
  for (auto& d : destinations) p.add_destination_identities(d);
  return p;
}

// ---- pure pieces ----------------------------------------------------------------

TEST(RtcUrl, CarriesOurSdkTheProtocolAndTheFlags) {
  SignalOptions o;
  auto url = build_rtc_url("wss://example.test/base/", "tok en", o);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, std::string("wss://example.test:443/base/rtc?access_token=tok%20en&auto_subscribe=1&adaptive_stream=0"
                              "&sdk=tavix-cpp&version=") +
                      sdk_version() + "&protocol=" + std::to_string(kSignalProtocolVersion));
  auto re = build_rtc_url("http://127.0.0.1:7880/rtc", "t", o, true, "PA_x");
  ASSERT_TRUE(re);
  EXPECT_EQ(re->rfind("ws://127.0.0.1:7880/rtc?", 0), 0u);
  EXPECT_NE(re->find("&reconnect=1&sid=PA_x"), std::string::npos);
  EXPECT_FALSE(build_rtc_url("ftp://x", "t", o));
  EXPECT_EQ(redact_url(*url).find("tok%20en"), std::string::npos);
}

TEST(MaxMessageSize, ReadsTheFirstAttributeCappedAt64000) {
  struct Case {
    std::string sdp;
    uint64_t want;
  } cases[] = {
      {"v=0\r\n", 64000},
      {"a=max-message-size:262144\r\n", 64000},
      {"a=max-message-size:1200\r\n", 1200},
      {"a=max-message-size:+1200\n", 1200},
      {"a=max-message-size:0\r\n", 0},
      {"a=max-message-size:abc\r\na=max-message-size:100\r\n", 64000},
      {"  a=max-message-size:  900  \r\n", 900},
  };
  for (const auto& c : cases) EXPECT_EQ(max_message_size_from_sdp(c.sdp), c.want) << c.sdp;
}

TEST(Backoff, CeilingsDoubleToSevenSecondsAndJitterStaysBelow) {
  const int64_t ceilings[] = {300, 600, 1200, 2400, 4800, 7000, 7000, 7000, 7000, 7000};
  for (uint32_t n = 1; n <= 10; ++n) {
    EXPECT_EQ(backoff_ceiling(n).count(), ceilings[n - 1]);
    for (int64_t ns : {0LL, 1LL, 300'000'000LL, 999'999'999LL}) {
      auto d = backoff_delay(n, WallTime{} + std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(ns));
      EXPECT_LE(d.count(), ceilings[n - 1]);
      EXPECT_EQ(d.count(), static_cast<int64_t>(ns % (ceilings[n - 1] + 1)));
    }
  }
  EXPECT_EQ(backoff_delay(1, WallTime{} - std::chrono::seconds(5)).count(), 0);  // before the epoch
}

TEST(DataStallWatch, AQueueThatStopsShrinkingIsReportedAtTheLimitAndAgainWhileItLasts) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  struct Step {
    int at_s;
    uint64_t queued;
    bool stalled;
  };
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"an empty queue never stalls", {{0, 0, false}, {30, 0, false}}},
      {"a draining queue is alive", {{0, 900, false}, {6, 800, false}, {12, 700, false}, {18, 10, false}}},
      {"one that only grows is stuck",
       {{0, 100, false}, {5, 200, false}, {10, 300, true}, {15, 300, false}, {20, 400, true}}},
      {"moving again starts the clock anew",
       {{0, 100, false}, {9, 100, false}, {10, 50, false}, {19, 60, false}, {20, 60, true}}},
      {"emptied, it starts from nothing", {{0, 100, false}, {9, 0, false}, {10, 100, false}, {19, 100, false}}},
  };
  for (const auto& [name, steps] : cases) {
    DataStallWatch watch(10s);
    for (const auto& step : steps)
      EXPECT_EQ(watch.stalled(step.queued, t0 + std::chrono::seconds(step.at_s)), step.stalled)
          << name << " at " << step.at_s << " s";
  }
}

TEST(ReliableHistory, KeepsWhatWasInFlightForAResend) {
  ReliableHistory h(100);
  for (uint32_t s = 1; s <= 5; ++s) h.push(s, std::string(10, 'x'));
  auto again = h.after(2);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again.front().first, 3u);
  // Over budget, the oldest go first; the newest stay.
  for (uint32_t s = 6; s <= 20; ++s) h.push(s, std::string(10, 'x'));
  EXPECT_EQ(h.after(0).front().first, 11u);
  EXPECT_EQ(h.after(0).back().first, 20u);
}

TEST(ReliableHistory, AResendStopsAtTheFirstRefusalAndKeepsTheRestForTheNext) {
  ReliableHistory h(1000);
  for (uint32_t s : {1u, 2u, 4u, 5u}) h.push(s, "p" + std::to_string(s));  // 3 was refused when first sent
  struct Case {
    uint32_t after;
    int refused_send;  // the n-th send (from 1) the channel refuses; 0: none
    std::vector<std::string> sent;
    std::optional<uint32_t> left_after;
  };
  const std::vector<Case> cases = {
      {0, 0, {"p1", "p2", "p4", "p5"}, std::nullopt},
      {1, 1, {}, 1u},
      {1, 2, {"p2"}, 2u},
      {2, 2, {"p4"}, 4u},
      {1, 3, {"p2", "p4"}, 4u},
      {5, 1, {}, std::nullopt},  // nothing after the last
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    int n = 0;
    auto left = h.resend(c.after, [&](const std::string& bytes) {
      if (++n == c.refused_send) return false;
      sent.push_back(bytes);
      return true;
    });
    EXPECT_EQ(sent, c.sent) << c.after << "/" << c.refused_send;
    EXPECT_EQ(left, c.left_after) << c.after << "/" << c.refused_send;
    // The next resend from there sends the refused packet first.
    if (left) {
      std::vector<std::string> next;
      EXPECT_FALSE(h.resend(*left, [&](const std::string& b) { return next.push_back(b), true; }));
      ASSERT_FALSE(next.empty());
      EXPECT_EQ(next.back(), "p5");
    }
  }
}

TEST(Redaction, JoinAndRefreshTokenNeverRenderCredentials) {
  livekit::SignalResponse r;
  auto* s = r.mutable_join()->add_ice_servers();
  s->add_urls("turn:turn.example:3478");
  s->set_username("turn-user-secret");
  s->set_credential("turn-pass-secret");
  auto text = redacted_debug(r);
  EXPECT_EQ(text.find("turn-user-secret"), std::string::npos);
  EXPECT_EQ(text.find("turn-pass-secret"), std::string::npos);
  EXPECT_NE(text.find("turn.example"), std::string::npos);
  livekit::SignalResponse refresh;
  refresh.set_refresh_token("eyJ.secret.token");
  EXPECT_EQ(redacted_debug(refresh).find("secret"), std::string::npos);
  EngineEvent e = ev::RefreshToken{"wss://x", "eyJ.secret.token"};
  EXPECT_EQ(describe(e).find("secret"), std::string::npos);
}

// The announcements the reconnection waits on arrive whole (protobuf and
// reply sender intact) and end their wait on the room's answer or on a
// dropped sender. A miscompiled event temporary shows here as a garbled
// join, a double free, or a wait that never ends.
TEST(EngineEvents, AnnouncementsArriveWholeAndWaitForTheAnswer) {
  auto ex = runtime().executor();
  auto events = std::make_shared<EngineEventChannel>(ex);
  livekit::JoinResponse join;
  join.mutable_participant()->set_sid("PA_" + std::string(40, 'j'));
  join.mutable_participant()->set_identity("identity-long-enough-to-live-on-the-heap");
  for (int i = 0; i < 3; ++i) join.add_ice_servers()->add_urls("turn:turn" + std::to_string(i) + ".example:3478");
  livekit::ReconnectResponse reconnect;
  reconnect.set_last_message_seq(41);
  reconnect.add_ice_servers()->set_username("a-user-name-longer-than-the-short-string-buffer");

  auto finished = std::make_shared<std::atomic<int>>(0);
  auto run = [&](Task<void> t) { asio::co_spawn(ex, std::move(t), [finished](std::exception_ptr) { ++*finished; }); };
  run(announce<ev::SignalRestarted>(ex, *events, join));
  run(announce<ev::SignalResumed>(ex, *events, reconnect));
  run(announce<ev::Restarting>(ex, *events));

  std::vector<EngineEvent> got;
  for (int i = 0; i < 3; ++i) {
    auto e = runtime().block_on(events->receive());
    ASSERT_TRUE(e);
    got.push_back(std::move(*e));
  }
  // Nobody has answered yet: every announcement still waits.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(finished->load(), 0);
  for (auto& e : got) {
    if (auto* r = std::get_if<ev::SignalRestarted>(&e)) {
      EXPECT_EQ(r->join_response.SerializeAsString(), join.SerializeAsString());
      r->tx.reply();
    } else if (auto* m = std::get_if<ev::SignalResumed>(&e)) {
      EXPECT_EQ(m->reconnect_response.SerializeAsString(), reconnect.SerializeAsString());
      m->tx.reply();
    } else {
      ASSERT_TRUE(std::holds_alternative<ev::Restarting>(e));
    }
  }
  // The two answered end; dropping the unanswered event ends the third.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (finished->load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(finished->load(), 2);
  got.clear();
  while (finished->load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(finished->load(), 3);
}

// ---- against the server ----------------------------------------------------------

// The client's reader and pinger run on after connect; closing it, or just
// letting go of it, must end them without either touching the freed client
// afterwards (the pinger wakes within one ping interval of the join).
TEST(EngineSignal, ClosingOrDroppingTheClientEndsItsLoopsBeforeItIsFreed) {
  SfuServer sfu;
  (void)loopback_options();
  struct Case {
    const char* name;
    bool close_first;
  } cases[] = {{"closed then dropped", true}, {"dropped while live", false}};
  std::vector<std::weak_ptr<SignalClient>> released;
  std::chrono::seconds ping_interval{0};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto identity = "peer-" + std::to_string(n++);
    auto joined = runtime().block_on(SignalClient::connect(
        runtime().executor(), sfu.url(), SfuServer::token(identity, "signal-close"), SignalOptions{}));
    ASSERT_TRUE(joined) << joined.error().display();
    ping_interval = std::chrono::seconds(joined->join.ping_interval());
    ASSERT_GT(ping_interval.count(), 0);
    auto client = std::move(joined->client);
    ASSERT_TRUE(client->is_connected());
    if (c.close_first) {
      auto started = std::chrono::steady_clock::now();
      runtime().block_on(client->close());
      EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // the pinger does not hold it up
      EXPECT_FALSE(client->is_connected());
      EXPECT_FALSE(client->send_checked(livekit::SignalRequest{}));
    }
    released.emplace_back(client);
    client.reset();
    // A loop hands in its end token just before its frame lets go of the
    // client, so the last reference may go a moment after close returns.
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (!released.back().expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(released.back().expired()) << "a loop keeps the client alive";
  }
  // Past the next ping: a loop that still held the freed client would touch it here.
  std::this_thread::sleep_for(ping_interval + 1s);
  for (auto& w : released) EXPECT_TRUE(w.expired());
}

TEST(EngineSignal, AStoppedServerEndsClosesWithinTheirLimitAndConnectsAtTheirDeadline) {
  SfuServer sfu;
  (void)loopback_options();
  auto joined = runtime().block_on(SignalClient::connect(runtime().executor(), sfu.url(),
                                                         SfuServer::token("held", "signal-stopped"), SignalOptions{}));
  ASSERT_TRUE(joined) << joined.error().display();
  auto client = std::move(joined->client);
  sfu.pause();
  // The reader's read never sees the close answered; the close ends anyway.
  auto started = std::chrono::steady_clock::now();
  runtime().block_on(client->close());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  // Joins (and restarts) against the frozen server, their deadlines landing
  // in each step of the connect: each one times out, and none trips the
  // stream's own timeout bookkeeping (which aborts the process).
  int n = 0;
  for (int round = 0; round < 3; ++round) {
    for (int ms : {15, 40, 80, 150, 250}) {
      SignalOptions options;
      options.connect_timeout = std::chrono::milliseconds(ms);
      auto identity = "frozen-" + std::to_string(n++);
      auto failed = runtime().block_on(SignalClient::connect(runtime().executor(), sfu.url(),
                                                             SfuServer::token(identity, "signal-stopped"), options));
      ASSERT_FALSE(failed) << ms << " ms";
      EXPECT_EQ(failed.error().kind, SignalError::Kind::Timeout) << ms << " ms: " << failed.error().display();
    }
  }
  sfu.resume();
  auto again = runtime().block_on(SignalClient::connect(runtime().executor(), sfu.url(),
                                                        SfuServer::token("after", "signal-stopped"), SignalOptions{}));
  ASSERT_TRUE(again) << again.error().display();
  runtime().block_on(again->client->close());
}

TEST(EngineJoin, BadCredentialsFailAtOnceWithTheFinalError) {
  SfuServer sfu;
  struct Case {
    std::string token;
    int status;
  } cases[] = {
      {SfuServer::token("alice", "r1", "wrong-secret"), 401},
      {SfuServer::token("alice", "r1", test::kApiSecret, /*room_join=*/false), 403},
  };
  for (const auto& c : cases) {
    auto options = loopback_options();
    options.join_retries = 3;
    auto started = std::chrono::steady_clock::now();
    auto r = runtime().block_on(RtcEngine::connect(runtime().executor(), sfu.url(), c.token, options));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_auth_rejection()) << r.error().display();
    ASSERT_TRUE(r.error().signal);
    EXPECT_EQ(r.error().signal->http_status, c.status);
    EXPECT_EQ(r.error().display().rfind("signal failure: ", 0), 0u);
    EXPECT_LT(took, 2s);  // no retries
  }
}

TEST(EngineJoin, NoServerIsRetriedThenFails) {
  auto options = loopback_options();
  options.join_retries = 2;
  options.signal.connect_timeout = 500ms;
  // A port nobody listens on: refused at once, three attempts.
  auto r = runtime().block_on(RtcEngine::connect(runtime().executor(), "ws://127.0.0.1:1", "t", options));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is_auth_rejection());
  EXPECT_EQ(r.error().kind, EngineError::Kind::Signal);
}

TEST(EngineData, TwoEnginesExchangeReliableAndLossyPacketsWithTopicsAndDestinations) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "data-room");
  auto bob = join(sfu, "bob", "data-room");
  auto carol = join(sfu, "carol", "data-room");
  auto alice_sid = alice.engine().session()->local_participant_sid();
  ASSERT_EQ(alice_sid.rfind("PA_", 0), 0u);

  // Reliable, to everyone.
  auto sent = runtime().block_on(alice.engine().publish_data(user_packet("hello", "chat"), DataPacketKind::Reliable));
  ASSERT_TRUE(sent) << sent.error().display();
  for (auto* who : {&bob, &carol}) {
    auto got = who->log->wait_for<ev::Data>(10s, [](const ev::Data& d) { return d.payload == "hello"; });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->topic, "chat");
    EXPECT_EQ(got->kind, DataPacketKind::Reliable);
    // The server's word on the sender, never the packet's own claim.
    EXPECT_EQ(got->participant_identity, "alice");
    EXPECT_EQ(got->participant_sid, alice_sid);
  }

  // Reliable, to carol only: bob never sees it.
  ASSERT_TRUE(runtime().block_on(
      bob.engine().publish_data(user_packet("for carol", "dm", {"carol"}), DataPacketKind::Reliable)));
  auto dm = carol.log->wait_for<ev::Data>(10s, [](const ev::Data& d) { return d.payload == "for carol"; });
  ASSERT_TRUE(dm);
  EXPECT_EQ(dm->participant_identity, "bob");
  EXPECT_EQ(dm->topic, "dm");

  // Lossy, the other way; loopback loses nothing in practice, but one of a
  // few is all a lossy channel promises.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(runtime().block_on(carol.engine().publish_data(user_packet("ping", "cursor"), DataPacketKind::Lossy)));
  auto lossy = alice.log->wait_for<ev::Data>(10s, [](const ev::Data& d) { return d.payload == "ping"; });
  ASSERT_TRUE(lossy);
  EXPECT_EQ(lossy->kind, DataPacketKind::Lossy);
  EXPECT_EQ(lossy->topic, "cursor");
  EXPECT_EQ(lossy->participant_identity, "carol");
  EXPECT_FALSE(bob.log->wait_for<ev::Data>(300ms, [](const ev::Data& d) { return d.payload == "for carol"; }));

  // Over the negotiated message size: refused, not sent in pieces.
  auto big = runtime().block_on(
      alice.engine().publish_data(user_packet(std::string(70000, 'x'), "big"), DataPacketKind::Reliable));
  EXPECT_FALSE(big);

  for (auto* j : {&alice, &bob, &carol}) runtime().block_on(j->engine().close());
  auto gone = alice.log->wait_for<ev::Disconnected>(5s);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->reason, livekit::CLIENT_INITIATED);
}

TEST(EngineData, ARefusedReliableSendIsReportedAsFailed) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "refuse-room");
  auto bob = join(sfu, "bob", "refuse-room");
  ASSERT_TRUE(runtime().block_on(alice.engine().publish_data(user_packet("first", "t"), DataPacketKind::Reliable)));
  alice.engine().session()->simulate_data_channel_failure_for_test(true);
  auto refused = runtime().block_on(alice.engine().publish_data(user_packet("refused", "t"), DataPacketKind::Reliable));
  EXPECT_FALSE(refused);
  alice.engine().session()->simulate_data_channel_failure_for_test(false);
  // The queue is not stalled by the refused packet, and the refused packet
  // does not come back later.
  ASSERT_TRUE(runtime().block_on(alice.engine().publish_data(user_packet("after", "t"), DataPacketKind::Reliable)));
  ASSERT_TRUE(bob.log->wait_for<ev::Data>(10s, [](const ev::Data& d) { return d.payload == "after"; }));
  EXPECT_FALSE(bob.log->wait_for<ev::Data>(200ms, [](const ev::Data& d) { return d.payload == "refused"; }));
  runtime().block_on(alice.engine().close());
  runtime().block_on(bob.engine().close());
}

TEST(EngineData, AResendTheChannelRefusesKeepsItsPlaceAheadOfLaterPackets) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "resend-room");
  auto bob = join(sfu, "bob", "resend-room");
  auto publish = [&](const std::string& payload) {
    return runtime().block_on(alice.engine().publish_data(user_packet(payload, "r"), DataPacketKind::Reliable));
  };
  ASSERT_TRUE(publish("m1"));
  ASSERT_TRUE(bob.log->wait_for<ev::Data>(10s, [](const ev::Data& d) { return d.payload == "m1"; }));
  // The server loses m2..m4 as a dying connection would, so the resume
  // asks for them again; the channel takes m2 of that re-send, then refuses.
  ASSERT_EQ(sfu.admin("faults", {{"identity", "alice"}, {"dropReliable", true}}), 200);
  for (auto* m : {"m2", "m3", "m4"}) ASSERT_TRUE(publish(m));
  ASSERT_EQ(sfu.admin("faults", {{"identity", "alice"}, {"dropReliable", false}}), 200);
  alice.engine().session()->refuse_data_channel_sends_for_test(1);
  ASSERT_EQ(sfu.admin("drop-signal", {{"identity", "alice"}}), 200);
  ASSERT_TRUE(alice.log->saw<ev::Resumed>(20s));
  // While m3 waits, a later packet is refused rather than sent ahead of it.
  EXPECT_FALSE(publish("m5"));
  alice.engine().session()->simulate_data_channel_failure_for_test(false);
  ASSERT_TRUE(publish("m6"));
  std::vector<std::string> got;
  while (auto d = bob.log->wait_for<ev::Data>(got.size() < 4 ? 10s : 300ms,
                                              [](const ev::Data& data) { return data.topic == "r"; }))
    got.push_back(d->payload);
  EXPECT_EQ(got, (std::vector<std::string>{"m2", "m3", "m4", "m6"}));
  runtime().block_on(alice.engine().close());
  runtime().block_on(bob.engine().close());
}

TEST(EngineReconnect, ADroppedSignalConnectionResumesTheSameSession) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "resume-room");
  auto bob = join(sfu, "bob", "resume-room");
  auto sid = alice.engine().session()->local_participant_sid();
  auto session_before = alice.engine().session();
  ASSERT_TRUE(runtime().block_on(alice.engine().publish_data(user_packet("before", "t"), DataPacketKind::Reliable)));
  ASSERT_TRUE(bob.log->wait_for<ev::Data>(10s, [](const ev::Data& d) { return d.payload == "before"; }));

  ASSERT_EQ(sfu.admin("drop-signal", {{"identity", "alice"}}), 200);
  ASSERT_TRUE(alice.log->saw<ev::Resuming>(10s));
  ASSERT_TRUE(alice.log->saw<ev::SignalResumed>(10s));
  ASSERT_TRUE(alice.log->saw<ev::Resumed>(20s));
  EXPECT_EQ(alice.engine().session(), session_before);
  EXPECT_EQ(alice.engine().session()->local_participant_sid(), sid);

  // Data keeps flowing both ways, nothing reliable lost.
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(runtime().block_on(
        alice.engine().publish_data(user_packet("m" + std::to_string(i), "t"), DataPacketKind::Reliable)));
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(bob.log->wait_for<ev::Data>(10s, [i](const ev::Data& d) {
      return d.payload == "m" + std::to_string(i);
    })) << i;
  ASSERT_TRUE(runtime().block_on(bob.engine().publish_data(user_packet("back", "t"), DataPacketKind::Reliable)));
  ASSERT_TRUE(alice.log->wait_for<ev::Data>(10s, [](const ev::Data& d) { return d.payload == "back"; }));
  EXPECT_FALSE(alice.log->saw<ev::Restarting>(10ms));
  runtime().block_on(alice.engine().close());
  runtime().block_on(bob.engine().close());
}

// A data path that dies behind a live connection: the server stops reading
// and sending alice's SCTP while her media and signalling go on. The engine
// sees a queue only once the SCTP stack's own send buffer (2 MB) is full, so
// alice publishes past it and then nothing more: the liveness check must
// notice the queue standing still by its own clock, and mend it with a
// resume, after which everything queued reaches bob.
TEST(EngineReconnect, ADeadDataPathBehindALiveConnectionIsNoticedAndResumed) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "stall-room");
  auto bob = join(sfu, "bob", "stall-room");
  auto publish = [&](const std::string& payload) {
    return runtime().block_on(alice.engine().publish_data(user_packet(payload, "s"), DataPacketKind::Reliable));
  };
  ASSERT_TRUE(publish("before"));
  ASSERT_TRUE(bob.log->wait_for<ev::Data>(10s, [](const ev::Data& d) { return d.payload == "before"; }));

  ASSERT_EQ(sfu.admin("faults", {{"identity", "alice"}, {"stallData", true}}), 200);
  const std::string filler(60000, 'x');
  constexpr int kPackets = 45;  // 2.7 MB
  for (int i = 0; i < kPackets; ++i) ASSERT_TRUE(publish(std::to_string(i) + " " + filler));
  const auto queued = std::chrono::steady_clock::now();
  ASSERT_TRUE(alice.log->saw<ev::Resuming>(25s)) << "the dead data path went unnoticed";
  EXPECT_GE(std::chrono::steady_clock::now() - queued, 9s) << "a queue that had stood still briefly was taken as dead";
  ASSERT_EQ(sfu.admin("faults", {{"identity", "alice"}, {"stallData", false}}), 200);
  ASSERT_TRUE(alice.log->saw<ev::Resumed>(30s));
  for (int i = 0; i < kPackets; ++i) {
    const std::string want = std::to_string(i) + " " + filler;
    ASSERT_TRUE(bob.log->wait_for<ev::Data>(30s, [&](const ev::Data& d) { return d.payload == want; })) << i;
  }
  EXPECT_EQ(sfu.connected("alice"), 1);
  runtime().block_on(alice.engine().close());
  runtime().block_on(bob.engine().close());
}

TEST(EngineReconnect, LeaveWithReconnectRestartsWithANewSession) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "restart-room");
  auto bob = join(sfu, "bob", "restart-room");
  auto session_before = alice.engine().session();
  ASSERT_EQ(sfu.admin("leave", {{"identity", "alice"}, {"action", "reconnect"}}), 200);
  ASSERT_TRUE(alice.log->saw<ev::Restarting>(10s));
  auto restarted = alice.log->wait_for<ev::SignalRestarted>(10s);
  ASSERT_TRUE(restarted);
  // The new join arrives whole: a new participant sid for the same identity.
  EXPECT_EQ(restarted->join_response.participant().identity(), "alice");
  EXPECT_NE(restarted->join_response.participant().sid(), session_before->local_participant_sid());
  ASSERT_TRUE(alice.log->saw<ev::Restarted>(20s));
  EXPECT_NE(alice.engine().session(), session_before);
  EXPECT_TRUE(session_before->is_closed());
  ASSERT_TRUE(
      runtime().block_on(alice.engine().publish_data(user_packet("after restart", "t"), DataPacketKind::Reliable)));
  auto got = bob.log->wait_for<ev::Data>(10s, [](const ev::Data& d) { return d.payload == "after restart"; });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->participant_sid, alice.engine().session()->local_participant_sid());
  runtime().block_on(alice.engine().close());
  runtime().block_on(bob.engine().close());
}

TEST(EngineRequests, EachResponseFindsTheWaiterOfItsOwnIdRegisteredBeforeTheSend) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "request-room");
  auto& engine = alice.engine();
  auto metadata_request = [](uint32_t id) {
    livekit::SignalRequest r;
    r.mutable_update_metadata()->set_metadata("m" + std::to_string(id));
    r.mutable_update_metadata()->set_request_id(id);
    return r;
  };
  auto* client = engine.session()->signal_client().get();
  uint32_t first = client->next_request_id(), second = client->next_request_id();
  auto w_first = engine.expect_response(first);
  auto w_replaced = engine.expect_response(second);
  auto w_second = engine.expect_response(second);
  // The replaced waiter ends at once, without a response.
  EXPECT_FALSE(runtime().block_on(w_replaced.wait()));
  // Sent in the other order; each waiter gets its own. The token carries no
  // right to change metadata, so the server refuses both.
  ASSERT_TRUE(runtime().block_on(engine.send_request(metadata_request(second))));
  ASSERT_TRUE(runtime().block_on(engine.send_request(metadata_request(first))));
  for (auto [waiter, id] : {std::pair{&w_second, second}, std::pair{&w_first, first}}) {
    auto got = runtime().block_on(with_timeout(waiter->wait(), 5s));
    ASSERT_TRUE(got && *got) << id;
    EXPECT_EQ((*got)->request_id(), id);
    EXPECT_EQ((*got)->reason(), livekit::RequestResponse_Reason_NOT_ALLOWED);
  }
  // A response nobody waits for is dropped; a waiter registered after it
  // came waits on.
  uint32_t late = client->next_request_id();
  ASSERT_TRUE(runtime().block_on(engine.send_request(metadata_request(late))));
  std::this_thread::sleep_for(500ms);
  auto w_late = engine.expect_response(late);
  EXPECT_FALSE(runtime().block_on(with_timeout(w_late.wait(), 300ms)));
  runtime().block_on(engine.close());
}

// Records the back-off waits instead of sleeping.
class RecordingClock final : public EngineClock {
 public:
  WallTime wall_now() override {
    std::lock_guard lock(mutex);
    // Moves the sub-second part so each attempt draws a different delay.
    now += std::chrono::nanoseconds(123'456'789);
    return now;
  }
  Task<bool> sleep(std::chrono::milliseconds d, CancellationToken stop) override {
    {
      std::lock_guard lock(mutex);
      waits.push_back(d);
    }
    co_return !stop.is_cancelled();
  }
  std::mutex mutex;
  WallTime now = WallTime{} + std::chrono::seconds(1'700'000'000);
  std::vector<std::chrono::milliseconds> waits;
};

TEST(EngineReconnect, AServerThatStaysAwayIsTriedTenTimesWithJitteredBackoff) {
  RecordingClock clock;
  auto sfu = std::make_unique<SfuServer>();
  auto alice = join(*sfu, "alice", "gone-room", clock);
  sfu->stop();  // the server dies for good
  ASSERT_TRUE(alice.log->saw<ev::Resuming>(10s));
  auto gone = alice.log->wait_for<ev::Disconnected>(60s);
  ASSERT_TRUE(gone);
  std::lock_guard lock(clock.mutex);
  ASSERT_EQ(clock.waits.size(), kReconnectAttempts);
  for (uint32_t n = 1; n <= kReconnectAttempts; ++n) EXPECT_LE(clock.waits[n - 1], backoff_ceiling(n)) << n;
  // A failed resume turns the rest of the run into restarts: one of each announced.
  auto names = alice.log->names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Restarting"), 1);
  EXPECT_TRUE(alice.engine().is_closed());
}

}  // namespace
}  // namespace tavix::rtc_engine
