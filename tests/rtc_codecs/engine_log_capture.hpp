/*
 * Collects log messages through a sink callback into a mutex-guarded list, which a test can search
 * by substring while the object lives.
 */
#pragma once
// The engine's log lines while it lives, for the messages the codecs promise.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/native/webrtc.hpp"

class LogCapture {
 public:
  LogCapture()
      : sink_(livekit_ffi::new_log_sink([this](std::string message, livekit_ffi::LogSeverity) {
          std::lock_guard lock(mutex_);
          lines_.push_back(std::move(message));
        })) {}
  bool contains(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  // Declared last, so it is built after the mutex and lines its callback uses, and destroyed
  // before them.
  std::unique_ptr<livekit_ffi::LogSink> sink_;
};
