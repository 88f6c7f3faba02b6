#pragma once
// One already-formatted line through the logging facade. The telemetry code
// builds its few texts itself, so it hands them over as records rather than
// through the format macros.

#include <source_location>
#include <string_view>

#include "logging/log.hpp"

namespace tavix::telemetry {

inline void log_line(logging::Level level, std::string_view target, std::string_view message,
                     std::source_location where = std::source_location::current()) {
  if (!logging::level_enabled(level)) return;
  logging::Record r;
  r.level = level;
  r.target = target;
  r.message = message;
  r.file = where.file_name();
  r.line = where.line();
  logging::log_record(r);
}

}  // namespace tavix::telemetry
