#pragma once
// The sharer's remote-control commands over the process's remote-control
// service:
//   remote_control_answer_consent {windowId, controllerId, approve} -> bool,
//     taken only from the consent panel's own window
//   remote_control_revoke {windowId, controllerId} -> null

#include "commands/dispatcher.hpp"

namespace tavix::remote_control_commands {

void register_commands(commands::Dispatcher& d);

}  // namespace tavix::remote_control_commands
