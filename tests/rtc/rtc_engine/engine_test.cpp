// The engine against the real test media server on 127.0.0.1: joins, data
// both ways, rejection, resume and restart; plus the pure pieces.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "base/runtime.hpp"
#include "rtc/native/sctp_watch.hpp"
#include "rtc/rtc_engine/answer_watch.hpp"
#include "rtc/rtc_engine/data_channel_queues.hpp"
#include "rtc/rtc_engine/data_stall_watch.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"
#include "rtc/rtc_engine/max_message_size.hpp"
#include "rtc/rtc_engine/publish_reply.hpp"
#include "rtc/rtc_engine/reliable_history.hpp"
#include "rtc/rtc_engine/rtc_engine.hpp"
#include "rtc/rtc_engine/rtc_session_test_access.hpp"
#include "rtc/rtc_engine/signal_client.hpp"
#include "tavix_test/eventually.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/test_runtime.hpp"
#include "tests/rtc/rtc_engine/sfu_fixture.hpp"

namespace tavix::rtc_engine {
namespace {

using namespace std::chrono_literals;

// A reconnection still waiting while the process exits reads the system
// clock from its thread after exit has destroyed the statics made before
// that wait began. The clock serves it then: a handler run at exit, after
// every static constructed since, reads it. A clock destroyed at exit is a
// call on a dead object, which the sanitizer build's vptr check ends.
TEST(EngineClockDeathTest, TheSystemClockStillServesAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] {
          (void)system_engine_clock().wall_now();
          std::_Exit(0);
        });
        (void)system_engine_clock().wall_now();
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}
using test::eventually;
using test::SfuServer;

template <class F>
std::chrono::milliseconds timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

Runtime& runtime() {
  static Runtime& rt = test::test_runtime(Runtime::Options{.workers = 4, .blocking_threads = 1, .name = "engine-test"});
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

namespace {
// An SCTP packet: the common header, then each chunk as type and body,
// padded to four bytes as on the wire.
std::vector<uint8_t> sctp_packet(const std::vector<std::pair<uint8_t, std::size_t>>& chunks) {
  std::vector<uint8_t> out(12, 0);
  for (auto [type, body] : chunks) {
    const std::size_t length = 4 + body;
    out.insert(out.end(), {type, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xff)});
    out.resize(out.size() + body + ((4 - length % 4) % 4), 0xab);
  }
  return out;
}
}  // namespace

TEST(SctpWatch, PacketsAreJudgedByTheChunksTheyCarry) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool demands, answers;
  };
  auto cut = [](std::vector<uint8_t> p, std::size_t n) {
    p.resize(n);
    return p;
  };
  auto lying = [](std::vector<uint8_t> p, uint16_t length) {
    p[14] = static_cast<uint8_t>(length >> 8);
    p[15] = static_cast<uint8_t>(length & 0xff);
    return p;
  };
  const std::vector<Case> cases = {
      {"data", sctp_packet({{0, 37}}), true, false},
      {"i-data", sctp_packet({{64, 20}}), true, false},
      {"heartbeat", sctp_packet({{4, 40}}), true, false},
      {"forward tsn", sctp_packet({{192, 4}}), true, false},
      {"sack alone", sctp_packet({{3, 12}}), false, true},
      {"heartbeat ack", sctp_packet({{5, 40}}), false, true},
      {"abort", sctp_packet({{6, 0}}), false, true},
      {"sack bundled before data, odd lengths padded", sctp_packet({{3, 13}, {0, 5}}), true, true},
      {"an unknown chunk", sctp_packet({{0x7f, 8}}), false, false},
      {"the handshake's init and cookie echo", sctp_packet({{1, 16}, {10, 20}}), false, false},
      {"the common header alone", sctp_packet({}), false, false},
      {"shorter than the common header", cut(sctp_packet({{0, 8}}), 11), false, false},
      {"a chunk cut short", cut(sctp_packet({{0, 8}}), 14), false, false},
      {"a chunk that claims more than the packet", lying(sctp_packet({{0, 8}}), 400), false, false},
      {"a chunk that claims less than its header", lying(sctp_packet({{0, 8}, {3, 4}}), 2), false, false},
      {"a bad chunk after a good one", lying(sctp_packet({{3, 4}, {0, 8}}), 8), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(livekit_ffi::sctp_packet_demands_answer(c.packet), c.demands) << c.name;
    EXPECT_EQ(livekit_ffi::sctp_packet_answers(c.packet), c.answers) << c.name;
  }
}

TEST(SctpWatch, TheWaitRunsFromTheFirstUnansweredPacketUntilAnAnswer) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  livekit_ffi::SctpActivity a;
  EXPECT_FALSE(a.unanswered_for(t0));
  a.on_sent(sctp_packet({{3, 12}}), t0);  // a SACK of ours asks for nothing
  EXPECT_FALSE(a.unanswered_for(t0 + 5s));
  a.on_sent(sctp_packet({{0, 10}}), t0 + 1s);
  a.on_sent(sctp_packet({{0, 10}}), t0 + 3s);  // a later one keeps the first's start
  EXPECT_EQ(a.unanswered_for(t0 + 11s), 10s);
  a.on_received(sctp_packet({{0, 10}}), t0 + 11s);  // the peer's own data answers nothing
  EXPECT_EQ(a.unanswered_for(t0 + 12s), 11s);
  a.on_received(sctp_packet({{3, 12}}), t0 + 12s);
  EXPECT_FALSE(a.unanswered_for(t0 + 13s));
  a.on_sent(sctp_packet({{4, 40}}), t0 + 20s);
  EXPECT_EQ(a.unanswered_for(t0 + 21s), 1s);
}

