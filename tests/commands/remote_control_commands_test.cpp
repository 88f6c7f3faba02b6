// The sharer's remote-control commands: a consent answer is taken only from
// the consent panel's window (and so are the open requests a reloaded panel
// asks for), reports whether a request was pending, and the
// revoke shows stopped on this machine. The controller's: requests stamped
// with the live share, retried and shown as failed, the overlay switched off
// before a release, inputs that take the window's grant, long texts in
// pieces.
#include <gtest/gtest.h>

#include "commands/remote_control_commands.hpp"
#include "commands/windows.hpp"
#include "fake_shell.hpp"
#include "remote_control/consent/consent_panel.hpp"
#include "remote_control/protocol/controller.hpp"
#include "remote_control/sessions/controller_send.hpp"
#include "remote_control/sessions/service.hpp"
#include "share/capture/desktop.hpp"
#include "share/capture/target_catalog.hpp"
#include "tavix_test/fake_room.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/recording_events.hpp"
#include "tavix_test/state_steps.hpp"
#include "view/compositor/labels.hpp"
#include "view/compositor/registry.hpp"
#include "view/compositor/web_views.hpp"

namespace tavix::test {
namespace {

// Tests of the sharer's answers, where the calling window's label decides the outcome, so call
// takes it explicitly. The fixture joins no room and installs no service. A test that needs a
// service builds one and installs it in the process-wide slot.
class RemoteControlCommands : public ::testing::Test {
 protected:
  void SetUp() override { commands::register_commands(dispatcher_, services_); }
  // Also runs when a failed ASSERT leaves the test body early, so an installed service does not
  // carry over into the next test.
  void TearDown() override { remote_control::sessions::Service::install(nullptr); }
  CallOutcome call(const std::string& name, const std::string& args, const std::string& label) {
    return caller_.call(name, args, label);
  }
  FakeShell shell_;
  services::Services services_;
  commands::Dispatcher dispatcher_;
  // Holds on to the shell and the dispatcher, so it is declared after both: members are built in
  // declaration order and destroyed in reverse.
  Caller caller_{shell_, dispatcher_};
};

// Walks one answer through its outcomes: wrong window, no service, pending outside a room,
// malformed id. The reply has two levels: ok says whether the command was accepted, and the value
// says whether the answer was applied.
TEST_F(RemoteControlCommands, OnlyTheConsentPanelAnswersAndTheAnswerSaysWhetherARequestWasPending) {
  const std::string answer = R"({"windowId": 7, "controllerId": "ctl", "approve": true})";
  auto refused = call("remote_control_answer_consent", answer, "main");
  EXPECT_FALSE(refused.ok);
  // Values are compared as JSON text, so a string reply carries its own quotes.
  EXPECT_EQ(refused.value, R"("consent answers come from the consent panel only")");
  // No service yet: nothing was pending.
  auto none = call("remote_control_answer_consent", answer, remote_control::consent::kLabel);
  // A panel answer with nothing to apply to is a successful call that replies false, not an error.
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.value, "false");
  // Who asked is read by the panel alone, which a reload sends for it.
  EXPECT_FALSE(call("control_consent_pending", "{}", "main").ok);
  EXPECT_EQ(call("control_consent_pending", "{}", remote_control::consent::kLabel).value, "[]");

  Runtime rt{{.workers = 1, .blocking_threads = 1, .name = "rc-cmd-rt"}};
  // The core and the service below share this clock, so a pending request cannot age while the
  // test runs.
  ManualClocks clocks;
  remote_control::protocol::RemoteControlCore core(clocks);
  RecordingEvents events;
  auto session = std::make_shared<session::SessionState>(rt.executor());
  auto service = std::make_shared<remote_control::sessions::Service>(session, events, rt, core, clocks);
  remote_control::sessions::Service::install(service);
  remote_control::protocol::RemoteControlMessage request;
  request.kind = remote_control::protocol::RemoteControlType::request;
  // Controller and window must match the answer's "ctl" and 7, since the pending request is looked
  // up by that pair.
  request.controller_id = "ctl";
  request.window_id = 7;
  // Puts the request straight into the core, skipping the message path, so the next answer finds
  // something pending without a room or a sender.
  core.insert_pending_consent(*remote_control::protocol::grant_key(request), request);
  // Pending, but no room is joined: dropped, and reported as not applied.
  auto outside = call("remote_control_answer_consent", answer, remote_control::consent::kLabel);
  EXPECT_EQ(outside.value, "false");
  // The request is used up even though the answer was not applied; a second answer would find
  // nothing pending.
  EXPECT_FALSE(core.pending_consent(7, "ctl"));
  // A negative window id fails the call itself, unlike the cases above that succeed with false.
  EXPECT_FALSE(call("remote_control_answer_consent", R"({"windowId": -1, "controllerId": "ctl", "approve": true})",
                    remote_control::consent::kLabel)
                   .ok);

