#pragma once
// Bodies of the join, leave and rename commands over the meeting core.
// `current_room` lives with the room services' commands.

#include <functional>

#include "commands/dispatcher.hpp"
#include "meeting/meeting.hpp"

namespace tavix::meeting_commands {

// `make_app` gives the meeting core's view of the application for a call
// (the shell's events and runtime, the backend, the subsystems' calls).
void register_commands(commands::Dispatcher& d, std::function<meeting::MeetingApp(shell::Shell&)> make_app);

// The view with nothing but the shell's events and runtime and the process
// backend: what a build without the other subsystems' calls uses.
meeting::MeetingApp basic_app(shell::Shell& shell);

}  // namespace tavix::meeting_commands
