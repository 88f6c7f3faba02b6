/*
 * Puts its own sink into backend_log and restores the previous one at the end; lines arriving in
 * between are stored under a mutex and not passed on to the previous sink.
 */
#pragma once
// Collects the lines written through backend_log while it lives.

#include <mutex>
#include <string>
#include <vector>

#include "rooms/log_line.hpp"

namespace tavix::test {

class LogCapture {
 public:
  struct Line {
    backend_log::Level level;
    std::string target;
    std::string message;
  };

  LogCapture() {
    previous_ = backend_log::set_sink([this](backend_log::Level level, std::string_view target, std::string_view msg) {
      std::lock_guard lock(mutex_);
      lines_.push_back({level, std::string(target), std::string(msg)});
    });
  }
  // Nested captures must end in reverse order, or the inner one would reinstall the sink of an
  // outer one already gone.
  ~LogCapture() { backend_log::set_sink(std::move(previous_)); }

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Takes no lock itself: lines() does, and the mutex is not recursive.
  std::vector<std::string> messages(backend_log::Level level) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.level == level) out.push_back(l.message);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  backend_log::Sink previous_;
};

}  // namespace tavix::test
