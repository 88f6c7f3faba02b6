#pragma once
// Bodies of the diagnostics commands (network cockpit, event journal,
// snapshot, stream and camera-receiver reports) over the shell.

#include "commands/dispatcher.hpp"

namespace tavix::diagnostics_commands {

void register_commands(commands::Dispatcher& d);

}  // namespace tavix::diagnostics_commands
