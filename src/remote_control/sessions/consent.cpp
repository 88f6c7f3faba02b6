/*
 * Decides whether a participant may control a shared window, and asks the sharer where the policy
 * says so. A request is granted at once, refused, or parked in the core until answer_consent
 * settles it; both ways to a grant go through mint_grant and then activate_grant. Requests for
 * full control run beside this in FullControlEscalations, which has its own lock. Timeouts take
 * effect only when run_due is called. The desk's mutex_ guards its timers, pending tokens and
 * bound sessions, and is released before the host or the core is called, so either may call back.
 */
#include "remote_control/sessions/consent.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/random.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "remote_control/protocol/operation.hpp"
#include "remote_control/sessions/latency_telemetry.hpp"

namespace tavix::remote_control::sessions {

namespace {

constexpr std::string_view kTarget = "desktop_lib::remote_control";

// The NUL keeps number and name apart: window 1 with "2a" and window 12 with "a" give different
// keys. The digits hold no NUL, so the first one is the separator, which open_prompts and
// forget_requests_of rely on to split the key again.
std::string pair_key(std::uint32_t window_id, std::string_view controller) {
  std::string key = std::to_string(window_id);
  key.push_back('\0');
  key.append(controller);
  return key;
}

remote_control::protocol::GrantKey pair_grant_key(std::uint32_t window_id, std::string_view controller) {
  return remote_control::protocol::GrantKey{std::string(controller), std::nullopt, window_id, std::nullopt};
}

// Looks under the key with only controller and window set. activate_grant records the token under
// that same key, which is how a later request finds the pair already granted.
bool pair_holds_grant(const RemoteControlCore& core, std::uint32_t window_id, std::string_view controller) {
  return core.lookup_grant_token(pair_grant_key(window_id, controller)).has_value();
}

}  // namespace

std::string ControlConsentRequest::serialize() const {
  json::OrderedJson j;
  j["kind"] = std::string(remote_control::protocol::as_str(kind));
  j["windowId"] = window_id;
  j["controllerId"] = controller_id;
  j["controllerName"] = controller_name;
  // An unknown title leaves the key out rather than sending null or an empty text.
  if (window_title) j["windowTitle"] = *window_title;
  j["timeoutMs"] = timeout_ms;
  return json::dump(j);
}

// A grant token is a secret: without the random source no grant is issued,
// and the process stops rather than go on with a guessable one.
std::string mint_grant_token() { return random_hex_id(16, "OS CSPRNG unavailable for remote-control grant token"); }

// --- escalations ----------------------------------------------------------

bool FullControlEscalations::register_request(std::uint32_t window_id, std::string_view controller, MonoTime now) {
  std::lock_guard lock(mutex_);
  // Expired entries go first, so an escalation that ran out does not block a new one. One still
  // open does, and its deadline is not extended by the repeat.
  std::erase_if(entries_, [&](const Entry& e) { return e.deadline <= now; });
  for (const Entry& e : entries_)
    if (e.window_id == window_id && e.controller == controller) return false;
  entries_.push_back(Entry{window_id, std::string(controller), now + kEscalationTimeout});
  return true;
}

bool FullControlEscalations::take(std::uint32_t window_id, std::string_view controller, MonoTime now) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->window_id == window_id && it->controller == controller) {
      // The entry is used up even when the answer is late, so a second take finds nothing. An
      // answer at exactly the deadline is already too late, in line with the purge.
      const bool in_time = now < it->deadline;
      entries_.erase(it);
      return in_time;
    }
  return false;
}

// Looks at presence only: an entry past its deadline still counts until something purges it. Use
// open_at for those still in time.
bool FullControlEscalations::contains(std::uint32_t window_id, std::string_view controller) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(entries_,
                             [&](const Entry& e) { return e.window_id == window_id && e.controller == controller; });
}