namespace {
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(v >> shift));
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
// One DATA chunk in a packet: B is flag 2, E flag 1.
std::vector<uint8_t> data_packet(uint32_t tsn, uint16_t stream, uint8_t flags, uint32_t ppid = 53) {
  std::vector<uint8_t> out(12, 0);
  out.insert(out.end(), {0, flags, 0, 20});
  put32(out, tsn);
  put16(out, stream);
  put16(out, 0);
  put32(out, ppid);
  put32(out, 0xabababab);  // four bytes of payload
  return out;
}
// One SACK: the cumulative ack and gap blocks as offsets from it.
std::vector<uint8_t> sack_packet(uint32_t cumulative, std::vector<std::pair<uint16_t, uint16_t>> gaps = {}) {
  std::vector<uint8_t> out(12, 0);
  const auto length = static_cast<uint16_t>(16 + 4 * gaps.size());
  out.insert(out.end(), {3, 0});
  put16(out, length);
  put32(out, cumulative);
  put32(out, 65536);
  put16(out, static_cast<uint16_t>(gaps.size()));
  put16(out, 0);
  for (auto [start, end] : gaps) {
    put16(out, start);
    put16(out, end);
  }
  return out;
}
}  // namespace

// What the peer acknowledged of each stream, counted in sending order: the
// prefix of messages whose every fragment it has.
TEST(SctpWatch, DeliveredMessagesAreTheAcknowledgedPrefixOfEachStream) {
  constexpr uint8_t kWhole = 3, kFirst = 2, kMiddle = 0, kLast = 1;
  struct Sent {
    uint32_t tsn;
    uint16_t stream;
    uint8_t flags;
    uint32_t ppid = 53;
  };
  struct Case {
    const char* name;
    std::vector<Sent> sent;
    std::vector<std::vector<uint8_t>> sacks;
    uint64_t on_1, on_3;  // delivered on streams 1 and 3 afterwards
  };
  const uint32_t w = 0xfffffffeu;  // just short of the wrap
  const std::vector<Case> cases = {
      {"nothing acknowledged", {{10, 1, kWhole}, {11, 1, kWhole}}, {}, 0, 0},
      {"a cumulative ack", {{10, 1, kWhole}, {11, 1, kWhole}, {12, 1, kWhole}}, {sack_packet(11)}, 2, 0},
      {"the channel's open handshake is not counted", {{10, 1, kWhole, 50}, {11, 1, kWhole}}, {sack_packet(11)}, 1, 0},
      {"a fragmented message counts once all its fragments are in",
       {{10, 1, kFirst}, {11, 1, kMiddle}, {12, 1, kLast}, {13, 1, kWhole}},
       {sack_packet(11), sack_packet(13)},
       2,
       0},
      {"half a message is not delivered", {{10, 1, kFirst}, {11, 1, kLast}}, {sack_packet(10)}, 0, 0},
      {"a gap-acknowledged message waits behind a hole in its stream",
       {{10, 1, kWhole}, {11, 1, kWhole}, {12, 1, kWhole}},
       {sack_packet(9, {{2, 3}})},
       0,
       0},
      {"a hole in another stream holds nothing back",
       {{10, 3, kWhole}, {11, 1, kWhole}, {12, 1, kWhole}},
       {sack_packet(9, {{2, 3}})},
       2,
       0},
      {"retransmissions are not counted again",
       {{10, 1, kWhole}, {11, 1, kWhole}, {10, 1, kWhole}, {11, 1, kWhole}},
       {sack_packet(11)},
       2,
       0},
      {"streams are counted apart", {{10, 1, kWhole}, {11, 3, kWhole}, {12, 3, kWhole}}, {sack_packet(12)}, 1, 2},
      {"across the TSN wrap",
       {{w, 1, kWhole}, {w + 1, 1, kFirst}, {0, 1, kLast}, {1, 1, kWhole}},
       {sack_packet(0)},
       2,
       0},
      {"an old SACK after a newer one takes nothing back",
       {{10, 1, kWhole}, {11, 1, kWhole}},
       {sack_packet(11), sack_packet(10)},
       2,
       0},
  };
  for (const auto& c : cases) {
    livekit_ffi::SctpActivity a;
    for (const auto& d : c.sent) a.on_sent(data_packet(d.tsn, d.stream, d.flags, d.ppid));
    for (const auto& sack : c.sacks) a.on_received(sack);
    EXPECT_EQ(a.delivered_messages(1), c.on_1) << c.name;
    EXPECT_EQ(a.delivered_messages(3), c.on_3) << c.name;
  }

  // The notice fires once, on the acknowledgement that grows a count.
  livekit_ffi::SctpActivity a;
  int notices = 0;
  a.on_next_delivery([&] { ++notices; });
  a.on_sent(data_packet(1, 1, kWhole));
  a.on_sent(data_packet(2, 1, kWhole));
  a.on_received(sack_packet(0));
  EXPECT_EQ(notices, 0);
  a.on_received(sack_packet(1));
  a.on_received(sack_packet(2));
  EXPECT_EQ(notices, 1);
}

TEST(AnswerWatch, AWaitIsReportedAtTheLimitAndAgainWhileItLasts) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  struct Step {
    int at_s;
    std::optional<int> waited_s;
    bool dead;
  };
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"nothing owed", {{0, std::nullopt, false}, {30, std::nullopt, false}}},
      {"answered in time", {{0, 1, false}, {5, 9, false}, {6, std::nullopt, false}, {20, 9, false}}},
      {"unanswered", {{0, 9, false}, {1, 10, true}, {5, 14, false}, {11, 20, true}, {21, 30, true}}},
      {"answered, then owed again from nothing",
       {{0, 10, true}, {1, std::nullopt, false}, {2, 10, true}, {3, 11, false}}},
  };
  for (const auto& [name, steps] : cases) {
    AnswerWatch watch(10s);
    for (const auto& step : steps) {
      std::optional<std::chrono::steady_clock::duration> waited;
      if (step.waited_s) waited = std::chrono::seconds(*step.waited_s);
      EXPECT_EQ(watch.dead(waited, t0 + std::chrono::seconds(step.at_s)), step.dead) << name << " at " << step.at_s;
    }
  }
}

