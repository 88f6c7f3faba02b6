/*
 * Collects every line the telemetry log hands to its writer as "level target message" text, for a
 * test to read or count.
 */
#pragma once
// Records the analytics code's log lines for assertions.

#include <mutex>
#include <string>
#include <vector>

#include "crash_reports/telemetry_log.hpp"

namespace tavix::test {

class LogCapture {
 public:
  LogCapture() {
    telemetry::set_log_writer([this](telemetry::LogLevel level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(telemetry::level_text(level)) + " " + std::string(target) + " " +
                       std::string(message));
    });
  }
  // The writer holds a pointer to this object, so it must be replaced before the members go.
  ~LogCapture() { telemetry::set_log_writer({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Adds one per matching line, even where the needle occurs twice in it.
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tavix::test
