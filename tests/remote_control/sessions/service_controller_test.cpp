// The service's controller branch over a real session state and an
// in-memory room: a host's `active` for the share the compositor shows is
// believed (its grant recorded, the overlay switched on, the page told, the
// redundant stream opened), one from another participant or for another
// share instance is not; a result counts once, only from the owner for an
// input sent under the current grant; `stopped` forgets the grant and
// switches the overlay off.

#include <gtest/gtest.h>

#include <thread>

#include "dispatched.hpp"
#include "remote_control/protocol/controller.hpp"
#include "remote_control/sessions/controller_send.hpp"
#include "remote_control/sessions/service.hpp"
#include "share/capture/target_catalog.hpp"
#include "tavix_test/fake_room.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/recording_events.hpp"
#include "tavix_test/state_steps.hpp"
#include "world.hpp"

namespace tavix::remote_control::sessions {
namespace {

using namespace rc_test;
using namespace std::chrono_literals;
using remote_control::protocol::ControllerOperations;
using remote_control::protocol::RemoteControlCapability;
using remote_control::protocol::RemoteControlResultCapability;
using remote_control::protocol::WindowKey;

// Feeds serialized packets through an in-memory room into a running service and checks what the
// controller's side believes. `from` pushes a packet as a given participant, the service handles
// it on the runtime's threads, and `handled` waits for the log line that marks it done before the
// test looks at the core, the overlay calls or the page events. The installed window callbacks
// answer for window 7 of "host" alone and run on other threads, so what they share with the test
// is guarded by `mutex`. Time moves by hand through `clocks`.
class ControllerBranch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table of pending operations is one instance for the whole process, so it is emptied here
    // and in `TearDown`; an input left by one test would otherwise be pending in the next.
    ControllerOperations::instance().clear();
    RemoteWindows windows;
    // Stands for what the compositor shows. An absent owner matches as well as "host"; another
    // owner or window gives no share, and then no status can match it.
    windows.share_target = [this](std::uint32_t id,
                                  const std::optional<std::string>& owner) -> std::optional<RemoteShare> {
      std::lock_guard lock(mutex);
      if (id != 7 || (owner && *owner != "host")) return std::nullopt;
      return RemoteShare{"host", share_instance, false};
    };
    // Reports success and records the call, so a test can check both the order and the number of
    // switches.
    windows.set_overlay = [this](std::uint32_t id, const std::optional<std::string>&, bool on) -> Result<void> {
      std::lock_guard lock(mutex);
      overlay.emplace_back(id, on);
      return {};
    };
    install_remote_windows(std::move(windows));
    room->remotes.emplace("host", test::participant("host", "Hana"));
    room->remotes.emplace("other", test::participant("other", "Otto"));
    // The session has to know the joined room and the own identity "me" before packets arrive.
    session::JoinedRoom joined;
    joined.identity = "me";
    joined.view = room;
    test::state_step(*session, session->set_joined(std::move(joined)));
    // Comes last, since packets may be handled from here on and need the callbacks, the
    // participants and the session. The context's generation is 1, the value the shared counter
    // starts with.
    service.start_receiver(RoomContext{room, "me", generation, 1});
  }
  void TearDown() override {
    // Packets still under way may call the callbacks, which hold `this`. So they are waited for
    // first, then the room's events are closed, and only then are the callbacks replaced by empty
    // ones.
    wait_dispatched(service, *room);
    room->close_events();
    install_remote_windows({});
    ControllerOperations::instance().clear();
  }

