// Reconnection against the real test media server, seen from a room that can
// hold back its answer to an announcement: close during each phase of a
// reconnection, a server that removes us, a resume the restarted server
// refuses, a reconnection refused for its credentials, the retry-now wake of
// a back-off, publishes and requests made while a reconnection runs, and
// what the log shows of the SDP.

#include <gtest/gtest.h>
#include <algorithm>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/runtime.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"
#include "rtc/rtc_engine/rtc_engine.hpp"
#include "rtc/rtc_engine/signal_client.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/test_runtime.hpp"
#include "tests/rtc/rtc_engine/sfu_fixture.hpp"

namespace tavix::rtc_engine {
namespace {

using namespace std::chrono_literals;
using test::SfuServer;

Runtime& runtime() {
  static Runtime& rt = test::test_runtime(
      Runtime::Options{.workers = 4, .blocking_threads = 1, .name = "reconnect-test"});
  return rt;
}

EngineOptions loopback_options() {
  static bool once = [] {
    LkRuntime::set_factory_options({.allow_loopback = true});
    return true;
  }();
  (void)once;
  EngineOptions o;
  o.join_retries = 0;
  return o;
}

// A room that answers every announcement at once, except the one named
// `hold`, whose reply sender it keeps until `release` (or its end). It notes
// whether the engine's event channel ended.
class Room {
 public:
  explicit Room(std::shared_ptr<EngineEventChannel> ch, std::string hold = {}) {
    state_->hold = std::move(hold);
    runtime().spawn("test-room", pump(std::move(ch), state_));
  }
  ~Room() { release(); }

  // Waits until an event named `name` came; true when it did.
  bool saw(const std::string& name, std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, limit, [&] {
      return std::find(state_->names.begin(), state_->names.end(), name) != state_->names.end();
    });
  }
  bool ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, limit, [&] { return state_->ended; });
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->held.clear();
  }
  std::vector<std::string> names() {
    std::lock_guard lock(state_->mutex);
    return state_->names;
  }
  // Waits until a data packet with `payload` came.
  bool got(const std::string& payload, std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, limit, [&] {
      return std::find(state_->payloads.begin(), state_->payloads.end(), payload) != state_->payloads.end();
    });
  }
  std::vector<std::string> names_after(const std::string& name) {
    auto all = names();
    auto it = std::find(all.begin(), all.end(), name);
    return it == all.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, all.end());
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::string hold;
    std::vector<std::string> names;
    std::vector<std::string> payloads;
    std::vector<ReplySender> held;
    bool ended = false;
  };
  static std::string name_of(const EngineEvent& e) {
    auto text = describe(e);
    return text.substr(0, text.find('('));
  }
  static Task<void> pump(std::shared_ptr<EngineEventChannel> ch, std::shared_ptr<State> state) {
    while (auto e = co_await ch->receive()) {
      auto name = name_of(*e);
      std::lock_guard lock(state->mutex);
      std::visit(
          [&](auto& v) {
            if constexpr (requires { v.tx.reply(); }) {
              if (name == state->hold) state->held.push_back(std::move(v.tx));
              else v.tx.reply();
            }
          },
          *e);
      state->names.push_back(name);
      if (const auto* data = std::get_if<ev::Data>(&*e)) state->payloads.push_back(data->payload);
      state->cv.notify_all();
    }
    std::lock_guard lock(state->mutex);
    state->ended = true;
    state->cv.notify_all();
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

RtcEngine::Connected join(const SfuServer& sfu, const std::string& identity, const std::string& room,
                          EngineClock& clock = system_engine_clock()) {
  auto r = runtime().block_on(
      RtcEngine::connect(runtime().executor(), sfu.url(), SfuServer::token(identity, room), loopback_options(), clock));
  if (!r) throw std::runtime_error("join failed: " + r.error().display());
  return std::move(*r);
}

livekit::DataPacket user_packet(const std::string& payload) {
  livekit::DataPacket p;
  p.mutable_user()->set_payload(payload);
  p.mutable_user()->set_topic("t");
  return p;
}

template <class F>
std::chrono::milliseconds timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// A back-off wait that lasts until the engine cancels it.
class EndlessBackoffClock final : public EngineClock {
 public:
  WallTime wall_now() override { return std::chrono::system_clock::now(); }
  Task<bool> sleep(std::chrono::milliseconds, CancellationToken stop) override {
    {
      std::lock_guard lock(mutex);
      ++waits;
    }
    cv.notify_all();
    co_await stop.wait();
    co_return false;
  }
  bool waiting(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return waits > 0; });
  }
  int wait_count() {
    std::lock_guard lock(mutex);
    return waits;
  }
  std::mutex mutex;
  std::condition_variable cv;
  int waits = 0;
};

