#pragma once
// The spine of the process: prepares it, builds the shell with its managed
// state and services, builds the application context on a thread of its
// own, and runs the event loop until the process ends.

#include <filesystem>

#include "commands/dispatcher.hpp"
#include "commands/services.hpp"

namespace tavix::app {

// The two optional environment files, fixed at build time: first the one in
// the parent of the application's source directory, then the one in it.
std::filesystem::path first_dotenv_path();
std::filesystem::path second_dotenv_path();

// Starts logging. The logging subsystem replaces this hook's body with its
// own start-up; returns the current log file's path.
std::string start_logging();

// Gives `dispatcher` every command body the app provides: what run_app
// dispatches the pages' calls to.
void register_app_commands(commands::Dispatcher& dispatcher, const services::Services& services);

// Runs the application; the process ends when it does, with the shell's exit
// code (it does not return).
[[noreturn]] int run_app(int argc, char** argv, services::Services services = {});

}  // namespace tavix::app
