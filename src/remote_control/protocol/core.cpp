#include "remote_control/protocol/core.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace tavix::remote_control::protocol {
namespace {

constexpr const char* kTarget = "desktop_lib::remote_control_core";

std::size_t mix(std::size_t h, std::size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2)); }

template <class Map, class Pred>
void erase_where(Map& map, Pred&& pred) {
  for (auto it = map.begin(); it != map.end();) {
    if (pred(it->first)) {
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

bool complete_v2_identity(const RemoteControlMessage& m) {
  const auto filled = [](const std::optional<std::string>& s) { return s && !s->empty(); };
  return filled(m.control_session_id) && filled(m.input_id) && m.input_seq && m.operation_fingerprint_version == 1 &&
         filled(m.operation_fingerprint) &&
         (m.target_kind == RemoteControlTargetKind::window || m.target_kind == RemoteControlTargetKind::display) &&
         filled(m.share_instance_id);
}

}  // namespace

namespace detail {
std::size_t PairHash::operator()(const std::pair<std::uint32_t, std::string>& p) const noexcept {
  return mix(mix(key_hash_seed(), p.first), std::hash<std::string>{}(p.second));
}
std::size_t WindowKeyHash::operator()(const WindowKey& k) const noexcept {
  return mix(mix(key_hash_seed(), k.window_id), std::hash<std::string>{}(k.owner_identity));
}
std::size_t LaneKeyHash::operator()(const LaneKey& k) const noexcept {
  return mix(mix(mix(key_hash_seed(), k.window_id), std::hash<std::string>{}(k.controller)),
             static_cast<std::size_t>(k.lane));
}
}  // namespace detail

std::string_view as_str(UnreliableLane lane) { return lane == UnreliableLane::PointerMove ? "PointerMove" : "Wheel"; }

RemoteControlCore& RemoteControlCore::instance() {
  static RemoteControlCore core(system_clocks());
  return core;
}

RemoteControlCore::RemoteControlCore(Clocks& clocks) : clocks_(clocks) {}

// --- grants -----------------------------------------------------------------

void RemoteControlCore::record_grant(const GrantKey& key, std::string token) {
  std::lock_guard lock(grants_mutex_);
  grants_.insert_or_assign(key, std::move(token));
}

std::optional<std::string> RemoteControlCore::lookup_grant_token(const GrantKey& key) const {
  std::lock_guard lock(grants_mutex_);
  auto it = grants_.find(key);
  if (it == grants_.end()) return std::nullopt;
  return it->second;
}

bool RemoteControlCore::input_grant_matches(const AdmissionEnvelope& envelope) const {
  auto key = grant_key_of(envelope);
  if (!key) return false;
  auto token = lookup_grant_token(*key);
  return token && *token == envelope.control_session_id;
}

std::vector<GrantKey> RemoteControlCore::grant_keys_of_window_controller(std::uint32_t window_id,
                                                                         std::string_view controller) const {
  std::lock_guard lock(grants_mutex_);
  std::vector<GrantKey> keys;
  for (const auto& [key, token] : grants_)
    if (key.window_id == window_id && key.controller_id == controller) keys.push_back(key);
  return keys;
}

std::vector<std::string> RemoteControlCore::grant_controllers_of_window(std::uint32_t window_id) const {
  std::lock_guard lock(grants_mutex_);
  std::vector<std::string> out;
  for (const auto& [key, token] : grants_)
    if (key.window_id == window_id && std::find(out.begin(), out.end(), key.controller_id) == out.end())
      out.push_back(key.controller_id);
  return out;
}

bool RemoteControlCore::has_grant(std::uint32_t window_id, std::string_view controller) const {
  std::lock_guard lock(grants_mutex_);
  for (const auto& [key, token] : grants_)
    if (key.window_id == window_id && key.controller_id == controller) return true;
  return false;
}

std::size_t RemoteControlCore::grant_count() const {
  std::lock_guard lock(grants_mutex_);
  return grants_.size();
}

std::optional<std::string> RemoteControlCore::remove_grant(const GrantKey& key) {
  std::lock_guard lock(grants_mutex_);
  auto node = grants_.extract(key);
  if (!node) return std::nullopt;
  return std::move(node.mapped());
}

std::vector<GrantKey> RemoteControlCore::remove_grants_of_window(std::uint32_t window_id) {
  std::lock_guard lock(grants_mutex_);
  std::vector<GrantKey> removed;
  erase_where(grants_, [&](const GrantKey& k) {
    if (k.window_id != window_id) return false;
    removed.push_back(k);
    return true;
  });
  return removed;
}

std::vector<GrantKey> RemoteControlCore::remove_grants_of_controller(std::string_view controller) {
  std::lock_guard lock(grants_mutex_);
  std::vector<GrantKey> removed;
  erase_where(grants_, [&](const GrantKey& k) {
    if (k.controller_id != controller) return false;
    removed.push_back(k);
    return true;
  });
  return removed;
}

void RemoteControlCore::clear_grants() {
  std::lock_guard lock(grants_mutex_);
  grants_.clear();
}

std::vector<GrantKey> RemoteControlCore::take_all_grants() {
  std::lock_guard lock(grants_mutex_);
  std::vector<GrantKey> taken;
  taken.reserve(grants_.size());
  for (const auto& [key, token] : grants_) taken.push_back(key);
  grants_.clear();
  return taken;
}

// --- replay epochs ----------------------------------------------------------

namespace {
void log_epoch(std::uint32_t window_id, std::string_view controller, std::uint64_t epoch, std::string_view reason) {
  TAVIX_DEBUG(kTarget, "remote-control: replay epoch for window {} controller='{}' -> {} ({})", window_id,
              logging::neutralize(controller), epoch, reason);
}
}  // namespace

std::uint64_t RemoteControlCore::replay_epoch(std::uint32_t window_id, std::string_view controller) {
  std::lock_guard lock(epochs_mutex_);
  return replay_epochs_.try_emplace(Pair{window_id, std::string(controller)}, 0).first->second;
}

void RemoteControlCore::bump_replay_epoch(std::uint32_t window_id, std::string_view controller,
                                          std::string_view reason) {
  std::lock_guard lock(epochs_mutex_);
  auto& epoch = replay_epochs_.try_emplace(Pair{window_id, std::string(controller)}, 0).first->second;
  ++epoch;
  log_epoch(window_id, controller, epoch, reason);
}

void RemoteControlCore::bump_window_replay_epochs(std::uint32_t window_id, std::string_view reason) {
  std::lock_guard lock(epochs_mutex_);
  for (auto& [pair, epoch] : replay_epochs_) {
    if (pair.first != window_id) continue;
    ++epoch;
    log_epoch(pair.first, pair.second, epoch, reason);
  }
}

void RemoteControlCore::bump_all_replay_epochs(std::string_view reason) {
  std::lock_guard lock(epochs_mutex_);
  for (auto& [pair, epoch] : replay_epochs_) {
    ++epoch;
    log_epoch(pair.first, pair.second, epoch, reason);
  }
}

// --- pending consents -------------------------------------------------------

void RemoteControlCore::insert_pending_consent(const GrantKey& key, PendingConsentRequest request) {
  std::lock_guard lock(consents_mutex_);
  pending_consents_.insert_or_assign(key, std::move(request));
}

std::optional<std::uint64_t> RemoteControlCore::pending_consent(std::uint32_t window_id,
                                                                std::string_view controller) const {
  std::lock_guard lock(consents_mutex_);
  for (const auto& [key, request] : pending_consents_)
    if (key.window_id == window_id && key.controller_id == controller) return request.seq;
  return std::nullopt;
}

std::optional<PendingConsentRequest> RemoteControlCore::take_pending_consent(std::uint32_t window_id,
                                                                             std::string_view controller) {
  std::lock_guard lock(consents_mutex_);
  for (auto it = pending_consents_.begin(); it != pending_consents_.end(); ++it) {
    if (it->first.window_id == window_id && it->first.controller_id == controller) {
      auto request = std::move(it->second);
      pending_consents_.erase(it);
      return request;
    }
  }
  return std::nullopt;
}

std::vector<PendingConsentRequest> RemoteControlCore::take_pending_consents_where(auto&& matches) {
  std::lock_guard lock(consents_mutex_);
  std::vector<GrantKey> keys;
  for (const auto& [key, request] : pending_consents_)
    if (matches(key)) keys.push_back(key);
  std::vector<PendingConsentRequest> taken;
  taken.reserve(keys.size());
  for (const auto& key : keys) taken.push_back(std::move(pending_consents_.extract(key).mapped()));
  return taken;
}

std::vector<PendingConsentRequest> RemoteControlCore::take_pending_consents_of_window(std::uint32_t window_id) {
  return take_pending_consents_where([&](const GrantKey& k) { return k.window_id == window_id; });
}

std::vector<PendingConsentRequest> RemoteControlCore::take_pending_consents_of_controller(std::string_view controller) {
  return take_pending_consents_where([&](const GrantKey& k) { return k.controller_id == controller; });
}

std::vector<PendingConsentRequest> RemoteControlCore::take_all_pending_consents() {
  return take_pending_consents_where([](const GrantKey&) { return true; });
}

// --- sequence watermarks ----------------------------------------------------

SequenceVerdict RemoteControlCore::check_input_seq(const RemoteControlMessage& m) {
  UnreliableLane lane;
  if (m.kind == RemoteControlType::wheel && !complete_v2_identity(m)) {
    lane = UnreliableLane::Wheel;
  } else if (m.kind == RemoteControlType::pointer && m.action == RemoteControlAction::move &&
             m.buttons.value_or(0) == 0) {
    lane = UnreliableLane::PointerMove;
  } else {
    return {};
  }
  std::lock_guard lock(watermarks_mutex_);
  auto [it, inserted] = sequence_watermarks_.try_emplace(detail::LaneKey{m.window_id, m.controller_id, lane}, m.seq);
  if (inserted) return {};
  const std::uint64_t watermark = it->second;
  if (m.seq >= watermark) {
    it->second = m.seq;
    return {};
  }
  if (m.seq <= 2 && watermark >= 1000) {
    it->second = m.seq;
    return {SequenceVerdict::Verdict::restart, lane, watermark};
  }
  return {SequenceVerdict::Verdict::stale, lane, watermark};
}

void RemoteControlCore::reset_sequence_watermarks(std::uint32_t window_id, std::string_view controller) {
  std::lock_guard lock(watermarks_mutex_);
  for (const auto lane : {UnreliableLane::PointerMove, UnreliableLane::Wheel})
    sequence_watermarks_.erase(detail::LaneKey{window_id, std::string(controller), lane});
}

void RemoteControlCore::purge_controller_entries(std::string_view controller) {
  std::lock_guard lock(watermarks_mutex_);
  erase_where(sequence_watermarks_, [&](const detail::LaneKey& k) { return k.controller == controller; });
}

void RemoteControlCore::purge_window_watermarks(std::uint32_t window_id) {
  std::lock_guard lock(watermarks_mutex_);
  erase_where(sequence_watermarks_, [&](const detail::LaneKey& k) { return k.window_id == window_id; });
}

void RemoteControlCore::clear_sequence_watermarks() {
  std::lock_guard lock(watermarks_mutex_);
  sequence_watermarks_.clear();
}

// --- version-2 admission ----------------------------------------------------

void RemoteControlCore::purge_expired_admissions(MonoTime now) {
  for (auto it = admitted_operations_.begin(); it != admitted_operations_.end();) {
    if (operation_record_expired(it->second.admitted_at, it->second.result.has_value(), now)) {
      it = admitted_operations_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = overload_until_.begin(); it != overload_until_.end();) {
    if (deadline_passed(it->second, now)) {
      it = overload_until_.erase(it);
    } else {
      ++it;
    }
  }
}

ResendDecision RemoteControlCore::resolve_resend(const RemoteControlMessage& message, const AdmissionEnvelope& envelope,
                                                 MonoTime now) {
  using Kind = ResendDecision::Kind;
  // Refused before the lock, so a flood of bad fingerprints never takes it.
  if (!is_well_formed_fingerprint(envelope.operation_fingerprint)) return {Kind::malformed, std::nullopt};
  if (operation_fingerprint(message, envelope) != envelope.operation_fingerprint) {
    return {Kind::malformed, std::nullopt};
  }
  std::lock_guard lock(admission_mutex_);
  purge_expired_admissions(now);
  auto key = operation_key(envelope);
  if (auto it = admitted_operations_.find(key); it != admitted_operations_.end()) {
    const auto& op = it->second;
    if (op.fingerprint.size() != 64 || op.fingerprint != envelope.operation_fingerprint) return {Kind::malformed, {}};
    if (!op.result) return {Kind::in_flight, std::nullopt};
    return {Kind::completed, op.result};
  }
  const auto session = admission_session_key(envelope);
  std::size_t retained = 0;
  for (const auto& [k, op] : admitted_operations_)
    if (belongs_to_session(k, session)) ++retained;
  if (retained < kAdmissionSessionLimit && !overload_until_.contains(session)) {
    admitted_operations_.emplace(std::move(key), AdmittedOperation{envelope.operation_fingerprint, now, std::nullopt});
    return {Kind::admitted, std::nullopt};
  }
  ++overload_counts_[session];
  overload_until_.insert_or_assign(session, now + kAdmissionBackOff);
  return {Kind::overloaded, std::nullopt};
}

bool RemoteControlCore::operation_in_flight(const AdmissionEnvelope& envelope, MonoTime now) {
  std::lock_guard lock(admission_mutex_);
  purge_expired_admissions(now);
  auto it = admitted_operations_.find(operation_key(envelope));
  return it != admitted_operations_.end() && !it->second.result;
}

std::optional<MonoTime> RemoteControlCore::operation_admitted_at(const AdmissionEnvelope& envelope) const {
  std::lock_guard lock(admission_mutex_);
  auto it = admitted_operations_.find(operation_key(envelope));
  if (it == admitted_operations_.end()) return std::nullopt;
  return it->second.admitted_at;
}

bool RemoteControlCore::record_operation_result(const AdmissionEnvelope& envelope, OperationResult result) {
  std::lock_guard lock(admission_mutex_);
  auto it = admitted_operations_.find(operation_key(envelope));
  if (it == admitted_operations_.end() || it->second.result) return false;
  it->second.result = std::move(result);
  return true;
}

std::optional<std::uint64_t> RemoteControlCore::overload_count(const AdmissionSessionKey& session) const {
  std::lock_guard lock(admission_mutex_);
  auto it = overload_counts_.find(session);
  if (it == overload_counts_.end()) return std::nullopt;
  return it->second;
}

namespace {
template <class Maps, class Pred>
void purge_admission_maps(Maps& ops, auto& counts, auto& until, Pred&& matches) {
  erase_where(ops, [&](const OperationKey& k) { return matches(k.window_id, k.controller_id); });
  erase_where(counts, [&](const AdmissionSessionKey& k) { return matches(k.window_id, k.controller_id); });
  erase_where(until, [&](const AdmissionSessionKey& k) { return matches(k.window_id, k.controller_id); });
}
}  // namespace

void RemoteControlCore::purge_session(std::uint32_t window_id, std::string_view controller) {
  std::lock_guard lock(admission_mutex_);
  purge_admission_maps(admitted_operations_, overload_counts_, overload_until_,
                       [&](std::uint32_t w, const std::string& c) { return w == window_id && c == controller; });
}

void RemoteControlCore::purge_window_sessions(std::uint32_t window_id) {
  std::lock_guard lock(admission_mutex_);
  purge_admission_maps(admitted_operations_, overload_counts_, overload_until_,
                       [&](std::uint32_t w, const std::string&) { return w == window_id; });
}

void RemoteControlCore::purge_controller_sessions(std::string_view controller) {
  std::lock_guard lock(admission_mutex_);
  purge_admission_maps(admitted_operations_, overload_counts_, overload_until_,
                       [&](std::uint32_t, const std::string& c) { return c == controller; });
}

void RemoteControlCore::reset_admissions() {
  std::lock_guard lock(admission_mutex_);
  admitted_operations_ = {};
  overload_counts_ = {};
  overload_until_ = {};
}

// --- last status and pointer position ---------------------------------------

std::optional<std::string> RemoteControlCore::remember_status(std::uint32_t window_id, std::string_view controller,
                                                              std::string status) {
  std::lock_guard lock(statuses_mutex_);
  auto [it, inserted] = last_statuses_.try_emplace(Pair{window_id, std::string(controller)}, status);
  if (inserted) return std::nullopt;
  return std::exchange(it->second, std::move(status));
}

std::optional<std::pair<double, double>> RemoteControlCore::remember_pointer_position(std::uint32_t window_id,
                                                                                      std::string_view controller,
                                                                                      double x, double y) {
  std::lock_guard lock(positions_mutex_);
  auto [it, inserted] = last_pointer_positions_.try_emplace(Pair{window_id, std::string(controller)}, x, y);
  if (inserted) return std::nullopt;
  return std::exchange(it->second, std::pair{x, y});
}

std::optional<std::pair<double, double>> RemoteControlCore::last_pointer_position(std::uint32_t window_id,
                                                                                  std::string_view controller) const {
  std::lock_guard lock(positions_mutex_);
  auto it = last_pointer_positions_.find(Pair{window_id, std::string(controller)});
  if (it == last_pointer_positions_.end()) return std::nullopt;
  return it->second;
}

void RemoteControlCore::forget_pair(std::uint32_t window_id, std::string_view controller) {
  // Two lookups: a flood of refusals must not cost a walk over every pair.
  const Pair key{window_id, std::string(controller)};
  {
    std::lock_guard lock(statuses_mutex_);
    last_statuses_.erase(key);
  }
  std::lock_guard lock(positions_mutex_);
  last_pointer_positions_.erase(key);
}

void RemoteControlCore::forget_window(std::uint32_t window_id) {
  const auto pred = [&](const Pair& p) { return p.first == window_id; };
  {
    std::lock_guard lock(statuses_mutex_);
    erase_where(last_statuses_, pred);
  }
  std::lock_guard lock(positions_mutex_);
  erase_where(last_pointer_positions_, pred);
}

void RemoteControlCore::forget_controller(std::string_view controller) {
  const auto pred = [&](const Pair& p) { return p.second == controller; };
  {
    std::lock_guard lock(statuses_mutex_);
    erase_where(last_statuses_, pred);
  }
  std::lock_guard lock(positions_mutex_);
  erase_where(last_pointer_positions_, pred);
}

void RemoteControlCore::clear_statuses_and_positions() {
  {
    std::lock_guard lock(statuses_mutex_);
    last_statuses_.clear();
  }
  std::lock_guard lock(positions_mutex_);
  last_pointer_positions_.clear();
}

// --- remote window grants (controller side) ---------------------------------

void RemoteControlCore::record_remote_window_grant(const WindowKey& key, RemoteWindowGrant grant) {
  std::lock_guard lock(remote_grants_mutex_);
  remote_window_grants_.insert_or_assign(key, std::move(grant));
}

std::optional<RemoteWindowGrant> RemoteControlCore::remote_window_grant(const WindowKey& key) const {
  std::lock_guard lock(remote_grants_mutex_);
  auto it = remote_window_grants_.find(key);
  if (it == remote_window_grants_.end()) return std::nullopt;
  return it->second;
}

std::optional<RemoteWindowGrant> RemoteControlCore::grant_for_draft(const WindowKey& key) {
  std::lock_guard lock(remote_grants_mutex_);
  auto it = remote_window_grants_.find(key);
  if (it == remote_window_grants_.end()) return std::nullopt;
  RemoteWindowGrant copy = it->second;
  auto& next = it->second.next_input_seq;
  next = next == std::numeric_limits<std::uint64_t>::max() ? 1 : next + 1;
  return copy;
}

std::optional<RemoteWindowGrant> RemoteControlCore::remove_window_entry(const WindowKey& key) {
  std::lock_guard lock(remote_grants_mutex_);
  auto node = remote_window_grants_.extract(key);
  if (!node) return std::nullopt;
  return std::move(node.mapped());
}

void RemoteControlCore::clear_remote_window_grants() {
  std::lock_guard lock(remote_grants_mutex_);
  remote_window_grants_.clear();
}

void RemoteControlCore::purge_remote_window_grants_of_peer(std::string_view identity) {
  std::lock_guard lock(remote_grants_mutex_);
  erase_where(remote_window_grants_, [&](const WindowKey& k) { return k.owner_identity == identity; });
}

void RemoteControlCore::purge_remote_window_grants_of_window(std::uint32_t window_id) {
  std::lock_guard lock(remote_grants_mutex_);
  erase_where(remote_window_grants_, [&](const WindowKey& k) { return k.window_id == window_id; });
}

// --- diagnostics ---------------------------------------------------------

CoreTableSizes RemoteControlCore::table_sizes() {
  CoreTableSizes n;
  const auto size_of = [](std::mutex& mutex, const auto& table) {
    std::lock_guard lock(mutex);
    return table.size();
  };
  n.grants = size_of(grants_mutex_, grants_);
  n.pending_consents = size_of(consents_mutex_, pending_consents_);
  n.last_statuses = size_of(statuses_mutex_, last_statuses_);
  n.pointer_positions = size_of(positions_mutex_, last_pointer_positions_);
  n.sequence_watermarks = size_of(watermarks_mutex_, sequence_watermarks_);
  n.replay_epochs = size_of(epochs_mutex_, replay_epochs_);
  n.held_inputs = size_of(held_mutex_, held_inputs_);
  n.admitted_operations = size_of(admission_mutex_, admitted_operations_);
  n.stream_receivers = streams_.stream_receiver_count();
  return n;
}

}  // namespace tavix::remote_control::protocol
