// Consent and grants on the host, over the real core with the clock moved by
// hand: the policy gate, a parked request and its 30 s time-out keyed by the
// host's own token, answers that find the world changed, grant tokens,
// activation refused while input cannot be injected, and full-control
// escalations with their own 30 s table.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.hpp"
#include "remote_control/sessions/consent.hpp"
#include "tavix_test/log_capture.hpp"

namespace tavix::remote_control::sessions {
namespace {

using namespace std::chrono_literals;
using remote_control::protocol::GrantKey;
using remote_control::protocol::RemoteControlType;

struct SentStatus {
  RemoteControlStatusEvent event;
  bool force = false;
};

// The session and room as the desk sees them: a room with participants, a
// policy, shares, and what the desk sent and prompted.
class RecordingHost final : public ConsentHost {
 public:
  explicit RecordingHost(RemoteControlCore& core) : core_(core) {}

  std::optional<std::string> local = "host";
  std::set<std::string> participants{"ctl", "other"};
  std::map<std::string, std::string> sessions;  // who is in the room as which session
  RemoteControlPolicy room_policy = RemoteControlPolicy::ask;
  std::set<std::uint32_t> shares{7, 8};
  ShareControlMode mode = ShareControlMode::cursorPreserving;
  bool injectable = true;

  std::vector<SentStatus> sent;
  std::vector<ControlConsentRequest> prompts;
  std::vector<std::pair<std::uint32_t, std::string>> revoked;

  std::optional<std::string> local_identity() override { return local; }
  bool is_remote_participant(std::string_view id) override { return participants.contains(std::string(id)); }
  std::optional<std::string> participant_session(std::string_view id) override {
    auto it = sessions.find(std::string(id));
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  }
  RemoteControlPolicy policy() override { return room_policy; }
  bool share_remote_control_allowed(std::uint32_t w) override { return shares.contains(w); }
  ShareControlMode window_control_mode(std::uint32_t) override { return mode; }
  std::string participant_display_name(std::string_view id) override { return id == "ctl" ? "Cleo" : ""; }
  std::optional<std::string> shared_window_title(std::uint32_t w) override {
    if (w == 7) return "Terminal";
    return std::nullopt;
  }
  bool input_desktop_is_default() override { return injectable; }
  void send_status(const RemoteControlStatusEvent& e, bool force) override {
    if (should_emit_status(core_, e, force)) sent.push_back({e, force});
  }
  void consent_requested(const ControlConsentRequest& r) override { prompts.push_back(r); }
  void revoke_window_controller(std::uint32_t w, std::string_view c) override {
    revoked.emplace_back(w, std::string(c));
    for (const auto& key : core_.grant_keys_of_window_controller(w, c)) core_.remove_grant(key);
    core_.forget_pair(w, c);
  }

  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.event.status);
    return out;
  }

 private:
  RemoteControlCore& core_;
};

RemoteControlMessage request(std::string controller = "ctl", std::uint32_t window = 7, std::uint64_t seq = 100) {
  RemoteControlMessage m;
  m.kind = RemoteControlType::request;
  m.controller_id = std::move(controller);
  m.target_user_id = "host";
  m.window_id = window;
  m.seq = seq;
  m.target_kind = RemoteControlTargetKind::window;
  m.share_instance_id = "share-1";
  return m;
}

GrantKey pair_key(std::string controller = "ctl", std::uint32_t window = 7) {
  return GrantKey{std::move(controller), std::nullopt, window, std::nullopt};
}

struct Desk {
  ManualClocks clocks;
  RemoteControlCore core{clocks};
  RecordingHost host{core};
  ConsentDesk desk{core, clocks, host};

  void wait(std::chrono::nanoseconds d) {
    clocks.advance(d);
    desk.run_due();
  }
};

