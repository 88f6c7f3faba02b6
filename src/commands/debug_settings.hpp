#pragma once
// Debug mode: one persistent switch in debug-settings.json, loaded at set-up,
// read and changed by two commands, followed by the pages through
// "debug-mode-changed".

#include <filesystem>
#include <optional>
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

// Why a stored file is not one of the two shapes (not JSON, another kind of
// value, `enabled` of another type); nothing when it is. An object without
// `enabled` is a valid "off".
std::optional<std::string> malformed(std::string_view text);

// A file that cannot be read or is malformed counts as off; it is set aside
// as "debug-settings.json.corrupt-<ms>" and the log says so.
void load(const std::filesystem::path& dir);
bool is_enabled();
Result<bool> set_enabled(shell::Shell& shell, bool enabled);

void register_commands(commands::Dispatcher& dispatcher);

}  // namespace tavix::debug_settings
