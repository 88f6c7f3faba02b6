#pragma once
// The one place where the rooms and backend modules write log lines. It keeps
// their call sites independent of the logging subsystem: once the process's
// logging facade is installed, `set_log_sink` routes these lines to it.
//
// Secrets (tokens, the deployment-protection value) never reach this
// function; values from outside that are put between quotes go through
// `neutralize_quotes` first.

#include <functional>
#include <string>
#include <string_view>

namespace tavix::backend_log {

enum class Level { error, warn, info, debug };

using Sink = std::function<void(Level level, std::string_view target, std::string_view message)>;

// Replaces the sink (null restores the default, which writes to stderr).
// Returns the previous one. Thread-safe.
Sink set_sink(Sink sink);

void write(Level level, std::string_view target, std::string_view message);

// Replaces each straight double or single quote with U+2019, so that a
// quoted value cannot end its quotes early.
std::string neutralize_quotes(std::string_view value);

}  // namespace tavix::backend_log