// The deadline identifies the request: a timer left from an earlier escalation of the same pair
// carries another deadline and so does not remove the newer entry.
bool FullControlEscalations::remove_if_deadline(std::uint32_t window_id, std::string_view controller,
                                                MonoTime deadline) {
  std::lock_guard lock(mutex_);
  return std::erase_if(entries_, [&](const Entry& e) {
           return e.window_id == window_id && e.controller == controller && e.deadline == deadline;
         }) > 0;
}

void FullControlEscalations::remove_window(std::uint32_t window_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.window_id == window_id; });
}

void FullControlEscalations::remove_controller(std::string_view controller) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.controller == controller; });
}

void FullControlEscalations::purge_expired(MonoTime now) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.deadline <= now; });
}

std::size_t FullControlEscalations::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<FullControlEscalations::Entry> FullControlEscalations::open_at(MonoTime now) const {
  std::vector<Entry> out;
  {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_)
      if (now < e.deadline) out.push_back(e);
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.deadline < b.deadline; });
  return out;
}

// --- the desk -------------------------------------------------------------

ConsentDesk::ConsentDesk(RemoteControlCore& core, Clocks& clocks, ConsentHost& host)
    : core_(core), clocks_(clocks), host_(host) {}

// The local user does not count as a participant who can ask for control, and outside a joined
// room nobody does.
bool ConsentDesk::is_room_participant(std::string_view identity) {
  const auto local = host_.local_identity();
  if (!local || *local == identity) return false;
  return host_.is_remote_participant(identity);
}

// For ordinary statuses, sent unforced. The active status does not go this way, as it carries the
// token and has to be forced.
void ConsentDesk::send(const std::string& controller, std::uint32_t window_id, RemoteControlStatus status,
                       std::string_view message, std::optional<RemoteControlReason> reason) {
  auto event = status_event(controller, status, message, window_id);
  event.reason = reason;
  host_.send_status(event, false);
}

// Leaves timeout_ms at its default, which suits a prompt that has just been raised; open_prompts
// overwrites it with the time that is left.
ControlConsentRequest ConsentDesk::prompt(ControlConsentKind kind, std::uint32_t window_id,
                                          const std::string& controller) {
  ControlConsentRequest p;
  p.kind = kind;
  p.window_id = window_id;
  p.controller_id = controller;
  p.controller_name = host_.participant_display_name(controller);
  if (p.controller_name.empty()) p.controller_name = std::string(kDefaultControllerName);
  p.window_title = host_.shared_window_title(window_id);
  return p;
}

void ConsentDesk::bind_session(const std::string& controller, std::string_view session) {
  // An empty session means the caller does not know it; the earlier binding is kept rather than
  // overwritten with nothing.
  if (session.empty()) return;
  std::lock_guard lock(mutex_);
  sessions_[controller] = std::string(session);
}

std::optional<std::string> ConsentDesk::bound_session(std::string_view controller) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(std::string(controller));
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

// Fails only when both sessions are known and differ. With no binding, or no current session
// reported by the host, there is nothing to compare and the controller passes.
bool ConsentDesk::in_bound_session(std::string_view controller) {
  const auto bound = bound_session(controller);
  if (!bound) return true;
  const auto now = host_.participant_session(controller);
  return !now || *now == *bound;
}

// The policy and the window's own switch come first, then room membership, and only then the
// question to the sharer. With policy ask, someone outside the room is therefore refused without a
// prompt, while under a policy that is neither off nor ask a participant is granted directly. A
// request that is not loud gets the same decision, but its refusal goes out as a repeated status.
void ConsentDesk::handle_request(const RemoteControlMessage& request, bool loud, std::string_view session) {
  const std::uint32_t window = request.window_id;
  const std::string& controller = request.controller_id;
  const auto policy = host_.policy();
  GateDecision decision = GateDecision::grant;
  if (policy == RemoteControlPolicy::off || !host_.share_remote_control_allowed(window)) {
    decision = GateDecision::disabled;
  } else {
    const bool participant = is_room_participant(controller);
    if (policy == RemoteControlPolicy::ask && participant) {
      // A pair that already holds a grant is granted again at once.
      if (!pair_holds_grant(core_, window, controller)) {
        park_consent_request(request, loud, session);
        return;
      }
    } else if (!participant) {
      decision = GateDecision::not_in_room;
    }
  }
  if (auto token = mint_grant(request, decision, session)) {
    activate_grant(request, *token, loud);
    return;
  }
  std::optional<RemoteControlStatusEvent> refusal;
  if (decision == GateDecision::disabled)
    refusal = status_event(controller, RemoteControlStatus::disabled, text::kDisabled, window);
  else if (decision == GateDecision::not_in_room)
    refusal = status_event(controller, RemoteControlStatus::requestUnavailable, text::kRequesterNotInMeeting, window);
  // Reached without a refusal when the decision was to grant but the request yields no grant key;
  // such a request gets no answer.
  if (!refusal) return;
  if (loud) host_.send_status(*refusal, false);
  else host_.send_repeated_status(*refusal);
}