// Whether a restarted server listens again within five seconds.
bool listening_again(SfuServer& sfu) {
  for (int i = 0; i < 50; ++i) {
    try {
      (void)sfu.state();
      return true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(100ms);
    }
  }
  return false;
}

// Closes the engine when the test ends, however it ends: its reconnection
// must not outlive the test's clock.
struct CloseAtEnd {
  RtcEngine engine;
  ~CloseAtEnd() { runtime().block_on(engine.close()); }
};

// ---- close during a reconnection ------------------------------------------------

struct ClosePhase {
  const char* name;
  const char* fault;  // how the server starts the reconnection
  const char* hold;   // the announcement the room does not answer; none: the back-off wait
  friend void PrintTo(const ClosePhase& p, std::ostream* os) { *os << p.name; }
};

class CloseDuringReconnection : public testing::TestWithParam<ClosePhase> {};

TEST_P(CloseDuringReconnection, EndsAtOnceAndNothingIsAnnouncedOrJoinedLater) {
  const auto& phase = GetParam();
  EndlessBackoffClock clock;
  auto sfu = std::make_unique<SfuServer>();
  auto c = join(*sfu, "alice", "close-room", clock);
  Room room(c.events, phase.hold);
  const std::string fault = phase.fault;
  if (fault == "drop-signal") ASSERT_EQ(sfu->admin("drop-signal", {{"identity", "alice"}}), 200);
  else if (fault == "reconnect") ASSERT_EQ(sfu->admin("leave", {{"identity", "alice"}, {"action", "reconnect"}}), 200);
  else sfu->stop();  // the server is gone: the resume fails and the back-off wait begins

  if (*phase.hold) ASSERT_TRUE(room.saw(phase.hold, 20s)) << phase.hold;
  else ASSERT_TRUE(clock.waiting(20s));
  ASSERT_TRUE(c.engine.is_reconnecting());

  bool closed_in_time = false;
  auto took = timed([&] { closed_in_time = runtime().block_on(with_timeout(c.engine.close(), 10s)); });
  ASSERT_TRUE(closed_in_time);
  EXPECT_LT(took, 3s);
  // The reconnection ends with the close, and its waiters go free.
  ASSERT_TRUE(runtime().block_on(with_timeout(c.engine.wait_reconnection(), 3s))) << "the reconnection runs on";
  EXPECT_FALSE(c.engine.is_reconnecting());
  EXPECT_TRUE(room.ended(5s)) << "the event channel stays open after Disconnected";
  // Still nothing after a while: no late announcement, no new session.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(room.names_after("Disconnected"), std::vector<std::string>{});
  auto names = room.names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Disconnected"), 1);
  if (fault != "stop") {
    EXPECT_EQ(sfu->connected("alice"), 0);
  }
  EXPECT_TRUE(c.engine.session()->is_closed());
}

INSTANTIATE_TEST_SUITE_P(
    Phases, CloseDuringReconnection,
    testing::Values(ClosePhase{"WaitingForTheAnswerToResuming", "drop-signal", "Resuming"},
                    ClosePhase{"WaitingForTheAnswerToSignalResumed", "drop-signal", "SignalResumed"},
                    ClosePhase{"WaitingForTheAnswerToRestarting", "reconnect", "Restarting"},
                    ClosePhase{"WaitingForTheAnswerToSignalRestarted", "reconnect", "SignalRestarted"},
                    ClosePhase{"InTheBackoffWait", "stop", ""}),
    [](const testing::TestParamInfo<ClosePhase>& phase) { return std::string(phase.param.name); });