  // Recorded directly in the core that the installed service uses. The revoke names just the
  // window and the controller and must still find this grant.
  core.record_grant({"ctl", std::nullopt, 7, std::nullopt}, "tok");
  auto revoked = call("remote_control_revoke", R"({"windowId": 7, "controllerId": "ctl"})", "main");
  EXPECT_TRUE(revoked.ok);
  EXPECT_EQ(revoked.value, "null");
  EXPECT_TRUE(core.grant_keys_of_window_controller(7, "ctl").empty());
  const auto shown = events.named("remote-control-status");
  ASSERT_EQ(shown.size(), 1u);
  // The whole payload is compared as text, so the order of its fields counts as well as their
  // values.
  EXPECT_EQ(shown[0].text(),
            R"({"windowId":7,"controllerId":"ctl","status":"stopped","message":"Remote control stopped"})");
  // Uninstalled here and not left to TearDown: the service was built over the local core, clocks,
  // events and runtime, which are gone by the time TearDown runs.
  remote_control::sessions::Service::install(nullptr);
  service.reset();
}

}  // namespace
}  // namespace tavix::test

// ---- the controller's commands, over the compositor's real registry ----

namespace tavix::test {
namespace {

using remote_control::protocol::RemoteControlMessage;
using remote_control::protocol::RemoteControlType;

// Tests of the controller's side. The window registry, the remote window grants and the pending
// operations are process-wide here, so they are emptied both before and after a test; otherwise a
// grant left by one test would change how the next one's inputs are sent.
class ControllerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    compositor::reset_tables_for_test();
    remote_control::protocol::RemoteControlCore::instance().clear_remote_window_grants();
    remote_control::protocol::ControllerOperations::instance().clear();
    commands::register_commands(dispatcher_, services_);
    remote_control_commands::install_remote_windows(shell_);
    // The commands find the session through the shell's state. It is managed before any room is
    // joined, which lets a test exercise the case outside a room.
    shell_.state().manage(session_);
    // Three windows of one host cover the lookup's cases: 7 is visible with a share instance, 11
    // is hidden, and 12 is visible but has no share instance.
    compositor::RemoteWindowEntry shown{7, "host", "host", "Notes"};
    shown.share_instance_id = "share-1";
    compositor::RemoteWindowEntry hidden{11, "host", "host", "Plan"};
    hidden.hidden = true;
    compositor::RemoteWindowEntry undescribed{12, "host", "host", "Draft"};
    compositor::replace_registry({shown, hidden, undescribed});
  }
  void TearDown() override {
    // Replaces the hooks tied to this fixture's shell with empty ones before the shell is
    // destroyed.
    remote_control::sessions::install_remote_windows({});
    compositor::reset_tables_for_test();
    remote_control::protocol::RemoteControlCore::instance().clear_remote_window_grants();
    remote_control::protocol::ControllerOperations::instance().clear();
  }
  // Kept out of SetUp so that tests can check the refusals first. The identity "me" is what
  // outgoing messages later carry as controller id, and room_ records what they publish.
  void join() {
    session::JoinedRoom joined;
    joined.identity = "me";
    joined.view = room_;
    test::state_step(*session_, session_->set_joined(std::move(joined)));
  }
  void open_overlay() {
    shell::WindowSpec spec;
    // The label is derived from owner and window id by the compositor's own function, so the
    // commands find this window as the overlay of host's window 7.
    spec.label = compositor::control_overlay_label(compositor::WindowKey{"host", 7});
    ASSERT_TRUE(shell_.create_window(spec));
  }
  // Decodes what the room has recorded since the test began. Nothing is cleared between calls, so
  // sizes are running totals and back() is the latest message.
  std::vector<RemoteControlMessage> sent() {
    std::vector<RemoteControlMessage> out;
    for (const auto& p : room_->published) {
      auto m = RemoteControlMessage::from_packet(p.payload);
      // A fatal ASSERT needs a function returning void, so a packet that fails to decode is
      // reported here and then skipped.
      EXPECT_TRUE(m) << p.payload;
      if (m) out.push_back(*m);
    }
    return out;
  }
  CallOutcome call(const std::string& name, const std::string& args) { return caller_.call(name, args, "main"); }

  FakeShell shell_;
  services::Services services_;
  commands::Dispatcher dispatcher_;
  Caller caller_{shell_, dispatcher_};
  std::shared_ptr<session::SessionState> session_ = std::make_shared<session::SessionState>(
      shell_.runtime().executor());
  std::shared_ptr<FakeRoom> room_ = std::make_shared<FakeRoom>(shell_.runtime().executor());
};

