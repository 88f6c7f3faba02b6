#include "remote_control/sessions/admission.hpp"

#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "session/state/remote_input.hpp"

namespace tavix::remote_control::sessions {

namespace {

constexpr std::string_view kTarget = "desktop_lib::remote_control";
using remote_control::protocol::RemoteControlAction;
using remote_control::protocol::RemoteControlType;
using Kind = AdmissionDecision::Kind;
using Action = AdmissionDecision::StatusAction;
using F = RemoteControlFailureCode;

AdmissionDecision reject(std::optional<AdmissionEnvelope> envelope, F code, std::string detail,
                         DropReason category = DropReason::auth) {
  AdmissionDecision d;
  d.kind = Kind::reject;
  d.envelope = std::move(envelope);
  d.failure_code = code;
  d.outcome = std::string(remote_control::protocol::as_str(code));
  d.detail = std::move(detail);
  d.log_category = category;
  return d;
}

std::optional<AdmissionEnvelope> partial_of(const EnvelopeState& state) {
  if (auto* s = std::get_if<envelope_state::NotBuilt>(&state)) return s->partial;
  if (auto* s = std::get_if<envelope_state::Incomplete>(&state)) return s->partial;
  if (auto* s = std::get_if<envelope_state::Built>(&state)) return s->envelope;
  return std::nullopt;
}

bool carries_v2_fields(const RemoteControlMessage& m) {
  return m.control_session_id || m.input_id || m.input_seq || m.operation_fingerprint_version ||
         m.operation_fingerprint || m.target_kind || m.share_instance_id || !m.controller_capabilities.empty() ||
         !m.host_capabilities.empty();
}

bool quiet_move(const RemoteControlMessage& m) {
  return m.kind == RemoteControlType::pointer && m.action == RemoteControlAction::move && m.seq % 120 != 0;
}

}  // namespace

AdmissionDecision admission_decision(const AdmissionFacts& facts, const EnvelopeState& state) {
  if (!facts.control_enabled) {
    auto d = reject(partial_of(state), F::unauthorized, "host-disabled-control");
    d.revoke = true;
    d.status_action = Action::disabled;
    return d;
  }
  if (!facts.authorized) return reject(partial_of(state), F::unauthorized, "no-active-request");
  if (!facts.sequence_accepted) return AdmissionDecision{.kind = Kind::drop};
  if (!facts.input_desktop_normal) {
    auto d = reject(partial_of(state), F::accessibilityDenied, "accessibility-trusted-false", DropReason::permission);
    d.status_action = Action::accessibility_denied;
    return d;
  }
  if (std::holds_alternative<envelope_state::NotBuilt>(state)) return AdmissionDecision{.kind = Kind::needs_envelope};
  if (std::holds_alternative<envelope_state::Legacy>(state)) return AdmissionDecision{.kind = Kind::admit};
  if (auto* s = std::get_if<envelope_state::Incomplete>(&state))
    return reject(s->partial, F::malformed, "incomplete-v2-admission-envelope");
  const auto& built = std::get<envelope_state::Built>(state);
  if (!built.grant_current || !built.verdict) return reject(built.envelope, F::grantExpired, "v2-grant-expired");
  switch (built.verdict->kind) {
    case ResendDecision::Kind::admitted: {
      AdmissionDecision d{.kind = Kind::admit};
      d.envelope = built.envelope;
      return d;
    }
    case ResendDecision::Kind::in_flight: return AdmissionDecision{.kind = Kind::drop};
    case ResendDecision::Kind::completed: {
      const auto& stored = built.verdict->result;
      const F code = stored && stored->failure_code ? *stored->failure_code : F::unknown;
      auto d = reject(built.envelope, code, "completed-v2-duplicate");
      d.outcome = stored && stored->outcome ? *stored->outcome : std::string();
      d.route = stored && stored->delivery_route ? *stored->delivery_route : RemoteControlDeliveryRoute::admission;
      return d;
    }
    case ResendDecision::Kind::malformed: return reject(built.envelope, F::malformed, "malformed-v2-fingerprint");
    case ResendDecision::Kind::overloaded:
      return reject(built.envelope, F::admissionOverloaded, "v2-admission-overloaded");
  }
  return AdmissionDecision{.kind = Kind::drop};
}

std::optional<AdmissionEnvelope> partial_envelope(const RemoteControlMessage& m) {
  if (!m.control_session_id || !m.input_id || !m.input_seq || !m.operation_fingerprint) return std::nullopt;
  return AdmissionEnvelope{m.controller_id,     *m.control_session_id, *m.input_id, *m.operation_fingerprint,
                           m.share_instance_id, *m.input_seq,          m.window_id, m.target_kind};
}

EnvelopeState build_envelope_state(RemoteControlCore& core, const RemoteControlMessage& input, MonoTime now) {
  auto envelope = remote_control::protocol::operation_envelope(input);
  if (!envelope) {
    if (!carries_v2_fields(input)) return envelope_state::Legacy{};
    return envelope_state::Incomplete{partial_envelope(input)};
  }
  envelope_state::Built built{*envelope, core.input_grant_matches(*envelope), std::nullopt};
  if (built.grant_current) built.verdict = core.resolve_resend(input, *envelope, now);
  return built;
}

bool drop_input_if_unauthorized(RemoteControlCore& core, const RemoteControlMessage& input) {
  const auto key = remote_control::protocol::grant_key(input);
  if (!key) return false;
  const auto token = core.lookup_grant_token(*key);
  if (!token) return false;
  if (!input.grant_token) {
    if (core.tokenless_warnings().insert(input.window_id, input.controller_id))
      TAVIX_WARN(kTarget,
                 "remote-control: dropping tokenless input from '{}' for window {} because the grant-token "
                 "compatibility window has ended",
                 logging::neutralize(input.controller_id), input.window_id);
    return false;
  }
  if (*input.grant_token != *token) {
    TAVIX_DEBUG(kTarget,
                "remote-control: dropping input from '{}' for window {} because grant token is stale or invalid",
                logging::neutralize(input.controller_id), input.window_id);
    return false;
  }
  return true;
}

bool check_sequence(RemoteControlCore& core, const RemoteControlMessage& input) {
  const auto verdict = core.check_input_seq(input);
  using V = remote_control::protocol::SequenceVerdict::Verdict;
  const auto who = logging::neutralize(input.controller_id);
  switch (verdict.verdict) {
    case V::accept: return true;
    case V::restart:
      TAVIX_INFO(kTarget,
                 "remote-control: accepting controller restart for unreliable {} window {} controller='{}' seq={} "
                 "previous_watermark={}",
                 remote_control::protocol::as_str(verdict.lane), input.window_id, who, input.seq,
                 verdict.previous_watermark);
      return true;
    case V::stale:
      TAVIX_LOG(quiet_move(input) ? logging::Level::debug : logging::Level::info, kTarget,
                "remote-control: dropping input reason=stale-seq detail=unreliable {} window {} controller='{}' "
                "seq={} last_seen={}",
                remote_control::protocol::as_str(verdict.lane), input.window_id, who, input.seq,
                verdict.previous_watermark);
      return false;
  }
  return false;
}

RemoteControlMessage build_result_message(const AdmissionEnvelope& e, std::string_view reply_identity,
                                          const OperationOutcome& result, WallTime now) {
  RemoteControlMessage m;
  m.v = 1;
  m.kind = RemoteControlType::result;
  m.target_user_id = e.controller_id;
  m.controller_id = std::string(reply_identity);
  m.window_id = e.window_id;
  m.seq = wall_millis(now);
  m.target_kind = e.target_kind;
  m.share_instance_id = e.share_instance_id;
  m.control_session_id = e.control_session_id;
  m.input_id = e.input_id;
  m.input_seq = e.input_seq;
  m.operation_fingerprint_version = 1;
  m.operation_fingerprint = e.operation_fingerprint;
  m.outcome = result.outcome;
  m.delivery_route = result.route;
  m.failure_code = result.failure_code;
  return m;
}

Admission::Admission(RemoteControlCore& core, Clocks& clocks, Revocations& revocations, AdmissionHost& host,
                     RefusalLog& refusals, std::string local_identity)
    : core_(core),
      clocks_(clocks),
      revocations_(revocations),
      host_(host),
      refusals_(refusals),
      local_identity_(std::move(local_identity)) {}

void Admission::remember_handled(const RemoteControlMessage& input) {
  std::lock_guard lock(handled_mutex_);
  handled_[next_handled_++ % handled_.size()] = Handled{input.window_id, input.kind, input.seq, input.input_id,
                                                        input.controller_id};
}

bool Admission::was_handled(const RemoteControlMessage& input) const {
  std::lock_guard lock(handled_mutex_);
  for (const auto& h : handled_)
    if (h.window_id == input.window_id && h.kind == input.kind && h.seq == input.seq && h.input_id == input.input_id &&
        h.controller == input.controller_id && !h.controller.empty())
      return true;
  return false;
}

void Admission::handle_input(const RemoteControlMessage& input, MonoTime arrival) {
  // Each fact is looked at only when the ones before it hold.
  AdmissionFacts facts;
  facts.control_enabled = host_.control_enabled(input.window_id);
  if (facts.control_enabled)
    facts.authorized = drop_input_if_unauthorized(core_, input) || core_.releases_held_input(input);
  if (facts.control_enabled && facts.authorized) facts.sequence_accepted = check_sequence(core_, input);
  if (facts.control_enabled && facts.authorized && facts.sequence_accepted)
    facts.input_desktop_normal = host_.input_desktop_is_default();

  auto decision = admission_decision(facts, envelope_state::NotBuilt{partial_envelope(input)});
  if (decision.kind == Kind::needs_envelope)
    decision = admission_decision(facts, build_envelope_state(core_, input, clocks_.mono_now()));

  switch (decision.kind) {
    case Kind::drop:
    case Kind::needs_envelope: return;
    case Kind::admit:
      // The window's pump refreshes quickly while someone controls it, so
      // the controller sees each input's effect on a still window.
      session::set_remote_input_deadline(input.window_id, session::kRemoteInputRefresh);
      remember_handled(input);
      host_.enqueue_resolve(input, std::move(decision.envelope), arrival);
      return;
    case Kind::reject: break;
  }
  const std::uint32_t window = input.window_id;
  const std::string& controller = input.controller_id;
  // Looked at before the revocation: a pair that held something is told
  // the way the status gate tells it, once.
  const bool holds = revocations_.holds_anything(window, controller);
  // A late copy of an input admitted before the pair lost its grant was
  // answered when it was handled (a pair that still holds one is answered
  // as a replay is).
  if (!holds && was_handled(input)) return;
  const bool replies = decision.status_action == Action::disabled || decision.envelope.has_value();
  const bool answer = holds || (replies && host_.answer_refusal(window, controller));
  if (decision.revoke && holds) revocations_.revoke_window_controller(window, controller);
  const bool ax = decision.status_action == Action::accessibility_denied;
  if (ax) revocations_.synthesize_release_events(window, controller);
  if (!(ax && quiet_move(input))) {
    const auto level = decision.log_category == DropReason::permission ? logging::Level::warn : logging::Level::info;
    if (!quiet_move(input) && refusals_.admit(controller, "inputs refused (" + decision.detail + ")", level))
      drop_input_log(input, decision.log_category, decision.detail);
    if (decision.status_action == Action::disabled) {
      auto event = status_event(controller, RemoteControlStatus::disabled, text::kDisabled, window);
      if (holds) host_.send_status(event);
      else if (answer) host_.send_refusal_status(event);
    } else if (ax) {
      host_.publish_failure_notice(
          input, status_event(controller, RemoteControlStatus::accessibilityDenied, text::kAccessibilityInput, window));
    }
  }
  if (decision.envelope && answer)
    host_.publish_result(build_result_message(*decision.envelope, local_identity_,
                                              OperationOutcome{decision.outcome, decision.failure_code, decision.route},
                                              clocks_.wall_now()));
}

}  // namespace tavix::remote_control::sessions
