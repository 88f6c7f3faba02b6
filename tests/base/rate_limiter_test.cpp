/*
 * Token buckets, one per key, are tested with times passed in by hand, so no test sleeps and each
 * result is exact. Both constructor arguments are equal throughout, which makes an empty bucket
 * refill in one second. The later tests cover the removal of idle buckets, first directly and then
 * through the sweep that limits how often it runs.
 */
#include "base/rate_limiter.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace tavix {
namespace {

const MonoTime t0 = MonoTime{} + 1000s;

TEST(RateLimiter, NewKeyAdmitsExactlyCapacityAtOneInstant) {
  for (double capacity : {1.0, 4.0, 10.0, 60.0}) {
    RateLimiter limiter(capacity, capacity);
    int admitted = 0;
    for (int i = 0; i < 100; ++i) admitted += limiter.try_acquire("k", t0) ? 1 : 0;
    EXPECT_EQ(admitted, static_cast<int>(capacity));
  }
}

// At 4 tokens a second, 125 ms adds 0.5. The refusal must store that half, so the next 125 ms
// brings the bucket to exactly 1.
TEST(RateLimiter, RefusedCallKeepsItsFraction) {
  RateLimiter limiter(4, 4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(limiter.try_acquire("p", t0));
  EXPECT_FALSE(limiter.try_acquire("p", t0 + 125ms));  // half a token
  EXPECT_TRUE(limiter.try_acquire("p", t0 + 250ms));   // the half kept plus another half
  EXPECT_FALSE(limiter.try_acquire("p", t0 + 250ms));
}

TEST(RateLimiter, IdleKeyHoldsCapacityNotMore) {
  RateLimiter limiter(10, 10);
  ASSERT_TRUE(limiter.try_acquire("chat", t0));
  int admitted = 0;
  // An hour at 10 tokens a second would be 36000, but the bucket stops at its capacity of 10.
  for (int i = 0; i < 50; ++i) admitted += limiter.try_acquire("chat", t0 + 1h) ? 1 : 0;
  EXPECT_EQ(admitted, 10);
}

TEST(RateLimiter, ClockAtOrBeforeLastRefillAddsNothing) {
  RateLimiter limiter(1, 1);
  ASSERT_TRUE(limiter.try_acquire("k", t0 + 10s));
  EXPECT_FALSE(limiter.try_acquire("k", t0 + 10s));
  EXPECT_FALSE(limiter.try_acquire("k", t0 + 5s));  // earlier: no tokens, time not moved back
  // Were the stored time moved back to +5 s, +10.5 s would hold 5.5 tokens.
  EXPECT_FALSE(limiter.try_acquire("k", t0 + 10500ms));
  // One second after the refill at +10 s, the bucket holds one whole token again.
  EXPECT_TRUE(limiter.try_acquire("k", t0 + 11s));
}

TEST(RateLimiter, KeysAreExactBytes) {
  RateLimiter limiter(1, 1);
  EXPECT_TRUE(limiter.try_acquire("host", t0));
  EXPECT_TRUE(limiter.try_acquire("Host", t0));
  EXPECT_FALSE(limiter.try_acquire("host", t0));
  // The lengths are given because the keys contain a zero byte, at which a plain C string would
  // end: 5 + 1 + 6 = 12 and 3 + 1 + 6 = 10.
  std::string a("alice\0plugin", 12), b("bob\0plugin", 10);
  EXPECT_TRUE(limiter.try_acquire(a, t0));
  EXPECT_TRUE(limiter.try_acquire(b, t0));
  EXPECT_EQ(limiter.bucket_count(), 4u);
}

TEST(RateLimiter, PruneRemovesKeysIdleForTheLimitOrMore) {
  RateLimiter limiter(10, 10);
  ASSERT_TRUE(limiter.try_acquire("old", t0));
  ASSERT_TRUE(limiter.try_acquire("edge", t0 + 10s));
  ASSERT_TRUE(limiter.try_acquire("fresh", t0 + 100s));
  prune_expired_senders(limiter, t0 + 130s, 120.0);
  // "old" was idle 130 s and "edge" exactly 120 s: both go; "fresh" stays.
  EXPECT_EQ(limiter.bucket_count(), 1u);
  // tokens() takes no time and so adds no refill: 10 less the one spent is 9.
  EXPECT_EQ(limiter.tokens("fresh"), 9.0);
  EXPECT_EQ(limiter.tokens("old"), 10.0);  // an unknown key reads as full
}

TEST(RateLimiter, SweepRunsOnlyAfter61WholeSeconds) {
  RateLimiter limiter(10, 10);
  SenderSweep sweep(t0);
  ASSERT_TRUE(limiter.try_acquire("a", t0));
  EXPECT_FALSE(sweep.maybe_sweep(limiter, t0 + 60999ms));
  EXPECT_TRUE(sweep.maybe_sweep(limiter, t0 + 61s));
  EXPECT_EQ(limiter.bucket_count(), 1u);  // idle 61 s only
  // The interval restarts at the sweep that ran: +100 s is 39 s after it, and +122 s is 61 s after
  // it. By then the bucket has been idle for 122 s and is removed.
  EXPECT_FALSE(sweep.maybe_sweep(limiter, t0 + 100s));
  EXPECT_TRUE(sweep.maybe_sweep(limiter, t0 + 122s));
  EXPECT_EQ(limiter.bucket_count(), 0u);
}

}  // namespace
}  // namespace tavix