void ConsentDesk::park_consent_request(const RemoteControlMessage& request, bool loud, std::string_view session) {
  const std::uint32_t window = request.window_id;
  const std::string& controller = request.controller_id;
  const auto key = remote_control::protocol::grant_key(request);
  if (!key) {
    TAVIX_WARN(kTarget, "remote-control: cannot park consent request from '{}' for window {}: no grant key",
               logging::neutralize(controller), window);
    return;
  }
  // A repeat of a request still waiting neither restarts the timer nor replaces the parked
  // request, so asking again cannot keep a prompt open longer. It is still told that consent is
  // awaited.
  const auto pending_seq = core_.pending_consent(window, controller);
  std::optional<std::uint64_t> token;
  if (pending_seq) {
    if (loud)
      TAVIX_INFO(kTarget, "remote-control: consent {} for '{}' on shared window {} (policy=ask, seq={})",
                 "re-requested, still pending (original timer kept)", logging::neutralize(controller), window,
                 *pending_seq);
  } else {
    core_.insert_pending_consent(*key, request);
    bind_session(controller, session);
    {
      std::lock_guard lock(mutex_);
      // The token tells this request from later ones of the same pair. Say token 5 falls due at 30
      // s but is answered at 10 s, and a new request at 12 s gets token 6: the timer of token 5
      // then finds 6 in the table and does nothing.
      token = next_token_++;
      pending_tokens_[pair_key(window, controller)] = Pending{*token, clocks_.mono_now() + kConsentTimeout};
    }
    TAVIX_INFO(kTarget, "remote-control: consent {} for '{}' on shared window {} (policy=ask, seq={})", "requested",
               logging::neutralize(controller), window, request.seq);
  }
  if (loud) send(controller, window, RemoteControlStatus::awaitingConsent, text::kAwaitingConsent);
  else
    host_.send_repeated_status(
        status_event(controller, RemoteControlStatus::awaitingConsent, text::kAwaitingConsent, window));
  // A repeat got no token; the prompt and timer of the first request still serve it.
  if (!token) return;
  host_.consent_requested(prompt(ControlConsentKind::control, window, controller));
  std::lock_guard lock(mutex_);
  const MonoTime due = pending_tokens_[pair_key(window, controller)].due;
  timers_.push_back(Timer{due, window, controller, *token, false});
}

