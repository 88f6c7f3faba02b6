#pragma once
// Installs a process logger that records every line (level, target,
// message) for assertions, and puts the previous logger back afterwards.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/log.hpp"

namespace tavix::test {

class LogCapture {
 public:
  LogCapture() {
    auto sink = std::make_unique<Sink>();
    sink_ = sink.get();
    previous_level_ = logging::max_level();
    previous_ = logging::replace_logger_for_testing(std::move(sink));
    logging::set_max_level(logging::LevelFilter::trace);
  }
  ~LogCapture() {
    logging::replace_logger_for_testing(std::move(previous_));
    logging::set_max_level(previous_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }
  std::size_t count(const std::string& needle) const {
    std::lock_guard lock(sink_->mutex);
    std::size_t n = 0;
    for (const auto& l : sink_->lines) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  struct Sink final : logging::Logger {
    bool enabled(logging::Level, std::string_view) override { return true; }
    void log(const logging::Record& r) override {
      std::lock_guard lock(mutex);
      lines.push_back(std::string(logging::level_name(r.level)) + " " + std::string(r.target) + " " +
                      std::string(r.message));
    }
    void flush() override {}
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  Sink* sink_ = nullptr;
  std::unique_ptr<logging::Logger> previous_;
  logging::LevelFilter previous_level_{};
};

}  // namespace tavix::test
