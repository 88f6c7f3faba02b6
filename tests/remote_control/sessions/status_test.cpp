// Statuses: the vocabulary, the classification of injection errors (the
// injector's own texts among them), the two readings of failure codes, the
// de-duplication gate over the core's last-status table, the notice throttle
// and the host's status message with its version-2 announcement.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "remote_control/sessions/status.hpp"

namespace tavix::remote_control::sessions {
namespace {

using namespace std::chrono_literals;
using F = RemoteControlFailureCode;
using S = RemoteControlStatus;
using remote_control::protocol::GrantKey;

// The loop casts each index below kStatusCount to a status, so it relies on the enumerators
// running from zero without gaps. A status whose text and parse entry disagree fails here under
// its own text.
TEST(StatusVocabulary, EveryStatusParsesBackAndNothingElseDoes) {
  for (std::size_t i = 0; i < kStatusCount; ++i) {
    const auto s = static_cast<S>(i);
    EXPECT_EQ(parse_status(as_str(s)), s) << as_str(s);
  }
  // Parsing is exact: a different case or a trailing space is enough to make a word unknown, and
  // unknown words give nullopt rather than a default status.
  for (const char* other : {"Active", "ACTIVE", "textTruncated", "", "active ", "unknown"})
    EXPECT_EQ(parse_status(other), std::nullopt) << other;
}

// Several texts hold the words of more than one code, so these rows pin the order of the checks as
// well as the words. "target share instance is unavailable" must become staleShareInstance before
// "unavailable" can make it targetUnavailable, and "occluded and integrity both" stops at
// occluded. Reordering the checks can change what a user is told even if no word changes.
TEST(StatusClassification, ErrorTextsBecomeFailureCodesByTheFirstMatchingWords) {
  const struct {
    const char* text;
    F code;
  } rows[] = {
      {"no foreground window", F::notForeground},
      {"Windows refused target foreground activation", F::notForeground},
      {"pointer point belongs to another window", F::occluded},
      {"target integrity level exceeds Tavix", F::integrityBlocked},
      {"UIA password state unavailable: no element", F::secureField},
      {"target share instance is unavailable", F::staleShareInstance},
      {"target capture instance is stale", F::staleShareInstance},
      {"UIA element is not invokable", F::unsupportedRoute},
      {"target window is unavailable", F::targetUnavailable},
      {"target process unavailable: No such process", F::targetUnavailable},
      {"secure text field refuses remote input", F::secureField},
      {"SECURE FIELD", F::secureField},
      {"unsupported UIA text provider cannot prove secure-field state", F::unsupportedRoute},
      {"unsupported Windows key code 'F13'", F::unsupportedRoute},
      {"target is not-injectible", F::notInjectible},
      {"occluded and integrity both", F::occluded},
      {"keyboard focus is on a Tavix window", F::replayFailed},
      {"SendInput submitted 0/2 records", F::replayFailed},
      {"", F::replayFailed},
  };
  // Case does not matter, as "SECURE FIELD" shows, and a text that matches nothing falls through
  // to replayFailed, so classification has an answer for unfamiliar errors too.
  for (const auto& row : rows) EXPECT_EQ(classify_injection_error(row.text), row.code) << row.text;
}

TEST(StatusClassification, TheHostAndTheControllerReadFailureCodesByTheirOwnColumns) {
  // Host: classification, with codes without a row of their own (and
  // notInjectible) as the generic refusal; the accessibility prefix first.
  EXPECT_EQ(host_status_for_error("foreground process unavailable"),
            (std::pair{S::notForeground, text::kNotForeground}));
  // This text does classify, as notInjectible, yet the host shows the same pair as for the
  // unrecognised text below it. The distinction lives in the code, not in the host's status.
  EXPECT_EQ(host_status_for_error("target is not injectible"), (std::pair{S::requestFailed, text::kRequestFailed}));
  EXPECT_EQ(host_status_for_error("nothing we know"), (std::pair{S::requestFailed, text::kRequestFailed}));
  // The words after the prefix would read as notForeground on their own, so the prefix has to be
  // tested before the text is classified.
  EXPECT_EQ(host_status_for_error("accessibilityDenied: foreground"),
            (std::pair{S::accessibilityDenied, text::kAccessibilityReplay}));

  // Controller: a result's code, including rows classification never yields.
  const struct {
    // Both an absent code and the code unknown give no pair at all, which differs from the generic
    // requestFailed that unauthorized and admissionOverloaded get.
    std::optional<F> code;
    std::optional<std::pair<S, std::string_view>> shown;
  } rows[] = {
      {F::targetOffScreen, std::pair{S::targetUnavailable, text::kTargetUnavailable}},
      {F::injectionTimeout, std::pair{S::injectionTimeout, text::kInjectionTimeout}},
      {F::secureField, std::pair{S::secureField, text::kSecureField}},
      {F::staleShareInstance, std::pair{S::staleShareInstance, text::kStaleShareInstance}},
      {F::unauthorized, std::pair{S::requestFailed, text::kRequestFailed}},
      {F::admissionOverloaded, std::pair{S::requestFailed, text::kRequestFailed}},
      {F::unknown, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(user_message_for_status(row.code), row.shown);
}

TEST(StatusEvent, ThePayloadKeepsItsKeyOrderAndLeavesOutWhatIsAbsent) {
  // Nothing optional is set here, so ownerIdentity, grantToken and reason must be missing from the
  // text, not written as null.
  auto stopped = status_event("ctl", S::stopped, text::kStopped, 7);
  EXPECT_EQ(stopped.serialize(),
            R"({"windowId":7,"controllerId":"ctl","status":"stopped","message":"Remote control stopped"})");
  // The window id is the largest 32-bit unsigned value; passing it through a signed type would
  // print -1. With the optional fields set, ownerIdentity goes second and the token and reason go
  // last.
  auto denied = status_event("ctl", S::denied, text::kConsentTimedOut, 4294967295u);
  denied.owner_identity = "host";
  denied.grant_token = "00ff";
  denied.reason = RemoteControlReason::consentTimedOut;
  EXPECT_EQ(denied.serialize(),
            R"({"windowId":4294967295,"ownerIdentity":"host","controllerId":"ctl","status":"denied",)"
            R"("message":"The sharer did not respond to the control request.","grantToken":"00ff",)"
            R"("reason":"consentTimedOut"})");
  // A peer's text stays a JSON string, quotes and markup included.
  auto odd = status_event("a\"b<i>", S::requestFailed, "<b>x</b>", 1);
  EXPECT_EQ(odd.serialize(),
            R"({"windowId":1,"controllerId":"a\"b<i>","status":"requestFailed","message":"<b>x</b>"})");
}

TEST(StatusGate, LifecycleStatusesPassOnlyWhenTheyChangeAndForceAlwaysPasses) {
  ManualClocks clocks;
  RemoteControlCore core(clocks);
  // The message is the same in every event, so a repeat is recognised by status, window and
  // controller alone.
  const auto ev = [](S s, std::uint32_t w = 7, const char* c = "ctl") { return status_event(c, s, "m", w); };
  // The rows run in order against one core, and each result depends on the rows before it. Only
  // the last stored status counts, not the history: active passes again once stopped has come
  // between. Denied and requestFailed pass even when repeated back to back.
  const struct {
    S status;
    bool force;
    bool passes;
  } steps[] = {
      {S::active, false, true},
      {S::active, false, false},
      {S::active, true, true},
      {S::active, true, true},
      {S::stopped, false, true},
      {S::active, false, true},
      {S::stopped, false, true},
      {S::stopped, false, false},
      {S::denied, false, true},
      {S::denied, false, true},
      {S::requestFailed, false, true},
      {S::requestFailed, false, true},
      // A notice between two equal lifecycle statuses is not stored.
      {S::stopped, false, false},
      {S::disabled, false, true},
      {S::disabled, false, false},
  };
  int i = 0;
  for (const auto& step : steps) EXPECT_EQ(should_emit_status(core, ev(step.status), step.force), step.passes) << i++;
  // Other pairs are separate; a revocation's forgetting lets the same one through.
  EXPECT_TRUE(should_emit_status(core, ev(S::disabled, 8), false));
  EXPECT_TRUE(should_emit_status(core, ev(S::disabled, 7, "other"), false));
  // Disabled was the last status stored for this pair and was just refused as a repeat, so only
  // the forgetting can let it through.
  core.forget_pair(7, "ctl");
  EXPECT_TRUE(should_emit_status(core, ev(S::disabled), false));
}

TEST(FailureNotices, OnePerSecondPerPairAndForgettingStartsAfresh) {
  FailureNoticeThrottle throttle;
  const MonoTime t0{std::chrono::hours(1)};
  EXPECT_TRUE(throttle.pass(7, "ctl", t0));
  // A refused notice must not restart the second. If this one did, the notice at 1000 ms would
  // come only 1 ms later and be refused too.
  EXPECT_FALSE(throttle.pass(7, "ctl", t0 + 999ms));
  EXPECT_TRUE(throttle.pass(7, "other", t0 + 999ms));
  EXPECT_TRUE(throttle.pass(8, "ctl", t0 + 999ms));
  // The interval is inclusive: exactly 1000 ms is enough. Passing records the new instant, so 1999
  // ms is again only 999 ms later and is refused.
  EXPECT_TRUE(throttle.pass(7, "ctl", t0 + 1000ms));
  EXPECT_FALSE(throttle.pass(7, "ctl", t0 + 1999ms));
  // A clock reading from before the recorded instant is no second later.
  EXPECT_FALSE(throttle.pass(7, "ctl", t0));
  throttle.forget(7, "ctl");
  // This is 1 ms after the last recorded pass, so it succeeds only because the pair's entry was
  // dropped.
  EXPECT_TRUE(throttle.pass(7, "ctl", t0 + 1001ms));
  // Three pairs are held by now: window 7 with ctl, window 7 with other, and window 8 with ctl.
  // Forgetting ctl removes two across both windows, and forgetting window 7 then removes the last.
  throttle.forget_controller("ctl");
  EXPECT_EQ(throttle.size(), 1u);
  throttle.forget_window(7);
  EXPECT_EQ(throttle.size(), 0u);
}

// Builds an input with every identity field filled, as the baseline that the test below spoils one
// field at a time.
RemoteControlMessage complete_v2() {
  RemoteControlMessage m;
  m.kind = remote_control::protocol::RemoteControlType::pointer;
  m.control_session_id = "s";
  m.input_id = "i";
  m.operation_fingerprint = "f";
  m.share_instance_id = "share";
  m.input_seq = 1;
  m.operation_fingerprint_version = 1;
  m.target_kind = RemoteControlTargetKind::window;
  return m;
}

TEST(FailureNotices, OnlyInputsWithoutTheWholeVersionTwoIdentityGetThem) {
  EXPECT_TRUE(is_complete_v2(complete_v2()));
  auto display = complete_v2();
  display.target_kind = RemoteControlTargetKind::display;
  EXPECT_TRUE(is_complete_v2(display));
  // Each copy lacks exactly one part, so a failing index names the field that is not checked. An
  // empty string counts as missing just like an unset one, the fingerprint version must be 1, and
  // an unknown target kind does not count as a target.
  std::vector<RemoteControlMessage> partial(7, complete_v2());
  partial[0].control_session_id = "";
  partial[1].input_id.reset();
  partial[2].operation_fingerprint = "";
  partial[3].share_instance_id.reset();
  partial[4].input_seq.reset();
  partial[5].operation_fingerprint_version = 2;
  partial[6].target_kind = RemoteControlTargetKind::unknown;
  for (std::size_t i = 0; i < partial.size(); ++i) EXPECT_FALSE(is_complete_v2(partial[i])) << i;
}

TEST(HostStatusMessage, AnActiveStatusOnATargetedGrantAnnouncesTheControlSession) {
  ManualClocks clocks;
  RemoteControlCore core(clocks);
  // The same token is recorded under a key with a share and kind and under one without. The status
  // event carries only the token, so the share instance and target kind in the message have to
  // come from the first key.
  core.record_grant(GrantKey{"ctl", "share-1", 7, RemoteControlTargetKind::window}, "tok");
  core.record_grant(GrantKey{"ctl", std::nullopt, 7, std::nullopt}, "tok");
  auto active = status_event("ctl", S::active, text::kActive, 7);
  active.grant_token = "tok";
  std::vector<std::pair<std::uint32_t, RemoteControlTargetKind>> asked;
  // Records each call, so the test can check that capabilities were asked for once, with the
  // window and kind of the grant.
  const HostCapabilitiesFn caps = [&](std::uint32_t w, RemoteControlTargetKind k) {
    asked.emplace_back(w, k);
    return std::vector{RemoteControlCapability::discretePointerV1, RemoteControlCapability::unicodeText};
  };
  const auto m = build_host_status_message(core, active, "host", WallTime{std::chrono::milliseconds(1234)}, caps);
  EXPECT_EQ(m.v, 1);
  EXPECT_EQ(m.kind, remote_control::protocol::RemoteControlType::status);
  EXPECT_EQ(m.target_user_id, "ctl");
  // The identities are seen from the sender's side: controller_id holds the host that publishes
  // the status, while the controller it is meant for is in target_user_id.
  EXPECT_EQ(m.controller_id, "host");
  // The sequence number is the wall time in milliseconds, so 1234 ms gives 1234, and the epoch
  // gives 0 further down.
  EXPECT_EQ(m.seq, 1234u);
  EXPECT_EQ(m.target_kind, RemoteControlTargetKind::window);
  EXPECT_EQ(m.share_instance_id, "share-1");
  EXPECT_EQ(m.control_session_id, "tok");
  ASSERT_TRUE(m.result_capability);
  EXPECT_EQ(m.result_capability->version, 2);
  EXPECT_EQ(m.result_capability->dedup_guarantee_window_ms, 750u);
  EXPECT_TRUE(m.supports_binary_hot_path && m.supports_redundant_input);
  EXPECT_EQ(m.host_capabilities.size(), 2u);
  EXPECT_EQ(asked, (std::vector{std::pair{7u, RemoteControlTargetKind::window}}));

  // The same status for a grant keyed without target: no session, no caps.
  RemoteControlCore bare(clocks);
  bare.record_grant(GrantKey{"ctl", std::nullopt, 7, std::nullopt}, "tok");
  const auto plain = build_host_status_message(bare, active, "host", WallTime{}, caps);
  EXPECT_FALSE(plain.control_session_id || plain.result_capability || plain.target_kind);
  // The callback would have returned two capabilities, so an empty list shows that its answer was
  // not used for a grant without a target.
  EXPECT_TRUE(plain.host_capabilities.empty());
  EXPECT_EQ(plain.seq, 0u);

  // Any other status says it offers nothing.
  const auto stopped = build_host_status_message(core, status_event("ctl", S::stopped, text::kStopped, 7), "host",
                                                 WallTime{}, caps);
  // The core still holds the targeted grant here, so it is the status, not a lost grant, that
  // withholds the session and the input paths.
  EXPECT_FALSE(stopped.supports_binary_hot_path || stopped.supports_redundant_input);
  EXPECT_FALSE(stopped.control_session_id || stopped.result_capability);
  // A time before the epoch is clamped to 0; converting the negative count to unsigned would give
  // a huge sequence number.
  EXPECT_EQ(wall_millis(WallTime{} - std::chrono::seconds(5)), 0u);
}

}  // namespace
}  // namespace tavix::remote_control::sessions
