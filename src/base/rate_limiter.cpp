#include "base/rate_limiter.hpp"

#include <algorithm>
#include <chrono>

namespace tavix {

RateLimiter::RateLimiter(double refill_per_second, double capacity) : rate_(refill_per_second), capacity_(capacity) {}

bool RateLimiter::try_acquire(std::string_view key, MonoTime now) {
  auto it = buckets_.find(key);
  if (it == buckets_.end()) it = buckets_.emplace(std::string(key), Bucket{capacity_, now}).first;
  Bucket& b = it->second;
  // A reading at or before the last refill earns nothing and never moves the
  // stored time back, so a clock that steps backwards cannot mint tokens.
  if (now > b.last_refill) {
    auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last_refill).count();
    // Whole seconds and the rest apart, so a long gap keeps its nanoseconds.
    const auto whole_seconds = elapsed_ns / 1'000'000'000;
    double elapsed = static_cast<double>(whole_seconds) + static_cast<double>(elapsed_ns % 1'000'000'000) / 1e9;
    b.tokens = std::min(b.tokens + elapsed * rate_, capacity_);
    b.last_refill = now;
  }
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    return true;
  }
  return false;
}

double RateLimiter::tokens(std::string_view key) const {
  auto it = buckets_.find(key);
  return it == buckets_.end() ? capacity_ : it->second.tokens;
}

void prune_expired_senders(RateLimiter& limiter, MonoTime now, double idle_limit_seconds) {
  std::erase_if(limiter.buckets_, [&](const auto& entry) {
    auto idle = std::chrono::duration<double>(now - entry.second.last_refill).count();
    return idle >= idle_limit_seconds;
  });
}

bool SenderSweep::maybe_sweep(RateLimiter& limiter, MonoTime now) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - last_sweep).count();
  if (whole < kIntervalSeconds) return false;
  prune_expired_senders(limiter, now, kIdleLimitSeconds);
  last_sweep = now;
  return true;
}

}  // namespace tavix
