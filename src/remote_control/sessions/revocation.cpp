/*
 * Takes remote control away at four widths: everything, one window, one controller, or one pair.
 * Each of the four works through the core's tables and calls the host for what lives outside them,
 * such as injected input and the clipboard. Held input and grants are removed together under the
 * handover lock, and the release jobs that result are queued after it is dropped. The three wider
 * paths end by showing `stopped` for the grants they really removed.
 */
#include "remote_control/sessions/revocation.hpp"

#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace tavix::remote_control::sessions {

namespace {
constexpr std::string_view kTarget = "desktop_lib::remote_control";
}

Revocations::Revocations(RemoteControlCore& core, ConsentDesk& desk, FailureNoticeThrottle& throttle,
                         RevocationHost& host)
    : core_(core), desk_(desk), throttle_(throttle), host_(host) {}

// Goes out through publish_status, which in Service skips the should_emit_status check, so a
// request taken from the pending table gets its answer even if the same status was sent before.
void Revocations::deny(const RemoteControlMessage& request, std::string_view message) {
  auto event = status_event(request.controller_id, RemoteControlStatus::denied, message, request.window_id);
  event.reason = RemoteControlReason::consentDenied;
  host_.publish_status(event);
}

// Drops what is remembered about the pair between packets: warnings given, notices throttled, last
// status and stream receiver. A controller that gains control again then starts afresh. Grants and
// held input are not touched here; the callers take those themselves.
void Revocations::forget_pair_state(std::uint32_t window_id, const std::string& controller) {
  core_.tokenless_warnings().remove(window_id, controller);
  throttle_.forget(window_id, controller);
  core_.forget_pair(window_id, controller);  // last pointer position and last status
  core_.packet_tables().sender_mismatch_warnings.remove(window_id, controller);
  core_.streams().forget_stream_receiver(controller, window_id);
}

void Revocations::revoke_all() {
  desk_.forget_all();
  for (const auto& request : core_.take_all_pending_consents()) deny(request, text::kDisabled);
  core_.clear_remote_window_grants();
  // An empty scope means everything: Service clears its whole operations table when neither a
  // window nor a controller is named.
  host_.forget_controller_operations({});
  core_.bump_all_replay_epochs(reason::kAllControlRevoked);
  host_.forget_clipboard({});
  host_.release_injected_input({});
  host_.forget_share_targets({});
  std::vector<ReplayJob> jobs;
  std::vector<remote_control::protocol::GrantKey> taken;
  {
    // Both takes sit in one critical section. If the lock were dropped between them, an input
    // handed over in the gap could be noted as held after the drain, while its grant still stood,
    // and would get no release from this call.
    std::lock_guard lock(handover_);
    jobs = core_.drain_held_inputs();
    taken = core_.take_all_grants();
  }
  release_held_inputs(std::move(jobs), reason::kAllControlRevoked);
  core_.tokenless_warnings().clear();
  core_.clear_sequence_watermarks();
  throttle_.clear();
  core_.clear_statuses_and_positions();
  core_.packet_tables().sender_mismatch_warnings.clear();
  core_.streams().clear_stream_receivers();
  core_.reset_admissions();
  // By now the tables are empty, so the keys taken under the lock are the one record of who had
  // control. A pair that had just a pending request was answered with `denied` above and gets no
  // `stopped`.
  for (const auto& key : taken)
    host_.emit_local_status(
        status_event(key.controller_id, RemoteControlStatus::stopped, text::kStoppedDisabled, key.window_id));
}

// `why` reaches nothing but the log lines; the epochs are bumped with a fixed reason and the
// statuses carry fixed texts.
void Revocations::revoke_window(std::uint32_t window_id, std::string_view why) {
  for (const auto& request : core_.take_pending_consents_of_window(window_id))
    deny(request, text::kRequestEndedShareStopped);
  const RevokeScope scope{window_id, std::nullopt};
  core_.purge_remote_window_grants_of_window(window_id);
  host_.forget_controller_operations(scope);
  desk_.forget_window(window_id);
  host_.release_injected_input(scope);
  host_.forget_clipboard(scope);
  host_.forget_share_targets(scope);
  core_.bump_window_replay_epochs(window_id, reason::kWindowDrained);
  core_.purge_window_watermarks(window_id);
  std::vector<ReplayJob> jobs;
  std::vector<remote_control::protocol::GrantKey> removed;
  {
    std::lock_guard lock(handover_);
    jobs = core_.take_held_inputs_of_window(window_id);
    removed = core_.remove_grants_of_window(window_id);
  }
  for (const auto& key : removed) forget_pair_state(window_id, key.controller_id);
  core_.streams().forget_stream_receivers_of_window(window_id);
  core_.purge_window_sessions(window_id);
  release_held_inputs(std::move(jobs), why);
  // The clearing above runs even if no grant was removed, since a window can have pending requests
  // or held input without one. Just the `stopped` statuses depend on `removed`.
  if (removed.empty()) {
    TAVIX_DEBUG(kTarget, "remote-control: revoke_window({}) no active controllers ({})", window_id, why);
    return;
  }
  TAVIX_INFO(kTarget, "remote-control: revoking {} active controller(s) for window {} ({})", removed.size(), window_id,
             why);
  for (const auto& key : removed)
    host_.emit_local_status(
        status_event(key.controller_id, RemoteControlStatus::stopped, text::kStoppedSharingEnded, window_id));
}

