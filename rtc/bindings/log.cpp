/*
 * Filters each record by a process-wide level, then gives it to the installed handler or, when
 * there is none, prints errors and warnings to stderr. The level is atomic and read without a
 * lock, while the handler sits behind a mutex, so both can be changed while other threads are
 * logging.
 */
#include "rtc/bindings/log.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "rtc/bindings/handle.hpp"

namespace tavix::rtc {

namespace {
std::mutex g_handler_mutex;
std::shared_ptr<const LogHandler> g_handler;  // guarded by g_handler_mutex
std::atomic<LogLevel> g_max_level{LogLevel::Info};

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "TRACE";
}
}  // namespace

void fatal(std::string_view message) { check_failed(message, {}); }

void set_log_handler(LogHandler handler) {
  std::lock_guard lock(g_handler_mutex);
  g_handler = handler ? std::make_shared<const LogHandler>(std::move(handler)) : nullptr;
}

void set_max_log_level(LogLevel level) { g_max_level.store(level); }
LogLevel max_log_level() { return g_max_level.load(); }

void log(const LogRecord& record) {
  // Larger numbers are more verbose: at the default Info (3), a Debug record (4) stops here.
  if (record.level > g_max_level.load()) return;
  std::shared_ptr<const LogHandler> handler;
  {
    std::lock_guard lock(g_handler_mutex);
    // Copying the pointer keeps the handler alive if another thread replaces it meanwhile, and
    // calling it unlocked lets it log or set a handler without deadlock.
    handler = g_handler;
  }
  if (handler) {
    (*handler)(record);
  } else if (record.level <= LogLevel::Warn) {
    std::fprintf(stderr, "[%s] [%.*s] %.*s\n", level_name(record.level), static_cast<int>(record.target.size()),
                 record.target.data(), static_cast<int>(record.message.size()), record.message.data());
  }
}

void log_error(std::string_view message) { log({LogLevel::Error, "tavix::rtc", "tavix::rtc", message}); }

}  // namespace tavix::rtc