  // Works on its own copy and overwrites both identities, so the message always agrees with the
  // participant that sends it. A refusal of "other" therefore rests on the ownership of the window
  // and not on a mismatch inside the packet.
  void from(const std::string& sender, RemoteControlMessage m) {
    m.target_user_id = "me";
    m.controller_id = sender;
    room::room_event::DataReceived d;
    // The message travels as text, so the service's parsing is part of each test.
    d.payload = std::make_shared<const std::string>(m.serialize());
    d.topic = "tavix.remote-control";
    d.participant = test::participant(sender, "");
    room->push(room::RoomEvent{d});
  }
  // A complete grant for the share that the fixture shows. Passing another share id makes just
  // that one field disagree, and the redundant-input flag is what lets a stream be opened.
  RemoteControlMessage active(std::string share = "share-1") {
    auto m = message(RemoteControlType::status);
    m.status = "active";
    m.target_kind = RemoteControlTargetKind::window;
    m.share_instance_id = std::move(share);
    m.control_session_id = "session-1";
    m.grant_token = "grant-token";
    m.host_capabilities = {RemoteControlCapability::globalKeyboard};
    m.result_capability = RemoteControlResultCapability{2, false};
    m.supports_redundant_input = true;
    return m;
  }
  // Waits until the dispatcher has written `line` (the packet handled).
  void handled(std::string_view line, std::size_t times = 1) {
    // The packet is handled on another thread, so the line is polled for, at least three seconds
    // before giving up. A failed ASSERT leaves this helper but not the calling test.
    for (int i = 0; i < 3000 && logs.count(line) < times; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(logs.count(line), times) << line;
  }
  // Returns a copy made under the lock, as the service may add calls meanwhile.
  std::vector<std::pair<std::uint32_t, bool>> overlay_calls() {
    std::lock_guard lock(mutex);
    return overlay;
  }

  test::LogCapture logs;
  Runtime rt{{.workers = 2, .blocking_threads = 1, .name = "rc-ctlsvc-rt"}};
  ManualClocks clocks;
  RemoteControlCore core{clocks};
  test::RecordingEvents events;
  std::shared_ptr<session::SessionState> session = std::make_shared<session::SessionState>(rt.executor());
  std::shared_ptr<test::FakeRoom> room = std::make_shared<test::FakeRoom>(rt.executor());
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::mutex mutex;
  // Equal to the default share of `active`, so a plain `active()` matches the live share.
  std::optional<std::string> share_instance = "share-1";
  std::vector<std::pair<std::uint32_t, bool>> overlay;
  // Declared last, so it is destroyed first, while the session, core, clocks and runtime it refers
  // to still exist.
  Service service{session, events, rt, core, clocks};
};

// The two refusals come before the accepted status, so the empty grant, overlay and page records
// prove that neither of them left a trace. Waiting for each refusal's log line matters: without it
// these checks could pass before the packets were handled.
TEST_F(ControllerBranch, OnlyTheOwnersActiveForTheShownShareIsBelievedAndStoppedUndoesIt) {
  // Another participant cannot speak for the window's owner.
  from("other", active());
  handled("because it is not the window owner");
  // The owner, but for a share instance the compositor no longer shows.
  from("host", active("share-0"));
  handled("does not match the live share");
  EXPECT_FALSE(core.remote_window_grant(WindowKey{7, "host"}));
  EXPECT_TRUE(overlay_calls().empty());
  EXPECT_TRUE(events.named("remote-control-status").empty());

  from("host", active());
  handled("reported status 'active' for window 7");
  const auto grant = core.remote_window_grant(WindowKey{7, "host"});
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->grant_token, "grant-token");
  EXPECT_EQ(grant->control_session_id, "session-1");
  EXPECT_EQ(overlay_calls(), (std::vector<std::pair<std::uint32_t, bool>>{{7, true}}));
  EXPECT_TRUE(core.streams().controller_stream_id(7, "host"));
  // The page event is waited for on its own, as the log line alone does not show that it has
  // arrived.
  ASSERT_TRUE(events.wait_for(1));
  const auto shown = events.named("remote-control-status");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].payload["status"], "active");
  EXPECT_EQ(shown[0].payload["grantToken"], "grant-token");
  EXPECT_EQ(shown[0].payload["ownerIdentity"], "host");

  // Carries no token, session or share; coming from the window's owner is enough for it to end the
  // grant, the stream and the overlay.
  auto stopped = message(RemoteControlType::status);
  stopped.status = "stopped";
  from("host", stopped);
  handled("reported status 'stopped' for window 7");
  EXPECT_FALSE(core.remote_window_grant(WindowKey{7, "host"}));
  EXPECT_FALSE(core.streams().controller_stream_id(7, "host"));
  EXPECT_EQ(overlay_calls().back(), (std::pair<std::uint32_t, bool>{7, false}));
}

