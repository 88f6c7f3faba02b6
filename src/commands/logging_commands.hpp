#pragma once
// The logging, crash-report and usage-statistics commands whose bodies
// those subsystems provide: argument decoding and replies here.

#include "commands/dispatcher.hpp"

namespace tavix::logging_commands {
void register_commands(commands::Dispatcher& dispatcher);
}