// Fills both process-wide tables for window 7, removes the window through the compositor, and
// expects both entries gone. Without this a later window with the same id and host could pick up
// an old grant.
TEST_F(ControllerCommands, ARemoteWindowThatGoesTakesItsGrantAndPendingInputsWithIt) {
  auto& core = remote_control::protocol::RemoteControlCore::instance();
  auto& operations = remote_control::protocol::ControllerOperations::instance();
  // An empty grant is enough, because the test asks whether an entry exists and not what it holds.
  core.record_remote_window_grant({7, "host"}, {});
  remote_control::protocol::PendingControllerOperation pending;
  pending.host_identity = "host";
  operations.insert({7, "input-1"}, pending);
  // The task holds the key by reference: it lives until the task has run.
  const compositor::WindowKey key{"host", 7};
  asio::io_context io;
  asio::co_spawn(io, compositor::remove_window(shell_, key), asio::detached);
  // Returns once the context has no work left, so the removal has finished before the tables are
  // checked.
  io.run();
  EXPECT_FALSE(core.remote_window_grant({7, "host"}));
  EXPECT_FALSE(operations.get({7, "input-1"}));
}

// Runs the same calls twice to fix the order of the checks: first the room, then the window.
// Window 7 is open from the start, yet before the join the reply speaks of the room.
TEST_F(ControllerCommands, OutsideARoomOrForAWindowNotOpenNothingIsSent) {
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"remote_control_set_active", R"({"windowId":7,"active":true})"},
      {"remote_control_set_active", R"({"windowId":7,"active":false})"},
      {"remote_control_request_escalation", R"({"windowId":7})"},
      {"remote_control_request_timed_out", R"({"windowId":7})"},
      {"remote_control_send", R"({"draft":{"kind":"key","windowId":7,"seq":1}})"},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name + " " + args);
    auto r = call(name, args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, R"("join a room before using remote control")");
  }
  join();
  // The pair is copied, not referenced, because the arguments are edited on the next step.
  for (auto [name, args] : calls) {
    SCOPED_TRACE(name + " " + args);
    // Replaces the first 7 in the text, which in all five argument strings is the window id:
    // {"windowId":7} becomes {"windowId":9}, an id the registry does not hold.
    args.replace(args.find("7"), 1, "9");
    auto r = call(name, args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, R"("remote window 9 is not open")");
  }
  EXPECT_TRUE(room_->published.empty());
  // These refusals also raise no status event, unlike a request that was tried and failed to go
  // out.
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(ControllerCommands, AnActivationCarriesTheLiveShareAndLeavesTheOverlayToTheHostsAnswer) {
  join();
  open_overlay();
  // Read before the call to give a lower bound for the request's seq, which the page does not
  // supply here. The seq is expected to be at least the wall clock in milliseconds.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto r = call("remote_control_set_active", R"({"windowId":7,"ownerIdentity":"host","active":true})");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, "false");
  // A window whose share the compositor does not describe is asked for bare;
  // one it keeps hidden is not open.
  ASSERT_TRUE(call("remote_control_set_active", R"({"windowId":12,"ownerIdentity":"host","active":true})").ok);
  // A hidden window gets the same reply as an unknown one, although it is in the registry. This
  // call sends nothing, so two messages are expected below.
  EXPECT_EQ(call("remote_control_set_active", R"({"windowId":11,"active":true})").value,
            R"("remote window 11 is not open")");
  const auto messages = sent();
  ASSERT_EQ(messages.size(), 2u);
  const auto& request = messages[0];
  EXPECT_EQ(request.kind, RemoteControlType::request);
  EXPECT_EQ(request.target_user_id, "host");
  EXPECT_EQ(request.controller_id, "me");
  EXPECT_EQ(request.target_kind, remote_control::protocol::RemoteControlTargetKind::window);
  // Comes from the registry entry for window 7; the page's arguments do not mention a share.
  EXPECT_EQ(request.share_instance_id, "share-1");
  EXPECT_EQ(request.controller_capabilities.size(), 7u);
  EXPECT_GE(request.seq, static_cast<std::uint64_t>(before));
  // Requests travel reliably and to the window's host alone, while pointer moves are sent as lossy
  // packets.
  EXPECT_EQ(room_->published[0].kind, room::DataPacketKind::Reliable);
  EXPECT_EQ(room_->published[0].destination_identities, std::vector<std::string>{"host"});
  // Window 12 has no share instance in the registry, so its request goes out with neither an
  // instance nor a capability list.
  EXPECT_FALSE(messages[1].share_instance_id);
  EXPECT_TRUE(messages[1].controller_capabilities.empty());
  EXPECT_TRUE(shell_.scripts().empty()) << "the overlay waits for the host's active";
}

