#pragma once
// What the bounded queues of remote media streams share: the consumer's one
// stored wake-up, called with no lock held, the poll that stores it without
// missing a frame pushed meanwhile, and the rule for logging drops.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "logging/log.hpp"

namespace tavix::rtc {

template <class Frame>
struct StreamPoll {
  std::optional<Frame> frame;  // the next frame, or none yet
  bool ended = false;          // no frame and none will come
};

class StreamConsumer {
 public:
  using Waker = std::function<void()>;

  // The next frame from `try_pop`; or none yet, with `waker` stored to be
  // called once `wake()` runs; or ended once `closed` is set and nothing is
  // left.
  template <class Frame, class TryPop>
  StreamPoll<Frame> poll(TryPop&& try_pop, const std::atomic<bool>& closed, const Waker& waker) {
    if (auto frame = try_pop()) return {std::move(frame), false};
    if (closed.load()) return {std::nullopt, true};
    {
      std::lock_guard lock(mutex_);
      waker_ = waker;
    }
    // A frame may have arrived between the first try and storing the waker.
    if (auto frame = try_pop()) {
      std::lock_guard lock(mutex_);
      waker_ = nullptr;
      return {std::move(frame), false};
    }
    return {std::nullopt, closed.load()};
  }

  // Calls the stored wake-up once, outside the lock.
  void wake() {
    Waker waker;
    {
      std::lock_guard lock(mutex_);
      waker.swap(waker_);
    }
    if (waker) waker();
  }

 private:
  std::mutex mutex_;
  Waker waker_;  // guarded by mutex_
};

// "<message>; dropped <n> queued frames" at WARN, for the 1st and every
// 100th drop.
inline void log_stream_drop(const std::string& target, const std::string& message, uint64_t dropped) {
  if (dropped != 1 && dropped % 100 != 0) return;
  TAVIX_WARN(target, "{}; dropped {} queued frames", message, dropped);
}

}  // namespace tavix::rtc
