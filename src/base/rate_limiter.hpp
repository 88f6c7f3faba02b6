#pragma once
// A keyed token bucket: any number of independent buckets, one per key, all
// with the same refill rate and capacity. The caller reads the monotonic clock
// and passes the reading in, so one reading can serve a call and a following
// sweep, and tests need no sleeping.
//
// Not thread-safe: the owner holds it exclusively (a receiver task owns its
// limiter; the process-wide ones sit behind a mutex of their own).

#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.hpp"

namespace tavix {

class RateLimiter {
 public:
  // `refill_per_second` tokens are earned per second, up to `capacity`; a new
  // key starts full.
  RateLimiter(double refill_per_second, double capacity);

  // Takes one token from `key`'s bucket. False means the caller must refuse
  // or drop the action. Keys compare byte for byte.
  bool try_acquire(std::string_view key, MonoTime now);

  std::size_t bucket_count() const { return buckets_.size(); }
  double refill_per_second() const { return rate_; }
  double capacity() const { return capacity_; }
  // Tokens held by `key` as of its last use; capacity for an unknown key.
  double tokens(std::string_view key) const;

 private:
  friend void prune_expired_senders(RateLimiter& limiter, MonoTime now, double idle_limit_seconds);

  struct Bucket {
    double tokens;
    MonoTime last_refill;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Bucket, Hash, std::equal_to<>> buckets_;
  double rate_;
  double capacity_;
};

// Removes every key whose last refill lies `idle_limit_seconds` or more
// before `now`.
void prune_expired_senders(RateLimiter& limiter, MonoTime now, double idle_limit_seconds);

// The receivers' sweep rhythm: after a successful acquire, sweep when at
// least 61 whole seconds have passed since the last sweep, with a 120 s idle
// limit.
struct SenderSweep {
  MonoTime last_sweep;
  static constexpr long kIntervalSeconds = 61;
  static constexpr double kIdleLimitSeconds = 120.0;

  explicit SenderSweep(MonoTime start) : last_sweep(start) {}
  // Sweeps `limiter` when due; returns true if it did.
  bool maybe_sweep(RateLimiter& limiter, MonoTime now);
};

}  // namespace tavix
