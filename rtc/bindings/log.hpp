#pragma once
// The bindings' way into the core's log. The logging subsystem installs a
// handler; until then WARN and ERROR records go to stderr. Engine log lines
// arrive here under the target "libwebrtc".

#include <functional>
#include <string_view>

namespace tavix::rtc {

enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct LogRecord {
  LogLevel level;
  std::string_view target;
  std::string_view module_path;
  std::string_view message;  // used verbatim, never as a format
};

using LogHandler = std::function<void(const LogRecord& record)>;

// Replaces the handler (empty: back to the stderr default). Thread-safe.
void set_log_handler(LogHandler handler);
// Records above this level are dropped before they reach the handler.
void set_max_log_level(LogLevel level);
LogLevel max_log_level();

void log(const LogRecord& record);

// Bindings' own lines (target "tavix::rtc").
void log_error(std::string_view message);

}  // namespace tavix::rtc
