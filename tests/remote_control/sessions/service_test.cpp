// The service over a real session state and an in-memory room: a request
// from a participant prompts the sharer and is answered awaitingConsent; the
// sharer's approval publishes active with its token; the controller's input
// with that token is admitted, resolved and injected; the sharer's revoke
// shows stopped and the next input reaches nothing.

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "dispatched.hpp"
#include "remote_control/protocol/controller.hpp"
#include "remote_control/sessions/latency_probes.hpp"
#include "remote_control/sessions/latency_telemetry.hpp"
#include "remote_control/sessions/refusal_log.hpp"
#include "remote_control/sessions/service.hpp"
#include "sent_packets.hpp"
#include "session/state/remote_input.hpp"
#include "share/capture/target_catalog.hpp"
#include "still_desktop.hpp"
#include "tavix_test/fake_room.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/recording_events.hpp"
#include "tavix_test/state_steps.hpp"
#include "world.hpp"

namespace tavix::remote_control::sessions {
namespace {

using namespace rc_test;
using namespace std::chrono_literals;

// A request as this build's controller sends it.
RemoteControlMessage control_request(std::uint32_t window = 7, std::string share = "share-1") {
  auto request = message(RemoteControlType::request, "ctl", window);
  request.target_kind = RemoteControlTargetKind::window;
  request.share_instance_id = std::move(share);
  request.controller_capabilities = remote_control::protocol::controller_capabilities(RemoteControlTargetKind::window);
  return request;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    room->remotes.emplace("ctl", test::participant("ctl", "Cleo"));
    share_window_seven(*session, registry, catalog, desktop, view, "Terminal");
    service.start_receiver(RoomContext{view, "host", generation, 1});
  }
  void TearDown() override {
    wait_dispatched(service, *room);
    room->close_events();
  }

  void send(const RemoteControlMessage& m, std::string sender = "ctl") {
    room::room_event::DataReceived d;
    d.payload = std::make_shared<const std::string>(m.serialize());
    d.topic = "tavix.remote-control";
    d.participant = test::participant(sender, "");
    room->push(room::RoomEvent{d});
  }
  // The statuses published to the room, in order.
  // (The controller's clicks and typing also go out, on the pointer topic.)
  std::vector<RemoteControlMessage> published(std::size_t at_least) {
    std::vector<RemoteControlMessage> out;
    for (int i = 0; i < 5000; ++i) {
      out.clear();
      for (const auto& p : room_published())
        if (p.topic == "tavix.remote-control") out.push_back(RemoteControlMessage::from_packet(p.payload).value());
      if (out.size() >= at_least) break;
      std::this_thread::sleep_for(1ms);
    }
    return out;
  }
  std::vector<room::DataPacket> room_published() { return view->sent(); }
  void wait_idle() {
    for (int i = 0; i < 5000 && !service.idle(); ++i) std::this_thread::sleep_for(1ms);
  }
  // The inputs injected so far, once there are `at_least` of them (or 5 s
  // passed) and the service is idle.
  std::vector<RemoteControlMessage> injected_now(std::size_t at_least) {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(injected_mutex);
        if (injected.size() >= at_least) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    wait_idle();
    std::lock_guard lock(injected_mutex);
    return injected;
  }

