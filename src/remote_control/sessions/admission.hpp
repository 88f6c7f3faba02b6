#pragma once
// The gate every input (pointer, wheel, key, text) of an authenticated
// sender passes on the host before anything acts on it: control enabled for
// the meeting and the window, the current grant token (or the release of
// something the controller still holds down), newer than its lossy lane's
// last input, input injectable now, and for a version-2 input a new,
// well-formed operation under a current grant. The outcome is a silent drop,
// a rejection (with a failure code, and for version-2 inputs a result back),
// or admission to resolution.
//
// A rejected input of a pair that holds nothing on the window (no grant,
// nothing held down) revokes nothing, is logged a count at a time, and is
// answered (status and result alike) at most once a second per window, for
// a few windows a second: a sender flooding invented windows or forged
// tokens costs lookups, not revocations, lines or replies.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.hpp"
#include "remote_control/protocol/core.hpp"
#include "remote_control/protocol/operation.hpp"
#include "remote_control/sessions/dispatch.hpp"
#include "remote_control/sessions/refusal_log.hpp"
#include "remote_control/sessions/revocation.hpp"
#include "remote_control/sessions/status.hpp"

namespace tavix::remote_control::sessions {

using remote_control::protocol::AdmissionEnvelope;
using remote_control::protocol::RemoteControlDeliveryRoute;
using remote_control::protocol::ResendDecision;

struct AdmissionFacts {
  bool control_enabled = true;
  bool authorized = true;
  bool sequence_accepted = true;
  bool input_desktop_normal = true;
};

namespace envelope_state {
struct NotBuilt {
  std::optional<AdmissionEnvelope> partial;
};
struct Legacy {};
struct Incomplete {
  std::optional<AdmissionEnvelope> partial;
};
struct Built {
  AdmissionEnvelope envelope;
  bool grant_current = false;
  std::optional<ResendDecision> verdict;  // with a current grant
};
}  // namespace envelope_state
using EnvelopeState =
    std::variant<envelope_state::NotBuilt, envelope_state::Legacy, envelope_state::Incomplete, envelope_state::Built>;

struct AdmissionDecision {
  enum class Kind : std::uint8_t { drop, needs_envelope, admit, reject } kind = Kind::drop;
  enum class StatusAction : std::uint8_t { none, disabled, accessibility_denied };
  std::optional<AdmissionEnvelope> envelope;
  // Rejections only.
  std::string outcome;
  RemoteControlFailureCode failure_code = RemoteControlFailureCode::unknown;
  RemoteControlDeliveryRoute route = RemoteControlDeliveryRoute::admission;
  std::string detail;
  bool revoke = false;
  StatusAction status_action = StatusAction::none;
  DropReason log_category = DropReason::auth;
};

// The decision table over the four facts and the envelope state.
AdmissionDecision admission_decision(const AdmissionFacts& facts, const EnvelopeState& state);

// The identity fields alone, whatever the kind: lets a rejected input still
// be answered with a result.
std::optional<AdmissionEnvelope> partial_envelope(const RemoteControlMessage& input);
// Legacy, Incomplete or Built (with the grant and the core's verdict).
EnvelopeState build_envelope_state(RemoteControlCore& core, const RemoteControlMessage& input, MonoTime now);

// True when the input carries the token of the grant under its key; logs a
// tokenless input once per pair and a stale token at DEBUG.
bool drop_input_if_unauthorized(RemoteControlCore& core, const RemoteControlMessage& input);
// The lossy lanes' order: false for a stale pointer move or wheel.
bool check_sequence(RemoteControlCore& core, const RemoteControlMessage& input);

struct OperationOutcome {
  std::string outcome;
  std::optional<RemoteControlFailureCode> failure_code;
  RemoteControlDeliveryRoute route = RemoteControlDeliveryRoute::admission;
};
// The `result` a version-2 input is answered with.
RemoteControlMessage build_result_message(const AdmissionEnvelope& envelope, std::string_view reply_identity,
                                          const OperationOutcome& result, WallTime now);

// What admission hands on or sends.
class AdmissionHost {
 public:
  virtual ~AdmissionHost() = default;
  // The meeting-wide switch is on and the window allows remote control.
  virtual bool control_enabled(std::uint32_t window_id) = 0;
  virtual bool input_desktop_is_default() = 0;
  // Sends a status to its controller (after the gate).
  virtual void send_status(const RemoteControlStatusEvent& event) = 0;
  // A failure notice for a legacy input (throttled by the caller's notice
  // path).
  virtual void publish_failure_notice(const RemoteControlMessage& input, const RemoteControlStatusEvent& event) = 0;
  // Sends a result when a room is joined.
  virtual void publish_result(const RemoteControlMessage& result) = 0;
  // Whether to answer a refused input of a pair that holds nothing on the
  // window (the notice throttle's verdict), and the status of such an
  // answer, which the status gate does not remember.
  virtual bool answer_refusal(std::uint32_t window_id, std::string_view controller) = 0;
  virtual void send_refusal_status(const RemoteControlStatusEvent& event) = 0;
  // Admitted: on to resolution.
  virtual void enqueue_resolve(const RemoteControlMessage& input, std::optional<AdmissionEnvelope> envelope,
                               MonoTime arrival) = 0;
};

class Admission {
 public:
  Admission(RemoteControlCore& core, Clocks& clocks, Revocations& revocations, AdmissionHost& host,
            RefusalLog& refusals, std::string local_identity);

  // One input from the dispatcher (its sender already bound).
  void handle_input(const RemoteControlMessage& input, MonoTime arrival);

 private:
  RemoteControlCore& core_;
  Clocks& clocks_;
  Revocations& revocations_;
  AdmissionHost& host_;
  RefusalLog& refusals_;
  std::string local_identity_;

  // The inputs admitted last, so a copy of one that comes after its grant
  // ended is known for what it is. A revoke forgets the sender's input
  // stream, so the earlier slots of its next bundle deliver again inputs
  // already handled; refused as new, each copy would spend the pair's one
  // answer a second and the inputs that follow would go unanswered.
  struct Handled {
    std::uint32_t window_id = 0;
    remote_control::protocol::RemoteControlType kind = remote_control::protocol::RemoteControlType::unknown;
    std::uint64_t seq = 0;
    std::optional<std::string> input_id;
    std::string controller;
  };
  void remember_handled(const RemoteControlMessage& input);
  bool was_handled(const RemoteControlMessage& input) const;
  // Inputs come from the data path and from the stream's gap timer.
  mutable std::mutex handled_mutex_;
  std::array<Handled, 64> handled_{};
  std::size_t next_handled_ = 0;
};

}  // namespace tavix::remote_control::sessions
