/*
 * Keeps the process's logger in one atomic pointer and routes records to it. A record from
 * log_record must pass the global maximum and then the logger's own enabled test. emit_text makes
 * only the second test, since the macros have made the first before they format.
 */
#include "logging/log.hpp"

namespace tavix::logging {
namespace {
std::atomic<Logger*> g_logger{nullptr};
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "TRACE";
}

std::string_view level_filter_name(LevelFilter filter) {
  // off has no Level counterpart, so it is handled before the cast; the other filter values equal
  // those of Level.
  if (filter == LevelFilter::off) return "OFF";
  return level_name(static_cast<Level>(filter));
}

void set_max_level(LevelFilter filter) {
  detail::g_max_level.store(static_cast<std::uint8_t>(filter), std::memory_order_relaxed);
}

Result<void> set_logger(std::unique_ptr<Logger> logger) {
  Logger* expected = nullptr;
  Logger* raw = logger.get();
  // Succeeds only while the slot is null; on failure the unique_ptr still owns the new logger and
  // destroys it. The release half pairs with the acquire load in logger(), so other threads see a
  // fully built object.
  if (!g_logger.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) {
    return fail("attempted to set a logger after the logging system was already initialized");
  }
  (void)logger.release();  // lives until the process ends
  return {};
}

Logger* logger() { return g_logger.load(std::memory_order_acquire); }

std::unique_ptr<Logger> replace_logger_for_testing(std::unique_ptr<Logger> next) {
  return std::unique_ptr<Logger>(g_logger.exchange(next.release(), std::memory_order_acq_rel));
}

void log_record(const Record& record) {
  if (!level_enabled(record.level)) return;
  if (Logger* l = logger()) {
    if (l->enabled(record.level, record.target)) l->log(record);
  }
}

void flush() {
  if (Logger* l = logger()) l->flush();
}

namespace detail {
void emit_text(Level level, std::string_view target, std::string_view file, std::uint32_t line,
               std::string_view message) {
  Logger* l = logger();
  if (l == nullptr) return;
  Record record{level, target, message, target, file, line};
  if (l->enabled(level, target)) l->log(record);
}
}  // namespace detail

}  // namespace tavix::logging
