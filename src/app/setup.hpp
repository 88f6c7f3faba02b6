#pragma once
// The set-up hook: runs once on the GUI thread after the context's windows
// exist and before the event loop handles any event.

#include <chrono>
#include <filesystem>

#include "base/expected.hpp"
#include "commands/services.hpp"
#include "shell/shell.hpp"

namespace tavix::app {

inline constexpr std::chrono::milliseconds kStartupFallbackDelay{2500};

void app_setup(shell::Shell& shell, const services::Services& services);

// The data directory for a run whose own one cannot be resolved: a private
// (0700, ours) directory under the temporary directory, never a shared
// predictable path that another user could have made first.
Result<std::filesystem::path> fallback_data_dir(const std::filesystem::path& temp_root);

// Reveals the main window after `delay` unless something revealed it first.
Task<void> startup_fallback(shell::Shell& shell, std::chrono::milliseconds delay = kStartupFallbackDelay);

}  // namespace tavix::app
