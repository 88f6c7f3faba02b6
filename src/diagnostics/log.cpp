/*
 * Puts a small front on the logging facade: enabled and write test the global level before they
 * touch a logger or build a record.
 */
#include "diagnostics/log.hpp"

#include "logging/redact.hpp"

namespace tavix::diagnostics::log {

bool enabled(Level level, std::string_view target) {
  if (!logging::level_enabled(level)) return false;
  // No logger installed counts as not enabled.
  auto* logger = logging::logger();
  return logger != nullptr && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!logging::level_enabled(level)) return;
  logging::Record record;
  record.level = level;
  record.target = target;
  record.message = message;
  logging::log_record(record);
}

std::string neutralize_quotes(std::string_view text) { return logging::neutralize_quotes(text); }

}  // namespace tavix::diagnostics::log
