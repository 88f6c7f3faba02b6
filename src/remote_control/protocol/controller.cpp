#include "remote_control/protocol/controller.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "base/random.hpp"
#include "logging/log.hpp"

namespace tavix::remote_control::protocol {
namespace {

constexpr const char* kTarget = "desktop_lib::remote_control";

bool has_any(const std::vector<RemoteControlCapability>& caps, std::initializer_list<RemoteControlCapability> any) {
  return std::any_of(any.begin(), any.end(),
                     [&](RemoteControlCapability c) { return std::find(caps.begin(), caps.end(), c) != caps.end(); });
}

enum class Gate { refused, plain, enveloped, invoke_click };

// The capability gate: which inputs the host's capabilities carry, and
// whether they go with an operation identity.
Gate gate(const RemoteControlMessage& m, const std::vector<RemoteControlCapability>& caps) {
  using C = RemoteControlCapability;
  using A = RemoteControlAction;
  const auto pass = [&](std::initializer_list<C> any, Gate then) { return has_any(caps, any) ? then : Gate::refused; };
  switch (m.kind) {
    case RemoteControlType::pointer:
      if (m.action == A::move || m.action == A::down) return pass({C::discretePointerV1}, Gate::plain);
      if (m.action == A::up) {
        if (has_any(caps, {C::uiaInvoke})) return Gate::invoke_click;
        return pass({C::discretePointerV1}, Gate::plain);
      }
      if (m.action == A::click) return pass({C::uiaInvoke, C::discretePointerV1}, Gate::enveloped);
      return Gate::refused;
    case RemoteControlType::wheel: return pass({C::discreteScrollV1, C::uiaScroll}, Gate::enveloped);
    case RemoteControlType::key:
      return pass({C::globalKeyboard}, m.action == A::down || m.action == A::up ? Gate::enveloped : Gate::plain);
    case RemoteControlType::text: return pass({C::unicodeText}, Gate::enveloped);
    default: return Gate::refused;
  }
}

}  // namespace

std::vector<RemoteControlCapability> controller_capabilities(RemoteControlTargetKind kind) {
  using C = RemoteControlCapability;
  switch (kind) {
    case RemoteControlTargetKind::window:
      return {C::legacyControl,  C::discretePointerV1, C::discreteScrollV1, C::windowLocalPointer,
              C::globalKeyboard, C::uiaInvoke,         C::unicodeText};
    case RemoteControlTargetKind::display:
      return {C::legacyControl, C::discretePointerV1, C::globalKeyboard, C::unicodeText, C::discreteScrollV1};
    default: return {};
  }
}

// --- pending controller operations ------------------------------------------

ControllerOperations& ControllerOperations::instance() {
  static ControllerOperations operations;
  return operations;
}

void ControllerOperations::purge_expired(MonoTime now) {
  std::erase_if(operations_, [&](const auto& entry) { return entry.second.deadline <= now; });
}

void ControllerOperations::record(Key key, PendingControllerOperation operation, MonoTime now) {
  std::lock_guard lock(mutex_);
  purge_expired(now);
  if (operations_.size() >= kControllerOperationCapacity) {
    auto earliest = std::min_element(operations_.begin(), operations_.end(), [](const auto& a, const auto& b) {
      return a.second.deadline < b.second.deadline;
    });
    operations_.erase(earliest);
  }
  operations_.insert_or_assign(std::move(key), std::move(operation));
}

std::optional<PendingControllerOperation> ControllerOperations::insert(Key key, PendingControllerOperation operation) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = operations_.try_emplace(std::move(key), operation);
  if (inserted) return std::nullopt;
  return std::exchange(it->second, std::move(operation));
}

std::optional<PendingControllerOperation> ControllerOperations::remove(const Key& key) {
  std::lock_guard lock(mutex_);
  auto node = operations_.extract(key);
  if (!node) return std::nullopt;
  return std::move(node.mapped());
}

void ControllerOperations::remove_window(std::uint32_t window_id, const std::optional<std::string>& owner) {
  std::lock_guard lock(mutex_);
  std::erase_if(operations_, [&](const auto& entry) {
    return entry.first.first == window_id && (!owner || entry.second.host_identity == *owner);
  });
}

void ControllerOperations::remove_peer(std::string_view identity) {
  std::lock_guard lock(mutex_);
  std::erase_if(operations_, [&](const auto& entry) { return entry.second.host_identity == identity; });
}

void ControllerOperations::clear() {
  std::lock_guard lock(mutex_);
  operations_.clear();
}

std::size_t ControllerOperations::size() const {
  std::lock_guard lock(mutex_);
  return operations_.size();
}

