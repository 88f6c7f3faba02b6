#pragma once
// The compositor's page commands: argument decoding over the bodies of
// compositor/page_commands.

#include "commands/dispatcher.hpp"

namespace tavix::compositor_commands {

void register_commands(commands::Dispatcher& dispatcher);

}  // namespace tavix::compositor_commands