TEST_F(ControllerCommands, AnActivationThatCannotBeSentIsTriedFiveTimesAndShownAsRequestFailed) {
  join();
  // Makes publishing fail from here on, so the retries run out instead of succeeding part way.
  room_->publish_error = "data channel closed";
  LogCapture logs;
  // The second pass gives an empty owner as JSON text, two quote characters. It must still reach
  // window 7, but the status event then leaves ownerIdentity out.
  for (const auto& owner : {std::string(R"("host")"), std::string(R"("")")}) {
    const auto earlier = shell_.events().size();
    auto r = call("remote_control_set_active", R"({"windowId":7,"ownerIdentity":)" + owner + R"(,"active":true})");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.value.find("data channel closed"), std::string::npos);
    auto events = shell_.events();
    // Drops the events of the earlier pass, so the count below covers this pass alone.
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(earlier));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "remote-control-status");
    EXPECT_EQ(events[0].payload["status"], "requestFailed");
    EXPECT_EQ(events[0].payload["controllerId"], "me");
    EXPECT_EQ(events[0].payload.contains("ownerIdentity"), owner != R"("")");
    // Searching backwards from position 0 can match just at the start, so this checks the prefix
    // and leaves the rest of the error text open.
    EXPECT_EQ(events[0].payload["message"].get<std::string>().rfind("Remote control request could not be sent: ", 0),
              0u);
  }
  // Two activations with five attempts each give 10 lines. The count is taken before the
  // escalation below, whose own attempts would add to it.
  EXPECT_EQ(logs.count("publish attempt"), 10u);
  EXPECT_TRUE(logs.contains("publish attempt 5/5 failed for kind=Request"));

  auto escalation = call("remote_control_request_escalation", R"({"windowId":7})");
  EXPECT_FALSE(escalation.ok);
  EXPECT_EQ(escalation.value.rfind(R"("escalation request could not be sent: )", 0), 0u);
}

// Shows the order by making the first step fail: with no overlay to switch off, the command stops
// there and no release is published. With the overlay open, both the script and the release are
// seen.
TEST_F(ControllerCommands, ADeactivationSwitchesTheOverlayOffBeforeItsReleaseGoesOut) {
  join();
  auto no_overlay = call("remote_control_set_active", R"({"windowId":7,"active":false})");
  EXPECT_FALSE(no_overlay.ok);
  EXPECT_EQ(no_overlay.value, R"("control overlay for window 7 is not open")");
  EXPECT_TRUE(room_->published.empty());

  open_overlay();
  auto r = call("remote_control_set_active", R"({"windowId":7,"active":false})");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, "false");
  ASSERT_EQ(shell_.scripts().size(), 1u);
  // The script sets a flag on the overlay's page; the test looks for that assignment and leaves
  // the rest of the script free to change.
  EXPECT_NE(shell_.scripts()[0].find("window.__tavixPendingRemoteControlActive = false;"), std::string::npos);
  const auto messages = sent();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].kind, RemoteControlType::release);
  // A release carries no share instance even though the registry knows one for window 7. The
  // escalation below does carry it.
  EXPECT_FALSE(messages[0].share_instance_id);

  ASSERT_TRUE(call("remote_control_request_escalation", R"({"windowId":7})").ok);
  const auto escalation = sent().back();
  EXPECT_EQ(escalation.reason, remote_control::protocol::RemoteControlReason::requestEscalation);
  EXPECT_EQ(escalation.share_instance_id, "share-1");

  auto timed_out = call("remote_control_request_timed_out", R"({"windowId":7})");
  ASSERT_TRUE(timed_out.ok) << timed_out.value;
  EXPECT_EQ(timed_out.value, "null");
  EXPECT_EQ(shell_.events().back().payload["status"], "requestFailed");
  // The two are the release and the escalation; the time-out is shown locally as requestFailed.
  EXPECT_EQ(sent().size(), 2u) << "a time-out sends nothing";
}

