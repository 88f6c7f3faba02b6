#pragma once
// Remote-control statuses: the codes both sides show, the texts people read,
// the record the pages receive as "remote-control-status", the gate that
// keeps `active`, `stopped` and `disabled` from repeating, the one-a-second
// throttle of failure notices, and how an injection error becomes a failure
// code and a status.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "remote_control/protocol/core.hpp"
#include "remote_control/protocol/enums.hpp"
#include "remote_control/protocol/message.hpp"

namespace tavix::remote_control::sessions {

using remote_control::protocol::RemoteControlCapability;
using remote_control::protocol::RemoteControlCore;
using remote_control::protocol::RemoteControlFailureCode;
using remote_control::protocol::RemoteControlMessage;
using remote_control::protocol::RemoteControlReason;
using remote_control::protocol::RemoteControlTargetKind;

enum class RemoteControlStatus : std::uint8_t {
  active,
  awaitingConsent,
  denied,
  disabled,
  requestUnavailable,
  stopped,
  accessibilityDenied,
  targetPaused,
  targetUnavailable,
  notForeground,
  occluded,
  integrityBlocked,
  secureField,
  unsupportedRoute,
  staleShareInstance,
  injectionTimeout,
  requestFailed,
};
inline constexpr std::size_t kStatusCount = 17;

std::string_view as_str(RemoteControlStatus status);
// Exact and case-sensitive; none for any other text ("textTruncated" too).
std::optional<RemoteControlStatus> parse_status(std::string_view text);

// What a status text does to a session: "active" starts or keeps it,
// "stopped" and "disabled" end it, any other leaves it as it is.
enum class StatusClass : std::uint8_t { active, ended, other };
StatusClass status_class(std::string_view status);

// The one status the host sends outside the set: a text cut to its limit.
inline constexpr std::string_view kTextTruncated = "textTruncated";

// Every text a person reads beside a status.
namespace text {
inline constexpr std::string_view kActive = "Remote control active for shared window";
inline constexpr std::string_view kAwaitingConsent = "Waiting for the sharer to approve remote control.";
inline constexpr std::string_view kConsentDeclined = "The sharer declined remote control.";
inline constexpr std::string_view kConsentTimedOut = "The sharer did not respond to the control request.";
inline constexpr std::string_view kDisabled = "Remote control is disabled for this meeting";
inline constexpr std::string_view kRequestEndedShareStopped = "Remote control request ended because sharing stopped.";
inline constexpr std::string_view kRequestEndedRequesterLeft =
    "Remote control request ended because the requester left.";
inline constexpr std::string_view kUnavailableForShare = "Remote control is unavailable for this share.";
inline constexpr std::string_view kWindowNotShared =
    "Remote control is not available because this window is not being shared.";
inline constexpr std::string_view kRequesterNotInMeeting =
    "Remote control request denied because the requester is not in this meeting.";
inline constexpr std::string_view kStopped = "Remote control stopped";
inline constexpr std::string_view kStoppedSharingEnded = "Remote control stopped because sharing ended.";
inline constexpr std::string_view kStoppedControllerLeft =
    "Remote control stopped because the controller disconnected.";
inline constexpr std::string_view kStoppedDisabled = "Remote control disabled for this meeting";
inline constexpr std::string_view kAccessibilityActivation =
    "Tavix needs Accessibility permission to let someone control your shared window. Grant Tavix in System "
    "Settings > Privacy & Security > Accessibility, then try again.";
inline constexpr std::string_view kAccessibilityInput =
    "Remote input was ignored because Tavix needs Accessibility permission.";
inline constexpr std::string_view kAccessibilityReplay = "Tavix needs Accessibility permission to replay remote input.";
inline constexpr std::string_view kTargetPaused =
    "Remote input was ignored because the shared window is minimized or off screen.";
inline constexpr std::string_view kTargetGone =
    "Remote input was ignored because the shared window is no longer available.";
inline constexpr std::string_view kTargetAppUnresolved =
    "Remote input was ignored because the target app could not be resolved.";
inline constexpr std::string_view kTargetUnavailable = "The shared target is unavailable.";
inline constexpr std::string_view kNotForeground = "Bring the shared target to the foreground, then try again.";
inline constexpr std::string_view kOccluded = "The shared target is covered at that point.";
inline constexpr std::string_view kIntegrityBlocked =
    "Windows blocked control because the target has higher privileges.";
inline constexpr std::string_view kSecureField = "Remote input is blocked for secure fields.";
inline constexpr std::string_view kUnsupportedRoute = "That control is not supported for this shared app.";
inline constexpr std::string_view kStaleShareInstance = "The shared target changed. Start remote control again.";
inline constexpr std::string_view kInjectionTimeout = "Windows did not accept the remote input in time.";
inline constexpr std::string_view kRequestFailed = "Remote input was not accepted.";
inline constexpr std::string_view kRequestTimedOut =
    "Remote control request timed out. Check Accessibility on the shared Mac, then try again.";
inline constexpr std::string_view kRequestNotSentPrefix = "Remote control request could not be sent: ";
}  // namespace text

// A status as the pages see it and as the host publishes it. `status` is a
// status code's text (or `textTruncated`).
struct RemoteControlStatusEvent {
  std::string controller_id;
  std::string message;
  std::optional<std::string> owner_identity;
  std::optional<std::string> grant_token;
  std::string status;
  std::uint32_t window_id = 0;
  std::optional<RemoteControlReason> reason;

