// A failing random source on the host and the controller: a grant is never
// issued without a token from it (the process stops), while the ids that
// only tell one thing from another take the clock instead.

#include <gtest/gtest.h>

#include "remote_control/sessions/consent.hpp"
#include "remote_control/sessions/latency_telemetry.hpp"
#include "tavix_test/failing_random.hpp"

namespace tavix::remote_control::sessions {
namespace {

TEST(RandomSourceFailureDeathTest, NoGrantTokenIsMintedAndTheProcessStopsWithItsReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EQ(mint_grant_token().size(), 32u);
  EXPECT_DEATH(
      {
        test::FailingRandomSource failing;
        (void)mint_grant_token();
      },
      "OS CSPRNG unavailable for remote-control grant token");
}

TEST(RandomSourceFailure, ALatencySessionIsNamedByTheClock) {
  using namespace rc_latency_telemetry;
  const auto ns = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  RoleTelemetry role(TelemetryRole::host);
  test::FailingRandomSource failing;
  const auto before = ns();
  (void)role.tick(true, MonoTime{} + std::chrono::hours(1));
  const auto after = ns();
  const auto id = role.session_id();
  ASSERT_TRUE(id);
  ASSERT_EQ(id->size(), 32u);
  // A 128-bit little-endian count of nanoseconds: the low 8 bytes first.
  std::uint64_t read = 0;
  for (int i = 7; i >= 0; --i) read = read << 8 | std::stoul(id->substr(2 * i, 2), nullptr, 16);
  EXPECT_GE(read, before);
  EXPECT_LE(read, after);
  EXPECT_EQ(id->substr(16), std::string(16, '0'));
}

}  // namespace
}  // namespace tavix::remote_control::sessions
