#include "rtc/rtc_engine/negotiation.hpp"

namespace tavix::rtc_engine {

void AnswerNotify::notify() {
  std::optional<CancellationToken> waiter;
  {
    std::lock_guard lock(mutex_);
    if (waiter_) waiter.swap(waiter_);
    else stored_ = true;
  }
  if (waiter) waiter->cancel();
}

Task<bool> AnswerNotify::wait_for(std::chrono::steady_clock::duration limit) {
  CancellationToken token;
  {
    std::lock_guard lock(mutex_);
    if (stored_) {
      stored_ = false;
      co_return true;
    }
    waiter_ = token;
  }
  co_await token.sleep_for(limit);
  std::lock_guard lock(mutex_);
  // A notification that came as the time ran out was meant for this wait.
  if (token.is_cancelled()) co_return true;
  waiter_.reset();
  co_return false;
}

}  // namespace tavix::rtc_engine
