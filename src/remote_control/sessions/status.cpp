#include "remote_control/sessions/status.hpp"

#include <array>
#include <chrono>
#include <limits>

#include "base/json.hpp"

namespace tavix::remote_control::sessions {

namespace {

constexpr std::array<std::string_view, kStatusCount> kStatusNames{
    "active",           "awaitingConsent",     "denied",       "disabled",          "requestUnavailable",
    "stopped",          "accessibilityDenied", "targetPaused", "targetUnavailable", "notForeground",
    "occluded",         "integrityBlocked",    "secureField",  "unsupportedRoute",  "staleShareInstance",
    "injectionTimeout", "requestFailed"};

std::string pair_key(std::uint32_t window_id, std::string_view controller) {
  std::string key = std::to_string(window_id);
  key.push_back('\0');
  key.append(controller);
  return key;
}

}  // namespace

std::string_view as_str(RemoteControlStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

StatusClass status_class(std::string_view status) {
  if (status == as_str(RemoteControlStatus::active)) return StatusClass::active;
  if (status == as_str(RemoteControlStatus::stopped) || status == as_str(RemoteControlStatus::disabled))
    return StatusClass::ended;
  return StatusClass::other;
}

std::optional<RemoteControlStatus> parse_status(std::string_view text) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i)
    if (kStatusNames[i] == text) return static_cast<RemoteControlStatus>(i);
  return std::nullopt;
}

std::string RemoteControlStatusEvent::serialize() const {
  json::OrderedJson j;
  j["windowId"] = window_id;
  if (owner_identity) j["ownerIdentity"] = *owner_identity;
  j["controllerId"] = controller_id;
  j["status"] = status;
  j["message"] = message;
  if (grant_token) j["grantToken"] = *grant_token;
  if (reason) j["reason"] = std::string(remote_control::protocol::as_str(*reason));
  return json::dump(j);
}

RemoteControlStatusEvent status_event(std::string controller_id, RemoteControlStatus status, std::string_view message,
                                      std::uint32_t window_id) {
  RemoteControlStatusEvent e;
  e.controller_id = std::move(controller_id);
  e.status = std::string(as_str(status));
  e.message = std::string(message);
  e.window_id = window_id;
  return e;
}

RemoteControlFailureCode classify_injection_error(std::string_view error) {
  std::string lower(error);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  using F = RemoteControlFailureCode;
  // Order matters: "target share instance is unavailable" is a stale share,
  // not a missing target, and "occluded" wins over "integrity".
  static constexpr std::array<std::pair<std::string_view, F>, 16> kRules{{
      {"foreground", F::notForeground},
      {"occluded", F::occluded},
      {"point belongs", F::occluded},
      {"integrity", F::integrityBlocked},
      {"password", F::secureField},
      {"secure field", F::secureField},
      {"secure text field refuses remote input", F::secureField},
      {"share instance", F::staleShareInstance},
      {"capture instance is stale", F::staleShareInstance},
      {"unsupported", F::unsupportedRoute},
      {"not eligible", F::unsupportedRoute},
      {"not invokable", F::unsupportedRoute},
      {"no scrollable", F::unsupportedRoute},
      {"not-injectible", F::notInjectible},
      {"not injectible", F::notInjectible},
      {"unavailable", F::targetUnavailable},
  }};
  for (const auto& [needle, code] : kRules)
    if (lower.find(needle) != std::string::npos) return code;
  return F::replayFailed;
}

namespace {

// The rows both sides share; `controller_only` rows the host never shows.
std::optional<std::pair<RemoteControlStatus, std::string_view>> failure_row(RemoteControlFailureCode code,
                                                                            bool controller) {
  using F = RemoteControlFailureCode;
  using S = RemoteControlStatus;
  switch (code) {
    case F::targetOffScreen:
      if (controller) return std::pair{S::targetUnavailable, text::kTargetUnavailable};
      break;
    case F::targetUnavailable: return std::pair{S::targetUnavailable, text::kTargetUnavailable};
    case F::notForeground: return std::pair{S::notForeground, text::kNotForeground};
    case F::occluded: return std::pair{S::occluded, text::kOccluded};
    case F::integrityBlocked: return std::pair{S::integrityBlocked, text::kIntegrityBlocked};
    case F::secureField: return std::pair{S::secureField, text::kSecureField};
    case F::unsupportedRoute: return std::pair{S::unsupportedRoute, text::kUnsupportedRoute};
    case F::staleShareInstance: return std::pair{S::staleShareInstance, text::kStaleShareInstance};
    case F::injectionTimeout:
      if (controller) return std::pair{S::injectionTimeout, text::kInjectionTimeout};
      break;
    case F::unknown:
      if (controller) return std::nullopt;
      break;
    default: break;
  }
  return std::pair{S::requestFailed, text::kRequestFailed};
}

}  // namespace

std::optional<std::pair<RemoteControlStatus, std::string_view>> user_message_for_status(
    std::optional<RemoteControlFailureCode> code) {
  if (!code) return std::nullopt;
  return failure_row(*code, true);
}

