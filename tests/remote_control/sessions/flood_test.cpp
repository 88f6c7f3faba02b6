// Floods without a grant through the whole receiver (an in-memory room, the
// real service, the clock moving 1 ms a packet): what a sender holding
// nothing sends costs a bounded number of log lines and answers, leaves no
// table behind for the windows it names, and one prompt however often it
// asks. Then the parts: the refusal log's counts and bound, and the notice
// throttle's bound.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "dispatched.hpp"
#include "remote_control/protocol/controller.hpp"
#include "remote_control/sessions/refusal_log.hpp"
#include "remote_control/sessions/service.hpp"
#include "sent_packets.hpp"
#include "share/capture/target_catalog.hpp"
#include "still_desktop.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/recording_events.hpp"
#include "world.hpp"

namespace tavix::remote_control::sessions {
namespace {

using namespace rc_test;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr int kFlood = 10'000;

// A sharer of window 7 in a joined room with "ctl" (granted) and "mallory"
// (not), the receiver running.
struct Sharer {
  Sharer() {
    room->remotes.emplace("ctl", test::participant("ctl", "Cleo"));
    room->remotes.emplace("mallory", test::participant("mallory", "Mallory"));
    share_window_seven(*session, registry, catalog, desktop, view);
    service.start_receiver(RoomContext{view, "host", generation, 1});
    core.record_grant({"ctl", "share-1", 7, RemoteControlTargetKind::window}, std::string(kToken));
    core.record_grant({"ctl", std::nullopt, 7, std::nullopt}, std::string(kToken));
  }
  ~Sharer() {
    wait_dispatched(service, *room);
    room->close_events();
  }

  void push(std::string payload, const std::string& sender) {
    room::room_event::DataReceived d;
    d.payload = std::make_shared<const std::string>(std::move(payload));
    d.topic = "tavix.remote-control";
    d.participant = test::participant(sender, "");
    room->push(room::RoomEvent{d});
  }
  // Sends `n` payloads from `sender`, 1 ms of the host's clock apart: in
  // batches of 100, each dispatched before the clock moves on and the
  // housekeeping ticks.
  void flood(int n, const std::string& sender, const std::function<std::string(int)>& payload) {
    for (int i = 0; i < n;) {
      for (int j = 0; j < 100 && i < n; ++j, ++i) push(payload(i), sender);
      wait_dispatched(service, *room);
      ASSERT_EQ(service.events_handled(), room->pushes());
      clocks.advance(100ms);
      service.tick();
    }
  }
  // What reached `who`, decoded, once the lanes have gone quiet.
  std::vector<RemoteControlMessage> answers(const std::string& who) {
    std::size_t seen = 0;
    for (int stable = 0; stable < 50; std::this_thread::sleep_for(2ms)) {
      const auto now = view->sent().size();
      stable = now == seen ? stable + 1 : 0;
      seen = now;
    }
    std::vector<RemoteControlMessage> out;
    for (const auto& p : view->sent())
      if (p.destination_identities == std::vector<std::string>{who})
        if (auto m = RemoteControlMessage::from_packet(p.payload)) out.push_back(*m);
    return out;
  }
  std::size_t lines_at_info() const {
    std::size_t n = 0;
    for (const auto& l : logs.lines()) n += l.level <= logging::Level::info;
    return n;
  }

