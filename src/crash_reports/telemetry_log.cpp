/*
 * Routes telemetry log lines to one process-wide sink. An installed writer gets each line whatever
 * its level; without one, lines at info or more severe go to standard error. Logging calls share
 * the sink's mutex, while replacing the writer takes it exclusively, so the writer and its level
 * check change together.
 */
#include "crash_reports/telemetry_log.hpp"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace tavix::telemetry {
namespace {

struct Sink {
  std::shared_mutex mutex;
  LogWriter writer;
  LogEnabled enabled;
};

Sink& sink() {
  static Sink s;
  return s;
}

}  // namespace

std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "ERROR";
    case LogLevel::warn: return "WARN";
    case LogLevel::info: return "INFO";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::trace: return "TRACE";
  }
  return "INFO";
}

void set_log_writer(LogWriter writer, LogEnabled enabled) {
  std::unique_lock lock(sink().mutex);
  sink().writer = std::move(writer);
  sink().enabled = std::move(enabled);
}

bool log_enabled(LogLevel level, std::string_view target) {
  std::shared_lock lock(sink().mutex);
  if (sink().enabled) return sink().enabled(level, target);
  return level <= LogLevel::info;
}

void log(LogLevel level, std::string_view target, std::string_view message) {
  // The lock stays held while the writer runs, so a writer must not call set_log_writer, which
  // would wait for it.
  std::shared_lock lock(sink().mutex);
  if (sink().writer) {
    sink().writer(level, target, message);
    return;
  }
  if (level > LogLevel::info) return;
  std::fprintf(stderr, "[%.*s] [%.*s] %.*s\n", static_cast<int>(level_text(level).size()), level_text(level).data(),
               static_cast<int>(target.size()), target.data(), static_cast<int>(message.size()), message.data());
}

}  // namespace tavix::telemetry
