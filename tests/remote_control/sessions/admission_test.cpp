// Input admission: the decision table as it stands, then inputs through the
// whole gate over the real core and revocation, the refused ones with what
// went back to the controller and the proof that nothing reached resolution.

#include <gtest/gtest.h>

#include "remote_control/sessions/admission.hpp"
#include "tavix_test/log_capture.hpp"
#include "world.hpp"

namespace tavix::remote_control::sessions {
namespace {

using namespace rc_test;
using namespace std::chrono_literals;
using Kind = AdmissionDecision::Kind;
using Action = AdmissionDecision::StatusAction;
using F = RemoteControlFailureCode;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

AdmissionEnvelope envelope() {
  return AdmissionEnvelope{"ctl", std::string(kToken), "in-1", "fp", "share-1", 1, 7, RemoteControlTargetKind::window};
}

TEST(AdmissionDecisionTable, TheFirstMatchingRowWins) {
  using namespace envelope_state;
  const AdmissionFacts ok;
  const auto completed = ResendDecision{
      ResendDecision::Kind::completed,
      remote_control::protocol::OperationResult{"injected", F::occluded, RemoteControlDeliveryRoute::replay, {}}};
  const struct {
    const char* name;
    AdmissionFacts facts;
    EnvelopeState state;
    Kind kind;
    const char* detail;
    F code;
    bool revoke;
    Action action;
    bool carries_envelope;
  } rows[] = {
      {"disabled beats everything",
       {false, false, false, false},
       NotBuilt{envelope()},
       Kind::reject,
       "host-disabled-control",
       F::unauthorized,
       true,
       Action::disabled,
       true},
      {"unauthorized",
       {true, false, false, false},
       NotBuilt{},
       Kind::reject,
       "no-active-request",
       F::unauthorized,
       false,
       Action::none,
       false},
      {"stale sequence drops",
       {true, true, false, false},
       NotBuilt{envelope()},
       Kind::drop,
       "",
       F::unknown,
       false,
       Action::none,
       false},
      {"secure desktop",
       {true, true, true, false},
       NotBuilt{envelope()},
       Kind::reject,
       "accessibility-trusted-false",
       F::accessibilityDenied,
       false,
       Action::accessibility_denied,
       true},
      {"not built", ok, NotBuilt{}, Kind::needs_envelope, "", F::unknown, false, Action::none, false},
      {"legacy", ok, Legacy{}, Kind::admit, "", F::unknown, false, Action::none, false},
      {"incomplete", ok, Incomplete{}, Kind::reject, "incomplete-v2-admission-envelope", F::malformed, false,
       Action::none, false},
      {"grant not current", ok, Built{envelope(), false, {}}, Kind::reject, "v2-grant-expired", F::grantExpired, false,
       Action::none, true},
      {"admitted", ok, Built{envelope(), true, ResendDecision{ResendDecision::Kind::admitted, {}}}, Kind::admit, "",
       F::unknown, false, Action::none, true},
      {"in flight", ok, Built{envelope(), true, ResendDecision{ResendDecision::Kind::in_flight, {}}}, Kind::drop, "",
       F::unknown, false, Action::none, false},
      {"completed duplicate", ok, Built{envelope(), true, completed}, Kind::reject, "completed-v2-duplicate",
       F::occluded, false, Action::none, true},
      {"malformed fingerprint", ok, Built{envelope(), true, ResendDecision{ResendDecision::Kind::malformed, {}}},
       Kind::reject, "malformed-v2-fingerprint", F::malformed, false, Action::none, true},
      {"overloaded", ok, Built{envelope(), true, ResendDecision{ResendDecision::Kind::overloaded, {}}}, Kind::reject,
       "v2-admission-overloaded", F::admissionOverloaded, false, Action::none, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto d = admission_decision(row.facts, row.state);
    EXPECT_EQ(d.kind, row.kind);
    if (d.kind != Kind::reject) {
      EXPECT_EQ(d.envelope.has_value(), row.carries_envelope);
      continue;
    }
    EXPECT_EQ(d.detail, row.detail);
    EXPECT_EQ(d.failure_code, row.code);
    EXPECT_EQ(d.revoke, row.revoke);
    EXPECT_EQ(d.status_action, row.action);
    EXPECT_EQ(d.envelope.has_value(), row.carries_envelope);
  }
  // A completed duplicate repeats the stored outcome and route.
  const auto dup = admission_decision(ok, Built{envelope(), true, completed});
  EXPECT_EQ(dup.outcome, "injected");
  EXPECT_EQ(dup.route, RemoteControlDeliveryRoute::replay);
  EXPECT_EQ(admission_decision(ok, Incomplete{}).route, RemoteControlDeliveryRoute::admission);
}

// The sharer's gate over the real core: what reached resolution and what
// went back.
class Gate final : public AdmissionHost {
 public:
  World world;
  bool enabled = true;
  bool injectable = true;
  Admission admission{world.core, world.clocks, world.revocations, *this, world.refusals, "host"};

  std::vector<RemoteControlMessage> admitted;
  std::vector<RemoteControlStatusEvent> statuses;
  std::vector<RemoteControlStatusEvent> notices;
  std::vector<RemoteControlMessage> results;

  bool control_enabled(std::uint32_t) override { return enabled; }
  bool input_desktop_is_default() override { return injectable; }
  void send_status(const RemoteControlStatusEvent& e) override {
    if (should_emit_status(world.core, e, false)) statuses.push_back(e);
  }
  void publish_failure_notice(const RemoteControlMessage&, const RemoteControlStatusEvent& e) override {
    notices.push_back(e);
  }
  void publish_result(const RemoteControlMessage& r) override { results.push_back(r); }
  bool answer_refusal(std::uint32_t w, std::string_view c) override {
    return world.throttle.pass(w, c, world.clocks.mono_now());
  }
  void send_refusal_status(const RemoteControlStatusEvent& e) override { statuses.push_back(e); }
  void enqueue_resolve(const RemoteControlMessage& in, std::optional<AdmissionEnvelope>, MonoTime) override {
    admitted.push_back(in);
  }
  void feed(const RemoteControlMessage& m) { admission.handle_input(m, world.clocks.mono_now()); }
};

RemoteControlMessage with_token(RemoteControlMessage m, std::string_view token = kToken) {
  m.grant_token = std::string(token);
  return m;
}

// A complete version-2 click with its fingerprint.
RemoteControlMessage v2_click(std::string session = std::string(kToken), std::string input_id = "in-1") {
  auto m = with_token(pointer(RemoteControlAction::click));
  m.control_session_id = std::move(session);
  m.input_id = std::move(input_id);
  m.input_seq = 1;
  m.operation_fingerprint_version = 1;
  m.operation_fingerprint = "";
  m.target_kind = RemoteControlTargetKind::window;
  m.share_instance_id = "share-1";
  const auto e = remote_control::protocol::operation_envelope(m);
  m.operation_fingerprint = remote_control::protocol::operation_fingerprint(m, *e);
  return m;
}

TEST(AdmissionGate, AGrantedControllersInputsPassAndAreOrderedOnTheirLossyLane) {
  Gate g;
  g.world.grant();
  auto move = with_token(pointer(RemoteControlAction::move));
  move.seq = 10;
  g.feed(move);
  g.feed(move);  // an equal seq passes
  move.seq = 9;
  g.feed(move);  // stale: dropped without reply
  auto drag = move;
  drag.buttons = 1;
  g.feed(drag);  // a drag is not sequenced
  g.feed(with_token(key_down()));
  g.feed(v2_click());
  EXPECT_EQ(g.admitted.size(), 5u);
  EXPECT_TRUE(g.statuses.empty() && g.results.empty() && g.notices.empty());
}

TEST(AdmissionGate, RefusedInputsReachNothingAndAreAnsweredAsTheTableSays) {
  const struct {
    const char* name;
    void (*setup)(Gate&);
    RemoteControlMessage input;
    std::vector<std::string> statuses;
    std::optional<F> result_code;
    bool revoked;
  } rows[] = {
      {"no token", [](Gate&) {}, key_down(), {}, std::nullopt, false},
      {"stale token after a re-grant",
       [](Gate& g) {
         g.world.core.record_grant(GrantKey{"ctl", std::nullopt, 7, std::nullopt}, "newer");
         g.world.core.record_grant(GrantKey{"ctl", "share-1", 7, RemoteControlTargetKind::window}, "newer");
       },
       with_token(key_down()),
       {},
       std::nullopt,
       false},
      {"no grant at all",
       [](Gate& g) { g.world.revocations.revoke_window_controller(7, "ctl"); },
       with_token(key_down()),
       {},
       std::nullopt,
       false},
      {"window A's grant used on window B",
       [](Gate&) {},
       [] {
         auto m = with_token(key_down());
         m.window_id = 8;
         return m;
       }(),
       {},
       std::nullopt,
       false},
      {"control off for the meeting",
       [](Gate& g) { g.enabled = false; },
       with_token(key_down()),
       {"disabled"},
       std::nullopt,
       true},
      {"another session id", [](Gate&) {}, v2_click("another-session"), {}, F::grantExpired, false},
      {"another share instance",
       [](Gate&) {},
       [] {
         auto m = v2_click();
         m.share_instance_id = "share-2";
         const auto e = remote_control::protocol::operation_envelope(m);
         m.operation_fingerprint = remote_control::protocol::operation_fingerprint(m, *e);
         return m;
       }(),
       {},
       F::unauthorized,
       false},
      {"a forged fingerprint",
       [](Gate&) {},
       [] {
         auto m = v2_click();
         m.operation_fingerprint = std::string(64, 'a');
         return m;
       }(),
       {},
       F::malformed,
       false},
      {"a v2 move",
       [](Gate&) {},
       [] {
         auto m = v2_click();
         m.action = RemoteControlAction::move;
         return m;
       }(),
       {},
       F::malformed,
       false},
      {"a capability list alone",
       [](Gate&) {},
       [] {
         auto m = with_token(key_down());
         m.controller_capabilities = {RemoteControlCapability::unicodeText};
         return m;
       }(),
       {},
       std::nullopt,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Gate g;
    g.world.grant();
    row.setup(g);
    g.feed(row.input);
    EXPECT_TRUE(g.admitted.empty());
    EXPECT_EQ(g.world.statuses(g.statuses), row.statuses);
    if (row.result_code) {
      ASSERT_EQ(g.results.size(), 1u);
      EXPECT_EQ(g.results[0].kind, RemoteControlType::result);
      EXPECT_EQ(g.results[0].target_user_id, "ctl");
      EXPECT_EQ(g.results[0].controller_id, "host");
      EXPECT_EQ(g.results[0].failure_code, row.result_code);
      EXPECT_EQ(g.results[0].delivery_route, RemoteControlDeliveryRoute::admission);
    } else {
      EXPECT_TRUE(g.results.empty());
    }
    EXPECT_EQ(g.world.core.grant_keys_of_window_controller(7, "ctl").empty(),
              row.revoked || row.name == std::string("no grant at all"));
  }
}

TEST(AdmissionGate, AReplayedClickGetsItsStoredAnswerAndAnInFlightCopyNothing) {
  Gate g;
  g.world.grant();
  const auto click = v2_click();
  g.feed(click);
  ASSERT_EQ(g.admitted.size(), 1u);
  g.feed(click);  // still in flight: dropped silently
  EXPECT_TRUE(g.results.empty());
  const auto e = *remote_control::protocol::operation_envelope(click);
  g.world.core.record_operation_result(
      e, remote_control::protocol::OperationResult{"injected", std::nullopt, RemoteControlDeliveryRoute::replay, {}});
  g.feed(click);
  EXPECT_EQ(g.admitted.size(), 1u);
  ASSERT_EQ(g.results.size(), 1u);
  EXPECT_EQ(g.results[0].outcome, "injected");
  EXPECT_EQ(g.results[0].delivery_route, RemoteControlDeliveryRoute::replay);
}

TEST(AdmissionGate, ALateCopyOfAnAdmittedInputLeavesTheRevokedPairsAnswerForTheNextInput) {
  // A revoke forgets the sender's input stream, so its next bundle delivers
  // the earlier slots again; the one answer a second belongs to the inputs
  // that are new.
  Gate g;
  g.world.grant();
  const auto first = v2_click(std::string(kToken), "in-1");
  g.feed(first);
  ASSERT_EQ(g.admitted.size(), 1u);
  g.world.revocations.revoke_window_controller(7, "ctl");
  g.feed(first);
  EXPECT_TRUE(g.results.empty()) << "a copy of a handled input was answered";
  auto next = v2_click(std::string(kToken), "in-2");
  next.seq = first.seq + 1;
  g.feed(next);
  EXPECT_EQ(g.admitted.size(), 1u);
  ASSERT_EQ(g.results.size(), 1u) << "the new input after the revoke got no answer";
  EXPECT_EQ(g.results[0].input_id, "in-2");
  EXPECT_TRUE(g.results[0].failure_code.has_value());
}

TEST(AdmissionGate, OnALockedScreenHeldInputIsLetGoAndOnlyPressesAreReported) {
  Gate g;
  g.world.grant();
  g.feed(with_token(key_down()));
  g.world.core.reconcile_held_inputs(with_token(key_down()), {}, 4242);
  g.injectable = false;
  auto move = with_token(pointer(RemoteControlAction::move));
  move.seq = 7;
  g.feed(move);
  EXPECT_EQ(g.world.releases.size(), 1u) << "the held key is released";
  EXPECT_TRUE(g.notices.empty()) << "a thinned move is not reported";
  g.feed(with_token(pointer(RemoteControlAction::click)));
  ASSERT_EQ(g.notices.size(), 1u);
  EXPECT_EQ(g.notices[0].status, "accessibilityDenied");
  EXPECT_EQ(g.notices[0].message, text::kAccessibilityInput);
  EXPECT_EQ(g.admitted.size(), 1u);
  EXPECT_FALSE(g.world.core.grant_keys_of_window_controller(7, "ctl").empty()) << "the grant stays";
}

TEST(AdmissionGate, TheReleaseOfSomethingStillHeldPassesWithoutTheCurrentToken) {
  Gate g;
  g.world.grant();
  g.world.core.reconcile_held_inputs(with_token(key_down()), {}, 4242);
  g.world.core.record_grant(GrantKey{"ctl", std::nullopt, 7, std::nullopt}, "newer");
  auto up = key_down();
  up.action = RemoteControlAction::up;
  g.feed(with_token(up));
  EXPECT_EQ(g.admitted.size(), 1u);
  auto other_up = up;
  other_up.code = "KeyB";
  other_up.key = "b";
  g.feed(with_token(other_up));
  EXPECT_EQ(g.admitted.size(), 1u);
}

TEST(AdmissionGate, ATokenlessInputIsLoggedOncePerPairUntilANewGrant) {
  Gate g;
  test::LogCapture logs;
  g.world.grant();
  for (int i = 0; i < 3; ++i) g.feed(key_down());
  EXPECT_EQ(logs.count("dropping tokenless input from 'ctl' for window 7"), 1u);
  g.world.desk.mint_grant(
      [] {
        auto r = message(RemoteControlType::request);
        return r;
      }(),
      GateDecision::grant);
  g.feed(key_down());
  EXPECT_EQ(logs.count("dropping tokenless input from 'ctl' for window 7"), 2u);
}

}  // namespace
}  // namespace tavix::remote_control::sessions
