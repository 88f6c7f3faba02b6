/*
 * Wires the real stages to one object that plays host to all three: the desk, the revocations and
 * the dispatcher call back into it. It answers from public fields that a test sets beforehand, and
 * appends much of what it is handed to public vectors that the test reads afterwards. Statuses
 * pass the core's filter before they are recorded, except refusal answers. The free functions at
 * the end build messages whose defaults fit the default grant: controller "ctl", window 7.
 */
#pragma once
// A sharer's or controller's world as the remote-control stages see it,
// over the real core, consent desk, revocations and dispatcher, with the
// clock moved by hand. It records what each stage was handed and what was
// shown or sent, so a test can tell "nothing reached injection" exactly.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "remote_control/sessions/consent.hpp"
#include "remote_control/sessions/dispatch.hpp"
#include "remote_control/sessions/revocation.hpp"
#include "remote_control/sessions/status.hpp"

namespace tavix::remote_control::sessions::rc_test {

using remote_control::protocol::GrantKey;
using remote_control::protocol::RemoteControlAction;
using remote_control::protocol::RemoteControlType;

class World final : public ConsentHost, public RevocationHost, public DispatchHost {
 public:
  // The dispatcher gets the member local_, since the parameter has been moved from by then.
  explicit World(std::string local = "host")
      : local_(std::move(local)), dispatcher(core, clocks, *this, desk, revocations, refusals, local_) {}

  std::string local_;

  // Declaration order matters: clocks and core must exist before the stages built from them. The
  // desk and the revocations receive *this while the fields below them are not yet constructed, so
  // their constructors must not call the host.
  ManualClocks clocks;
  RemoteControlCore core{clocks};
  FailureNoticeThrottle throttle;
  RefusalLog refusals{clocks};
  ConsentDesk desk{core, clocks, *this};
  Revocations revocations{core, desk, throttle, *this};

  // The room and the shares; each participant's session where the room
  // tells it.
  std::set<std::string> participants{"ctl", "other"};
  std::map<std::string, std::string> sessions;
  RemoteControlPolicy room_policy = RemoteControlPolicy::ask;
  // One set answers both whether a window is shared and whether it may be controlled: erasing 7
  // turns both off together.
  std::set<std::uint32_t> shares{7, 8};
  std::optional<std::string> request_error;
  // Controller side: remote windows shown here, by (window, owner).
  std::set<std::pair<std::uint32_t, std::string>> shown;
  bool grant_matches = true;
  bool result_matches = true;

  // What the stages received.
  std::vector<RemoteControlMessage> inputs;
  std::vector<std::pair<std::string, InputBundle>> bundles;
  std::vector<std::pair<std::string, RemoteClipboardCopyRequest>> copies;
  std::vector<RemoteControlStatusEvent> published;  // to a controller (refusal answers too)
  std::vector<RemoteControlStatusEvent> local;      // shown here only
  std::vector<ControlConsentRequest> prompts;
  std::vector<ReplayJob> releases;
  std::vector<RevokeScope> lifted;                             // injected keys and buttons let go at once
  std::vector<std::pair<std::uint32_t, std::string>> overlay;  // window, "on"/"off"
  std::vector<std::pair<std::uint32_t, std::string>> clipboard_forgotten;

  // Declared last, so it is built after everything it is given and destroyed before it.
  Dispatcher dispatcher;

  // Writes straight to the core, past the consent desk, so no prompt is recorded. The same token
  // goes under two keys: one names the share and target kind, the other leaves both empty, so a
  // lookup by either exact key finds it.
  void grant(std::string controller = "ctl", std::uint32_t window = 7) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    core.record_grant(GrantKey{controller, "share-1", window, RemoteControlTargetKind::window}, token);
    core.record_grant(GrantKey{controller, std::nullopt, window, std::nullopt}, token);
  }

