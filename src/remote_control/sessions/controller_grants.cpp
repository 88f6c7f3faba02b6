/*
 * Checks what a host sends back against two stores, both addressed by window id and owner: the
 * grant in the core, and the sent inputs that still wait for results. An accepted `active` writes
 * the grant that `accept_result` later looks up, and a stop erases both. In these messages
 * `controller_id` carries the host's identity, so it serves as the owner half of the key.
 */
#include "remote_control/sessions/controller_grants.hpp"

namespace tavix::remote_control::sessions {

bool accept_result(RemoteControlCore& core, ControllerOperations& operations, const RemoteControlMessage& result,
                   MonoTime now) {
  const auto grant = core.remote_window_grant(
      remote_control::protocol::WindowKey{result.window_id, result.controller_id});
  return operations.match_result(result, result.controller_id, grant, now).has_value();
}

void forget_window(RemoteControlCore& core, ControllerOperations& operations, std::uint32_t window_id,
                   const std::string& owner) {
  (void)core.remove_window_entry(remote_control::protocol::WindowKey{window_id, owner});
  operations.remove_window(window_id, owner);
}

bool apply_status(RemoteControlCore& core, ControllerOperations& operations, const RemoteControlMessage& m,
                  std::string_view status_text, const std::optional<WindowShareTarget>& shown_share) {
  const std::string& owner = m.controller_id;
  if (status_text == "stopped" || status_text == "disabled") {
    forget_window(core, operations, m.window_id, owner);
    return true;
  }
  if (status_text != "active") return true;
  // A host of the older protocol announces no session at all.
  if (!m.target_kind && !m.share_instance_id && !m.control_session_id && !m.result_capability &&
      m.host_capabilities.empty())
    return true;
  // An announcement with only some of the fields, say a session id but no token, gets past the
  // check above and is refused here. The refusals return before anything is changed, so an earlier
  // grant stays in place.
  if (!m.target_kind || !m.share_instance_id || !m.control_session_id || !m.grant_token) return false;
  if (!shown_share || shown_share->target_kind != *m.target_kind || !shown_share->share_instance_id ||
      *shown_share->share_instance_id != *m.share_instance_id)
    return false;
  if (!m.result_capability || m.result_capability->version != 2 || m.result_capability->retry_enabled) return false;
  if (m.host_capabilities.empty()) return false;
  // Inputs still pending from before this announcement are dropped before the new grant is
  // recorded.
  operations.remove_window(m.window_id, owner);
  remote_control::protocol::RemoteWindowGrant grant;
  grant.share_instance_id = *m.share_instance_id;
  grant.control_session_id = *m.control_session_id;
  grant.grant_token = *m.grant_token;
  grant.host_capabilities = m.host_capabilities;
  grant.target_kind = *m.target_kind;
  core.record_remote_window_grant(remote_control::protocol::WindowKey{m.window_id, owner}, std::move(grant));
  return true;
}

}  // namespace tavix::remote_control::sessions