// An association that mostly receives, as the subscriber's does while
// others share and point: its heartbeat goes out once, then the peer's data
// comes every 40 ms and every second packet of it is acknowledged by a SACK
// of ours. Each SACK puts the next heartbeat off, so a heartbeat whose answer
// was lost (as one was on a loaded machine) is never asked again while the
// data comes. The watch, read each second as the engine reads it, must take
// only a path that shows nothing of the peer for dead.
TEST(SctpWatch, AReceivingAssociationIsJudgedByWhatThePeerStillSends) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  constexpr uint8_t kWhole = 3;
  enum class Peer { Silent, NewData, Repeats };
  struct Case {
    const char* name;
    bool our_data;  // whether we sent data of our own at the start, never acknowledged
    Peer peer;
    std::optional<int> dead_at_s;  // when the watch first reports it
  };
  const std::vector<Case> cases = {
      {"the peer's new data after a heartbeat whose answer was lost", false, Peer::NewData, std::nullopt},
      {"a silent peer", false, Peer::Silent, 10},
      {"a peer that only repeats what it sent", false, Peer::Repeats, 10},
      {"the peer's new data while our own waits for its acknowledgement", true, Peer::NewData, 10},
  };
  for (const auto& c : cases) {
    livekit_ffi::SctpActivity a;
    // Its TSNs run across the wrap.
    uint32_t peer_tsn = 0xffffff00u;
    a.on_received(data_packet(peer_tsn, 1, kWhole), t0 - 1s);
    a.on_sent(sack_packet(0), t0 - 1s);
    a.on_sent(sctp_packet({{4, 40}}), t0);  // the heartbeat, never answered
    if (c.our_data) a.on_sent(data_packet(7, 1, kWhole), t0);
    AnswerWatch watch(10s);
    std::optional<int> dead_at;
    int packets = 0;
    for (auto at = t0; at <= t0 + 25s; at += 40ms) {
      if (c.peer != Peer::Silent) {
        if (c.peer != Peer::Repeats) ++peer_tsn;
        a.on_received(data_packet(peer_tsn, 1, kWhole), at);
        if (++packets % 2 == 0) a.on_sent(sack_packet(0), at + 1ms);
      }
      const auto since = at - t0;
      if (since % 1s < 40ms && !dead_at && watch.dead(a.unanswered_for(at), at))
        dead_at = int(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    }
    EXPECT_EQ(dead_at, c.dead_at_s) << c.name;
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
  // What a resume from 4 cannot send again any more: 5 to 10.
  EXPECT_EQ(h.missing_after(4), 6u);
  EXPECT_EQ(h.missing_after(10), 0u);
  EXPECT_EQ(h.missing_after(15), 0u);
}

TEST(ReliableHistory, SequenceNumbersCompareAcrossTheWrap) {
  struct Case {
    uint32_t a, b;
    bool after;
  } cases[] = {
      {2, 1, true},           {1, 2, false},           {5, 5, false}, {0, 0xffffffffu, true},  // the counter wrapped
      {3, 0xfffffffeu, true}, {0xfffffffeu, 3, false},
  };
  for (const auto& c : cases) EXPECT_EQ(seq_after(c.a, c.b), c.after) << c.a << " after " << c.b;

  ReliableHistory h(1000);
  for (uint32_t s : {0xfffffffeu, 0xffffffffu, 0u, 1u}) h.push(s, "p" + std::to_string(s));
  auto again = h.take_after(0xfffffffeu);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].seq, 0xffffffffu);
  EXPECT_EQ(again[1].seq, 0u);
  EXPECT_EQ(again[2].seq, 1u);
  EXPECT_EQ(h.size(), 0u) << "taken out; they come back once sent again";
}

// The data-channel task's queues over a channel that records what it is
// handed and can be told to refuse.
class Queues : public testing::Test {
 protected:
  struct Sent {
    DataPacketKind kind;
    livekit::DataPacket packet;
  };
  std::shared_ptr<BoundedChannel<EngineResult<>>> publish(std::string payload, DataPacketKind kind,
                                                          uint64_t limit = 64000) {
    auto slot = std::make_shared<BoundedChannel<EngineResult<>>>(runtime().executor(), 1);
    livekit::DataPacket p;
    p.mutable_user()->set_payload(std::move(payload));
    queues->publish(std::move(p), kind, PublishReply(slot), limit);
    return slot;
  }
  std::vector<std::string> payloads(std::optional<DataPacketKind> kind = std::nullopt) {
    std::vector<std::string> out;
    for (const auto& s : sent)
      if (!kind || s.kind == *kind) out.push_back(s.packet.user().payload());
    return out;
  }
  std::vector<uint32_t> sequences() {
    std::vector<uint32_t> out;
    for (const auto& s : sent)
      if (s.kind == DataPacketKind::Reliable) out.push_back(s.packet.sequence());
    return out;
  }
  static std::optional<EngineResult<>> answer(BoundedChannel<EngineResult<>>& slot) { return slot.try_receive(); }
  void make(DataChannelQueues::Options options) {
    queues = std::make_unique<DataChannelQueues>(
        [this](DataPacketKind kind, const std::string& bytes) {
          if (refuse) return false;
          livekit::DataPacket p;
          p.ParseFromString(bytes);
          sent.push_back({kind, std::move(p)});
          return true;
        },
        options);
  }
  void SetUp() override { make({.reliable_threshold = 100, .lossy_threshold = 100}); }

  std::vector<Sent> sent;
  bool refuse = false;
  std::unique_ptr<DataChannelQueues> queues;
};