// True means that a parked request was settled, not that control was granted: an approval whose
// conditions no longer hold also returns true after a refusal is sent. The timeout in run_due
// comes through here too, as a denial with its own reason.
bool ConsentDesk::answer_consent(std::uint32_t window_id, std::string_view controller, bool approve,
                                 RemoteControlReason reason) {
  auto taken = core_.take_pending_consent(window_id, controller);
  {
    std::lock_guard lock(mutex_);
    // Without its token the timer still queued for this request has nothing to match, so it need
    // not be searched for and cancelled.
    pending_tokens_.erase(pair_key(window_id, controller));
  }
  if (!taken) {
    TAVIX_INFO(kTarget, "remote-control: consent answer ({}) for '{}' on window {} had nothing pending",
               approve ? "allow" : "deny", logging::neutralize(controller), window_id);
    return false;
  }
  if (!host_.local_identity()) {
    TAVIX_WARN(kTarget, "remote-control: consent answered outside a joined room; dropping");
    return false;
  }
  const std::string who(controller);
  if (approve) {
    // Conditions may have changed while the prompt was up; the requester
    // may even have left and come back as a new session, which asked for
    // nothing.
    GateDecision decision = GateDecision::disabled;
    // The decision starts as disabled and is raised only if sharing is still allowed; then
    // membership and session choose between a grant and a refusal. If the requester asked in
    // session A and is now present as session B, the answer is that they are not in the meeting.
    if (host_.policy() != RemoteControlPolicy::off && host_.share_remote_control_allowed(window_id))
      decision = is_room_participant(controller) && in_bound_session(controller) ? GateDecision::grant
                                                                                 : GateDecision::not_in_room;
    if (auto token = mint_grant(*taken, decision, bound_session(controller).value_or(""))) {
      TAVIX_INFO(kTarget, "remote-control: sharer allowed control for '{}' on window {}",
                 logging::neutralize(controller), window_id);
      activate_grant(*taken, *token);
    } else if (decision == GateDecision::disabled) {
      send(who, window_id, RemoteControlStatus::disabled, text::kDisabled);
    } else {
      send(who, window_id, RemoteControlStatus::requestUnavailable, text::kRequesterNotInMeeting);
    }
    return true;
  }
  TAVIX_INFO(kTarget, "remote-control: sharer denied control for '{}' on window {} ({})",
             logging::neutralize(controller), window_id, remote_control::protocol::as_str(reason));
  send(who, window_id, RemoteControlStatus::denied,
       reason == RemoteControlReason::consentTimedOut ? text::kConsentTimedOut : text::kConsentDeclined, reason);
  return true;
}

// Makes and records the token but tells nobody; the caller passes it to activate_grant. Nothing is
// recorded for a refusal or for a request without a key, and both return none.
std::optional<std::string> ConsentDesk::mint_grant(const RemoteControlMessage& request, GateDecision decision,
                                                   std::string_view session) {
  if (decision != GateDecision::grant) {
    // A refused request also ends the control the requester had.
    host_.revoke_window_controller(request.window_id, request.controller_id);
    return std::nullopt;
  }
  const auto key = remote_control::protocol::grant_key(request);
  if (!key) return std::nullopt;
  std::string token = mint_grant_token();
  core_.record_grant(*key, token);
  bind_session(request.controller_id, session);
  // Tokenless inputs are logged once per pair. Clearing the mark lets that warning appear again
  // under the new grant.
  core_.tokenless_warnings().remove(request.window_id, request.controller_id);
  // Marks left from an earlier run of control would make a controller that starts counting anew
  // look stale on the pointer and wheel lanes.
  core_.reset_sequence_watermarks(request.window_id, request.controller_id);
  // The host's telemetry runs from the first grant on, not from the next
  // housekeeping tick, so the codec lands in this session.
  rc_latency_telemetry::tick(rc_latency_telemetry::TelemetryRole::host, true, clocks_.mono_now());
  rc_latency_telemetry::set_dimension(rc_latency_telemetry::TelemetryRole::host, rc_latency_telemetry::kWindowCodec,
                                      host_.window_codec_name());
  return token;
}