bool is_grant_token(const std::string& t) {
  return t.size() == 32 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ConsentGate, ThePolicyAndTheRoomDecideARequestAtOnceOrParkIt) {
  const struct {
    const char* name;
    RemoteControlPolicy policy;
    const char* controller;
    std::uint32_t window;
    std::vector<std::string> statuses;
    std::size_t prompts;
  } rows[] = {
      {"ask parks", RemoteControlPolicy::ask, "ctl", 7, {"awaitingConsent"}, 1},
      {"auto grants", RemoteControlPolicy::automatic, "ctl", 7, {"active"}, 0},
      {"off refuses", RemoteControlPolicy::off, "ctl", 7, {"disabled"}, 0},
      {"window not allowed", RemoteControlPolicy::automatic, "ctl", 9, {"disabled"}, 0},
      {"stranger under ask", RemoteControlPolicy::ask, "stranger", 7, {"requestUnavailable"}, 0},
      {"stranger under auto", RemoteControlPolicy::automatic, "stranger", 7, {"requestUnavailable"}, 0},
      {"our own identity", RemoteControlPolicy::automatic, "host", 7, {"requestUnavailable"}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Desk d;
    d.host.room_policy = row.policy;
    d.desk.handle_request(request(row.controller, row.window));
    EXPECT_EQ(d.host.statuses(), row.statuses);
    EXPECT_EQ(d.host.prompts.size(), row.prompts);
    const bool granted = row.statuses.front() == "active";
    EXPECT_EQ(d.core.lookup_grant_token(pair_key(row.controller, row.window)).has_value(), granted);
    // A refusal ends any control the requester had on the window.
    if (row.statuses.front() == "disabled" || row.statuses.front() == "requestUnavailable") {
      EXPECT_EQ(d.host.revoked.size(), 1u);
    }
  }
}

TEST(ConsentGate, TheRefusalTextsNameWhy) {
  Desk d;
  d.host.room_policy = RemoteControlPolicy::off;
  d.desk.handle_request(request());
  d.host.room_policy = RemoteControlPolicy::automatic;
  d.desk.handle_request(request("stranger"));
  ASSERT_EQ(d.host.sent.size(), 2u);
  EXPECT_EQ(d.host.sent[0].event.message, text::kDisabled);
  EXPECT_EQ(d.host.sent[1].event.message, text::kRequesterNotInMeeting);
}

TEST(ConsentGrant, ActiveCarriesAFreshTokenUnderBothKeysAndAReGrantReplacesIt) {
  Desk d;
  d.host.room_policy = RemoteControlPolicy::automatic;
  d.desk.handle_request(request());
  ASSERT_EQ(d.host.sent.size(), 1u);
  const auto first = d.host.sent[0];  // a copy: later statuses grow the vector
  EXPECT_TRUE(first.force);
  EXPECT_EQ(first.event.message, text::kActive);
  ASSERT_TRUE(first.event.grant_token);
  EXPECT_TRUE(is_grant_token(*first.event.grant_token)) << *first.event.grant_token;
  EXPECT_EQ(d.core.lookup_grant_token(pair_key()), first.event.grant_token);
  EXPECT_EQ(d.core.lookup_grant_token(GrantKey{"ctl", "share-1", 7, RemoteControlTargetKind::window}),
            first.event.grant_token);

  // A repeated request under ask is granted again at once, with a new token,
  // and the forced `active` reaches the controller although it repeats.
  d.host.room_policy = RemoteControlPolicy::ask;
  d.desk.handle_request(request());
  ASSERT_EQ(d.host.sent.size(), 2u);
  EXPECT_EQ(d.host.sent[1].event.status, "active");
  EXPECT_NE(d.host.sent[1].event.grant_token, first.event.grant_token);
  EXPECT_EQ(d.core.lookup_grant_token(pair_key()), d.host.sent[1].event.grant_token);
  EXPECT_TRUE(d.host.prompts.empty());

  std::set<std::string> tokens;
  for (int i = 0; i < 200; ++i) tokens.insert(mint_grant_token());
  EXPECT_EQ(tokens.size(), 200u);
}

TEST(ConsentGrant, ARequestWithoutAGrantKeyIsNeitherParkedNorAnswered) {
  Desk d;
  test::LogCapture logs;
  auto odd = request();
  odd.share_instance_id.reset();  // a target kind without its share instance
  d.desk.handle_request(odd);
  EXPECT_TRUE(d.host.sent.empty());
  EXPECT_TRUE(d.host.prompts.empty());
  EXPECT_EQ(d.desk.scheduled_timeouts(), 0u);
  EXPECT_TRUE(logs.contains("cannot park consent request from 'ctl' for window 7: no grant key"));
}

TEST(ConsentGrant, ActivationWhileInputCannotBeInjectedLeavesNoGrant) {
  Desk d;
  d.host.room_policy = RemoteControlPolicy::automatic;
  d.host.injectable = false;  // a locked screen, or another program's grab
  d.desk.handle_request(request());
  EXPECT_EQ(d.host.statuses(), (std::vector<std::string>{"accessibilityDenied"}));
  EXPECT_EQ(d.host.sent[0].event.message, text::kAccessibilityActivation);
  EXPECT_FALSE(d.host.sent[0].event.grant_token);
  EXPECT_TRUE(d.core.grant_keys_of_window_controller(7, "ctl").empty());
}

TEST(ConsentTimeout, AParkedRequestTimesOutThirtySecondsAfterItWasFirstAsked) {
  Desk d;
  test::LogCapture logs;
  d.desk.handle_request(request("ctl", 7, 100));
  ASSERT_EQ(d.host.prompts.size(), 1u);
  EXPECT_EQ(d.host.prompts[0].serialize(),
            R"({"kind":"control","windowId":7,"controllerId":"ctl","controllerName":"Cleo",)"
            R"("windowTitle":"Terminal","timeoutMs":30000})");
  const auto token = d.desk.pending_token(7, "ctl");
  ASSERT_TRUE(token);

  // Re-asked at 20 s: awaitingConsent again, no second prompt, same token.
  d.wait(20s);
  d.desk.handle_request(request("ctl", 7, 200));
  EXPECT_EQ(d.host.prompts.size(), 1u);
  EXPECT_EQ(d.desk.pending_token(7, "ctl"), token);
  EXPECT_TRUE(
      logs.contains("re-requested, still pending (original timer kept) for 'ctl' on shared window 7 "
                    "(policy=ask, seq=100)"));

  d.wait(10s - 1ms);
  EXPECT_EQ(d.host.statuses(), (std::vector<std::string>{"awaitingConsent", "awaitingConsent"}));
  d.wait(1ms);
  ASSERT_EQ(d.host.sent.size(), 3u);
  const auto& denied = d.host.sent[2].event;
  EXPECT_EQ(denied.status, "denied");
  EXPECT_EQ(denied.reason, RemoteControlReason::consentTimedOut);
  EXPECT_EQ(denied.message, text::kConsentTimedOut);
  EXPECT_EQ(logs.count("consent for 'ctl' on window 7 timed out after 30s; denying"), 1u);
  EXPECT_FALSE(d.core.pending_consent(7, "ctl"));
  EXPECT_EQ(d.desk.scheduled_timeouts(), 0u);

  // An approval after the time-out finds nothing.
  EXPECT_FALSE(d.desk.answer_consent(7, "ctl", true, RemoteControlReason::consentDenied));
  EXPECT_TRUE(logs.contains("consent answer (allow) for 'ctl' on window 7 had nothing pending"));
  EXPECT_EQ(d.host.sent.size(), 3u);
}

TEST(ConsentTimeout, AnOldTimerNeverEndsANewerRequest) {
  Desk d;
  d.desk.handle_request(request());
  d.wait(10s);
  EXPECT_TRUE(d.desk.answer_consent(7, "ctl", false, RemoteControlReason::consentDenied));
  d.wait(10s);
  d.desk.handle_request(request("ctl", 7, 300));  // parked afresh at 20 s
  EXPECT_EQ(d.host.prompts.size(), 2u);
  d.wait(10s);  // the first timer wakes at 30 s and sees another token
  EXPECT_TRUE(d.core.pending_consent(7, "ctl"));
  EXPECT_EQ(d.host.statuses(), (std::vector<std::string>{"awaitingConsent", "denied", "awaitingConsent"}));
  EXPECT_EQ(d.host.sent[1].event.message, text::kConsentDeclined);
  d.wait(20s);  // the second refuses at 50 s
  EXPECT_FALSE(d.core.pending_consent(7, "ctl"));
  EXPECT_EQ(d.host.sent.back().event.reason, RemoteControlReason::consentTimedOut);

  // Two controllers' requests run their own timers.
  d.desk.handle_request(request("ctl"));
  d.wait(5s);
  d.desk.handle_request(request("other"));
  d.wait(25s);
  EXPECT_FALSE(d.core.pending_consent(7, "ctl"));
  EXPECT_TRUE(d.core.pending_consent(7, "other"));
}

TEST(ConsentAnswer, AnApprovalChecksTheWorldAgain) {
  const struct {
    const char* name;
    void (*change)(RecordingHost&);
    std::string status;
    std::string_view message;
  } rows[] = {
      {"unchanged", [](RecordingHost&) {}, "active", text::kActive},
      {"requester left", [](RecordingHost& h) { h.participants.erase("ctl"); }, "requestUnavailable",
       text::kRequesterNotInMeeting},
      {"policy now off", [](RecordingHost& h) { h.room_policy = RemoteControlPolicy::off; }, "disabled",
       text::kDisabled},
      {"share gone", [](RecordingHost& h) { h.shares.erase(7); }, "disabled", text::kDisabled},
      {"screen locked", [](RecordingHost& h) { h.injectable = false; }, "accessibilityDenied",
       text::kAccessibilityActivation},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Desk d;
    // An older grant of the pair on another share instance.
    d.core.record_grant(GrantKey{"ctl", "old-share", 7, RemoteControlTargetKind::window}, "old");
    d.desk.handle_request(request());
    row.change(d.host);
    EXPECT_TRUE(d.desk.answer_consent(7, "ctl", true, RemoteControlReason::consentDenied));
    ASSERT_EQ(d.host.sent.size(), 2u);
    EXPECT_EQ(d.host.sent[1].event.status, row.status);
    EXPECT_EQ(d.host.sent[1].event.message, row.message);
    const bool granted = row.status == "active";
    EXPECT_EQ(d.core.lookup_grant_token(pair_key()).has_value(), granted);
    // Every refusal takes the older grant with it.
    EXPECT_EQ(d.core.lookup_grant_token(GrantKey{"ctl", "old-share", 7, RemoteControlTargetKind::window}).has_value(),
              granted);
    d.wait(30s);
    EXPECT_EQ(d.host.sent.size(), 2u) << "the time-out found nothing";
  }
}

// The requester left while the prompt was up and came back under the same
// identity: the new session asked for nothing, and an approval gives it
// nothing.
TEST(ConsentAnswer, AnApprovalGrantsOnlyTheSessionThatAsked) {
  const struct {
    const char* name;
    const char* asked_as;  // empty: the request named no session
    const char* answered_while;
    std::string status;
  } rows[] = {
      {"the same session", "PA_1", "PA_1", "active"},
      {"back as another session", "PA_1", "PA_2", "requestUnavailable"},
      {"asked without a session", "", "PA_2", "active"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Desk d;
    d.host.sessions["ctl"] = row.asked_as;
    d.desk.handle_request(request(), true, row.asked_as);
    d.host.sessions["ctl"] = row.answered_while;
    EXPECT_TRUE(d.desk.answer_consent(7, "ctl", true, RemoteControlReason::consentDenied));
    ASSERT_EQ(d.host.sent.size(), 2u);
    EXPECT_EQ(d.host.sent[1].event.status, row.status);
    EXPECT_EQ(d.core.lookup_grant_token(pair_key()).has_value(), row.status == "active");
    if (row.status != "active") {
      EXPECT_EQ(d.host.sent[1].event.message, text::kRequesterNotInMeeting);
    } else if (*row.asked_as != '\0') {
      EXPECT_EQ(d.desk.bound_session("ctl"), row.asked_as);
    }
  }
}

// What a consent page that was reloaded shows again: every request and
// escalation still open, oldest first, each with the time it has left.
TEST(ConsentPrompts, OpenPromptsCarryTheTimeTheyHaveLeft) {
  Desk d;
  d.desk.handle_request(request("ctl", 7));
  d.wait(12s);
  d.desk.handle_request(request("other", 7));
  d.core.record_grant(pair_key("other", 8), "granted");
  d.wait(8s);
  auto esc = request("other", 8);
  esc.reason = RemoteControlReason::requestEscalation;
  d.desk.handle_escalation_request(esc);
  d.wait(5s);
  const auto shown = [&] {
    std::vector<std::tuple<ControlConsentKind, std::uint32_t, std::string, std::uint64_t>> out;
    for (const auto& p : d.desk.open_prompts()) out.emplace_back(p.kind, p.window_id, p.controller_id, p.timeout_ms);
    return out;
  };
  using K = ControlConsentKind;
  using Row = std::tuple<ControlConsentKind, std::uint32_t, std::string, std::uint64_t>;
  EXPECT_EQ(shown(), (std::vector<Row>{{K::control, 7, "ctl", 5000},
                                       {K::control, 7, "other", 17000},
                                       {K::fullControlEscalation, 8, "other", 25000}}));
  EXPECT_EQ(d.desk.open_prompts()[0].window_title, "Terminal");
  // Answered, timed out: gone.
  d.desk.answer_consent(7, "ctl", false, RemoteControlReason::consentDenied);
  d.wait(18s);
  EXPECT_EQ(shown(), (std::vector<Row>{{K::fullControlEscalation, 8, "other", 7000}}));
  d.wait(7s);
  EXPECT_TRUE(shown().empty());
}

TEST(ConsentAnswer, OutsideARoomTheAnswerIsDroppedAndReportedAsNotApplied) {
  Desk d;
  test::LogCapture logs;
  d.desk.handle_request(request());
  d.host.local.reset();
  EXPECT_FALSE(d.desk.answer_consent(7, "ctl", true, RemoteControlReason::consentDenied));
  EXPECT_TRUE(logs.contains("consent answered outside a joined room; dropping"));
  EXPECT_FALSE(d.core.pending_consent(7, "ctl"));
  EXPECT_EQ(d.host.sent.size(), 1u);
}

TEST(Escalation, OnePromptPerThirtySecondsAndOnlyForAGrantedControllerInCursorPreservingMode) {
  Desk d;
  test::LogCapture logs;
  auto esc = request();
  esc.reason = RemoteControlReason::requestEscalation;

  d.desk.handle_escalation_request(esc);  // no grant yet
  EXPECT_TRUE(d.host.prompts.empty());

  d.host.room_policy = RemoteControlPolicy::automatic;
  d.desk.handle_request(request());
  const auto statuses_before = d.host.sent.size();
  d.host.mode = ShareControlMode::fullControl;
  d.desk.handle_escalation_request(esc);
  EXPECT_TRUE(d.host.prompts.empty());
  d.host.mode = ShareControlMode::cursorPreserving;

  d.desk.handle_escalation_request(esc);
  d.wait(10s);
  d.desk.handle_escalation_request(esc);
  ASSERT_EQ(d.host.prompts.size(), 1u);
  EXPECT_EQ(d.host.prompts[0].serialize(),
            R"({"kind":"fullControlEscalation","windowId":7,"controllerId":"ctl","controllerName":"Cleo",)"
            R"("windowTitle":"Terminal","timeoutMs":30000})");
  d.wait(20s);
  EXPECT_EQ(logs.count("full-control escalation for 'ctl' on window 7 expired; leaving cursor-preserving mode"), 1u);
  EXPECT_FALSE(d.desk.take_escalation_request(7, "ctl"));
  d.desk.handle_escalation_request(esc);
  EXPECT_EQ(d.host.prompts.size(), 2u);

  // Approved in time: the expiry then finds nothing and says nothing.
  d.wait(5s);
  EXPECT_TRUE(d.desk.take_escalation_request(7, "ctl"));
  EXPECT_FALSE(d.desk.take_escalation_request(7, "ctl"));
  d.wait(30s);
  EXPECT_EQ(logs.count("expired; leaving cursor-preserving mode"), 1u);
  // No status ever goes to the requester about an escalation.
  EXPECT_EQ(d.host.sent.size(), statuses_before);

  // Other gates: policy off, a stranger.
  d.host.room_policy = RemoteControlPolicy::off;
  d.desk.handle_escalation_request(esc);
  d.host.room_policy = RemoteControlPolicy::ask;
  auto stranger = esc;
  stranger.controller_id = "stranger";
  d.desk.handle_escalation_request(stranger);
  EXPECT_EQ(d.host.prompts.size(), 2u);
}

TEST(Escalation, TheTableTakesOnlyInTimeAndAnExpiryNeverTakesANewerRequest) {
  FullControlEscalations table;
  const MonoTime t0{std::chrono::hours(1)};
  EXPECT_TRUE(table.register_request(7, "ctl", t0));
  EXPECT_FALSE(table.register_request(7, "ctl", t0 + 29s));
  EXPECT_TRUE(table.register_request(8, "ctl", t0 + 1s));
  EXPECT_TRUE(table.register_request(7, "other", t0 + 1s));
  EXPECT_FALSE(table.take(7, "ctl", t0 + 30s)) << "at the deadline it is stale";
  EXPECT_FALSE(table.contains(7, "ctl"));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.register_request(7, "ctl", t0 + 31s));  // purges what expired at 31 s, too
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(table.remove_if_deadline(7, "ctl", t0 + 30s));
  EXPECT_TRUE(table.contains(7, "ctl"));
  EXPECT_TRUE(table.register_request(7, "other", t0 + 31s));
  EXPECT_TRUE(table.register_request(8, "ctl", t0 + 31s));
  table.remove_controller("ctl");
  EXPECT_EQ(table.size(), 1u);
  table.remove_window(7);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace tavix::remote_control::sessions