// ---- the server ends or refuses the session ---------------------------------------

TEST(EngineDisconnect, AServerThatRemovesUsClosesTheEngineWithoutAResume) {
  for (int round = 0; round < 3; ++round) {
    SfuServer sfu;
    auto c = join(sfu, "alice", "removed-room");
    Room room(c.events);
    // The server sends Leave with DISCONNECT, then closes the socket.
    ASSERT_EQ(sfu.admin("leave", {{"identity", "alice"}, {"action", "disconnect"}}), 200);
    ASSERT_TRUE(room.saw("Disconnected", 10s));
    EXPECT_TRUE(room.ended(5s));
    std::this_thread::sleep_for(500ms);
    // The join's (empty) table of the others' data tracks, then only the end.
    // The server may still tell of our own participant becoming active (its
    // update and the data-track table again) when the connection completes
    // before the Leave, as it does on a loaded machine; no other event may
    // come, and none after the end.
    auto names = room.names();
    std::erase_if(names, [](const std::string& n) { return n == "ParticipantUpdate"; });
    names.erase(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"RemoteDataTrackInput", "Disconnected"})) << "round " << round;
    EXPECT_TRUE(c.engine.is_closed());
    EXPECT_FALSE(c.engine.is_reconnecting());
    EXPECT_EQ(sfu.connected("alice"), 0);
  }
}

TEST(EngineReconnect, AResumeTheRestartedServerRefusesBecomesARestart) {
  test::LogCapture logs;
  SfuServer sfu;
  auto alice = join(sfu, "alice", "refused-room");
  auto bob = join(sfu, "bob", "refused-room");
  Room bob_room(bob.events);
  auto before = alice.engine.session();
  // The server forgets every session and listens again; alice's room holds
  // its answer to Resuming until then, so her resume reaches the new server
  // and is answered with Leave RECONNECT for the unknown sid.
  Room held(alice.events, "Resuming");
  ASSERT_EQ(sfu.admin("restart", {{"downMs", 0}}), 200);
  ASSERT_TRUE(held.saw("Resuming", 10s));
  ASSERT_TRUE(listening_again(sfu));
  held.release();
  ASSERT_TRUE(held.saw("Restarted", 30s));
  ASSERT_TRUE(bob_room.saw("Restarted", 30s));
  EXPECT_TRUE(logs.contains("resuming connection failed: signal failure: server sent leave: STATE_MISMATCH"));
  EXPECT_NE(alice.engine.session(), before);
  EXPECT_TRUE(before->is_closed());
  // The new sessions carry data again.
  ASSERT_TRUE(runtime().block_on(alice.engine.publish_data(user_packet("again"), DataPacketKind::Reliable)));
  runtime().block_on(alice.engine.close());
  runtime().block_on(bob.engine.close());
  EXPECT_TRUE(held.ended(5s));
}

// ---- the server refuses a reconnection -------------------------------------------

struct Refusal {
  const char* name;
  const char* fault;  // how the server starts the reconnection
  int status;         // what it answers the resume's or the restart's join
  const char* line;
  friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
};

class ARefusedReconnection : public testing::TestWithParam<Refusal> {};