void ConsentDesk::activate_grant(const RemoteControlMessage& request, const std::string& token, bool loud) {
  const std::uint32_t window = request.window_id;
  const std::string& controller = request.controller_id;
  const auto who = logging::neutralize(controller);
  // A grant renewed by a request repeated within moments is logged as the
  // receiver's count; a refusal always in full.
  const auto level = loud ? logging::Level::info : logging::Level::debug;
  // The same token goes in a second time under the plain pair key, since the key taken from the
  // request can hold more fields than controller and window. Lookups by pair alone depend on this
  // entry.
  core_.record_grant(pair_grant_key(window, controller), token);
  TAVIX_LOG(level, kTarget,
            "remote-control: local request gate accepted '{}' for shared window {}; LiveKit per-track "
            "viewer/subscription ACL is not exposed here, so backend/live validation is still required for strict "
            "viewer-only authorization",
            who, window);
  const bool granted = host_.input_desktop_is_default();
  TAVIX_LOG(level, kTarget, "remote-control: accessibility decision for request from '{}' on window {} granted={}", who,
            window, granted);
  // The token is already recorded under both keys at this point, so it has to be revoked before
  // the denial is sent; otherwise the pair would go on holding a grant it was told it did not get.
  if (!granted) {
    host_.revoke_window_controller(window, controller);
    TAVIX_WARN(kTarget,
               "remote-control: accessibility denial for request from '{}' on window {} accessibility_trusted=false",
               who, window);
    send(controller, window, RemoteControlStatus::accessibilityDenied, text::kAccessibilityActivation);
    return;
  }
  TAVIX_LOG(level, kTarget, "remote-control: '{}' started control of local shared window {}", who, window);
  TAVIX_DEBUG(kTarget, "remote-control: granted v2 control session '{}' for window {} controller='{}'",
              logging::redaction_token(token), window, who);
  auto event = status_event(controller, RemoteControlStatus::active, text::kActive, window);
  event.grant_token = token;
  // Forced: a re-grant carries a new token the controller must switch to.
  host_.send_status(event, true);
}

void ConsentDesk::handle_escalation_request(const RemoteControlMessage& request, bool loud) {
  const std::uint32_t window = request.window_id;
  const std::string& controller = request.controller_id;
  if (loud)
    TAVIX_INFO(kTarget, "remote-control: escalation requested by '{}' for shared window {}",
               logging::neutralize(controller), window);
  // Each of these ends the request without a reply to the controller. An escalation widens control
  // that already exists, so a pair without a grant cannot start with one, and a window already in
  // full control has nothing to widen.
  if (host_.policy() == RemoteControlPolicy::off || !is_room_participant(controller) ||
      !pair_holds_grant(core_, window, controller) ||
      host_.window_control_mode(window) == ShareControlMode::fullControl)
    return;
  // Read once for both the entry and the timer. run_due removes the entry only if its deadline
  // equals the timer's due time, so two clock readings would leave the escalation without a
  // working timeout.
  const auto now = clocks_.mono_now();
  if (!escalations_.register_request(window, controller, now)) return;
  host_.consent_requested(prompt(ControlConsentKind::fullControlEscalation, window, controller));
  std::lock_guard lock(mutex_);
  timers_.push_back(Timer{now + kEscalationTimeout, window, controller, 0, true});
}

// Uses up the escalation, so one request allows one switch to full control; false when it was
// withdrawn, already taken or too late.
bool ConsentDesk::take_escalation_request(std::uint32_t window_id, std::string_view controller) {
  return escalations_.take(window_id, controller, clocks_.mono_now());
}

void ConsentDesk::clear_window_escalations(std::uint32_t window_id) { escalations_.remove_window(window_id); }

void ConsentDesk::run_due() {
  const auto now = clocks_.mono_now();
  std::vector<Timer> due;
  {
    std::lock_guard lock(mutex_);
    // Timers not yet due move to the front and stay, while one due exactly now fires. The due ones
    // are moved out so they can be handled without the lock, which answer_consent takes itself;
    // std::mutex is not recursive.
    auto split = std::stable_partition(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.due > now; });
    due.assign(std::make_move_iterator(split), std::make_move_iterator(timers_.end()));
    timers_.erase(split, timers_.end());
  }
  for (const Timer& t : due) {
    if (t.escalation) {
      if (escalations_.remove_if_deadline(t.window_id, t.controller, t.due))
        TAVIX_INFO(kTarget,
                   "remote-control: full-control escalation for '{}' on window {} expired; leaving "
                   "cursor-preserving mode",
                   logging::neutralize(t.controller), t.window_id);
      continue;
    }
    {
      // Answered, withdrawn or replaced by a newer request with its own timer.
      std::lock_guard lock(mutex_);
      auto it = pending_tokens_.find(pair_key(t.window_id, t.controller));
      if (it == pending_tokens_.end() || it->second.token != t.token) continue;
    }
    // The core holds the request itself and has the last word: a token alone does not cause a
    // denial.
    if (!core_.pending_consent(t.window_id, t.controller)) continue;
    TAVIX_INFO(kTarget, "remote-control: consent for '{}' on window {} timed out after {}; denying",
               logging::neutralize(t.controller), t.window_id, "30s");
    answer_consent(t.window_id, t.controller, false, RemoteControlReason::consentTimedOut);
  }
}