void Revocations::revoke_controller(std::string_view controller, std::string_view why) {
  const std::string who(controller);
  const RevokeScope scope{std::nullopt, who};
  host_.forget_clipboard(scope);
  desk_.forget_controller(controller);
  for (const auto& request : core_.take_pending_consents_of_controller(controller))
    deny(request, text::kRequestEndedRequesterLeft);
  core_.purge_remote_window_grants_of_peer(controller);
  host_.forget_controller_operations(scope);
  // Everything the controller holds down, in any window, goes now.
  host_.release_injected_input(scope);
  std::vector<ReplayJob> jobs;
  std::vector<remote_control::protocol::GrantKey> removed;
  {
    std::lock_guard lock(handover_);
    jobs = core_.take_held_inputs_of_controller(controller);
    removed = core_.remove_grants_of_controller(controller);
  }
  release_held_inputs(std::move(jobs), why);
  core_.purge_controller_entries(controller);
  core_.purge_controller_sessions(controller);
  core_.streams().forget_stream_receivers_of_sender(who);
  // Walks the removed grants, not the windows with held input. With grants on windows 3 and 5,
  // both pairs are forgotten and both epochs go up; a window where the controller had held input
  // but no grant gets no bump from this loop.
  for (const auto& key : removed) {
    forget_pair_state(key.window_id, who);
    core_.bump_replay_epoch(key.window_id, controller, why);
  }
  if (removed.empty()) {
    TAVIX_DEBUG(kTarget, "remote-control: revoke_controller('{}') no active windows ({})",
                logging::neutralize(controller), why);
    return;
  }
  TAVIX_INFO(kTarget, "remote-control: revoking controller '{}' for {} window(s) ({})", logging::neutralize(controller),
             removed.size(), why);
  for (const auto& key : removed)
    host_.emit_local_status(
        status_event(who, RemoteControlStatus::stopped, text::kStoppedControllerLeft, key.window_id));
}

// The narrowest path. Unlike the wider ones it leaves pending consent requests alone, so a caller
// that is settling one still has to deal with it.
void Revocations::revoke_window_controller(std::uint32_t window_id, std::string_view controller) {
  const std::string who(controller);
  const RevokeScope scope{window_id, who};
  host_.forget_clipboard(scope);
  // The result is dropped on purpose: the call is made to take the pair's open escalation away,
  // not to read it.
  desk_.escalations().take(window_id, controller, MonoTime::min());
  host_.release_injected_input(scope);
  core_.purge_session(window_id, controller);
  std::vector<ReplayJob> jobs;
  bool removed_any = false;
  {
    std::lock_guard lock(handover_);
    jobs = core_.take_held_inputs(window_id, controller);
    // A pair may have more than one grant key. remove_grant stands to the left of `||` so that it
    // runs for each key; the other way round, the first success would short-circuit the rest and
    // leave their grants in place.
    for (const auto& key : core_.grant_keys_of_window_controller(window_id, controller))
      removed_any = core_.remove_grant(key).has_value() || removed_any;
  }
  forget_pair_state(window_id, who);
  // A pair that lost neither a grant nor held input keeps its epoch, so revoking it twice bumps
  // once. The test has to stay ahead of the move of `jobs` below, which would leave nothing to
  // check.
  if (removed_any || !jobs.empty()) core_.bump_replay_epoch(window_id, controller, reason::kControllerRevoked);
  core_.reset_sequence_watermarks(window_id, controller);
  release_held_inputs(std::move(jobs), reason::kControllerRevoked);
}

// The pair's last status is forgotten inside the revoke, before emit_local_status judges the new
// `stopped`.
void Revocations::revoke_command(std::uint32_t window_id, std::string_view controller) {
  revoke_window_controller(window_id, controller);
  TAVIX_INFO(kTarget, "remote-control: host stopped '{}' for shared window {}", logging::neutralize(controller),
             window_id);
  host_.emit_local_status(
      status_event(std::string(controller), RemoteControlStatus::stopped, text::kStopped, window_id));
}

// An empty list is the usual case for Service::tick, which calls this on each pass, so it returns
// before logging or queueing anything.
void Revocations::release_held_inputs(std::vector<ReplayJob> jobs, std::string_view why) {
  if (jobs.empty()) return;
  TAVIX_INFO(kTarget, "remote-control: synthesizing {} release event(s) ({})", jobs.size(), why);
  host_.queue_releases(std::move(jobs));
}

// Works on two records of the same thing: what injection holds down right now, released by a
// direct call, and what the core has noted as held, released through queued jobs.
void Revocations::release_departed(std::string_view controller) {
  host_.release_injected_input(RevokeScope{std::nullopt, std::string(controller)});
  release_held_inputs(core_.take_held_inputs_of_controller(controller), reason::kControllerDisconnected);
}

void Revocations::withdraw_requests(std::string_view controller) {
  desk_.forget_requests_of(controller);
  for (const auto& request : core_.take_pending_consents_of_controller(controller))
    deny(request, text::kRequestEndedRequesterLeft);
}

bool Revocations::holds_anything(std::uint32_t window_id, std::string_view controller) const {
  return core_.has_grant(window_id, controller) || core_.holds_input(window_id, controller);
}

// Goes through the queued jobs alone; unlike release_departed, it makes no direct call to
// injection.
void Revocations::synthesize_release_events(std::uint32_t window_id, std::string_view controller) {
  release_held_inputs(core_.take_held_inputs(window_id, controller), reason::kOrphanedAfterRefusal);
}

}  // namespace tavix::remote_control::sessions
