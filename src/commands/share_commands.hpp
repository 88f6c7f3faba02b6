#pragma once
// The window-share commands and the share commands of region windows: thin
// wrappers over the meeting core's share toggle and control mode and over
// the share preferences.

#include <functional>

#include "commands/dispatcher.hpp"
#include "meeting/meeting.hpp"

namespace tavix::share_commands {

// `make_app` builds the meeting core's view of the application for a call;
// empty: the shell's events and runtime only.
void register_commands(commands::Dispatcher& dispatcher,
                       std::function<meeting::MeetingApp(shell::Shell&)> make_app = {});

}  // namespace tavix::share_commands