TEST_P(ARefusedReconnection, EndsTheEngineWithoutABackoffOrAnotherAttempt) {
  const auto& refusal = GetParam();
  test::LogCapture logs;
  EndlessBackoffClock clock;
  SfuServer sfu;
  auto c = join(sfu, "alice", "refused-join-room", clock);
  CloseAtEnd close_at_end{c.engine};
  Room room(c.events);
  ASSERT_EQ(sfu.admin("faults", {{"identity", "alice"}, {"refuseJoins", refusal.status}}), 200);
  if (std::string(refusal.fault) == "drop-signal") {
    ASSERT_EQ(sfu.admin("drop-signal", {{"identity", "alice"}}), 200);
  } else {
    ASSERT_EQ(sfu.admin("leave", {{"identity", "alice"}, {"action", "reconnect"}}), 200);
  }

  ASSERT_TRUE(room.saw("Disconnected", 20s));
  EXPECT_TRUE(room.ended(5s));
  EXPECT_TRUE(logs.contains(refusal.line)) << refusal.line;
  EXPECT_TRUE(logs.contains(std::to_string(refusal.status)));
  EXPECT_TRUE(c.engine.is_closed());
  ASSERT_TRUE(runtime().block_on(with_timeout(c.engine.wait_reconnection(), 3s))) << "the reconnection runs on";
  EXPECT_FALSE(c.engine.is_reconnecting());
  // The refusal is final: no back-off, and nothing tried after it.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(clock.wait_count(), 0);
  EXPECT_EQ(room.names_after("Disconnected"), std::vector<std::string>{});
  EXPECT_EQ(sfu.connected("alice"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ARefusedReconnection,
    testing::Values(Refusal{"ResumeAnswered401", "drop-signal", 401, "authentication rejected during resume"},
                    Refusal{"ResumeAnswered403", "drop-signal", 403, "authentication rejected during resume"},
                    Refusal{"RestartAnswered401", "reconnect", 401, "authentication rejected during restart"},
                    Refusal{"RestartAnswered403", "reconnect", 403, "authentication rejected during restart"}),
    [](const testing::TestParamInfo<Refusal>& r) { return std::string(r.param.name); });

// What the attempt after a back-off wait meets when a retry-now request ends
// the wait: a server that takes the restart, or one that answers it with
// Leave (DISCONNECT).
struct AfterBackoff {
  const char* name;
  bool leave_on_join;
  const char* event;  // the engine's announcement that ends the run
  const char* line;
  friend void PrintTo(const AfterBackoff& a, std::ostream* os) { *os << a.name; }
};

class ARetryNowDuringTheBackoff : public testing::TestWithParam<AfterBackoff> {};

TEST_P(ARetryNowDuringTheBackoff, EndsTheWaitAndTheNextAttemptDecides) {
  const auto& after = GetParam();
  test::LogCapture logs;
  EndlessBackoffClock clock;  // only a wake ends its wait
  SfuServer sfu;
  auto c = join(sfu, "alice", "retry-room", clock);
  CloseAtEnd close_at_end{c.engine};
  Room room(c.events);
  // The server forgets every session: the resume fails and the back-off
  // wait begins, which would last for ever without the wake below.
  ASSERT_EQ(sfu.admin("restart", {{"downMs", 0}}), 200);
  ASSERT_TRUE(clock.waiting(20s));
  ASSERT_TRUE(listening_again(sfu));
  if (after.leave_on_join) {
    ASSERT_EQ(sfu.admin("faults", {{"identity", "alice"}, {"leaveOnJoin", true}}), 200);
  }
  c.engine.reconnection_needed(true, false, livekit::UNKNOWN_REASON);

  ASSERT_TRUE(room.saw(after.event, 30s)) << after.event;
  EXPECT_TRUE(logs.contains("retry_now signalled, skipping reconnect backoff"));
  EXPECT_TRUE(logs.contains(after.line)) << after.line;
  EXPECT_EQ(clock.wait_count(), 1) << "the attempt after the wake ended the run";
  if (after.leave_on_join) {
    EXPECT_TRUE(room.ended(5s));
    EXPECT_TRUE(c.engine.is_closed());
    ASSERT_TRUE(runtime().block_on(with_timeout(c.engine.wait_reconnection(), 3s))) << "the reconnection runs on";
    EXPECT_FALSE(c.engine.is_reconnecting());
  } else {
    ASSERT_TRUE(runtime().block_on(c.engine.publish_data(user_packet("after"), DataPacketKind::Reliable)));
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ARetryNowDuringTheBackoff,
                         testing::Values(AfterBackoff{"TheRestartSucceeds", false, "Restarted",
                                                      "restarting connection... attempt: 2"},
                                         AfterBackoff{"TheServerAnswersLeaveDisconnect", true, "Disconnected",
                                                      "server requested disconnect during restart"}),
                         [](const testing::TestParamInfo<AfterBackoff>& a) { return std::string(a.param.name); });

// ---- work held during a restart ----------------------------------------------------

TEST(EngineReconnect, APublishMadeDuringARestartWaitsForItAndGoesOutOnTheNewSession) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "held-room");
  auto bob = join(sfu, "bob", "held-room");
  Room bob_room(bob.events);
  auto before = alice.engine.session();
  // The restart has its new signalling connection; alice's room holds its
  // answer, so the restart is under way while the publish comes.
  Room held(alice.events, "SignalRestarted");
  ASSERT_EQ(sfu.admin("leave", {{"identity", "alice"}, {"action", "reconnect"}}), 200);
  ASSERT_TRUE(held.saw("SignalRestarted", 20s));
  auto publish = runtime().spawn_future(alice.engine.publish_data(user_packet("held"), DataPacketKind::Reliable));
  EXPECT_EQ(publish.wait_for(700ms), std::future_status::timeout) << "the publish did not wait for the restart";
  held.release();
  ASSERT_EQ(publish.wait_for(20s), std::future_status::ready);
  auto result = publish.get();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(held.saw("Restarted", 10s));
  EXPECT_NE(alice.engine.session(), before);
  EXPECT_TRUE(before->is_closed());
  EXPECT_TRUE(bob_room.got("held", 10s));
  runtime().block_on(alice.engine.close());
  runtime().block_on(bob.engine.close());
}

// ---- requests during a reconnection ------------------------------------------

TEST(EngineRequests, ARequestMadeWhileAResumeRunsIsReportedNotSent) {
  SfuServer sfu;
  auto c = join(sfu, "alice", "request-room");
  Room room(c.events, "SignalResumed");
  auto request = [] {
    livekit::SignalRequest r;
    r.mutable_update_metadata()->set_metadata("m");
    return r;
  };
  ASSERT_TRUE(runtime().block_on(c.engine.send_request(request())));
  ASSERT_EQ(sfu.admin("drop-signal", {{"identity", "alice"}}), 200);
  // The signalling connection is back but the resume has not finished: a
  // restart could still drop what would be held back now.
  ASSERT_TRUE(room.saw("SignalResumed", 20s));
  EXPECT_FALSE(runtime().block_on(c.engine.send_request(request())));
  room.release();
  ASSERT_TRUE(room.saw("Resumed", 20s));
  EXPECT_TRUE(runtime().block_on(c.engine.send_request(request())));
  runtime().block_on(c.engine.close());
}

// ---- what the log shows of the SDP ---------------------------------------------

TEST(Redaction, SdpInLogLinesHasNoIcePasswordOrFingerprint) {
  struct Case {
    std::string sdp, want;
  };
  const std::vector<Case> cases = {
      {"v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:secretsecret\r\na=fingerprint:sha-256 AB:CD\r\na=setup:actpass\r\n",
       "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:<redacted>\r\na=fingerprint:<redacted>\r\na=setup:actpass\r\n"},
      {"a=ice-pwd:x\na=fingerprint:y", "a=ice-pwd:<redacted>\na=fingerprint:<redacted>"},
      {"a=ice-pwdx:keep\r\n", "a=ice-pwdx:keep\r\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted_sdp(c.sdp), c.want) << c.sdp;

  // The publisher's real answer, as the engine logs it.
  test::LogCapture logs;
  SfuServer sfu;
  auto c = join(sfu, "alice", "log-room");
  Room room(c.events);
  ASSERT_TRUE(runtime().block_on(c.engine.publish_data(user_packet("x"), DataPacketKind::Reliable)));
  auto answers = logs.containing("received publisher answer");
  ASSERT_FALSE(answers.empty());
  for (const auto& line : answers) {
    EXPECT_NE(line.find("a=ice-pwd:<redacted>"), std::string::npos) << line;
    EXPECT_NE(line.find("a=fingerprint:<redacted>"), std::string::npos) << line;
    EXPECT_EQ(line.find("sha-256"), std::string::npos) << line;
  }
  livekit::SignalResponse response;
  response.mutable_answer()->set_sdp("a=ice-pwd:topsecret\r\n");
  EXPECT_EQ(redacted_debug(response).find("topsecret"), std::string::npos);
  runtime().block_on(c.engine.close());
}

}  // namespace
}  // namespace tavix::rtc_engine