std::pair<RemoteControlStatus, std::string_view> host_status_for_error(std::string_view error) {
  if (error.starts_with("accessibilityDenied"))
    return {RemoteControlStatus::accessibilityDenied, text::kAccessibilityReplay};
  return *failure_row(classify_injection_error(error), false);
}

bool is_complete_v2(const RemoteControlMessage& input) {
  const auto present = [](const std::optional<std::string>& s) { return s && !s->empty(); };
  return present(input.control_session_id) && present(input.input_id) && present(input.operation_fingerprint) &&
         present(input.share_instance_id) && input.input_seq.has_value() &&
         input.operation_fingerprint_version == std::uint8_t{1} &&
         (input.target_kind == RemoteControlTargetKind::window ||
          input.target_kind == RemoteControlTargetKind::display);
}

bool should_emit_status(RemoteControlCore& core, const RemoteControlStatusEvent& event, bool force) {
  if (force) {
    core.remember_status(event.window_id, event.controller_id, event.status);
    return true;
  }
  const auto parsed = parse_status(event.status);
  const bool lifecycle = parsed == RemoteControlStatus::active || parsed == RemoteControlStatus::stopped ||
                         parsed == RemoteControlStatus::disabled;
  if (!lifecycle) return true;
  // Storing an equal value changes nothing, so one call both compares and
  // stores under the table's lock.
  const auto previous = core.remember_status(event.window_id, event.controller_id, event.status);
  return previous != event.status;
}

bool FailureNoticeThrottle::pass(std::uint32_t window_id, std::string_view controller, MonoTime now) {
  std::lock_guard lock(mutex_);
  auto key = pair_key(window_id, controller);
  if (auto it = entries_.find(key); it != entries_.end()) {
    if (remote_control::protocol::elapsed_since(it->second.at, now) < std::chrono::seconds(1)) return false;
    it->second.at = now;
    return true;
  }
  std::string who(controller);
  const auto full = [&] { return entries_.size() >= kNoticePairs || pairs_of(who) >= kNoticePairsPerController; };
  if (full()) prune(now);
  if (full()) return false;
  entries_.emplace(std::move(key), Entry{window_id, who, now});
  ++per_controller_[who];
  return true;
}

FailureNoticeThrottle::Entries::iterator FailureNoticeThrottle::erase(Entries::iterator it) {
  if (auto c = per_controller_.find(it->second.controller); c != per_controller_.end() && --c->second == 0)
    per_controller_.erase(c);
  return entries_.erase(it);
}

void FailureNoticeThrottle::prune(MonoTime now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (remote_control::protocol::elapsed_since(it->second.at, now) >= std::chrono::seconds(1)) it = erase(it);
    else ++it;
  }
}

std::size_t FailureNoticeThrottle::pairs_of(const std::string& controller) const {
  auto it = per_controller_.find(controller);
  return it == per_controller_.end() ? 0 : it->second;
}

void FailureNoticeThrottle::forget(std::uint32_t window_id, std::string_view controller) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(pair_key(window_id, controller)); it != entries_.end()) erase(it);
}

void FailureNoticeThrottle::forget_window(std::uint32_t window_id) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.window_id == window_id) it = erase(it);
    else ++it;
  }
}

void FailureNoticeThrottle::forget_controller(std::string_view controller) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.controller == controller) it = erase(it);
    else ++it;
  }
}

void FailureNoticeThrottle::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  per_controller_.clear();
}

std::size_t FailureNoticeThrottle::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t wall_millis(WallTime now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return static_cast<std::uint64_t>(ms);
}

RemoteControlMessage build_host_status_message(const RemoteControlCore& core, const RemoteControlStatusEvent& event,
                                               std::string_view host_identity, WallTime now,
                                               const HostCapabilitiesFn& capabilities) {
  RemoteControlMessage m;
  m.v = 1;
  m.kind = remote_control::protocol::RemoteControlType::status;
  m.target_user_id = event.controller_id;
  m.controller_id = std::string(host_identity);
  m.window_id = event.window_id;
  m.seq = wall_millis(now);
  m.status = event.status;
  m.message = event.message;
  m.grant_token = event.grant_token;
  m.reason = event.reason;

  const auto keys = core.grant_keys_of_window_controller(event.window_id, event.controller_id);
  const remote_control::protocol::GrantKey* chosen = nullptr;
  for (const auto& k : keys)
    if (k.target_kind) {
      chosen = &k;
      break;
    }
  if (!chosen && !keys.empty()) chosen = &keys.front();
  if (chosen) {
    m.target_kind = chosen->target_kind;
    m.share_instance_id = chosen->share_instance_id;
    if (chosen->target_kind && capabilities) m.host_capabilities = capabilities(event.window_id, *chosen->target_kind);
  }
  const bool active = event.status == as_str(RemoteControlStatus::active);
  m.supports_binary_hot_path = active;
  m.supports_redundant_input = active;
  if (active && event.grant_token && chosen && chosen->target_kind && chosen->share_instance_id) {
    m.control_session_id = event.grant_token;
    m.result_capability = remote_control::protocol::RemoteControlResultCapability{
        .version = 2, .retry_enabled = false, .retry_deadline_ms = 0, .dedup_guarantee_window_ms = 750};
  }
  return m;
}

}  // namespace tavix::remote_control::sessions
