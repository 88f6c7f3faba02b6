// The room's utilities: the expiring map on a clock moved by hand, the
// debouncer on the real clock (bounds, not exact instants), the promise and
// the character-safe cut.

#include <gtest/gtest.h>

#include <atomic>

#include "rtc/room/streams/utils.hpp"
#include "tavix_test/log_capture.hpp"
#include "tests/rtc/room/streams/loop.hpp"

namespace tavix::room::test {
namespace {

TEST(TtlMap, AValueLivesForItsTtlAndTheReadThatFindsItExpiredRemovesIt) {
  ManualClocks clocks;
  TtlMap map(30s, clocks);
  EXPECT_EQ(map.get("PA_a"), std::nullopt);
  map.set("PA_a", 7);
  clocks.advance(30s);
  EXPECT_EQ(map.get("PA_a"), 7u);  // expiring exactly now is still valid
  map.set("PA_b", 1);              // sweeps nothing yet: a expires at 30 s, now is 30 s
  EXPECT_EQ(map.size(), 2u);
  clocks.advance(1ns);
  EXPECT_EQ(map.get("PA_a"), std::nullopt);
  EXPECT_EQ(map.size(), 1u);
  map.set("PA_b", std::nullopt);
  EXPECT_EQ(map.size(), 0u);
  // Setting again renews the expiry.
  map.set("PA_c", 1);
  clocks.advance(20s);
  map.set("PA_c", 2);
  clocks.advance(20s);
  EXPECT_EQ(map.get("PA_c"), 2u);
}

TEST(TtlMap, SweepsAtMostOncePerHalfTtlAndRefusesWritesWhileTheClockIsBehind) {
  ManualClocks clocks;
  TtlMap map(10s, clocks);
  map.set("old", 1);
  clocks.advance(11s);  // "old" has expired but nobody read it
  map.set("x", 1);      // more than 5 s since the last sweep: sweeps
  EXPECT_EQ(map.size(), 1u);
  map.set("y", 1);
  clocks.advance(11s);
  map.set("z", 1);  // sweeps x and y
  EXPECT_EQ(map.size(), 1u);
  map.set("w", 1);
  clocks.advance(4s);
  map.set("v", 1);  // within half the ttl of the last sweep: no sweep
  EXPECT_EQ(map.size(), 3u);

  tavix::test::LogCapture log;
  clocks.set_wall(clocks.wall_now() - 1h);
  map.set("refused", 1);
  map.set("v", std::nullopt);
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.get("refused"), std::nullopt);
  EXPECT_EQ(log.messages("livekit::utils::ttl_map"),
            (std::vector<std::string>{"System clock anomaly detected", "System clock anomaly detected"}));
}

// Calls 100 ms apart against a 400 ms wait: a loaded machine may oversleep
// a gap by a lot before a call would come too late.
TEST(Debouncer, ABurstRunsTheActionOnceAfterTheLastCallAndADropCancelsIt) {
  std::atomic<int> runs{0};
  std::atomic<int64_t> ran_at{0};
  const auto start = std::chrono::steady_clock::now();
  auto since = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  auto debouncer = debounce(runtime().executor(), 400ms, [&]() -> Task<void> {
    ran_at = since();
    ++runs;
    co_return;
  });
  int64_t last_call = 0;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(100ms);
    last_call = since();
    ASSERT_TRUE(debouncer->call());
  }
  for (int i = 0; i < 300 && runs == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_GE(ran_at.load(), last_call + 400);
  EXPECT_FALSE(debouncer->call());  // used up

  std::atomic<bool> cancelled_ran{false};
  {
    auto d = debounce(runtime().executor(), 200ms, [&]() -> Task<void> {
      cancelled_ran = true;
      co_return;
    });
    ASSERT_TRUE(d->call());
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(cancelled_ran.load());
}

TEST(Promise, ResolvesOnceAndASecondResolveFails) {
  auto promise = std::make_shared<Promise<std::string>>(runtime().executor());
  auto waiter = runtime().spawn_future(promise->wait());
  EXPECT_TRUE(promise->resolve("RM_first"));
  auto second = promise->resolve("RM_second");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "promise already used");
  EXPECT_EQ(waiter.get(), "RM_first");

  auto unresolved = std::make_shared<Promise<int>>(runtime().executor());
  auto empty = runtime().spawn_future(unresolved->wait());
  unresolved.reset();
  EXPECT_EQ(empty.get(), std::nullopt);
}

TEST(TruncateUtf8, KeepsTheLongestPrefixOfWholeCharacters) {
  const std::string cents = "\xC2\xA2\xC2\xA2\xC2\xA2";  // three two-byte characters
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {{cents, 5, "\xC2\xA2\xC2\xA2"},
                        {cents, 6, cents},
                        {cents, 1, ""},
                        {cents, 0, ""},
                        {"abc", 10, "abc"},
                        {"a\xF0\x9F\x98\x80"
                         "b",
                         4, "a"},
                        {"a\xF0\x9F\x98\x80"
                         "b",
                         5, "a\xF0\x9F\x98\x80"}};
  for (const auto& c : cases) EXPECT_EQ(truncate_utf8(c.text, c.max), c.want) << c.max;
}

}  // namespace
}  // namespace tavix::room::test