TEST_F(Queues, ReliablePacketsAreNumberedAndLossyOnesKeepTheirSequence) {
  auto r1 = publish("r1", DataPacketKind::Reliable);
  auto l1 = publish("l1", DataPacketKind::Lossy);
  auto r2 = publish("r2", DataPacketKind::Reliable);
  EXPECT_EQ(sequences(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(sent[1].packet.sequence(), 0u);
  EXPECT_EQ(queues->next_sequence(), 3u);
  for (auto* slot : {&r1, &l1, &r2}) {
    auto a = answer(**slot);
    ASSERT_TRUE(a);
    EXPECT_TRUE(*a);
  }
}

TEST_F(Queues, APacketOverTheNegotiatedSizeIsRefusedWithBothSizesAndAWarning) {
  test::LogCapture logs;
  livekit::DataPacket probe;
  probe.mutable_user()->set_payload("x");
  probe.set_sequence(1);
  const uint64_t size = probe.ByteSizeLong();
  auto fits = publish("x", DataPacketKind::Reliable, size);
  auto over = publish("xy", DataPacketKind::Reliable, size);
  auto unlimited = publish(std::string(70000, 'z'), DataPacketKind::Reliable, 0);
  EXPECT_TRUE(*answer(*fits));
  auto refused = answer(*over);
  ASSERT_TRUE(refused && !*refused);
  const std::string text = "data packet size (" + std::to_string(size + 1) +
                           " bytes) exceeds the negotiated maximum message size (" + std::to_string(size) + " bytes)";
  EXPECT_EQ(refused->error().display(), "internal error: " + text);
  EXPECT_TRUE(logs.contains("internal error: " + text));
  EXPECT_TRUE(*answer(*unlimited));
  // The refused packet used up its number.
  EXPECT_EQ(sequences(), (std::vector<uint32_t>{1, 3}));
}

TEST_F(Queues, LossyPacketsNeverWaitBehindPacedReliableOnes) {
  // 150 bytes each: the first takes the reliable count over 100, the rest wait.
  std::vector<std::shared_ptr<BoundedChannel<EngineResult<>>>> reliable;
  for (int i = 0; i < 4; ++i)
    reliable.push_back(publish("r" + std::to_string(i) + std::string(150, '.'), DataPacketKind::Reliable));
  EXPECT_EQ(payloads(DataPacketKind::Reliable).size(), 1u);
  EXPECT_EQ(queues->queued(DataPacketKind::Reliable), 3u);
  EXPECT_FALSE(answer(*reliable[1])) << "a waiting publisher has no answer yet";
  auto lossy = publish("pointer", DataPacketKind::Lossy);
  EXPECT_EQ(payloads(DataPacketKind::Lossy), (std::vector<std::string>{"pointer"}));
  EXPECT_TRUE(*answer(*lossy));
  // The channel drains the first: the count is back at the threshold or
  // below and the next goes; a drain report of the other kind frees nothing.
  queues->on_sent(DataPacketKind::Lossy, queues->buffered(DataPacketKind::Lossy));
  EXPECT_EQ(payloads(DataPacketKind::Reliable).size(), 1u);
  queues->on_sent(DataPacketKind::Reliable, queues->buffered(DataPacketKind::Reliable));
  EXPECT_EQ(payloads(DataPacketKind::Reliable).size(), 2u);
  EXPECT_TRUE(*answer(*reliable[1]));
}

TEST_F(Queues, BesideLossyPacketsReliableOnesWaitAtTheWindowForTheirAcknowledgements) {
  make({.reliable_threshold = 1 << 20, .lossy_threshold = 1 << 20});
  queues->set_reliable_window(300);  // two packets of 150 bytes and their framing
  auto reliable = [&](int i) {
    return publish("r" + std::to_string(i) + std::string(150, '.'), DataPacketKind::Reliable);
  };
  // Without lossy traffic the window holds nothing back.
  for (int i = 0; i < 4; ++i) reliable(i);
  EXPECT_EQ(payloads(DataPacketKind::Reliable).size(), 4u);
  EXPECT_FALSE(queues->held_by_window());
  queues->on_delivered(4);

  EXPECT_TRUE(*answer(*publish("pointer", DataPacketKind::Lossy)));
  std::vector<std::shared_ptr<BoundedChannel<EngineResult<>>>> held;
  for (int i = 4; i < 8; ++i) held.push_back(reliable(i));
  EXPECT_EQ(payloads(DataPacketKind::Reliable).size(), 6u);
  EXPECT_TRUE(queues->held_by_window());
  EXPECT_FALSE(answer(*held[2])) << "a held packet is not handed over yet";
  // Lossy packets are never held.
  publish("pointer 2", DataPacketKind::Lossy);
  EXPECT_EQ(payloads(DataPacketKind::Lossy), (std::vector<std::string>{"pointer", "pointer 2"}));
  // Each acknowledgement lets as much go as it freed, in order.
  queues->on_delivered(5);
  EXPECT_EQ(payloads(DataPacketKind::Reliable).size(), 7u);
  EXPECT_TRUE(*answer(*held[2]));
  EXPECT_FALSE(answer(*held[3]));
  // A second after the last lossy packet the hold lifts, also with nothing
  // acknowledged meanwhile.
  std::this_thread::sleep_for(1100ms);
  EXPECT_FALSE(queues->held_by_window());
  queues->on_sent(DataPacketKind::Reliable, 0);
  EXPECT_EQ(payloads(DataPacketKind::Reliable),
            (std::vector<std::string>{"r0" + std::string(150, '.'), "r1" + std::string(150, '.'),
                                      "r2" + std::string(150, '.'), "r3" + std::string(150, '.'),
                                      "r4" + std::string(150, '.'), "r5" + std::string(150, '.'),
                                      "r6" + std::string(150, '.'), "r7" + std::string(150, '.')}));
  EXPECT_TRUE(*answer(*held[3]));
  EXPECT_EQ(sequences(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(Queues, ADrainReportLargerThanTheCountIsLoggedAndClampsToZero) {
  test::LogCapture logs;
  publish(std::string(40, 'a'), DataPacketKind::Lossy);
  const auto counted = queues->buffered(DataPacketKind::Lossy);
  queues->on_sent(DataPacketKind::Lossy, counted + 60);
  EXPECT_EQ(queues->buffered(DataPacketKind::Lossy), 0u);
  EXPECT_TRUE(logs.contains("unexpected buffer size detected: lossy_buffered_amount=" + std::to_string(counted) +
                            ", sent=" + std::to_string(counted + 60)));
}

TEST_F(Queues, AResumeSendsTheMissedPacketsFirstAndWarnsOfAGapInTheHistory) {
  make({.reliable_threshold = 100, .lossy_threshold = 100, .history_budget = 1000, .first_sequence = 10});
  for (auto* p : {"a", "b", "c"}) publish(p, DataPacketKind::Reliable);
  // The channel stalls: two fresh packets wait in the queue.
  queues->on_sent(DataPacketKind::Reliable, 0);
  publish(std::string(200, 'd'), DataPacketKind::Reliable);
  publish("e", DataPacketKind::Reliable);
  publish("f", DataPacketKind::Reliable);
  sent.clear();
  test::LogCapture logs;
  queues->resend_after(5);
  EXPECT_TRUE(logs.contains("Wrong packet sequence while retrying: 10 > 6, 4 packets missing"));
  queues->on_sent(DataPacketKind::Reliable, queues->buffered(DataPacketKind::Reliable));
  // 10, 11, 12 again and in order, ahead of what had not gone yet.
  auto seqs = sequences();
  ASSERT_GE(seqs.size(), 4u);
  EXPECT_EQ(std::vector<uint32_t>(seqs.begin(), seqs.begin() + 4), (std::vector<uint32_t>{10, 11, 12, 13}));
}

TEST_F(Queues, AResumeAcrossTheWrapSendsWhatCameAfterTheServersLastSequence) {
  make({.reliable_threshold = 1000, .lossy_threshold = 1000, .history_budget = 1000, .first_sequence = 0xfffffffeu});
  for (auto* p : {"a", "b", "c", "d"}) publish(p, DataPacketKind::Reliable);
  EXPECT_EQ(sequences(), (std::vector<uint32_t>{0xfffffffeu, 0xffffffffu, 0u, 1u}));
  sent.clear();
  test::LogCapture logs;
  queues->resend_after(0xfffffffeu);
  EXPECT_EQ(payloads(), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_FALSE(logs.contains("Wrong packet sequence"));
}

TEST_F(Queues, ARefusedResendHoldsItsPlaceUntilTheRetryAndFreshReliablePacketsAreRefusedMeanwhile) {
  for (auto* p : {"m1", "m2", "m3"}) publish(p, DataPacketKind::Reliable);
  sent.clear();
  refuse = true;
  queues->resend_after(1);
  EXPECT_TRUE(queues->resend_waiting());
  refuse = false;
  auto fresh = publish("m4", DataPacketKind::Reliable);
  auto refused = answer(*fresh);
  ASSERT_TRUE(refused && !*refused) << "nothing may overtake m2";
  auto lossy = publish("cursor", DataPacketKind::Lossy);
  EXPECT_TRUE(*answer(*lossy));
  EXPECT_EQ(payloads(DataPacketKind::Reliable), std::vector<std::string>{});
  queues->retry();
  EXPECT_FALSE(queues->resend_waiting());
  EXPECT_EQ(payloads(DataPacketKind::Reliable), (std::vector<std::string>{"m2", "m3"}));
  EXPECT_TRUE(*answer(*publish("m5", DataPacketKind::Reliable)));
}

TEST_F(Queues, QueuedPacketsAnswerClosedAndAnAbandonedOneIsDroppedUnsent) {
  queues->on_sent(DataPacketKind::Reliable, 0);
  publish(std::string(200, 'a'), DataPacketKind::Reliable);  // over the threshold: the rest wait
  auto gave_up = publish("gave up", DataPacketKind::Reliable);
  auto waits = publish("waits", DataPacketKind::Reliable);
  gave_up->close();  // its publisher's time ran out
  queues->on_sent(DataPacketKind::Reliable, queues->buffered(DataPacketKind::Reliable));
  EXPECT_EQ(payloads().back(), "waits");
  auto stuck = publish(std::string(200, 'b'), DataPacketKind::Reliable);
  auto last = publish("last", DataPacketKind::Reliable);
  queues.reset();  // the session closes
  auto closed = answer(*last);
  ASSERT_TRUE(closed && !*closed);
  EXPECT_EQ(closed->error().display(), "connection error: closed");
  for (const auto& s : sent) EXPECT_NE(s.packet.user().payload(), "gave up");
}

// A publish that waits for the acknowledgement is answered when the
// association's count covers it, not at the hand-over; one that falls out of
// the history unacknowledged is told it may not have arrived.
TEST_F(Queues, AConfirmedPublishIsAnsweredOnTheAcknowledgementAndFailsWhenItCanNoLongerBeSentAgain) {
  make({.reliable_threshold = 10000, .lossy_threshold = 10000, .history_budget = 60});
  auto confirm = [&](std::string payload) {
    auto slot = std::make_shared<BoundedChannel<EngineResult<>>>(runtime().executor(), 1);
    livekit::DataPacket p;
    p.mutable_user()->set_payload(std::move(payload));
    queues->publish(std::move(p), DataPacketKind::Reliable, PublishReply(slot), 64000, true);
    return slot;
  };
  auto plain = publish("plain", DataPacketKind::Reliable);
  auto first = confirm("first");
  auto second = confirm("second");
  EXPECT_EQ(payloads().size(), 3u) << "handed over at once, as any packet";
  EXPECT_TRUE(*answer(*plain));
  EXPECT_FALSE(answer(*first));
  EXPECT_TRUE(queues->awaiting_delivery());
  queues->on_delivered(2);  // "plain" and "first"
  EXPECT_TRUE(*answer(*first));
  EXPECT_FALSE(answer(*second));
  // Enough after it that "second" leaves the 60-byte history unacknowledged.
  for (int i = 0; i < 4; ++i) publish("filler " + std::to_string(i) + std::string(10, '.'), DataPacketKind::Reliable);
  auto lost = answer(*second);
  ASSERT_TRUE(lost && !*lost);
  EXPECT_EQ(lost->error().display(),
            "internal error: the reliable packet was not acknowledged and can no longer be sent again");
  EXPECT_FALSE(queues->awaiting_delivery());
}

// What a session leaves for the next after a restart: the reliable packets
// its association never acknowledged, and the re-sends a resume had queued,
// in sending order, each with its waiting publisher; not what the server
// said it had, nor fresh packets (those answer "closed" and are published
// again by the engine), nor lossy ones.
TEST_F(Queues, TheUnacknowledgedPacketsAreLeftInOrderForTheNextSession) {
  struct Case {
    const char* name;
    uint64_t delivered;
    std::optional<uint32_t> server_last;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"nothing acknowledged", 0, std::nullopt, {"a", "b", "c", "d"}},
      {"the first two acknowledged", 2, std::nullopt, {"c", "d"}},
      {"everything acknowledged", 4, std::nullopt, {}},
      {"the server had up to 3", 0, 3u, {"d"}},
      {"either knowledge counts", 3, 1u, {"d"}},
  };
  for (const auto& c : cases) {
    make({.reliable_threshold = 1000, .lossy_threshold = 1000, .history_budget = 1000});
    publish("a", DataPacketKind::Reliable);
    publish("b", DataPacketKind::Reliable);
    publish("lossy", DataPacketKind::Lossy);
    publish("c", DataPacketKind::Reliable);
    publish("d", DataPacketKind::Reliable);
    queues->on_delivered(c.delivered);
    std::vector<std::string> got;
    for (auto& p : queues->take_unacknowledged(c.server_last)) got.push_back(p.packet.user().payload());
    EXPECT_EQ(got, c.left) << c.name;
  }

  // A resume's re-sends still queued behind a full channel are left too,
  // after what was sent and with their waiting publishers; the fresh packet
  // behind them is not (it answers "closed").
  make({.reliable_threshold = 100, .lossy_threshold = 100, .history_budget = 1000});
  auto slot = std::make_shared<BoundedChannel<EngineResult<>>>(runtime().executor(), 1);
  livekit::DataPacket confirmed;
  confirmed.mutable_user()->set_payload("confirmed");
  queues->publish(std::move(confirmed), DataPacketKind::Reliable, PublishReply(slot), 64000, true);
  publish(std::string(200, 'x'), DataPacketKind::Reliable);  // over the threshold: the rest wait
  auto fresh = publish("fresh", DataPacketKind::Reliable);
  queues->resend_after(0);  // both go back to the queue, ahead of "fresh"
  EXPECT_EQ(queues->queued(DataPacketKind::Reliable), 3u);
  auto left = queues->take_unacknowledged(std::nullopt);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].packet.user().payload(), "confirmed");
  EXPECT_TRUE(left[0].reply.present()) << "its publisher still waits, on the next session";
  EXPECT_EQ(left[1].packet.user().payload(), std::string(200, 'x'));
  EXPECT_FALSE(left[1].reply.present());
  EXPECT_FALSE(answer(*slot));
  queues.reset();
  auto closed = answer(*fresh);
  ASSERT_TRUE(closed && !*closed);
  EXPECT_EQ(closed->error().display(), "connection error: closed");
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
  RtcSessionTestAccess::simulate_data_channel_failure(*alice.engine().session(), true);
  auto refused = runtime().block_on(alice.engine().publish_data(user_packet("refused", "t"), DataPacketKind::Reliable));
  EXPECT_FALSE(refused);
  RtcSessionTestAccess::simulate_data_channel_failure(*alice.engine().session(), false);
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
  RtcSessionTestAccess::refuse_data_channel_sends(*alice.engine().session(), 1);
  ASSERT_EQ(sfu.admin("drop-signal", {{"identity", "alice"}}), 200);
  ASSERT_TRUE(alice.log->saw<ev::Resumed>(20s));
  // While m3 waits, a later packet is refused rather than sent ahead of it.
  EXPECT_FALSE(publish("m5"));
  RtcSessionTestAccess::simulate_data_channel_failure(*alice.engine().session(), false);
  // The re-send's timer sends m3 and m4 once the channel takes them again,
  // with nothing else happening on it.
  std::vector<std::string> got;
  auto next = [&](std::chrono::milliseconds limit) {
    auto d = bob.log->wait_for<ev::Data>(limit, [](const ev::Data& data) { return data.topic == "r"; });
    if (d) got.push_back(d->payload);
    return d.has_value();
  };
  while (got.size() < 3 && next(10s)) {
  }
  ASSERT_EQ(got, (std::vector<std::string>{"m2", "m3", "m4"}));
  ASSERT_TRUE(publish("m6"));
  while (next(got.size() < 4 ? 10s : 300ms)) {
  }
  EXPECT_EQ(got, (std::vector<std::string>{"m2", "m3", "m4", "m6"}));
  runtime().block_on(alice.engine().close());
  runtime().block_on(bob.engine().close());
}

// Publishes in tasks of their own; each one's result once it has one.
class Publishes {
 public:
  void start(RtcEngine engine, livekit::DataPacket packet, DataPacketKind kind) {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->started;
    }
    runtime().spawn(
        "test-publish",
        [](RtcEngine e, livekit::DataPacket p, DataPacketKind k, std::shared_ptr<State> state) -> Task<void> {
          auto r = co_await e.publish_data(std::move(p), k);
          std::lock_guard lock(state->mutex);
          state->results.push_back(std::move(r));
        }(engine, std::move(packet), kind, state_));
  }
  std::size_t answered() const {
    std::lock_guard lock(state_->mutex);
    return state_->results.size();
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->started;
  }
  // The error texts of the failed ones.
  std::vector<std::string> failures() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& r : state_->results)
      if (!r) out.push_back(r.error().display());
    return out;
  }

 private:
  struct State {
    std::mutex mutex;
    std::size_t started = 0;
    std::vector<EngineResult<>> results;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(EngineData, ACloseWithMoreThanTheThresholdQueuedOnAStalledChannelEndsAtOnceAndAnswersEveryPublish) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "stall-room");
  auto bob = join(sfu, "bob", "stall-room");
  ASSERT_TRUE(runtime().block_on(alice.engine().publish_data(user_packet("open", "t"), DataPacketKind::Reliable)));
  // The path dies under the data channels: nothing alice sends is taken.
  ASSERT_EQ(sfu.admin("faults", {{"identity", "alice"}, {"stallData", true}}), 200);
  Publishes publishes;
  // About 6 MB: what the channel's transport buffers, what the channel
  // buffers up to the 2 MiB threshold, and more that waits in the queue.
  for (int i = 0; i < 100; ++i)
    publishes.start(alice.engine(), user_packet(std::string(60000, 'x'), "bulk"), DataPacketKind::Reliable);
  ASSERT_TRUE(eventually([&] { return publishes.answered() > 0; }, 10s));
  std::this_thread::sleep_for(1s);
  const auto waiting = publishes.size() - publishes.answered();
  ASSERT_GT(waiting, 10u) << "the stalled channel took everything";

  auto took = timed([&] { runtime().block_on(alice.engine().close()); });
  EXPECT_LT(took, 3s);
  ASSERT_TRUE(eventually([&] { return publishes.answered() == publishes.size(); }, 5s))
      << publishes.size() - publishes.answered() << " publishes never answered";
  const auto failed = publishes.failures();
  EXPECT_GE(failed.size(), waiting);
  for (const auto& text : failed) EXPECT_EQ(text, "connection error: closed");
  runtime().block_on(bob.engine().close());
}