  bool operator==(const RemoteControlStatusEvent&) const = default;

  // The "remote-control-status" payload: windowId, ownerIdentity, controllerId,
  // status, message, grantToken, reason; absent optionals left out.
  std::string serialize() const;
};

RemoteControlStatusEvent status_event(std::string controller_id, RemoteControlStatus status, std::string_view message,
                                      std::uint32_t window_id);

// Error text of an injection or a check -> failure code: the first of the
// ordered substrings found in its ASCII-lower-cased form; `replayFailed`
// when none is.
RemoteControlFailureCode classify_injection_error(std::string_view error);

// The controller's reading of a result's failure code; none for a missing or
// `unknown` code (nothing is shown).
std::optional<std::pair<RemoteControlStatus, std::string_view>> user_message_for_status(
    std::optional<RemoteControlFailureCode> code);

// The host's notice for a failed replay: an error starting with
// "accessibilityDenied" asks for the permission; otherwise its
// classification, codes without a row of their own reading as
// `requestFailed`.
std::pair<RemoteControlStatus, std::string_view> host_status_for_error(std::string_view error);

// Whether an input carries the whole version-2 identity, so that its outcome
// travels as a result rather than as a status.
bool is_complete_v2(const RemoteControlMessage& input);

// The de-duplication gate every status passes before it is shown or sent.
// With `force`, the status is stored as the pair's last one and passes.
// Without, `active`, `stopped` and `disabled` pass only when they differ
// from the pair's last stored status; every other status passes unstored.
bool should_emit_status(RemoteControlCore& core, const RemoteControlStatusEvent& event, bool force);

// One notice a second per (window, controller): the failure notices of
// granted controllers, and the statuses that answer what a sender without
// a grant on the window sent. Bounded: an entry a second old counts as
// absent and is dropped when room is needed; a controller has at most
// `kNoticePairsPerController` windows within a second and the throttle
// `kNoticePairs` in all, so a sender that names a new window in every
// packet is answered a few times a second, not once a packet.
inline constexpr std::size_t kNoticePairsPerController = 8;
inline constexpr std::size_t kNoticePairs = 1024;

class FailureNoticeThrottle {
 public:
  // True, recording `now`, when the pair has no entry or a whole second has
  // passed since the recorded instant (and there is room for a new pair);
  // false, changing nothing, otherwise.
  bool pass(std::uint32_t window_id, std::string_view controller, MonoTime now);
  void forget(std::uint32_t window_id, std::string_view controller);
  void forget_window(std::uint32_t window_id);
  void forget_controller(std::string_view controller);
  void clear();
  std::size_t size() const;

 private:
  struct Entry {
    std::uint32_t window_id = 0;
    std::string controller;
    MonoTime at{};
  };
  using Entries = std::unordered_map<std::string, Entry>;  // key: window '\0' controller
  // Under `mutex_`.
  Entries::iterator erase(Entries::iterator it);
  void prune(MonoTime now);
  std::size_t pairs_of(const std::string& controller) const;

  mutable std::mutex mutex_;
  Entries entries_;
  std::unordered_map<std::string, std::size_t> per_controller_;
};

// What a host status message says beyond the record: the capabilities the
// host offers for a window and target kind.
using HostCapabilitiesFn =
    std::function<std::vector<RemoteControlCapability>(std::uint32_t window_id, RemoteControlTargetKind kind)>;

// The `status` message the host sends to the record's controller. The grant
// keys of the pair pick the target kind and share instance (the first key
// that carries a target kind, else the first); an `active` status with a
// token on a key that names both announces the version-2 control session.
RemoteControlMessage build_host_status_message(const RemoteControlCore& core, const RemoteControlStatusEvent& event,
                                               std::string_view host_identity, WallTime now,
                                               const HostCapabilitiesFn& capabilities = {});

// Milliseconds since the Unix epoch, 0 before it.
std::uint64_t wall_millis(WallTime now);

}  // namespace tavix::remote_control::sessions
