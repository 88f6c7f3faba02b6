#pragma once
// The logging commands whose bodies the logging subsystem provides:
// argument decoding and replies here.

#include "commands/dispatcher.hpp"

namespace tavix::logging_commands {
void register_commands(commands::Dispatcher& dispatcher);
}