  std::vector<std::string> statuses(const std::vector<RemoteControlStatusEvent>& events) const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.status);
    return out;
  }

  // ConsentHost
  std::optional<std::string> local_identity() override { return local_; }
  bool is_remote_participant(std::string_view id) override { return participants.contains(std::string(id)); }
  // Also the dispatcher's question.
  std::optional<std::string> participant_session(std::string_view id) override {
    // Needs both entries: "ctl" is a participant from the start but has no session until a test
    // adds one, and a session left behind by a removed participant is not reported.
    auto it = sessions.find(std::string(id));
    if (!participants.contains(std::string(id)) || it == sessions.end()) return std::nullopt;
    return it->second;
  }
  RemoteControlPolicy policy() override { return room_policy; }
  bool share_remote_control_allowed(std::uint32_t w) override { return shares.contains(w); }
  ShareControlMode window_control_mode(std::uint32_t) override { return ShareControlMode::cursorPreserving; }
  std::string participant_display_name(std::string_view) override { return ""; }
  std::optional<std::string> shared_window_title(std::uint32_t) override { return std::nullopt; }
  bool input_desktop_is_default() override { return true; }
  // An event the filter holds back leaves no trace, so an empty `published` does not prove that no
  // stage tried to send.
  void send_status(const RemoteControlStatusEvent& e, bool force) override {
    if (should_emit_status(core, e, force)) published.push_back(e);
  }
  void consent_requested(const ControlConsentRequest& r) override { prompts.push_back(r); }
  // Closes the loop between two stages: the desk's request goes to the revocations, which report
  // back through the RevocationHost methods below.
  void revoke_window_controller(std::uint32_t w, std::string_view c) override {
    revocations.revoke_window_controller(w, c);
  }

  // RevocationHost
  void publish_status(const RemoteControlStatusEvent& e) override { send_status(e, false); }
  void emit_local_status(const RemoteControlStatusEvent& e) override {
    if (should_emit_status(core, e, false)) local.push_back(e);
  }
  void queue_releases(std::vector<ReplayJob> jobs) override {
    for (auto& j : jobs) releases.push_back(std::move(j));
  }
  void release_injected_input(const RevokeScope& scope) override { lifted.push_back(scope); }
  // These calls are not recorded; `clipboard_forgotten` is filled by forget_clipboard_grant alone.
  void forget_clipboard(const RevokeScope&) override {}
  void forget_controller_operations(const RevokeScope&) override {}
  void forget_share_targets(const RevokeScope&) override {}

  // DispatchHost
  bool window_is_shared(std::uint32_t w) override { return shares.contains(w); }
  std::optional<std::string> check_request(const RemoteControlMessage&) override { return request_error; }
  void handle_input(const RemoteControlMessage& m, MonoTime) override { inputs.push_back(m); }
  void handle_input_bundle(const std::string& s, const InputBundle& b) override { bundles.emplace_back(s, b); }
  void handle_copy_request(const std::string& s, const RemoteClipboardCopyRequest& r) override {
    copies.emplace_back(s, r);
  }
  // Window and owner must both match: window 7 of one owner says nothing about window 7 of
  // another.
  bool is_remote_window_shown(std::uint32_t w, std::string_view owner) override {
    return shown.contains({w, std::string(owner)});
  }
  bool record_active_status(const RemoteControlMessage&) override { return grant_matches; }
  void set_control_overlay(std::uint32_t w, std::string_view, bool active) override {
    overlay.emplace_back(w, active ? "on" : "off");
  }
  bool match_result(const RemoteControlMessage&) override { return result_matches; }
  void forget_clipboard_grant(std::uint32_t w, std::string_view owner) override {
    clipboard_forgotten.emplace_back(w, std::string(owner));
  }
  void send_status(const RemoteControlStatusEvent& e) override { send_status(e, false); }
  // Shares its throttle with the revocations and reads the manual clock, so repeated refusals are
  // judged at the same instant until the test moves time.
  bool answer_refusal(std::uint32_t w, std::string_view c) override { return throttle.pass(w, c, clocks.mono_now()); }
  void send_refusal_status(const RemoteControlStatusEvent& e) override { published.push_back(e); }
};

// The target is fixed to "host", the default World's own identity; a World built with another name
// sees a message meant for someone else. Each message has seq 1, so a test that needs rising
// numbers sets them itself.
inline RemoteControlMessage message(RemoteControlType kind, std::string controller = "ctl", std::uint32_t window = 7) {
  RemoteControlMessage m;
  m.kind = kind;
  m.controller_id = std::move(controller);
  m.target_user_id = "host";
  m.window_id = window;
  m.seq = 1;
  return m;
}

// x and y differ by default, so swapped axes show up. Any action but a move carries button 0.
inline RemoteControlMessage pointer(RemoteControlAction action, double x = 0.25, double y = 0.75) {
  auto m = message(RemoteControlType::pointer);
  m.action = action;
  m.x = x;
  m.y = y;
  if (action != RemoteControlAction::move) m.button = 0;
  return m;
}

// Only the code follows the argument: key_down("KeyB") still has key "a".
inline RemoteControlMessage key_down(std::string code = "KeyA") {
  auto m = message(RemoteControlType::key);
  m.action = RemoteControlAction::down;
  m.code = std::move(code);
  m.key = "a";
  m.location = 0;
  return m;
}

}  // namespace tavix::remote_control::sessions::rc_test
