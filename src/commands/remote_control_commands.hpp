#pragma once
// The sharer's remote-control commands over the process's remote-control
// service:
//   remote_control_answer_consent {windowId, controllerId, approve} -> bool,
//     taken only from the consent panel's own window
//   control_consent_pending -> the prompts still open, each with the time it
//     has left, for the consent panel's own window only
//   remote_control_answer_escalation {windowId, controllerId, approve} -> bool,
//     false when nothing fresh was pending or the grant no longer stands
//   set_share_remote_control_allowed {windowId, allowed} -> the share's flag
//   remote_control_revoke {windowId, controllerId} -> null
//   set_remote_control_policy {policy}, remote_control_policy,
//   set_remote_control_allowed {allowed}, remote_control_allowed,
//   share_remote_control_allowed {windowId}
// and the controller's:
//   remote_control_set_active {windowId, ownerIdentity?, active} -> false
//   remote_control_request_escalation {windowId, ownerIdentity?} -> null
//   remote_control_request_timed_out {windowId, ownerIdentity?} -> null
//   remote_control_send {draft} -> null

#include <functional>

#include "commands/dispatcher.hpp"
#include "meeting/meeting.hpp"
#include "shell/shell.hpp"

namespace tavix::remote_control_commands {

// `make_app` gives the meeting core's view of the application for the
// escalation's control-mode change; empty: the shell's events and runtime.
void register_commands(commands::Dispatcher& d, std::function<meeting::MeetingApp(shell::Shell&)> make_app = {});

// Gives remote control the compositor's registry and the control overlays
// of this shell's remote windows, and has a remote window that goes forget
// its grant and pending inputs.
void install_remote_windows(shell::Shell& shell);

}  // namespace tavix::remote_control_commands