  test::LogCapture logs;
  capture::CaptureTargetRegistry registry;
  capture::TargetCatalog catalog;
  StillDesktop desktop;
  Runtime rt{{.workers = 2, .blocking_threads = 1, .name = "rc-svc-rt"}};
  ManualClocks clocks;
  RemoteControlCore core{clocks};
  test::RecordingEvents events;
  std::shared_ptr<session::SessionState> session = std::make_shared<session::SessionState>(rt.executor());
  std::shared_ptr<test::FakeRoom> room = std::make_shared<test::FakeRoom>(rt.executor());
  std::shared_ptr<SentPackets> view = std::make_shared<SentPackets>(room);
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::mutex injected_mutex;
  std::vector<RemoteControlMessage> injected;
  // How long each injection takes on the host's clock.
  std::chrono::milliseconds inject_cost{0};
  Service service{session,
                  events,
                  rt,
                  core,
                  clocks,
                  Injection{[this](const ReplayJob& job, const std::atomic<bool>&) {
                              std::lock_guard lock(injected_mutex);
                              injected.push_back(job.message);
                              clocks.advance(inject_cost);
                              return InjectionResult{std::nullopt, true, 2, 7};
                            },
                            nullptr, nullptr}};
};

TEST_F(ServiceTest, ARequestIsPromptedApprovedUsedAndRevoked) {
  auto request = control_request();
  send(request);
  ASSERT_TRUE(events.wait_for(2)) << [&] {
    std::string all;
    for (const auto& l : logs.lines()) all += l.text() + "\n";
    return all;
  }();
  const auto prompts = events.named("control-consent-requested");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].text(),
            R"({"kind":"control","windowId":7,"controllerId":"ctl","controllerName":"Cleo","windowTitle":"Terminal",)"
            R"("timeoutMs":30000})");
  auto statuses = published(1);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].status, "awaitingConsent");
  EXPECT_EQ(statuses[0].target_user_id, "ctl");

  ASSERT_TRUE(service.answer_consent(7, "ctl", true));
  statuses = published(2);
  ASSERT_EQ(statuses.size(), 2u);
  const auto& active = statuses[1];
  EXPECT_EQ(active.status, "active");
  ASSERT_TRUE(active.grant_token);
  EXPECT_EQ(active.control_session_id, active.grant_token);
  EXPECT_TRUE(active.supports_binary_hot_path);

  auto key = key_down();
  key.grant_token = active.grant_token;
  send(key);
  auto click = pointer(RemoteControlAction::click);
  click.grant_token = active.grant_token;
  send(click);
  {
    const auto got = injected_now(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].code, "KeyA");
    EXPECT_EQ(got[1].action, RemoteControlAction::click);
  }

  // The sharer revokes: the page sees stopped, the key held is released, and
  // the controller's next input reaches nothing.
  const auto before = events.named("remote-control-status").size();
  service.revoke_command(7, "ctl");
  const auto shown = events.named("remote-control-status");
  ASSERT_GT(shown.size(), before);
  EXPECT_NE(shown.back().text().find(R"("status":"stopped","message":"Remote control stopped")"), std::string::npos);
  wait_idle();
  std::size_t after_revoke = 0;
  {
    std::lock_guard lock(injected_mutex);
    after_revoke = injected.size();
    ASSERT_EQ(after_revoke, 3u) << "the held key's release";
    EXPECT_EQ(injected[2].action, RemoteControlAction::up);
  }
  send(click);
  send(key);
  // The room delivers in order: once a later request is answered, both
  // inputs were dispatched.
  auto again = request;
  again.window_id = 9;
  send(again);
  const auto last = published(3);
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last[2].status, "requestUnavailable");
  wait_idle();
  std::lock_guard lock(injected_mutex);
  EXPECT_EQ(injected.size(), after_revoke);
}

// A control request is checked against the share as it stands before
// anyone is asked: it must name the kind and the share instance it saw,
// that share must still resolve and be of that kind, and the controller and
// this host must share a way to control it. Each refusal is logged with its
// reason and answered requestUnavailable; only the good request prompts.
TEST_F(ServiceTest, ARequestIsCheckedAgainstTheLiveShareBeforeAnyonePrompts) {
  // Window 8 is a region share whose region window was never catalogued.
  ASSERT_EQ(registry.register_window(0x4002, 4242).value(), 8u);
  {
    session::ShareEntry region;
    region.window_id = 8;
    region.kind = publisher::ShareKind::display_region;
    region.share_instance = "share-8";
    region.remote_control_allowed->store(1);
    test::change_joined(*session, [&](auto* joined) { joined->shares.push_back(region); });
  }
  struct Case {
    const char* what;
    RemoteControlMessage request;
    const char* refusal;
  };
  auto bare = message(RemoteControlType::request);
  auto empty_instance = control_request(7, "");
  auto stale = control_request(7, "share-0");
  auto display = control_request();
  display.target_kind = RemoteControlTargetKind::display;
  auto region = control_request(8, "share-8");
  region.target_kind = RemoteControlTargetKind::display;
  auto legacy_only = control_request();
  legacy_only.controller_capabilities = {RemoteControlCapability::legacyControl};
  const Case cases[] = {
      {"a bare request", bare, "controller upgrade required"},
      {"an empty share instance", empty_instance, "controller upgrade required"},
      {"an earlier share's instance", stale, "target share instance is unavailable"},
      {"the other kind", display, "target kind does not match the active share"},
      {"a region without its frame", region, "target application is outside the supported Windows envelope"},
      {"no route in common", legacy_only, "controller and host have no compatible control route"},
  };
  std::size_t answered = 0;
  for (const auto& c : cases) {
    // The controller's request bucket refills, and its refusal is logged
    // in full again.
    clocks.advance(kRefusalLogInterval);
    send(c.request);
    const auto statuses = published(++answered);
    ASSERT_EQ(statuses.size(), answered) << c.what;
    EXPECT_EQ(statuses.back().status, "requestUnavailable") << c.what;
    EXPECT_EQ(statuses.back().message, "Remote control is unavailable for this share.") << c.what;
    EXPECT_TRUE(logs.contains(std::string("remote-control: Windows request rejected for window ") +
                              std::to_string(c.request.window_id) + ": " + c.refusal))
        << c.what;
  }
  EXPECT_TRUE(events.named("control-consent-requested").empty());

  // The window's token goes stale: the share is no longer there to control.
  registry.release(7);
  clocks.advance(kRefusalLogInterval);
  send(control_request());
  auto statuses = published(++answered);
  ASSERT_EQ(statuses.size(), answered);
  EXPECT_EQ(statuses.back().status, "requestUnavailable");
  EXPECT_TRUE(logs.contains("remote-control: ignoring request from 'ctl' for inactive window 7"));
  EXPECT_TRUE(events.named("control-consent-requested").empty());
}

