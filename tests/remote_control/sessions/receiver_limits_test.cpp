// The receiver's limits: a payload over our own largest packet is dropped
// before anything reads it, and each sender has its own packet and request
// buckets, so one sender's flood leaves another's packets alone.

#include <gtest/gtest.h>

#include "remote_control/sessions/receiver_limits.hpp"
#include "tavix_test/log_capture.hpp"

namespace tavix::remote_control::sessions {
namespace {

using namespace std::chrono_literals;
using V = ReceiverLimits::Verdict;

TEST(ReceiverLimits, OversizedPayloadsAreDroppedWithoutTakingATokenAndOurLargestBundleFits) {
  const MonoTime t0{std::chrono::hours(1)};
  ReceiverLimits limits(t0);
  // 48 texts of 1,000 characters, each a 6-byte escape, with 1 KiB of fields.
  const std::size_t largest_bundle = 48 * (1000 * 6 + 1024);
  EXPECT_EQ(limits.admit_packet("a", largest_bundle, t0), V::accept);
  EXPECT_EQ(limits.admit_packet("a", kMaxControlPayloadBytes, t0), V::accept);
  EXPECT_EQ(limits.admit_packet("a", kMaxControlPayloadBytes + 1, t0), V::too_large);
  EXPECT_EQ(limits.admit_packet("a", 1u << 20, t0), V::too_large);
  EXPECT_EQ(limits.dropped(), 2u);
}

TEST(ReceiverLimits, EachSenderHasAThousandPacketsAndTwoRequestsASecond) {
  test::LogCapture logs;
  const MonoTime t0{std::chrono::hours(1)};
  ReceiverLimits limits(t0);
  int accepted = 0;
  for (int i = 0; i < 10'000; ++i) accepted += limits.admit_packet("flood", 100, t0) == V::accept;
  EXPECT_EQ(accepted, 1000);
  // Another sender is untouched; the flooder earns tokens back with time.
  EXPECT_EQ(limits.admit_packet("calm", 100, t0), V::accept);
  EXPECT_EQ(limits.admit_packet("flood", 100, t0 + 1ms), V::accept);
  EXPECT_EQ(limits.admit_packet("flood", 100, t0 + 1ms), V::over_rate);

  EXPECT_EQ(limits.admit_request("flood", t0), V::accept);
  EXPECT_EQ(limits.admit_request("flood", t0), V::accept);
  EXPECT_EQ(limits.admit_request("flood", t0), V::over_rate);
  EXPECT_EQ(limits.admit_request("calm", t0), V::accept);
  EXPECT_EQ(limits.admit_request("flood", t0 + 500ms), V::accept);

  // 9,001 drops of packets and one of a request, counted; the receiver
  // logs them (a count at a time).
  EXPECT_EQ(limits.dropped(), 9001u + 1u);
  EXPECT_TRUE(logs.messages(logging::Level::warn).empty());

  // Senders that went quiet are swept, so the buckets stay bounded.
  EXPECT_EQ(limits.admit_packet("late", 100, t0 + 200s), V::accept);
  EXPECT_EQ(limits.admit_request("late", t0 + 200s), V::accept);
  EXPECT_EQ(limits.tracked_senders(), 2u);
}

}  // namespace
}  // namespace tavix::remote_control::sessions