// Sends an input's result from the wrong participant, with a wrong sequence, correctly, and then
// once more. Just the third delivery may settle the pending operation.
TEST_F(ControllerBranch, AResultCountsOnceFromTheOwnerForAnInputOfTheCurrentGrant) {
  from("host", active());
  handled("reported status 'active' for window 7");
  auto key = key_down();
  key.target_user_id = "host";
  key.controller_id = "me";
  // Fills the draft with its input id, sequence and fingerprint and keeps it as a pending
  // operation. The grant must already be in the core, hence the wait above.
  ASSERT_TRUE(remote_control::protocol::prepare_draft(core, ControllerOperations::instance(), key, clocks.mono_now()));
  ASSERT_TRUE(key.input_id);
  auto result = message(RemoteControlType::result);
  // These fields tie the result to the input; they are copied from the prepared draft so that a
  // later case can spoil a single one.
  result.input_id = key.input_id;
  result.input_seq = key.input_seq;
  result.operation_fingerprint = key.operation_fingerprint;
  result.control_session_id = key.control_session_id;
  result.share_instance_id = key.share_instance_id;
  result.target_kind = key.target_kind;
  result.failure_code = remote_control::protocol::RemoteControlFailureCode::targetUnavailable;

  from("other", result);
  handled("dropping result for window 7 from 'other' because it is not the window owner");
  auto wrong_seq = result;
  wrong_seq.input_seq = *result.input_seq + 1;
  from("host", wrong_seq);
  handled("dropping uncorrelated result for window 7 from 'host'");
  // Still pending: a result that does not match must not use up the operation, or the true one
  // would be refused afterwards.
  EXPECT_TRUE(ControllerOperations::instance().get({7, *key.input_id}));

  from("host", result);
  // The accepted result is recognised by the operation leaving the table, so that is polled
  // instead of a log line.
  for (int i = 0; i < 3000 && ControllerOperations::instance().get({7, *key.input_id}); ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(ControllerOperations::instance().get({7, *key.input_id}));
  // The same result again is no longer pending: refused as before, and the
  // repeat of that refusal is counted, not written again.
  from("host", result);
  // The repeat writes no line to wait for, so the test waits for the dispatcher and then compares
  // the handled events with those pushed.
  wait_dispatched(service, *room);
  ASSERT_EQ(service.events_handled(), room->pushes());
  // The one line is from the wrong sequence earlier; the repeat falls into the same five-second
  // span and is held back.
  EXPECT_EQ(logs.count("dropping uncorrelated result for window 7 from 'host'"), 1u);
  clocks.advance(std::chrono::seconds(5));
  // Closes that span and writes the summary of what was held back, here 1.
  service.tick();
  EXPECT_TRUE(logs.contains("remote-control: 1 more uncorrelated results from 'host' in the last 5s"));
}

}  // namespace
}  // namespace tavix::remote_control::sessions

namespace tavix::remote_control::sessions {
namespace {

// Asks for the capabilities of each pairing of token and claimed kind. A kind that does not fit
// the token gets an empty list, not a reduced one.
TEST(HostCapabilities, PointerWheelKeysAndTextForTheTargetsOwnKindOnly) {
  using C = RemoteControlCapability;
  capture::CaptureTargetRegistry registry;
  capture::TargetCatalog catalog;
  const auto window = registry.register_window(0x4001, 42).value();
  const auto display = registry.register_display(0x77).value();
  // A region is its region window, catalogued with the frame it marks.
  const auto region = registry.register_window(0x4002, 42).value();
  // The counterpart to the region: also a window token claimed as a display, but without a catalog
  // record, so nothing is offered for it.
  const auto uncatalogued = registry.register_window(0x4003, 42).value();
  capture::TargetRecord record;
  record.token = region;
  record.title = "Tavix View: Ann #1";
  catalog.upsert(record);
  // Registered first and then released, so the token was valid once and the empty answer comes
  // from the release.
  const auto released = registry.register_window(0x4004, 42).value();
  registry.release(released);

  const std::vector<C> for_window = {C::discretePointerV1, C::discreteScrollV1, C::globalKeyboard, C::unicodeText};
  // The same four capabilities as for a window in another order. The vectors are compared element
  // by element, so the order is part of what is checked.
  const std::vector<C> for_display = {C::discretePointerV1, C::globalKeyboard, C::unicodeText, C::discreteScrollV1};
  const std::vector<C> none;
  struct Case {
    std::uint32_t token;
    RemoteControlTargetKind kind;
    const std::vector<C>& offered;
  } cases[] = {
      {window, RemoteControlTargetKind::window, for_window},   {display, RemoteControlTargetKind::display, for_display},
      {region, RemoteControlTargetKind::display, for_display}, {uncatalogued, RemoteControlTargetKind::display, none},
      {window, RemoteControlTargetKind::display, none},        {display, RemoteControlTargetKind::window, none},
      {released, RemoteControlTargetKind::window, none},       {window, RemoteControlTargetKind::unknown, none},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host_capabilities(c.token, c.kind, registry, catalog), c.offered)
        << "token " << c.token << " kind " << static_cast<int>(c.kind);
}

}  // namespace
}  // namespace tavix::remote_control::sessions