// What a granted controller does shows: its click goes to the room on the
// pointer topic at the point it acts on, and the window's pump is told to
// refresh quickly; a minimised window refuses input with targetPaused.
TEST_F(ServiceTest, AControllersClickIsShownWhereItActsAndAMinimisedWindowPausesInput) {
  send(control_request());
  ASSERT_TRUE(events.wait_for(2));
  ASSERT_TRUE(service.answer_consent(7, "ctl", true));
  const auto token = core.lookup_grant_token(GrantKey{"ctl", std::nullopt, 7, std::nullopt}).value();

  auto click = pointer(RemoteControlAction::down, 0.25, 0.75);
  click.grant_token = token;
  click.seq = 2;
  send(click);
  std::optional<room::DataPacket> shown;
  for (int i = 0; i < 5000 && !shown; ++i) {
    for (const auto& p : room_published())
      if (p.topic == "tavix.telepointer") shown = p;
    if (!shown) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(shown) << "no pointer message";
  EXPECT_EQ(shown->payload, R"({"windowId":7,"userId":"ctl","x":0.25,"y":0.75,"visible":true,"activity":"click"})");
  EXPECT_EQ(shown->kind, room::DataPacketKind::Lossy);
  EXPECT_TRUE(session::remote_input_deadline_active(7)) << "admission keeps the pump refreshing";
  wait_idle();

  desktop.minimized = true;
  auto key = key_down();
  key.grant_token = token;
  key.seq = 3;
  const auto before = published(2).size();
  send(key);
  const auto statuses = published(before + 1);
  ASSERT_GT(statuses.size(), before);
  EXPECT_EQ(statuses.back().status, "targetPaused");
  EXPECT_EQ(statuses.back().message, "Remote input was ignored because the shared window is minimized or off screen.");
  wait_idle();
  std::lock_guard lock(injected_mutex);
  for (const auto& m : injected) EXPECT_NE(m.code, "KeyA") << "nothing typed into a minimised window";
}

// Redundant-stream bundles from the granted controller reach injection in
// stream order, once each: copies and repeats are duplicates, a missing
// number is waited for 60 ms and then skipped, and the key whose release was
// lost in the gap is let go before the input after it.
TEST_F(ServiceTest, BundlesDeliverInStreamOrderAndAGapReleasesTheHeldKey) {
  auto request = control_request();
  send(request);
  ASSERT_TRUE(events.wait_for(2));
  ASSERT_TRUE(service.answer_consent(7, "ctl", true));
  const auto token = core.lookup_grant_token(GrantKey{"ctl", std::nullopt, 7, std::nullopt}).value();
  auto input = [&](RemoteControlMessage m, std::uint64_t seq) {
    m.grant_token = token;
    m.seq = seq;
    return m;
  };
  auto bundle = [&](std::uint64_t first, std::vector<RemoteControlMessage> inputs) {
    InputBundle b;
    b.kind = "inputBundle";
    b.window_id = 7;
    b.stream = "00000000000000a1";
    b.first = first;
    b.inputs = std::move(inputs);
    room::room_event::DataReceived d;
    d.payload = std::make_shared<const std::string>(b.serialize());
    d.topic = "tavix.remote-control";
    d.participant = test::participant("ctl", "");
    room->push(room::RoomEvent{d});
  };
  auto up = key_down();
  up.action = RemoteControlAction::up;
  const auto one = input(key_down(), 1);
  const auto two = input(up, 2);
  const auto three = input(pointer(RemoteControlAction::click), 3);
  const auto four = input(key_down("KeyB"), 4);

  bundle(1, {one});
  bundle(1, {one});  // the back-to-back copy
  auto got = injected_now(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, "KeyA");

  // 2 (the release of KeyA) is lost; 3 waits behind the hole.
  bundle(3, {three});
  std::this_thread::sleep_for(150ms);  // gap timers fire, but the host's clock has not moved
  EXPECT_EQ(injected_now(1).size(), 1u) << "3 is held while 2 may still come";
  clocks.advance(kStreamGapHold);
  got = injected_now(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].code, "KeyA");
  EXPECT_EQ(got[1].action, RemoteControlAction::up) << "the held key goes before the input after the gap";
  EXPECT_EQ(got[2].action, RemoteControlAction::click);
  EXPECT_TRUE(logs.contains("1 input(s) from 'ctl' for window 7 lost past the 60ms gap hold"));

  // A late 2 and a repeat of 3 are duplicates; 4 follows.
  bundle(2, {two, three, four});
  got = injected_now(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].code, "KeyB");
  wait_idle();
  std::lock_guard lock(injected_mutex);
  EXPECT_EQ(injected.size(), 4u);
}

