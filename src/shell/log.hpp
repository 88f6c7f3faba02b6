#pragma once
// The one log seam of the shell and command layers. Lines go to the installed
// sink; until the logging subsystem installs one, they go to stderr as
// "LEVEL target: message". Callers pass finished text: values from outside
// must already be neutralised (see `log_safe`).

#include <functional>
#include <string>
#include <string_view>

namespace tavix::applog {

enum class Level { error, warn, info, debug, trace };

using Sink = std::function<void(Level level, std::string_view target, std::string_view message)>;

// Replaces the sink (thread-safe). An empty sink restores the stderr default.
void set_sink(Sink sink);
void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) { write(Level::error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::info, target, message); }
inline void debug(std::string_view target, std::string_view message) { write(Level::debug, target, message); }

// Control characters (line breaks among them) become escapes, so a value from
// a page or a file cannot forge a log line of its own.
std::string log_safe(std::string_view text);

std::string_view level_name(Level level);

}  // namespace tavix::applog