// Sends the same key draft without and then with a grant for its window, and compares what goes
// out. The last part uses the grant's capability list to refuse a different kind of input.
TEST_F(ControllerCommands, AnInputTakesTheWindowsGrantOrGoesWithThePagesTokenWithoutOne) {
  join();
  // The draft lacks seq, so it is refused while the arguments are decoded, with a message naming
  // both the argument and the field.
  auto bad = call("remote_control_send", R"({"draft":{"kind":"key","windowId":7}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.value.find("invalid args `draft` for command `remote_control_send`"), std::string::npos);
  EXPECT_NE(bad.value.find("missing field `seq`"), std::string::npos);

  const std::string key = R"({"draft":{"kind":"key","action":"down","windowId":7,"seq":5,"key":"a","code":"KeyA",)"
                          R"("grantToken":"page-token"}})";
  ASSERT_TRUE(call("remote_control_send", key).ok);
  EXPECT_EQ(sent().back().grant_token, "page-token");
  // Without a grant the draft goes out under the page's token and gets no input id.
  EXPECT_FALSE(sent().back().input_id);

  remote_control::protocol::RemoteWindowGrant grant;
  grant.share_instance_id = "share-1";
  grant.control_session_id = "session-1";
  grant.grant_token = "grant-token";
  // The one capability listed covers the key event but not the wheel sent later.
  grant.host_capabilities = {remote_control::protocol::RemoteControlCapability::globalKeyboard};
  // Keyed by window id and host. The draft names window 7 alone, so the host has to come from the
  // registry entry.
  remote_control::protocol::RemoteControlCore::instance().record_remote_window_grant({7, "host"}, grant);
  auto granted = call("remote_control_send", key);
  ASSERT_TRUE(granted.ok) << granted.value;
  EXPECT_EQ(granted.value, "null");
  const auto enveloped = sent().back();
  // The grant's token replaces the "page-token" still present in the draft.
  EXPECT_EQ(enveloped.grant_token, "grant-token");
  EXPECT_EQ(enveloped.control_session_id, "session-1");
  ASSERT_TRUE(enveloped.input_id);
  EXPECT_EQ(enveloped.input_id->size(), 32u);
  EXPECT_TRUE(enveloped.operation_fingerprint);
  // A sent input is also remembered under its window and input id, in the table that is emptied
  // when the window goes.
  EXPECT_TRUE(remote_control::protocol::ControllerOperations::instance().get({7, *enveloped.input_id}));

  // The grant cannot carry a wheel: refused, nothing sent.
  const auto count = room_->published.size();
  auto wheel = call("remote_control_send", R"({"draft":{"kind":"wheel","windowId":7,"seq":6,"deltaY":3}})");
  EXPECT_FALSE(wheel.ok);
  EXPECT_EQ(wheel.value, R"("operation is unsupported by the active Windows control grant")");
  EXPECT_EQ(room_->published.size(), count);
}

// Checks the text cap on both sides and then the thinning of the log for pointer moves. No grant
// is recorded, so these inputs go out without one.
TEST_F(ControllerCommands, ALongTextGoesInPiecesWithConsecutiveSeqAndMovesAreLoggedOnceIn120) {
  join();
  LogCapture logs;
  // One character over the cap of 1000, which gives pieces of 1000 and 1. The draft's seq 40 goes
  // to the first piece and 41 to the second, so the next draft must start past the last piece.
  const std::string text(1001, 'x');
  auto r = call("remote_control_send", R"({"draft":{"kind":"text","windowId":7,"seq":40,"text":")" + text + R"("}})");
  ASSERT_TRUE(r.ok) << r.value;
  auto messages = sent();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].seq, 40u);
  EXPECT_EQ(messages[1].seq, 41u);
  EXPECT_EQ(messages[0].text->size(), 1000u);
  EXPECT_EQ(messages[1].text, "x");
  EXPECT_TRUE(logs.contains("into 2 chunks (1001 chars, cap 1000 chars)"));
  ASSERT_TRUE(call("remote_control_send",
                   R"({"draft":{"kind":"text","windowId":7,"seq":50,"text":")" + std::string(1000, 'y') + R"("}})")
                  .ok);
  // Exactly 1000 characters stay in one piece: two messages from before plus one make three.
  EXPECT_EQ(sent().size(), 3u);

  // 240 is a multiple of 120 and is logged; 241 is not. Both are sent, the log alone is thinned.
  for (int seq : {240, 241})
    ASSERT_TRUE(call("remote_control_send", R"({"draft":{"kind":"pointer","action":"move","windowId":7,"seq":)" +
                                                std::to_string(seq) + R"(,"x":0.5,"y":0.5}})")
                    .ok);
  EXPECT_TRUE(logs.contains("publishing kind=Pointer action=Some(Move) window=7 seq=240"));
  EXPECT_FALSE(logs.contains("seq=241"));
  EXPECT_EQ(room_->published.back().kind, room::DataPacketKind::Lossy);
}

}  // namespace
}  // namespace tavix::test

// ---- the sharer's policy ----