// A grant starts the host's latency telemetry with the codec as its
// dimension; admitted inputs feed its arrival table and the replay shards its
// two replay stages and the replay summary; revoking everything empties the
// arrival table and the next housekeeping ends the telemetry session.
TEST_F(ServiceTest, AGrantRunsTheHostTelemetryThatItsInputsAndReplaysFeed) {
  namespace telemetry = rc_latency_telemetry;
  auto& host = telemetry::role_state(telemetry::TelemetryRole::host);
  host.tick(false, clocks.mono_now());
  telemetry::clear_host_arrivals();
  inject_cost = 7ms;
  auto request = control_request();
  send(request);
  ASSERT_TRUE(events.wait_for(2));
  ASSERT_TRUE(service.answer_consent(7, "ctl", true));
  ASSERT_TRUE(host.session_id()) << "the mint ticks the role at once";
  const auto token = core.lookup_grant_token(GrantKey{"ctl", std::nullopt, 7, std::nullopt}).value();

  auto key = key_down();
  key.grant_token = token;
  key.sent_at_ms = 1000;
  send(key);
  // The click goes once the key's replay has recorded its stages: a sample
  // that meets another thread in the role's lock is dropped by design, and
  // the click's arrival would otherwise race the key's replay for it.
  injected_now(1);
  auto click = pointer(RemoteControlAction::click);
  click.grant_token = token;
  click.seq = key.seq + 1;
  click.sent_at_ms = 1020;
  send(click);
  injected_now(2);
  EXPECT_EQ(telemetry::host_arrivals().size(), 1u);
  EXPECT_EQ(service.summary_log(),
            "remote-control-summary: elapsed_ms_p50=7 elapsed_ms_p95=7 elapsed_ms_max=7 success_count=2 "
            "failure_count=0 replay_high_rate_drops=0 resolve_high_rate_drops=0");
  EXPECT_EQ(service.summary_log(), std::nullopt) << "the period was emptied";

  const auto summary = host.tick(true, clocks.mono_now() + 61s);
  ASSERT_TRUE(summary);
  std::vector<std::pair<std::uint8_t, std::uint32_t>> counts;
  for (const auto& e : summary->stages) counts.emplace_back(e.stage, e.n);
  EXPECT_EQ(counts, (std::vector<std::pair<std::uint8_t, std::uint32_t>>{{telemetry::kInputExcessDelayMs, 1},
                                                                         {telemetry::kReplayInjectMs, 2},
                                                                         {telemetry::kReplayCompleteMs, 2}}));
  ASSERT_EQ(summary->dimensions.size(), 1u);
  EXPECT_EQ(summary->dimensions[0], (std::pair<std::size_t, std::string>{telemetry::kWindowCodec, "h264"}));

  service.revoke_all();
  EXPECT_EQ(telemetry::host_arrivals().size(), 0u);
  service.tick();
  EXPECT_EQ(host.session_id(), std::nullopt) << "no grant left: the session ends";
}

}  // namespace
}  // namespace tavix::remote_control::sessions

