#pragma once
// The host's side of a control request: the sharer's policy decides whether
// a request is refused, granted at once, or held for the sharer's answer
// (at most 30 s); a grant is a fresh random token in the core's grant table,
// and activating it tells the controller `active`. A controller that holds a
// grant on a window shared in cursor-preserving mode may ask for full
// control; that escalation waits in a table of its own, also 30 s.
//
// The session, the room and the pages reach this through `ConsentHost`, so
// the decisions run over any room, and tests move time by hand. Deferred
// checks (the consent time-out and the escalation expiry) are deadlines that
// `run_due` fires; the housekeeping tick calls it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "remote_control/protocol/core.hpp"
#include "remote_control/protocol/enums.hpp"
#include "remote_control/sessions/status.hpp"

namespace tavix::remote_control::sessions {

using remote_control::protocol::ControlConsentKind;
using remote_control::protocol::RemoteControlPolicy;
using remote_control::protocol::ShareControlMode;

inline constexpr std::chrono::seconds kConsentTimeout{30};
inline constexpr std::chrono::seconds kEscalationTimeout{30};
inline constexpr std::uint64_t kConsentTimeoutMs = 30000;
inline constexpr std::string_view kDefaultControllerName = "A participant";

// The payload of "control-consent-requested".
struct ControlConsentRequest {
  ControlConsentKind kind = ControlConsentKind::control;
  std::uint32_t window_id = 0;
  std::string controller_id;
  std::string controller_name;
  std::optional<std::string> window_title;
  std::uint64_t timeout_ms = kConsentTimeoutMs;
  bool operator==(const ControlConsentRequest&) const = default;
  std::string serialize() const;
};

enum class GateDecision : std::uint8_t { grant = 0, disabled = 1, not_in_room = 2 };

// What the decisions need of the session, the room, the desktop and the
// pages. Called with no lock of this module held.
class ConsentHost {
 public:
  virtual ~ConsentHost() = default;
  // The local identity in the joined room; none when no room is joined.
  virtual std::optional<std::string> local_identity() = 0;
  // One of the joined room's remote participants has this identity.
  virtual bool is_remote_participant(std::string_view identity) = 0;
  // The session (participant sid) under which that identity is in the room
  // now; none when it is not, or when the room does not tell.
  virtual std::optional<std::string> participant_session(std::string_view) { return std::nullopt; }
  virtual RemoteControlPolicy policy() = 0;
  // The window is shared with its remote-control-allowed flag set.
  virtual bool share_remote_control_allowed(std::uint32_t window_id) = 0;
  virtual ShareControlMode window_control_mode(std::uint32_t window_id) = 0;
  // Empty when the participant has no display name.
  virtual std::string participant_display_name(std::string_view identity) = 0;
  virtual std::optional<std::string> shared_window_title(std::uint32_t window_id) = 0;
  // Input can be injected now: false on a locked screen or while another
  // program holds the keyboard and pointer.
  virtual bool input_desktop_is_default() = 0;
  // Shows the status here and sends it to its controller, after the gate.
  virtual void send_status(const RemoteControlStatusEvent& event, bool force) = 0;
  // The same for a status that repeats what the controller was just told
  // (it asked again within moments): its lines are logged as a count.
  virtual void send_repeated_status(const RemoteControlStatusEvent& event) { send_status(event, false); }
  virtual void consent_requested(const ControlConsentRequest& request) = 0;
  // Ends the pair's control of the window (grants, held input, statuses).
  virtual void revoke_window_controller(std::uint32_t window_id, std::string_view controller) = 0;
  // The lower-case name of the codec window video is published with, for
  // the latency telemetry.
  virtual std::string window_codec_name() { return "unknown"; }
};

// Pending full-control escalations, one per (window, controller), each with
// its deadline. Thread-safe.
class FullControlEscalations {
 public:
  // Purges what expired at `now`; true when the pair was not pending and is
  // now, until now + 30 s.
  bool register_request(std::uint32_t window_id, std::string_view controller, MonoTime now);
  // Removes the pair's entry; true when there was one still before its
  // deadline.
  bool take(std::uint32_t window_id, std::string_view controller, MonoTime now);
  // Whether the pair has an entry, expired or not.
  bool contains(std::uint32_t window_id, std::string_view controller) const;
  // Removes the pair's entry when it is the one with this deadline (an
  // expiry never takes a newer request of the pair); true when it did.
  bool remove_if_deadline(std::uint32_t window_id, std::string_view controller, MonoTime deadline);
  void remove_window(std::uint32_t window_id);
  void remove_controller(std::string_view controller);
  void purge_expired(MonoTime now);
  std::size_t size() const;