TEST(EngineData, PublishesRacingACloseAllGetAnAnswer) {
  SfuServer sfu;
  for (int round = 0; round < 3; ++round) {
    auto alice = join(sfu, "alice", "race-room-" + std::to_string(round));
    ASSERT_TRUE(runtime().block_on(alice.engine().publish_data(user_packet("open", "t"), DataPacketKind::Reliable)));
    Publishes publishes;
    auto closing = runtime().spawn_future([](RtcEngine e) -> Task<void> {
      co_await sleep_for(std::chrono::milliseconds(5));
      co_await e.close();
    }(alice.engine()));
    for (int i = 0; i < 300; ++i)
      publishes.start(alice.engine(), user_packet(std::string(20000, 'r'), "race"),
                      i % 3 ? DataPacketKind::Reliable : DataPacketKind::Lossy);
    ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(eventually([&] { return publishes.answered() == publishes.size(); }, 5s))
        << "round " << round << ": " << publishes.size() - publishes.answered() << " publishes never answered";
    for (const auto& text : publishes.failures())
      EXPECT_TRUE(text == "connection error: closed" || text == "connection error: engine is closed") << text;
  }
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

// The same dead path in a meeting of small packets (pointers, a statistics
// report each second): no queue ever forms, so only the association's
// unanswered packets show it. It is mended by a resume within a bound, and
// afterwards data flows both ways again.
TEST(EngineReconnect, ADeadDataPathUnderSmallTrafficIsNoticedByItsUnansweredPackets) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "quiet-stall-room");
  auto bob = join(sfu, "bob", "quiet-stall-room");
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread ticker([&] {
    while (!stop) {
      const int n = sent++;
      runtime().block_on(alice.engine().publish_data(user_packet("tick " + std::to_string(n), "s"),
                                                     n % 2 ? DataPacketKind::Lossy : DataPacketKind::Reliable));
      std::this_thread::sleep_for(250ms);
    }
  });
  struct Stop {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Stop() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } stop_ticker{stop, ticker};
  ASSERT_TRUE(bob.log->wait_for<ev::Data>(10s, [](const ev::Data& d) { return d.payload == "tick 4"; }));

  ASSERT_EQ(sfu.admin("faults", {{"identity", "alice"}, {"stallData", true}}), 200);
  const auto stalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(alice.log->saw<ev::Resuming>(20s)) << "a dead data path under small traffic went unnoticed";
  const auto noticed = std::chrono::steady_clock::now() - stalled;
  std::printf("dead data path under small traffic noticed after %.1f s\n",
              std::chrono::duration<double>(noticed).count());
  EXPECT_GE(noticed, 9s) << "taken as dead before the limit";
  ASSERT_EQ(sfu.admin("faults", {{"identity", "alice"}, {"stallData", false}}), 200);
  // The resume mends it, or the restart the watch asks for when the
  // association stays dead behind the resumed connection.
  const auto mending = std::chrono::steady_clock::now();
  const int after = sent.load() + 2;
  ASSERT_TRUE(bob.log->wait_for<ev::Data>(45s, [&](const ev::Data& d) {
    return d.payload == "tick " + std::to_string(after);
  })) << "alice's packets do not reach bob after the mend";
  const bool restarted = alice.log->saw<ev::Restarted>(10ms);
  std::printf("data flowed again %.1f s after the fault ended, %s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - mending).count(),
              restarted ? "through a restart" : "on the resumed session");
  ASSERT_TRUE(runtime().block_on(bob.engine().publish_data(user_packet("back", "t"), DataPacketKind::Reliable)));
  ASSERT_TRUE(alice.log->wait_for<ev::Data>(15s, [](const ev::Data& d) { return d.payload == "back"; }));
  stop = true;
  ticker.join();
  runtime().block_on(alice.engine().close());
  runtime().block_on(bob.engine().close());
}

