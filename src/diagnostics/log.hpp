#pragma once
// The log lines of diagnostics, written through the logging facade on the
// target "desktop_lib::diagnostics". Lines are built as plain texts (most hold
// values that were neutralised first), so this narrow seam takes finished
// messages.

#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace tavix::diagnostics::log {

using Level = logging::Level;

inline constexpr std::string_view kTarget = "desktop_lib::diagnostics";

// The facade's global maximum admits `level` (checked before a line is built).
inline bool max_level_admits(Level level) { return logging::level_enabled(level); }
bool enabled(Level level, std::string_view target = kTarget);
void write(Level level, std::string_view target, std::string_view message);

inline void info(std::string_view message) { write(Level::info, kTarget, message); }
inline void warn(std::string_view message) { write(Level::warn, kTarget, message); }

// Every double quote and apostrophe becomes U+2019.
std::string neutralize_quotes(std::string_view text);

}  // namespace tavix::diagnostics::log