  test::LogCapture logs;
  capture::CaptureTargetRegistry registry;
  capture::TargetCatalog catalog;
  StillDesktop desktop;
  Runtime rt{{.workers = 2, .blocking_threads = 1, .name = "rc-flood-rt"}};
  ManualClocks clocks;
  RemoteControlCore core{clocks};
  test::RecordingEvents events;
  std::shared_ptr<session::SessionState> session = std::make_shared<session::SessionState>(rt.executor());
  std::shared_ptr<test::FakeRoom> room = std::make_shared<test::FakeRoom>(rt.executor());
  std::shared_ptr<SentPackets> view = std::make_shared<SentPackets>(room);
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::atomic<int> injected{0};
  Service service{session,
                  events,
                  rt,
                  core,
                  clocks,
                  Injection{[this](const ReplayJob&, const std::atomic<bool>&) {
                              ++injected;
                              return InjectionResult{std::nullopt, true, 2, 7};
                            },
                            nullptr, nullptr, nullptr}};
};

RemoteControlMessage from_mallory(RemoteControlMessage m) {
  m.controller_id = "mallory";
  return m;
}

RemoteControlMessage click(std::uint32_t window = 7) {
  auto m = from_mallory(pointer(RemoteControlAction::click));
  m.window_id = window;
  m.grant_token = std::string(kToken);  // ctl's token, from another sender
  return m;
}

TEST(FloodsWithoutAGrant, CostBoundedLinesAndAnswersAndLeaveNoTableBehind) {
  const struct {
    const char* name;
    std::function<void(Sharer&)> setup;
    std::function<std::string(int)> packet;
    // What mallory may be answered over the 10 s (statuses and results).
    std::string answer;
    std::size_t most_answers;
    std::size_t least_answers;
    // Lines at INFO and above: three for each thing logged a count at a
    // time (its first line, a count at 5 s and one at 10 s), and the
    // first answer's own two lines.
    std::size_t most_lines;
  } rows[] = {
      {"clicks with another sender's token",
       {},
       [](int i) {
         auto m = click();
         m.seq = static_cast<std::uint64_t>(i);
         return m.serialize();
       },
       "",
       0,
       0,
       3},
      {"version-2 clicks of a forged session",
       {},
       [](int i) {
         auto m = click();
         m.control_session_id = "forged";
         m.input_id = "in-" + std::to_string(i);
         m.input_seq = static_cast<std::uint64_t>(i);
         m.operation_fingerprint_version = 1;
         m.operation_fingerprint = std::string(64, 'a');
         m.target_kind = RemoteControlTargetKind::window;
         m.share_instance_id = "share-1";
         return m.serialize();
       },
       "result",
       11,
       9,
       3},
      // Every packet names a window nobody shares: each is refused as
      // control disabled for it.
      {"clicks for a new window each time",
       {},
       [](int i) { return click(1000 + static_cast<std::uint32_t>(i)).serialize(); },
       "disabled",
       8 * 11,
       8 * 9,
       2 * 3 + 2},
      {"releases of a new window each time",
       {},
       [](int i) {
         auto m = from_mallory(message(RemoteControlType::release, "mallory", 1000 + static_cast<std::uint32_t>(i)));
         return m.serialize();
       },
       "stopped",
       8 * 11,
       8 * 9,
       2 * 3 + 2},
      {"clicks while control is off for the meeting",
       [](Sharer& s) { s.session->remote_control_effective_policy.store(0); },
       [](int i) {
         auto m = click();
         m.seq = static_cast<std::uint64_t>(i);
         return m.serialize();
       },
       "disabled", 11, 9, 2 * 3 + 2},
      {"malformed JSON", {}, [](int i) { return "{\"v\":1,\"kind\":" + std::to_string(i); }, "", 0, 0, 3},
      {"an unknown version",
       {},
       [](int i) {
         auto m = click();
         m.v = 2;
         m.seq = static_cast<std::uint64_t>(i);
         return m.serialize();
       },
       "",
       0,
       0,
       3},
      {"packets for another participant",
       {},
       [](int) {
         auto m = click();
         m.target_user_id = "ctl";
         return m.serialize();
       },
       "",
       0,
       0,
       3},
      // Two requests a second pass the request bucket, each answered that
      // consent is awaited; the sharer is asked once.
      {"control requests",
       {},
       [](int i) {
         // A request as this build's controller sends it, for the share as it stands.
         auto m = from_mallory(message(RemoteControlType::request, "mallory"));
         m.target_kind = RemoteControlTargetKind::window;
         m.share_instance_id = "share-1";
         m.controller_capabilities = remote_control::protocol::controller_capabilities(RemoteControlTargetKind::window);
         m.seq = static_cast<std::uint64_t>(i);
         return m.serialize();
       },
       // The first request's two lines, its prompt's and its answer's two;
       // then three each for the repeated requests, their answers and the
       // requests over the bucket.
       "awaitingConsent",
       2 * 10 + 2,
       2 * 9,
       2 + 1 + 2 + 3 * 3 + 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Sharer s;
    if (row.setup) row.setup(s);
    const auto tables = s.core.table_sizes().total();
    const auto lines = s.lines_at_info();
    s.flood(kFlood, "mallory", row.packet);
    if (testing::Test::HasFatalFailure()) return;

    const auto answers = s.answers("mallory");
    std::size_t matching = 0;
    for (const auto& a : answers)
      matching += row.answer == "result" ? a.kind == RemoteControlType::result : a.status == row.answer;
    EXPECT_EQ(matching, answers.size()) << "only the row's answer goes back";
    EXPECT_LE(answers.size(), row.most_answers);
    EXPECT_GE(answers.size(), row.least_answers);
    EXPECT_LE(s.lines_at_info() - lines, row.most_lines);
    EXPECT_EQ(s.injected.load(), 0);
    EXPECT_TRUE(s.service.idle());
    // Nothing stays for mallory: the one pending request at most.
    EXPECT_LE(s.core.table_sizes().total(), tables + (row.answer == "awaitingConsent" ? 1u : 0u));
    EXPECT_LE(s.service.refusals().keys(), 4u);
    EXPECT_EQ(s.events.named("control-consent-requested").size(), row.answer == "awaitingConsent" ? 1u : 0u);
    // The granted controller still gets through.
    auto mine = pointer(RemoteControlAction::click);
    mine.grant_token = std::string(kToken);
    s.session->remote_control_effective_policy.store(static_cast<std::uint8_t>(session::RemoteControlPolicy::ask));
    s.push(mine.serialize(), "ctl");
    for (int i = 0; i < 5000 && s.injected.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(s.injected.load(), 1);
  }
}

TEST(RefusalLog, AFullLineThenACountEveryIntervalAndAQuietPairStartsOver) {
  test::LogCapture logs;
  ManualClocks clocks;
  RefusalLog log(clocks);
  EXPECT_TRUE(log.admit("m", "malformed packets"));
  for (int i = 0; i < 999; ++i) {
    clocks.advance(4ms);
    EXPECT_FALSE(log.admit("m", "malformed packets"));
  }
  // Another reason, another sender: lines of their own.
  EXPECT_TRUE(log.admit("m", "control requests"));
  EXPECT_TRUE(log.admit("n", "malformed packets"));
  clocks.advance(1004ms);  // 5 s since the first
  EXPECT_FALSE(log.admit("m", "malformed packets"));
  EXPECT_TRUE(logs.contains("remote-control: 1000 more malformed packets from 'm' in the last 5s"));
  // Nothing more: the count of the next interval is empty, the pair is
  // forgotten, and its next refusal is a full line again.
  clocks.advance(5s);
  log.flush();
  EXPECT_EQ(logs.count("more malformed packets from 'm'"), 1u);
  EXPECT_EQ(log.keys(), 0u);
  EXPECT_TRUE(log.admit("m", "malformed packets"));
  // A count still held when the flood stops comes out with the tick.
  EXPECT_FALSE(log.admit("m", "malformed packets"));
  clocks.advance(5s);
  log.flush();
  EXPECT_TRUE(logs.contains("remote-control: 1 more malformed packets from 'm' in the last 5s"));
}

TEST(RefusalLog, FollowsABoundedNumberOfSendersAndCountsTheRestTogether) {
  test::LogCapture logs;
  ManualClocks clocks;
  RefusalLog log(clocks);
  int full = 0;
  for (int i = 0; i < 10'000; ++i) full += log.admit("sender-" + std::to_string(i), "malformed packets");
  EXPECT_EQ(full, static_cast<int>(kRefusalLogKeys));
  EXPECT_EQ(log.keys(), kRefusalLogKeys);
  clocks.advance(5s);
  log.flush();
  EXPECT_TRUE(logs.contains("remote-control: 9744 malformed packets from other senders in the last 5s"));
  EXPECT_EQ(log.keys(), 0u);
  EXPECT_EQ(log.held(), 0u);
}

TEST(FailureNotices, AControllerNamingANewWindowEachTimeIsAnsweredForAFewWindowsASecond) {
  FailureNoticeThrottle throttle;
  const MonoTime t0{std::chrono::hours(1)};
  int passed = 0;
  for (std::uint32_t w = 0; w < 1000; ++w) passed += throttle.pass(w, "mallory", t0 + std::chrono::microseconds(w));
  EXPECT_EQ(passed, static_cast<int>(kNoticePairsPerController));
  EXPECT_TRUE(throttle.pass(5000, "ctl", t0)) << "another controller has room of its own";
  // A second later the old entries count as gone.
  EXPECT_TRUE(throttle.pass(2000, "mallory", t0 + 1001ms));
  EXPECT_LE(throttle.size(), kNoticePairsPerController + 1);
  // In all, the throttle never holds more than its bound.
  for (std::uint32_t c = 0; c < 2000; ++c) (void)throttle.pass(1, "c" + std::to_string(c), t0 + 2s);
  EXPECT_EQ(throttle.size(), kNoticePairs);
}

}  // namespace
}  // namespace tavix::remote_control::sessions