// The dead path outlives the resume, so the watch escalates to a full
// restart: what alice handed to the dead association (before the resume,
// and after it, into the resumed but still dead one) was never
// acknowledged and goes again on the new session, in order, each packet
// once; a publish that waits for the acknowledgement ends with success
// only then.
TEST(EngineReconnect, ARestartAfterADeadDataPathSendsWhatTheOldAssociationNeverAcknowledged) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "escalate-room");
  auto bob = join(sfu, "bob", "escalate-room");
  auto publish = [&](const std::string& payload) {
    return runtime().block_on(alice.engine().publish_data(user_packet(payload, "d"), DataPacketKind::Reliable));
  };
  ASSERT_TRUE(publish("before"));
  ASSERT_TRUE(bob.log->wait_for<ev::Data>(10s, [](const ev::Data& d) { return d.payload == "before"; }));

  ASSERT_EQ(sfu.admin("faults", {{"identity", "alice"}, {"stallData", true}}), 200);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(publish("dead " + std::to_string(i)));
  auto confirmed = runtime().spawn_future(
      alice.engine().publish_data(user_packet("dead confirmed", "d"), DataPacketKind::Reliable, true));
  EXPECT_EQ(confirmed.wait_for(2s), std::future_status::timeout) << "answered before anything acknowledged it";
  ASSERT_TRUE(alice.log->saw<ev::Resumed>(40s)) << "the dead path went unmended";
  ASSERT_TRUE(publish("dead after the resume"));
  ASSERT_TRUE(alice.log->saw<ev::Restarting>(30s)) << "the watch did not escalate to a restart";
  ASSERT_EQ(sfu.admin("faults", {{"identity", "alice"}, {"stallData", false}}), 200);
  ASSERT_TRUE(alice.log->saw<ev::Restarted>(30s));

  const std::vector<std::string> want = {"dead 0", "dead 1", "dead 2", "dead confirmed", "dead after the resume"};
  std::vector<std::string> got;
  auto is_dead = [](const ev::Data& d) { return d.payload.rfind("dead", 0) == 0; };
  while (got.size() < want.size()) {
    auto d = bob.log->wait_for<ev::Data>(20s, is_dead);
    if (!d) break;
    got.push_back(d->payload);
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(bob.log->wait_for<ev::Data>(2s, is_dead)) << "a packet arrived twice";
  ASSERT_EQ(confirmed.wait_for(20s), std::future_status::ready);
  auto result = confirmed.get();
  EXPECT_TRUE(result) << result.error().display();
  // And the new session carries what comes next.
  ASSERT_TRUE(publish("after"));
  ASSERT_TRUE(bob.log->wait_for<ev::Data>(10s, [](const ev::Data& d) { return d.payload == "after"; }));
  runtime().block_on(alice.engine().close());
  runtime().block_on(bob.engine().close());
}

