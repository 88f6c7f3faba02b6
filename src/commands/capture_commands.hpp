#pragma once
// The window picker and its commands: the list of shareable windows, their
// thumbnails, and showing or hiding the picker window.

#include <string_view>

#include "base/expected.hpp"
#include "commands/dispatcher.hpp"
#include "shell/shell.hpp"

namespace tavix::window_picker {

inline constexpr std::string_view kLabel = "window-picker";
inline constexpr std::string_view kOpened = "share-picker-opened";
inline constexpr std::string_view kVisibilityChanged = "share-picker-visibility-changed";

shell::WindowSpec window_spec();
// Shows the picker, creating it on first use (centred on the main window's
// monitor), and starts the window-change watcher.
Result<void> open(shell::Shell& shell);
// Hides it when visible (false), else opens it (true).
Result<bool> toggle(shell::Shell& shell);
void hide(shell::Shell& shell);
void emit_visibility(shell::Shell& shell, bool open);

}  // namespace tavix::window_picker

namespace tavix::capture_commands {

void register_commands(commands::Dispatcher& dispatcher);

}  // namespace tavix::capture_commands
