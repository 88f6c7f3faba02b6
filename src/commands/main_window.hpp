#pragma once
// The main window ("main"): its once-per-process reveal, later bring-forward
// requests, second launches, route changes, and the corner styles.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "shell/shell.hpp"

namespace tavix::main_window {

inline constexpr std::string_view kLabel = "main";

// Sets the process-wide revealed flag; true when this call set it (the
// caller then does the once-per-process reveal).
bool claim_first_reveal();
bool revealed();
// Clears the revealed flag, so that each test starts as a fresh process.
void reset_reveal_for_testing();

// Shows, unminimises and (unless in accessory mode) focuses the window.
void reveal(shell::Shell& shell, std::string_view reason);

// The once-per-process reveal with its log line, when still due.
void reveal_once(shell::Shell& shell, std::string_view reason);

// The single-instance callback: a second launch's arguments.
void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args, const std::string& cwd);

std::optional<std::string> allowed_route(std::string_view route);
std::string route_script(std::string_view route);

void register_commands(commands::Dispatcher& dispatcher);

}  // namespace tavix::main_window

namespace tavix::windows_corner {

// The two corner styles of our frameless windows. No window manager rounds
// them, so the shell does: rounded cuts the corners with a window mask; the
// pill style has no mask (its page draws the pill on a transparent window).
Result<void> set_window_region(shell::Shell& shell, std::string_view label, bool rounded);
void apply_native_corner_radius(shell::Shell& shell, std::string_view label);

}  // namespace tavix::windows_corner