// A publish that waits for the acknowledgement and whose packet cannot be
// delivered ends with an error, not success: the engine closes while the
// packet sits in a dead association.
TEST(EngineData, AConfirmedPublishThatCannotBeDeliveredFails) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "confirm-room");
  ASSERT_TRUE(runtime().block_on(alice.engine().publish_data(user_packet("live", "c"), DataPacketKind::Reliable, true)))
      << "a live association acknowledges";
  ASSERT_EQ(sfu.admin("faults", {{"identity", "alice"}, {"stallData", true}}), 200);
  auto confirmed = runtime().spawn_future(
      alice.engine().publish_data(user_packet("lost", "c"), DataPacketKind::Reliable, true));
  EXPECT_EQ(confirmed.wait_for(1s), std::future_status::timeout);
  runtime().block_on(alice.engine().close());
  ASSERT_EQ(confirmed.wait_for(10s), std::future_status::ready);
  auto result = confirmed.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "connection error: closed");
}

// A room where nobody else speaks, and one where somebody listens but
// nothing is sent: the associations' heartbeats are answered, so no resume.
TEST(EngineReconnect, QuietRoomsAreNotTakenForDeadDataPaths) {
  SfuServer sfu;
  auto alone = join(sfu, "alone", "quiet-room-1");
  auto alice = join(sfu, "alice", "quiet-room-2");
  auto bob = join(sfu, "bob", "quiet-room-2");
  // Four heartbeat intervals past the limit.
  EXPECT_FALSE(alone.log->saw<ev::Resuming>(livekit_ffi::kSctpHeartbeatInterval * 4 + std::chrono::seconds(2)));
  EXPECT_FALSE(alice.log->saw<ev::Resuming>(10ms));
  EXPECT_FALSE(bob.log->saw<ev::Resuming>(10ms));
  EXPECT_FALSE(alice.log->saw<ev::Restarting>(10ms));
  for (auto* p : {&alone, &alice, &bob}) runtime().block_on(p->engine().close());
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

// ---- the end of the run ------------------------------------------------------------

// Run only by the case below, in a process of its own: two engines left
// running, as a case that fails half-way leaves them, with alice's
// reconnection under way against the stopped server when the run ends.
TEST(EngineExit, DISABLED_EnginesLeftRunning) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "left-room");
  auto bob = join(sfu, "bob", "left-room");
  ASSERT_TRUE(runtime().block_on(alice.engine().publish_data(user_packet("hello", "t"), DataPacketKind::Reliable)));
  ASSERT_TRUE(bob.log->wait_for<ev::Data>(10s, [](const ev::Data& d) { return d.payload == "hello"; }));
  sfu.stop();
  ASSERT_TRUE(alice.log->saw<ev::Resuming>(20s));
}

// Engines and tasks a case left behind are torn down before the process
// ends: left to the runtime's static destructor, their peer connections
// closed after OpenSSL's own exit handler had freed its locks, and the
// binary ended with SIGSEGV after all its cases had run.
TEST(EngineExit, EnginesACaseLeftRunningAreTornDownBeforeTheProcessEnds) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl("/proc/self/exe", "tavix_rtc_engine_tests", "--gtest_also_run_disabled_tests",
          "--gtest_filter=EngineExit.DISABLED_EnginesLeftRunning", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the process did not end";
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tavix::rtc_engine