namespace tavix::remote_control::sessions {
namespace {

using namespace rc_test;
using namespace std::chrono_literals;

// The service goes while its resolver thread is inside a job: the
// destructor waits for it, and the job finds the replay shards still there
// (it is queued or dropped by a live stage, not handed to one already torn
// down), before any member goes.
// A window's control mode is its committed share's, so it ends with the
// entry: by a stop, or with the room whatever stopped its shares; and it is
// the session's, not the process's.
TEST(ServiceControlModes, AWindowHasTheModeOfItsCommittedShareOnly) {
  Runtime rt{{.workers = 1, .blocking_threads = 1, .name = "rc-mode-rt"}};
  ManualClocks clocks;
  RemoteControlCore core{clocks};
  test::RecordingEvents events;
  auto session = std::make_shared<session::SessionState>(rt.executor());
  auto other = std::make_shared<session::SessionState>(rt.executor());
  Service service{session, events, rt, core, clocks};
  Service other_service{other, events, rt, core, clocks};
  EXPECT_EQ(service.window_control_mode(41), ShareControlMode::cursorPreserving) << "no room";
  {
    test::state_step(*session, session->set_joined({}));
    session::ShareEntry full;
    full.window_id = 41;
    full.full_control = 1;
    session::ShareEntry preserving;
    preserving.window_id = 42;
    test::change_joined(*session, [&](auto* joined) { joined->shares = {full, preserving}; });
  }
  EXPECT_EQ(service.window_control_mode(41), ShareControlMode::fullControl);
  EXPECT_EQ(service.window_control_mode(42), ShareControlMode::cursorPreserving);
  EXPECT_EQ(service.window_control_mode(43), ShareControlMode::cursorPreserving);
  EXPECT_EQ(other_service.window_control_mode(41), ShareControlMode::cursorPreserving)
      << "another session's shares are not this one's";
  { (void)test::state_step(*session, session->take_joined()); }
  EXPECT_EQ(service.window_control_mode(41), ShareControlMode::cursorPreserving)
      << "the room took its shares' modes with it";
}

TEST(ServiceShutdown, TheResolverAndTheReplayShardsEndBeforeTheServicesMembers) {
  test::LogCapture logs;
  Runtime rt{{.workers = 2, .blocking_threads = 1, .name = "rc-stop-rt"}};
  ManualClocks clocks;
  RemoteControlCore core{clocks};
  test::RecordingEvents events;
  auto session = std::make_shared<session::SessionState>(rt.executor());
  auto room = std::make_shared<test::FakeRoom>(rt.executor());
  // The resolver looks the shared window up on the desktop; the test holds
  // it there.
  std::mutex mutex;
  std::condition_variable cv;
  bool asked = false, released = false, answered = false;
  StillDesktop desktop{[&] {
    std::unique_lock lock(mutex);
    asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    answered = true;
  }};
  capture::CaptureTargetRegistry registry;
  capture::TargetCatalog catalog;
  share_window_seven(*session, registry, catalog, desktop, room);
  if (HasFatalFailure()) return;
  std::atomic<int> injected{0};
  Injection injection{[&](const ReplayJob&, const std::atomic<bool>&) {
    ++injected;
    return InjectionResult{std::nullopt, true, 2, 7};
  }};
  auto service = std::make_unique<Service>(session, events, rt, core, clocks, std::move(injection));
  service->start_receiver(RoomContext{room, "host", std::make_shared<std::atomic<std::uint64_t>>(1), 1});
  core.record_grant({"ctl", std::nullopt, 7, std::nullopt}, "tok");
  auto key = key_down();
  key.grant_token = "tok";
  room::room_event::DataReceived d;
  d.payload = std::make_shared<const std::string>(key.serialize());
  d.topic = "tavix.remote-control";
  d.participant = test::participant("ctl", "");
  room->push(room::RoomEvent{d});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return asked; }));
  }
  room->close_events();

  std::atomic<bool> gone{false};
  std::thread teardown([&] {
    service.reset();
    gone = true;
  });
  // The destructor cannot return while the resolver is in its job.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(gone.load());
  {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
  teardown.join();
  EXPECT_TRUE(answered);
  EXPECT_FALSE(logs.contains("replay shard queue is closed")) << "the job reached shards already torn down";
  const int after = injected.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(injected.load(), after) << "nothing runs once the service is gone";
}

}  // namespace
}  // namespace tavix::remote_control::sessions
