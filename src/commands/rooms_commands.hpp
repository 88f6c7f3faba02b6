#pragma once
// Bodies of the remembered-room commands (list, create, rename, forget,
// reset, occupancy) and the server-settings commands, and the backend
// service the set-up hook uses to load the room store and the settings.

#include <memory>

#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "services/transport/backend_http.hpp"

namespace tavix::rooms_commands {

// `backend` is not owned and must outlive the dispatcher; the default is the
// process's backend (real environment, the process settings store).
void register_commands(commands::Dispatcher& d, transport::backend_http::Backend* backend = nullptr);

// The set-up hook's backend service: initialises the process settings store
// and hands the remembered rooms of the data directory to the shell.
std::shared_ptr<services::Backend> make_backend_service();

}  // namespace tavix::rooms_commands