// Timers are left in the queue; with their tokens gone they do nothing when due. The prefix ends
// in the separator, so forgetting window 1 does not touch window 12.
void ConsentDesk::forget_window(std::uint32_t window_id) {
  escalations_.remove_window(window_id);
  std::lock_guard lock(mutex_);
  const std::string prefix = pair_key(window_id, "");
  std::erase_if(pending_tokens_, [&](const auto& e) { return e.first.starts_with(prefix); });
}

void ConsentDesk::forget_controller(std::string_view controller) {
  escalations_.remove_controller(controller);
  // Has to run before the lock below, because it takes the same mutex.
  forget_requests_of(controller);
  std::lock_guard lock(mutex_);
  sessions_.erase(std::string(controller));
}

// Drops the waiting tokens on all windows but keeps the bound session and any escalation, which
// forget_controller removes as well.
void ConsentDesk::forget_requests_of(std::string_view controller) {
  std::lock_guard lock(mutex_);
  std::erase_if(pending_tokens_,
                [&](const auto& e) { return std::string_view(e.first).substr(e.first.find('\0') + 1) == controller; });
}

// The token counter is not reset, so a timer that survives this cannot match a request made
// afterwards.
void ConsentDesk::forget_all() {
  std::lock_guard lock(mutex_);
  pending_tokens_.clear();
  sessions_.clear();
  // Every deadline is at or before the largest instant, so this empties the list, open escalations
  // included.
  escalations_.purge_expired(MonoTime::max());
}

// Rebuilds the prompts still waiting for an answer, for a view that has to show them again. The
// entries are copied under the lock, and the core and the host are asked only after its release.
// Control prompts come first by due time, then escalations by theirs; the two groups are not
// merged.
std::vector<ControlConsentRequest> ConsentDesk::open_prompts() {
  const auto now = clocks_.mono_now();
  struct Open {
    ControlConsentKind kind;
    std::uint32_t window_id;
    std::string controller;
    MonoTime due;
  };
  std::vector<Open> open;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, pending] : pending_tokens_) {
      if (pending.due <= now) continue;
      const auto cut = key.find('\0');
      open.push_back(Open{ControlConsentKind::control, static_cast<std::uint32_t>(std::stoul(key.substr(0, cut))),
                          key.substr(cut + 1), pending.due});
    }
  }
  // The table may still hold a request that was answered a moment ago.
  std::erase_if(open, [&](const Open& o) { return !core_.pending_consent(o.window_id, o.controller); });
  std::stable_sort(open.begin(), open.end(), [](const Open& a, const Open& b) { return a.due < b.due; });
  for (const auto& e : escalations_.open_at(now))
    open.push_back(Open{ControlConsentKind::fullControlEscalation, e.window_id, e.controller, e.deadline});
  std::vector<ControlConsentRequest> out;
  for (const auto& o : open) {
    auto p = prompt(o.kind, o.window_id, o.controller);
    // Rounded up, so a prompt with 0.3 ms left reports 1 and not 0, and 1200.2 ms becomes 1201.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(o.due - now).count();
    p.timeout_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(left, 1));
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::uint64_t> ConsentDesk::pending_token(std::uint32_t window_id, std::string_view controller) const {
  std::lock_guard lock(mutex_);
  auto it = pending_tokens_.find(pair_key(window_id, controller));
  if (it == pending_tokens_.end()) return std::nullopt;
  return it->second.token;
}

// Counts queued timers, including those whose request was already answered or forgotten; they
// leave only when run_due finds them due.
std::size_t ConsentDesk::scheduled_timeouts() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

}  // namespace tavix::remote_control::sessions
