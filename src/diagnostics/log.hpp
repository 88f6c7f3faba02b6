#pragma once
// The log lines of diagnostics go through this one narrow seam. The logging
// subsystem installs its facade as the sink at start-up; until then (and in
// tools) lines at INFO and above go to stderr. Tests install a sink of their
// own to read what was written.

#include <memory>
#include <string>
#include <string_view>

namespace tavix::diagnostics::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kTarget = "desktop_lib::diagnostics";
inline constexpr std::string_view kPipelineTarget = "desktop_lib::pipeline_stats";

class Sink {
 public:
  virtual ~Sink() = default;
  // The most verbose level any target lets through (the facade's global
  // maximum); checked before a line is even built.
  virtual Level max_level() const = 0;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Replaces the process-wide sink; null restores the stderr default.
void set_sink(std::shared_ptr<Sink> sink);

bool max_level_admits(Level level);
bool enabled(Level level, std::string_view target = kTarget);
void write(Level level, std::string_view target, std::string_view message);

inline void info(std::string_view message) { write(Level::Info, kTarget, message); }
inline void warn(std::string_view message) { write(Level::Warn, kTarget, message); }

// Every double quote and apostrophe becomes U+2019, so a value placed
// between quotes in a line cannot end the quoting early.
std::string neutralize_quotes(std::string_view text);

}  // namespace tavix::diagnostics::log