namespace tavix::test {
namespace {

// Tests of the sharer's settings. The session is managed but in no room, which is enough for the
// policy commands; the share test joins one itself.
class PolicyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    commands::register_commands(dispatcher_, services_);
    shell_.state().manage(session_);
  }
  // Folds success and failure into one string so a table can hold either: "ask" in quotes for a
  // success, or the word error followed by the quoted message.
  std::string call(const std::string& name, const std::string& args = "{}") {
    auto r = caller_.call(name, args);
    return (r.ok ? "" : "error ") + r.value;
  }
  FakeShell shell_;
  services::Services services_;
  commands::Dispatcher dispatcher_;
  Caller caller_{shell_, dispatcher_};
  std::shared_ptr<session::SessionState> session_ = std::make_shared<session::SessionState>(
      shell_.runtime().executor());
};

// The steps run on one state, so their order matters. Choosing auto while control is off still
// reads back as off; allowing control then brings auto back. Choosing off while off leaves no
// usable choice, so allowing control gives ask.
TEST_F(PolicyCommands, TheChosenPolicyWaitsWhileControlIsOffAndReturnsWithIt) {
  // Each step: the command, its reply, then the effective policy and whether
  // control is allowed.
  struct Step {
    std::string name, args, reply, effective, allowed;
  };
  const std::vector<Step> steps = {
      {"remote_control_policy", "{}", R"("ask")", R"("ask")", "true"},
      {"set_remote_control_policy", R"({"policy":"auto"})", R"("auto")", R"("auto")", "true"},
      {"set_remote_control_policy", R"({"policy":"off"})", R"("off")", R"("off")", "false"},
      // Off: a new choice is kept for later only.
      {"set_remote_control_policy", R"({"policy":"auto"})", R"("auto")", R"("off")", "false"},
      {"set_remote_control_allowed", R"({"allowed":true})", "true", R"("auto")", "true"},
      {"set_remote_control_allowed", R"({"allowed":false})", "false", R"("off")", "false"},
      {"set_remote_control_policy", R"({"policy":"off"})", R"("off")", R"("off")", "false"},
      // A chosen off comes back as ask.
      {"set_remote_control_allowed", R"({"allowed":true})", "true", R"("ask")", "true"},
      {"set_remote_control_policy", R"({"policy":"Auto"})", "error", R"("ask")", "true"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name + " " + s.args);
    const auto reply = call(s.name, s.args);
    // The names are case-sensitive: "Auto" is refused as an argument, and the policy stays ask
    // from the step before.
    if (s.reply == "error") EXPECT_EQ(reply.rfind("error \"invalid args `policy`", 0), 0u) << reply;
    else EXPECT_EQ(reply, s.reply);
    EXPECT_EQ(call("remote_control_policy"), s.effective);
    EXPECT_EQ(call("remote_control_allowed"), s.allowed);
  }
}

TEST_F(PolicyCommands, AShareAnswersItsOwnFlagAndAnythingElseFalse) {
  // With no room joined there is no share to look at, and the reply is a plain false, not an
  // error.
  EXPECT_EQ(call("share_remote_control_allowed", R"({"windowId":7})"), "false");
  session::JoinedRoom joined;
  session::ShareEntry open;
  open.window_id = 7;
  // The flag sits behind a pointer and is set before the entry is put into the room's list. The
  // second entry keeps its default, which reads as not allowed.
  open.remote_control_allowed->store(1);
  session::ShareEntry locked;
  locked.window_id = 8;
  joined.shares = {open, locked};
  { test::state_step(*session_, session_->set_joined(std::move(joined))); }
  EXPECT_EQ(call("share_remote_control_allowed", R"({"windowId":7})"), "true");
  EXPECT_EQ(call("share_remote_control_allowed", R"({"windowId":8})"), "false");
  EXPECT_EQ(call("share_remote_control_allowed", R"({"windowId":9})"), "false");
}

// The sharer's switches on one share, over a real service and session with
// the controller in the room: the full-control escalation answer and the
// share's remote-control lock.
// Window 7 as the session's lookups see it: a live window in the registry,
// on the screen.
class ShownDesktop final : public capture::Desktop {
 public:
  // No test here needs a monitor. The rectangle and the existence check below answer the same for
  // any handle, so the registered window counts as live and on screen.
  std::vector<capture::Monitor> monitors() override { return {}; }
  std::optional<capture::Rect> window_rect(capture::NativeHandle) override { return capture::Rect{0, 0, 640, 480}; }
  bool window_exists(capture::NativeHandle) override { return true; }
};

