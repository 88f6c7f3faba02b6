#pragma once
// The liveness check of a data channel by the bytes it holds.

#include <chrono>
#include <cstdint>

namespace tavix::rtc_engine {

// Whether a data channel still moves data. A channel whose queue holds
// bytes and has not shrunk for `limit` is dead even while the connection
// says it is up (seen: the data path silent for minutes behind live video
// and signalling). Told each queue size as it is seen; answers true when a
// stall reaches the limit, and again after each further `limit` it lasts.
class DataStallWatch {
 public:
  explicit DataStallWatch(std::chrono::steady_clock::duration limit) : limit_(limit) {}
  bool stalled(uint64_t queued, std::chrono::steady_clock::time_point now) {
    if (queued == 0 || !seen_ || queued < last_ || last_ == 0) since_ = now;
    seen_ = true;
    last_ = queued;
    if (queued == 0 || now - since_ < limit_) return false;
    since_ = now;
    return true;
  }

 private:
  std::chrono::steady_clock::duration limit_;
  std::chrono::steady_clock::time_point since_{};
  bool seen_ = false;
  uint64_t last_ = 0;
};

}  // namespace tavix::rtc_engine
