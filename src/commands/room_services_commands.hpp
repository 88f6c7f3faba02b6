#pragma once
// Bodies of the commands served by the backend-side room services: the
// joined room's name and presence roster, meeting chat, and updates.

#include "commands/dispatcher.hpp"

namespace tavix::room_services_commands {

void register_commands(commands::Dispatcher& d);

}  // namespace tavix::room_services_commands