// Builds the whole sharer's side: a registered window 7, a room with the controller in it, a share
// that allows control, and an installed service. It has its own core, so grants recorded here stay
// out of the process-wide one.
class ShareSwitchCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    commands::register_commands(dispatcher_, services_);
    // Makes the registry hand out 7 for the next window, so that the registered target and the
    // share entry below carry the same id. The ASSERT stops the setup if they differ.
    registry_.set_next_token_for_testing(7);
    ASSERT_EQ(registry_.register_window(0x4001, 4242).value(), 7u);
    // Points into fixture members, so the registry, the catalog and the desktop are declared ahead
    // of the session and outlive the fixture's hold on it.
    session_->share_target_sources = {&registry_, &catalog_, &desktop_};
    shell_.state().manage(session_);
    room_->remotes.emplace("ctl", participant("ctl", "Cleo"));
    session::JoinedRoom joined;
    joined.identity = "host";
    joined.view = room_;
    session::ShareEntry share;
    share.window_id = 7;
    share.share_instance = "share-1";
    share.remote_control_allowed->store(1);
    joined.shares.push_back(share);
    test::state_step(*session_, session_->set_joined(std::move(joined)));
    remote_control::sessions::Service::install(service_);
  }
  void TearDown() override { remote_control::sessions::Service::install(nullptr); }
  // The escalation's answer comes from the consent panel, as the product's
  // does; the other commands do not look at the label.
  std::string call(const std::string& name, const std::string& args,
                   const std::string& label = std::string(remote_control::consent::kLabel)) {
    auto r = caller_.call(name, args, label);
    return (r.ok ? "" : "error ") + r.value;
  }
  // Writes the grant straight into the core the service was built on, without going through a
  // consent request.
  void grant() { core_.record_grant({"ctl", std::nullopt, 7, std::nullopt}, "tok"); }
  // Hands the request to the service's desk as an incoming one would be. The grant must be in
  // place beforehand for the later approval to apply.
  void ask_for_full_control() {
    remote_control::protocol::RemoteControlMessage request;
    request.kind = remote_control::protocol::RemoteControlType::request;
    request.controller_id = "ctl";
    request.window_id = 7;
    service_->desk().handle_escalation_request(request);
  }
  std::uint8_t full_control() {
    // Looks at the first share, which is enough as SetUp adds just one.
    return session_->read_joined([](auto* joined) { return joined->shares.front().full_control; });
  }
  // Counts on the shell's events, not on events_: the mode change is announced through the shell,
  // while consent requests are recorded by the service's own sink.
  std::size_t mode_changes() {
    std::size_t n = 0;
    for (const auto& e : shell_.events())
      if (e.name == "share-control-mode-changed") ++n;
    return n;
  }

  LogCapture logs;
  capture::CaptureTargetRegistry registry_;
  capture::TargetCatalog catalog_;
  ShownDesktop desktop_;
  FakeShell shell_;
  services::Services services_;
  commands::Dispatcher dispatcher_;
  Caller caller_{shell_, dispatcher_};
  std::shared_ptr<session::SessionState> session_ = std::make_shared<session::SessionState>(
      shell_.runtime().executor());
  std::shared_ptr<FakeRoom> room_ = std::make_shared<FakeRoom>(shell_.runtime().executor());
  ManualClocks clocks_;
  remote_control::protocol::RemoteControlCore core_{clocks_};
  RecordingEvents events_;
  // Declared last because its initialiser uses the session, events, shell, core and clocks above;
  // moving it up would pass members that are not yet built.
  std::shared_ptr<remote_control::sessions::Service> service_ = std::make_shared<remote_control::sessions::Service>(
      session_, events_, shell_.runtime(), core_, clocks_);
};

// Goes through the ways an approval can come too late, then shows one that applies. The reply says
// whether the answer was applied, so a decline of a pending request is true as well.
TEST_F(ShareSwitchCommands, AnEscalationAnswerAppliesOnlyToAFreshRequestWhoseGrantStillStands) {
  const std::string approve = R"({"windowId": 7, "controllerId": "ctl", "approve": true})";
  const std::string decline = R"({"windowId": 7, "controllerId": "ctl", "approve": false})";
  EXPECT_EQ(call("remote_control_answer_escalation", approve), "false") << "nothing pending";
  EXPECT_TRUE(logs.contains("remote-control: escalation answer for 'ctl' on window 7 was stale"));

  grant();
  ask_for_full_control();
  EXPECT_EQ(events_.named("control-consent-requested").size(), 1u);
  // Uses up the request without changing the share, which is why the approval right after it finds
  // nothing.
  EXPECT_EQ(call("remote_control_answer_escalation", decline), "true");
  EXPECT_EQ(full_control(), 0);
  EXPECT_EQ(call("remote_control_answer_escalation", approve), "false") << "the request was answered";

  ask_for_full_control();
  // One second past the 30 s limit. The clock is manual, so the test does not wait.
  clocks_.advance(std::chrono::seconds(31));
  EXPECT_EQ(call("remote_control_answer_escalation", approve), "false") << "past its 30 s";

  // Pending, but the grant ended, or the share went to full control another
  // way, before the sharer approved.
  ask_for_full_control();
  // The request is still pending and fresh here; what fails is the second check, that the
  // controller holds a grant at the moment of approval.
  core_.clear_grants();
  EXPECT_EQ(call("remote_control_answer_escalation", approve), "false");
  EXPECT_TRUE(logs.contains("remote-control: rejecting stale full-control escalation approval for 'ctl' on window 7"));
  grant();
  ask_for_full_control();
  {
    // Sets the mode directly on the session, so the share is already under full control when the
    // approval arrives. The reply is then false and no change is announced.
    change_joined(*session_, [&](auto* joined) { joined->shares.front().full_control = 1; });
  }
  EXPECT_EQ(call("remote_control_answer_escalation", approve), "false");
  {
    // Put back to 0 so that the final approval has a change to make.
    change_joined(*session_, [&](auto* joined) { joined->shares.front().full_control = 0; });
  }
  EXPECT_EQ(mode_changes(), 0u);

  // The grant recorded after the clearing still stands, so a fresh request is all this approval
  // needs.
  ask_for_full_control();
  EXPECT_EQ(call("remote_control_answer_escalation", approve), "true");
  EXPECT_EQ(full_control(), 1);
  EXPECT_EQ(mode_changes(), 1u);
  EXPECT_TRUE(logs.contains("remote-control: full-control escalation approved for 'ctl' on window 7"));
}