  struct Entry {
    std::uint32_t window_id;
    std::string controller;
    MonoTime deadline;
  };
  // The entries still before their deadline at `now`, oldest first.
  std::vector<Entry> open_at(MonoTime now) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

class ConsentDesk {
 public:
  ConsentDesk(RemoteControlCore& core, Clocks& clocks, ConsentHost& host);

  bool is_room_participant(std::string_view identity);

  // A `request` whose share checks passed, with `controllerId` already the
  // authenticated sender and `session` the sender's session (empty when
  // unknown). Decides by policy: refused, granted, or parked.
  // Without `loud` (the sender asked again within moments, and the receiver
  // logs that as a count) only a new prompt is logged.
  void handle_request(const RemoteControlMessage& request, bool loud = true, std::string_view session = {});
  // A `request` with reason `requestEscalation`; refused silently.
  void handle_escalation_request(const RemoteControlMessage& request, bool loud = true);

  // The sharer's answer, or the time-out's (approve false, consentTimedOut).
  // True when a request was pending and a room is joined.
  bool answer_consent(std::uint32_t window_id, std::string_view controller, bool approve, RemoteControlReason reason);
  // The sharer's answer to an escalation: true when it was pending and
  // still in time (the caller then switches the control mode).
  bool take_escalation_request(std::uint32_t window_id, std::string_view controller);
  void clear_window_escalations(std::uint32_t window_id);

  // Fires the consent time-outs and escalation expiries that are due.
  void run_due();

  // The session the controller's pending requests and grants belong to;
  // none when nothing of it is bound to a session.
  std::optional<std::string> bound_session(std::string_view controller) const;
  // Every prompt still open (requests, then escalations, oldest first),
  // each with the time it has left: what a consent page that was reloaded
  // shows again.
  std::vector<ControlConsentRequest> open_prompts();

  // Revocation's side of the tables of this module.
  void forget_window(std::uint32_t window_id);
  void forget_controller(std::string_view controller);
  // The controller's pending requests only (they were withdrawn); its
  // grants and escalations stay.
  void forget_requests_of(std::string_view controller);
  void forget_all();

  std::optional<std::string> mint_grant(const RemoteControlMessage& request, GateDecision decision,
                                        std::string_view session = {});
  void activate_grant(const RemoteControlMessage& request, const std::string& token, bool loud = true);

  // The host-side token of the pair's pending request (what its time-out
  // checks), and how many time-outs are waiting; for tests and diagnostics.
  std::optional<std::uint64_t> pending_token(std::uint32_t window_id, std::string_view controller) const;
  std::size_t scheduled_timeouts() const;
  FullControlEscalations& escalations() { return escalations_; }

 private:
  struct Timer {
    MonoTime due;
    std::uint32_t window_id;
    std::string controller;
    std::uint64_t token;  // 0 for an escalation expiry
    bool escalation;
  };
  struct Pending {
    std::uint64_t token = 0;
    MonoTime due{};
  };

  void park_consent_request(const RemoteControlMessage& request, bool loud, std::string_view session);
  void bind_session(const std::string& controller, std::string_view session);
  // The controller is in the room under the session its requests and
  // grants are bound to (or under any, when they are bound to none).
  bool in_bound_session(std::string_view controller);
  void send(const std::string& controller, std::uint32_t window_id, RemoteControlStatus status,
            std::string_view message, std::optional<RemoteControlReason> reason = std::nullopt);
  ControlConsentRequest prompt(ControlConsentKind kind, std::uint32_t window_id, const std::string& controller);

  RemoteControlCore& core_;
  Clocks& clocks_;
  ConsentHost& host_;
  FullControlEscalations escalations_;

  mutable std::mutex mutex_;
  std::uint64_t next_token_ = 1;
  std::unordered_map<std::string, Pending> pending_tokens_;  // key: window '\0' controller
  std::vector<Timer> timers_;
  std::unordered_map<std::string, std::string> sessions_;  // controller -> the session its state belongs to
};

// 32 lower-case hex digits from the kernel's random source.
std::string mint_grant_token();

}  // namespace tavix::remote_control::sessions
