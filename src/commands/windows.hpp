#pragma once
// Quitting and restarting the process, and the settings window.

#include <optional>
#include <utility>

#include "commands/dispatcher.hpp"
#include "commands/services.hpp"

namespace tavix::quit {
void register_commands(commands::Dispatcher& dispatcher, services::Services services);
}

namespace tavix::settings_window {

inline constexpr std::string_view kLabel = "settings";
shell::WindowSpec window_spec();
void register_commands(commands::Dispatcher& dispatcher);

}  // namespace tavix::settings_window

namespace tavix::window_picker {

// A logical position that centres a window of the given logical size on the
// main window's monitor (the primary one when that is unknown), never left
// of or above the monitor's origin; none without any monitor.
std::optional<std::pair<int, int>> main_window_frame(shell::Shell& shell, int width, int height);
std::pair<int, int> centre_on(const shell::Monitor& monitor, int width, int height);

}  // namespace tavix::window_picker

namespace tavix::commands {

// Every command whose body is built so far.
void register_commands(Dispatcher& dispatcher, const services::Services& services);

}  // namespace tavix::commands
