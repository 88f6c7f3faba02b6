#pragma once
// The logging and usage-statistics commands whose bodies the logging and
// analytics subsystems provide: argument decoding and replies here.

#include "commands/dispatcher.hpp"

namespace tavix::logging_commands {
void register_commands(commands::Dispatcher& dispatcher);
}