std::optional<PendingControllerOperation> ControllerOperations::get(const Key& key) const {
  std::lock_guard lock(mutex_);
  auto it = operations_.find(key);
  if (it == operations_.end()) return std::nullopt;
  return it->second;
}

std::optional<PendingControllerOperation> ControllerOperations::match_result(
    const RemoteControlMessage& r, std::string_view sender, const std::optional<RemoteWindowGrant>& grant,
    MonoTime now) {
  if (!r.operation_fingerprint || !r.control_session_id || !r.share_instance_id || !r.target_kind || !r.input_id ||
      !r.input_seq) {
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  purge_expired(now);
  auto it = operations_.find(Key{r.window_id, *r.input_id});
  if (it == operations_.end()) return std::nullopt;
  const auto& op = it->second;
  const bool same = op.host_identity == sender && op.operation_fingerprint == *r.operation_fingerprint &&
                    op.target_kind == *r.target_kind && op.share_instance_id == *r.share_instance_id &&
                    op.control_session_id == *r.control_session_id && op.input_seq == *r.input_seq;
  const bool current = grant && grant->target_kind == op.target_kind &&
                       grant->share_instance_id == op.share_instance_id &&
                       grant->control_session_id == op.control_session_id;
  if (!same || !current) return std::nullopt;
  auto matched = std::move(it->second);
  operations_.erase(it);
  return matched;
}

// --- drafts -----------------------------------------------------------------

bool prepare_draft(RemoteControlCore& core, ControllerOperations& operations, RemoteControlMessage& m, MonoTime now) {
  auto grant = core.grant_for_draft(WindowKey{m.window_id, m.target_user_id});
  if (!grant) return true;
  m.target_kind = grant->target_kind;
  m.share_instance_id = grant->share_instance_id;
  m.host_capabilities = grant->host_capabilities;
  m.grant_token = grant->grant_token;

  const Gate g = gate(m, grant->host_capabilities);
  if (g == Gate::refused) {
    TAVIX_WARN(kTarget,
               "remote-control: controller input dropped -- no usable Windows control grant for window {} ({})",
               m.window_id,
               fmt::format("{} {}", as_str(m.kind), m.action ? as_str(*m.action) : std::string_view("without action")));
    return false;
  }
  if (g == Gate::invoke_click) {
    m.action = RemoteControlAction::click;
    m.buttons = 0;
  }
  if (g == Gate::plain) {
    m.target_kind.reset();
    m.share_instance_id.reset();
    m.host_capabilities.clear();
    return true;
  }
  m.control_session_id = grant->control_session_id;
  m.input_id = random_hex_id(16, "OS CSPRNG unavailable for remote-control token");
  m.input_seq = grant->next_input_seq;
  m.operation_fingerprint_version = kOperationFingerprintVersion;
  m.operation_fingerprint = "";
  OperationEnvelope envelope{.controller_id = m.controller_id,
                             .control_session_id = *m.control_session_id,
                             .input_id = *m.input_id,
                             .operation_fingerprint = "",
                             .share_instance_id = m.share_instance_id,
                             .input_seq = *m.input_seq,
                             .window_id = m.window_id,
                             .target_kind = m.target_kind};
  m.operation_fingerprint = operation_fingerprint(m, envelope);
  operations.record({m.window_id, *m.input_id},
                    PendingControllerOperation{.host_identity = m.target_user_id,
                                               .share_instance_id = grant->share_instance_id,
                                               .control_session_id = grant->control_session_id,
                                               .operation_fingerprint = *m.operation_fingerprint,
                                               .deadline = now + kControllerOperationLifetime,
                                               .input_seq = grant->next_input_seq,
                                               .target_kind = grant->target_kind},
                    now);
  return true;
}

// --- request targets --------------------------------------------------------

void apply_request_target(RemoteControlMessage& request, const RequestShareTarget& share) {
  if (share.share_instance_id && !share.share_instance_id->empty()) {
    request.target_kind = share.kind;
    request.share_instance_id = share.share_instance_id;
    request.controller_capabilities = controller_capabilities(share.kind);
  } else {
    request.target_kind.reset();
    request.share_instance_id.reset();
    request.controller_capabilities.clear();
  }
}

Result<void> stamp_share_target(std::uint32_t window_id, std::string_view owner, RemoteControlMessage& request,
                                const RemoteWindowLookups& lookups) {
  if (lookups.share_target) {
    if (auto share = lookups.share_target(window_id, owner)) {
      apply_request_target(request, *share);
      return {};
    }
  }
  if (lookups.listed && lookups.listed(window_id, owner)) return {};
  return fail(fmt::format("remote window {} is not open", window_id));
}

}  // namespace tavix::remote_control::protocol
