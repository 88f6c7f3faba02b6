#pragma once
// How the crash-report and analytics code writes its own log lines. The
// process logger plugs itself in with `set_log_writer`; until then lines go
// to standard error in the log-line layout, so nothing is lost at start-up.
// Tests install a writer that records the lines.

#include <functional>
#include <string>
#include <string_view>

namespace tavix::telemetry {

enum class LogLevel { error, warn, info, debug, trace };

std::string_view level_text(LogLevel level);  // "ERROR", "WARN", ...

using LogWriter = std::function<void(LogLevel level, std::string_view target, std::string_view message)>;
using LogEnabled = std::function<bool(LogLevel level, std::string_view target)>;

// Replaces the writer (and optionally the level check). Not meant to race
// with logging from other threads: call at start-up or from a test fixture.
void set_log_writer(LogWriter writer, LogEnabled enabled = {});

bool log_enabled(LogLevel level, std::string_view target);
void log(LogLevel level, std::string_view target, std::string_view message);

inline constexpr std::string_view kAnalyticsTarget = "desktop_lib::analytics";
inline constexpr std::string_view kLoggingTarget = "desktop_lib::logging";

}  // namespace tavix::telemetry
