#pragma once
// The liveness check of a data association by what it hears back.

#include <chrono>
#include <optional>

namespace tavix::rtc_engine {

// Whether a data association is dead by what it hears back: told how long
// its oldest packet has waited for the peer's answer (none while nothing
// waits), answers true when that wait reaches `limit`, and again after each
// further `limit` it lasts. Catches a dead path whatever the traffic, where
// a queue only forms once megabytes are sent into it.
class AnswerWatch {
 public:
  explicit AnswerWatch(std::chrono::steady_clock::duration limit) : limit_(limit) {}
  bool dead(std::optional<std::chrono::steady_clock::duration> unanswered, std::chrono::steady_clock::time_point now) {
    if (!unanswered || *unanswered < limit_) {
      reported_ = false;
      return false;
    }
    if (reported_ && now - reported_at_ < limit_) return false;
    reported_ = true;
    reported_at_ = now;
    return true;
  }

 private:
  std::chrono::steady_clock::duration limit_;
  bool reported_ = false;
  std::chrono::steady_clock::time_point reported_at_{};
};

}  // namespace tavix::rtc_engine
