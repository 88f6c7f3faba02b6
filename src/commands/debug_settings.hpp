#pragma once
// Debug mode: one persistent switch in debug-settings.json, loaded at set-up,
// read and changed by two commands, followed by the pages through
// "debug-mode-changed".

#include <filesystem>
#include <string>

#include "base/expected.hpp"
#include "commands/dispatcher.hpp"
#include "shell/shell.hpp"

namespace tavix::debug_settings {

inline constexpr const char* kFileName = "debug-settings.json";

// Reads the switch: an object with `enabled` or a one-element array holding
// the boolean; anything else is false.
bool parse(std::string_view text);
std::string serialize(bool enabled);

void load(const std::filesystem::path& dir);
bool is_enabled();
Result<bool> set_enabled(shell::Shell& shell, bool enabled);

void register_commands(commands::Dispatcher& dispatcher);

}  // namespace tavix::debug_settings
