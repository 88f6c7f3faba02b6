#pragma once
// The state of the publisher's fast-mode negotiation task, and the notifier
// its answers wake it through.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/cancellation.hpp"
#include "base/runtime.hpp"

namespace tavix::rtc_engine {

enum class NegotiationState : uint8_t {
  Idle = 0,          // no negotiation task exists
  Negotiating = 1,   // a task runs; no further cycle asked for
  RetryPending = 2,  // a task runs and makes one more cycle after this one
};

// Keeps at most one notification: one given while nobody waits is stored and
// ends the next wait at once; more before that wait merge into it. One waiter
// at a time.
class AnswerNotify {
 public:
  void notify();
  // True when notified, false when `limit` passed first.
  Task<bool> wait_for(std::chrono::steady_clock::duration limit);

 private:
  std::mutex mutex_;
  bool stored_ = false;                      // guarded by mutex_
  std::optional<CancellationToken> waiter_;  // guarded by mutex_
};

}  // namespace tavix::rtc_engine
