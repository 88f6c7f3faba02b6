#pragma once
// Bodies of the annotation layer's commands: drawing on shared windows and
// the sharer overlays' drawing-mode query.

#include "commands/dispatcher.hpp"

namespace tavix::pointer_commands {

void register_commands(commands::Dispatcher& d);

}  // namespace tavix::pointer_commands
