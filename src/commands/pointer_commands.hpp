#pragma once
// Bodies of the annotation layer's commands: drawing on shared windows and
// the sharer overlays' drawing-mode query.

#include <memory>

#include "commands/dispatcher.hpp"
#include "commands/services.hpp"

namespace tavix::pointer_commands {

void register_commands(commands::Dispatcher& d);

// The set-up hook's part: the telepointer's sender thread.
std::shared_ptr<services::Overlays> make_overlay_service();

}  // namespace tavix::pointer_commands
