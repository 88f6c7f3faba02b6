#pragma once
// For tests of any subsystem: collects the records that reach the facade
// while it is alive, with the global maximum level set to `level`, and puts
// the previous logger and level back afterwards. Not for production code.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/log.hpp"

namespace tavix::logging {

struct CapturedRecord {
  Level level;
  std::string target;
  std::string message;
};

class CaptureLogs {
 public:
  explicit CaptureLogs(LevelFilter level = LevelFilter::trace);
  ~CaptureLogs();
  CaptureLogs(const CaptureLogs&) = delete;
  CaptureLogs& operator=(const CaptureLogs&) = delete;

  std::vector<CapturedRecord> records() const;
  // Messages only, in order; with a target, only that target's.
  std::vector<std::string> messages(std::string_view target = {}) const;
  void clear();

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<CapturedRecord> records;
  };
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Logger> previous_;
  LevelFilter previous_level_;
};

}  // namespace tavix::logging
