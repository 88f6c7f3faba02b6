// A token's wait losing a race (`a || b`) at the moment it ends itself: the
// cancellation and the wait's own end meet on different threads.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "base/cancellation.hpp"
#include "base/runtime.hpp"

using namespace std::chrono_literals;

namespace tavix {
namespace {

TEST(CancellationRace, ATokenSleepCancelledAsItsOwnTimeRunsOutUsesNothingFreed) {
  // Both sides end at the same instant, so each race either cancels a sleep
  // that is ending or is won by it; on four threads, many times over. The
  // cancellation once reached the ended sleep through memory already freed
  // (seen under the address sanitizer within a few thousand races).
  Runtime rt({.workers = 4, .blocking_threads = 1, .name = "test-rt"});
  constexpr int kRaces = 3000;
  auto races = []() -> Task<int> {
    using namespace asio::experimental::awaitable_operators;
    int token_first = 0;
    for (int i = 0; i < kRaces; ++i) {
      CancellationToken token;
      auto raced = co_await on_strand(token.sleep_for(100us) || sleep_for(100us));
      if (raced.index() == 0) ++token_first;
    }
    co_return token_first;
  };
  std::vector<std::future<int>> runs;
  for (int k = 0; k < 4; ++k) runs.push_back(rt.spawn_future(races()));
  for (auto& run : runs) {
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    EXPECT_LE(run.get(), kRaces);
  }
}

TEST(CancellationRace, ATaskOnAnotherStrandCancelledAsItEndsUsesNothingFreed) {
  // The same race for a task awaited on a strand of its own (as the engine's
  // session awaits its entry points): its caller's cancellation used to
  // reach it through a signal freed with the caller's ended wait.
  Runtime rt({.workers = 4, .blocking_threads = 1, .name = "test-rt"});
  constexpr int kRaces = 3000;
  auto races = []() -> Task<int> {
    using namespace asio::experimental::awaitable_operators;
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    int inner_first = 0;
    for (int i = 0; i < kRaces; ++i) {
      auto raced = co_await on_strand(run_on(strand, sleep_for(100us)) || sleep_for(100us));
      if (raced.index() == 0) ++inner_first;
    }
    co_return inner_first;
  };
  std::vector<std::future<int>> runs;
  for (int k = 0; k < 4; ++k) runs.push_back(rt.spawn_future(races()));
  for (auto& run : runs) {
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    EXPECT_LE(run.get(), kRaces);
  }
}

}  // namespace
}  // namespace tavix