// Tries one pending request from three other labels, then from the panel. The label has to be
// checked before the request is taken, or a refused page could use up the sharer's chance to
// answer.
TEST_F(ShareSwitchCommands, OnlyTheConsentPanelAnswersAnEscalation) {
  const std::string approve = R"({"windowId": 7, "controllerId": "ctl", "approve": true})";
  grant();
  ask_for_full_control();
  // Any other page of ours may show what another participant wrote.
  for (const std::string& label :
       {std::string("main"), compositor::control_overlay_label(compositor::WindowKey{"ctl", 7}), std::string("")}) {
    EXPECT_EQ(call("remote_control_answer_escalation", approve, label),
              R"(error "escalation answers come from the consent panel only")")
        << label;
  }
  EXPECT_TRUE(logs.contains("remote-control: escalation answer from window 'main' refused"));
  EXPECT_EQ(full_control(), 0);
  EXPECT_EQ(mode_changes(), 0u);
  // The refusals took nothing away: the panel's answer still applies.
  EXPECT_EQ(call("remote_control_answer_escalation", approve), "true");
  EXPECT_EQ(full_control(), 1);
}

// The reply is the share's state after the call, not whether it changed: locking replies false on
// the first and on the repeated call. The log lines tell a real change from a repeat.
TEST_F(ShareSwitchCommands, LockingAShareRevokesItsControllersAndOnlyAChangeDoesAnything) {
  const auto set = [&](std::uint32_t window, bool allowed) {
    return call("set_share_remote_control_allowed",
                R"({"windowId": )" + std::to_string(window) + R"(, "allowed": )" + (allowed ? "true" : "false") + "}");
  };
  // The prefix ends before LOCKED or ALLOWED, so switches in both directions are counted.
  const auto switch_lines = [&] {
    std::size_t n = 0;
    for (const auto& m : logs.messages(logging::Level::info))
      if (m.starts_with("windows session: share 7 remote control")) ++n;
    return n;
  };
  EXPECT_EQ(set(9, true), "false") << "not shared";
  EXPECT_EQ(set(7, true), "true");
  EXPECT_EQ(switch_lines(), 0u) << "unchanged: nothing happens";

  grant();
  EXPECT_EQ(set(7, false), "false");
  // Locking ends grants that already stand, besides changing the flag.
  EXPECT_TRUE(core_.grant_keys_of_window_controller(7, "ctl").empty()) << "the controller's grant ended";
  EXPECT_EQ(call("share_remote_control_allowed", R"({"windowId": 7})"), "false");
  EXPECT_TRUE(logs.contains("windows session: share 7 remote control LOCKED by the sharer"));
  EXPECT_EQ(set(7, false), "false");
  // The repeated lock added no second line.
  EXPECT_EQ(switch_lines(), 1u);

  EXPECT_EQ(set(7, true), "true");
  EXPECT_EQ(call("share_remote_control_allowed", R"({"windowId": 7})"), "true");
  EXPECT_TRUE(logs.contains("windows session: share 7 remote control ALLOWED by the sharer"));
  // Leaving out "allowed" is an argument error; it is not read as false, which would lock the
  // share.
  EXPECT_EQ(call("set_share_remote_control_allowed", R"({"windowId": 7})").rfind("error ", 0), 0u);
}

}  // namespace
}  // namespace tavix::test
