#pragma once
// Bodies of the diagnostics commands (network cockpit, event journal,
// snapshot, stream and camera-receiver reports) over the shell.

#include "commands/dispatcher.hpp"
#include "diagnostics/cockpit/host.hpp"

namespace tavix::diagnostics_commands {

void register_commands(commands::Dispatcher& d);

// The cockpit's view of the application, for the join's start of diagnostics.
diagnostics::DiagnosticsApp diagnostics_app(shell::Shell& shell);

}  // namespace tavix::diagnostics_commands
