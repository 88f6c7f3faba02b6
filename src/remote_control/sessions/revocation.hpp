#pragma once
// The ends of control on the sharer's machine: all of it (the room closes or
// is lost, the sharer turns control off), one window (its share stops or is
// locked), one controller (it left), one pair (a release, a refused input, a
// new consent decision, the sharer's revoke). Each takes away everything that
// lets the controller's input through, makes input already queued for
// replay stale by bumping replay epochs, lets go of what injection still
// holds down, and says so through statuses.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote_control/protocol/core.hpp"
#include "remote_control/sessions/consent.hpp"
#include "remote_control/sessions/status.hpp"

namespace tavix::remote_control::sessions {

using remote_control::protocol::ReplayJob;

namespace reason {
inline constexpr std::string_view kAllControlRevoked = "all control revoked";
inline constexpr std::string_view kShareStopped = "share stopped";
inline constexpr std::string_view kShareLocked = "share-remote-control-locked";
inline constexpr std::string_view kWindowDrained = "window control drained";
inline constexpr std::string_view kControllerDisconnected = "controller disconnected";
inline constexpr std::string_view kControllerRevoked = "controller revoked";
inline constexpr std::string_view kOrphanedAfterRefusal = "held-input-orphaned-ax-revoked";
inline constexpr std::string_view kHeldInputExpired = "held input TTL expired";
inline constexpr std::string_view kRedundantInputGap = "redundant input gap";
}  // namespace reason

// Which state a revocation reaches: every window and controller, one
// window, one controller, or one pair.
struct RevokeScope {
  std::optional<std::uint32_t> window_id;
  std::optional<std::string> controller;
};

// What a revocation needs beyond the core's tables. Called with no lock of
// this module held except where noted.
class RevocationHost {
 public:
  virtual ~RevocationHost() = default;
  // Publishes to the record's controller (after the gate); shows it here
  // only when no room is joined.
  virtual void publish_status(const RemoteControlStatusEvent& event) = 0;
  // Shows a status here only (after the gate).
  virtual void emit_local_status(const RemoteControlStatusEvent& event) = 0;
  // Hands release jobs to the replay shards, in order.
  virtual void queue_releases(std::vector<ReplayJob> jobs) = 0;
  // Lets go, at once and in turn with injection, of the keys and pointer
  // buttons that injection holds down in the scope: a busy replay target
  // would refuse the release jobs.
  virtual void release_injected_input(const RevokeScope& scope) = 0;
  // The clipboard grant and operations, the controller's own pending
  // operations and grants of remote windows, and the cached share targets of
  // the scope.
  virtual void forget_clipboard(const RevokeScope& scope) = 0;
  virtual void forget_controller_operations(const RevokeScope& scope) = 0;
  virtual void forget_share_targets(const RevokeScope& scope) = 0;
};

class Revocations {
 public:
  Revocations(RemoteControlCore& core, ConsentDesk& desk, FailureNoticeThrottle& throttle, RevocationHost& host);

  void revoke_all();
  void revoke_window(std::uint32_t window_id, std::string_view reason);
  void revoke_controller(std::string_view controller, std::string_view reason);
  // Publishes nothing; the caller says what it tells.
  void revoke_window_controller(std::uint32_t window_id, std::string_view controller);
  // The sharer's revoke from the page: shows `stopped` here only.
  void revoke_command(std::uint32_t window_id, std::string_view controller);

  void release_held_inputs(std::vector<ReplayJob> jobs, std::string_view reason);
  // A participant left: what it holds down goes at once, its grants stay
  // until the departure is confirmed.
  void release_departed(std::string_view controller);
  // The controller's pending requests end (it left while the sharer was
  // being asked), each answered `denied`; its grants stay.
  void withdraw_requests(std::string_view controller);
  // After an accessibility refusal: the pair's held input goes, its grant stays.
  void synthesize_release_events(std::uint32_t window_id, std::string_view controller);

  // Whether revoking the pair would take anything away: a grant or held
  // input. Every other table a revocation clears fills only while one of
  // them stands, so a sender that holds neither is refused with two lookups,
  // not a revocation.
  bool holds_anything(std::uint32_t window_id, std::string_view controller) const;

  // Held while held input and grants are taken, and by the resolver while it
  // hands an input over, so a revocation falls wholly before or after it.
  std::mutex& handover_lock() { return handover_; }

 private:
  void forget_pair_state(std::uint32_t window_id, const std::string& controller);
  void deny(const RemoteControlMessage& request, std::string_view message);

  RemoteControlCore& core_;
  ConsentDesk& desk_;
  FailureNoticeThrottle& throttle_;
  RevocationHost& host_;
  std::mutex handover_;
};

}  // namespace tavix::remote_control::sessions
