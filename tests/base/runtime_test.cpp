#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <variant>

#include "base/cancellation.hpp"
#include "base/channel.hpp"
#include "base/doorbell.hpp"
#include "base/thread.hpp"

using namespace std::chrono_literals;

namespace tavix {
namespace {

TEST(ThreadNames, OneTruncationRuleForLongNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"network_thread", "network_thread"},
      {"tavix-rc-shard-3", "rc-shard-3"},
      {"tavix-compositor", "compositor"},
      {"tavix-sharer-pointer-tracker", "sharer-~tracker"},
      {"a-very-long-thread-name-17", "a-very-~name-17"},
  };
  for (auto [in, out] : cases) {
    EXPECT_EQ(os_thread_name(in), out);
    EXPECT_LE(os_thread_name(in).size(), kOsThreadNameMax);
  }
}

TEST(NamedThread, RunsWithItsNameAndStack) {
  std::string seen;
  std::size_t stack = 0;
  NamedThread t({"tavix-context-builder", 8 << 20}, [&] {
    seen = current_thread_name();
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  t.join();
  EXPECT_EQ(seen, os_thread_name("tavix-context-builder"));
  EXPECT_GE(stack, std::size_t{8} << 20);
}

TEST(Runtime, SpawnsTasksAndReportsEscapedExceptions) {
  Runtime rt({.workers = 2, .blocking_threads = 1, .name = "test-rt"});
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 41 + 1; }()), 42);

  std::promise<std::string> failed;
  set_task_failure_hook([&](std::string_view task, std::string_view what) {
    failed.set_value(std::string(task) + ": " + std::string(what));
  });
  rt.spawn("doomed", []() -> Task<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  }());
  auto f = failed.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "doomed: boom");
  set_task_failure_hook({});
}

TEST(Runtime, BlockingWorkRunsOffTheWorkers) {
  Runtime rt({.workers = 1, .blocking_threads = 1, .name = "test-rt"});
  // Coroutine lambdas are named so their captures outlive the coroutine.
  auto body = [&]() -> Task<std::pair<std::thread::id, std::thread::id>> {
    auto pool_id = co_await run_blocking(rt, [] { return std::this_thread::get_id(); });
    co_return std::make_pair(std::this_thread::get_id(), pool_id);
  };
  auto worker_and_pool = rt.block_on(body());
  EXPECT_NE(worker_and_pool.first, worker_and_pool.second);
}

TEST(Runtime, TimeoutCancelsTheSlowSide) {
  Runtime rt({.workers = 2, .blocking_threads = 1, .name = "test-rt"});
  auto slow = rt.block_on(with_timeout(
      []() -> Task<int> {
        co_await sleep_for(10s);
        co_return 1;
      }(),
      20ms));
  EXPECT_FALSE(slow.has_value());
  auto fast = rt.block_on(with_timeout([]() -> Task<int> { co_return 7; }(), 5s));
  EXPECT_EQ(fast, 7);
  // A task whose own result is a variant: each of its alternatives is its
  // answer, none of them the time-out.
  using Answer = std::variant<int, std::string>;
  auto second = rt.block_on(with_timeout([]() -> Task<Answer> { co_return Answer{std::string("late")}; }(), 5s));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(std::get<std::string>(*second), "late");
}

TEST(Channels, UnboundedNeverWaitsAndDrainsAfterClose) {
  Runtime rt({.workers = 2, .blocking_threads = 1, .name = "test-rt"});
  UnboundedChannel<int> ch(rt.executor());
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(ch.send(i));
  ch.close();
  EXPECT_FALSE(ch.send(1));
  // Values sent before the close are still delivered.
  auto drain = [&]() -> Task<long> {
    long total = 0;
    while (auto v = co_await ch.receive()) total += *v;
    co_return total;
  };
  long sum = rt.block_on(drain());
  EXPECT_EQ(sum, 10000L * 9999 / 2);
}

TEST(Channels, BoundedRefusesWhenFullAndBlockingSendWaitsForRoom) {
  Runtime rt({.workers = 2, .blocking_threads = 1, .name = "test-rt"});
  BoundedChannel<std::string> ch(rt.executor(), 2);
  EXPECT_TRUE(ch.try_send("a"));
  EXPECT_TRUE(ch.try_send("b"));
  EXPECT_FALSE(ch.try_send("c"));
  std::atomic<bool> sent{false};
  std::thread producer([&] {
    EXPECT_TRUE(ch.blocking_send("c"));
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load());
  auto take_three = [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) out.push_back(*co_await ch.receive());
    co_return out;
  };
  auto got = rt.block_on(take_three());
  producer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Channels, AReceiveCancelledByATimeoutLeavesTheChannelOpenAndWaitingAgain) {
  Runtime rt({.workers = 4, .blocking_threads = 1, .name = "test-rt"});
  struct Kind {
    const char* what;
    std::function<Task<std::optional<int>>()> receive;
    std::function<bool(int)> send;
    std::function<void()> close;
  };
  UnboundedChannel<int> unbounded(rt.executor());
  BoundedChannel<int> bounded(rt.executor(), 4);
  const Kind kinds[] = {
      {"unbounded", [&] { return unbounded.receive(); }, [&](int v) { return unbounded.send(v); },
       [&] { unbounded.close(); }},
      {"bounded", [&] { return bounded.receive(); }, [&](int v) { return bounded.try_send(v); },
       [&] { bounded.close(); }},
  };
  for (const auto& k : kinds) {
    // Five timeouts in a row: each receive waits its whole 20 ms (a channel
    // closed by the first would end every later one at once).
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(rt.block_on(with_timeout(k.receive(), 20ms))) << k.what;
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms) << k.what;
    // Still open: a value sent now arrives, then the end after a close.
    EXPECT_TRUE(k.send(7)) << k.what;
    auto got = rt.block_on(with_timeout(k.receive(), 5s));
    ASSERT_TRUE(got) << k.what;
    EXPECT_EQ(*got, std::optional<int>(7)) << k.what;
    k.close();
    EXPECT_FALSE(k.send(8)) << k.what;
    auto end = rt.block_on(with_timeout(k.receive(), 5s));
    ASSERT_TRUE(end) << k.what << ": a closed channel ends a receive at once";
    EXPECT_EQ(*end, std::nullopt) << k.what;
  }
}

TEST(Channels, ManyRacesOfAReceiveAndATimerOnManyThreadsKeepTheChannelWorking) {
  // A receive raced against a short timer, over and over, while another
  // thread sends: the two sides of each race and their cancellations take
  // turns (they once ran at the same time on the runtime's threads, and a
  // cancellation could land on a handler being replaced), and a lost race
  // leaves the channel waiting. A value whose receive lost the race to the
  // timer at the same instant is the race's to drop, so the check is on
  // order and on the end, not on the sum.
  Runtime rt({.workers = 4, .blocking_threads = 1, .name = "test-rt"});
  UnboundedChannel<int> ch(rt.executor());
  constexpr int kValues = 2000;
  std::thread producer([&] {
    for (int i = 1; i <= kValues; ++i) {
      ch.send(i);
      if (i % 50 == 0) std::this_thread::sleep_for(1ms);
    }
    ch.close();
  });
  struct Seen {
    int received = 0, timeouts = 0, out_of_order = 0;
  };
  auto drain = [&]() -> Task<Seen> {
    Seen seen;
    int last = 0;
    for (;;) {
      auto got = co_await with_timeout(ch.receive(), 200us);
      if (!got) {
        ++seen.timeouts;
        continue;
      }
      if (!*got) break;  // closed and drained
      if (**got <= last) ++seen.out_of_order;
      last = **got;
      ++seen.received;
    }
    co_return seen;
  };
  auto result = rt.spawn_future(drain());
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready) << "the receiving loop never saw the end";
  producer.join();
  const auto seen = result.get();
  EXPECT_EQ(seen.out_of_order, 0);
  EXPECT_GT(seen.received, kValues / 2);
}

TEST(Doorbell, ARingIsNeverLostAndRingsBeforeAWaitCountAsOne) {
  Runtime rt({.workers = 4, .blocking_threads = 1, .name = "test-rt"});
  Doorbell bell(rt.executor());
  // A wait that loses to its timer leaves its receive cancelled. A ring
  // from another thread before the next wait begins (a frame pushed while
  // the waiter handles its tick) wakes that next wait at once, every time:
  // a channel of one slot alone dropped it until a receiver waited again.
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(rt.block_on(with_timeout(bell.wait(), 20ms))) << "round " << round << ": nothing rang yet";
    std::thread([&] { bell.ring(); }).join();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(rt.block_on(with_timeout(bell.wait(), 2s))) << "round " << round << ": the ring was lost";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "round " << round;
  }
  // Three rings with nobody waiting wake one wait; the next waits again.
  for (int i = 0; i < 3; ++i) bell.ring();
  EXPECT_TRUE(rt.block_on(with_timeout(bell.wait(), 2s)));
  EXPECT_FALSE(rt.block_on(with_timeout(bell.wait(), 20ms)));
  // A ring while one waits wakes it.
  // The coroutine takes the bell as its parameter: a capturing lambda's
  // captures would die with the temporary lambda before the wait ends.
  auto wait_long = [](Doorbell& b) -> Task<bool> { co_return co_await with_timeout(b.wait(), 5s); };
  auto waiting = rt.spawn_future(wait_long(bell));
  std::this_thread::sleep_for(20ms);
  bell.ring();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

TEST(Cancellation, WakesWaitersAndChildrenEvenWhenCancelledEarly) {
  Runtime rt({.workers = 4, .blocking_threads = 1, .name = "test-rt"});
  CancellationToken parent;
  auto child = parent.child();
  int calls = 0;
  auto reg = child.on_cancel([&] { ++calls; });
  auto sleeper = [child]() -> Task<bool> { co_return co_await child.sleep_for(30s); };
  auto waiter = rt.spawn_future(sleeper());
  std::this_thread::sleep_for(10ms);
  parent.cancel();
  parent.cancel();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(child.is_cancelled());
  // Already cancelled: wait() returns at once, callbacks run at once.
  rt.block_on(child.wait());
  auto late = child.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  // A dropped registration never fires.
  CancellationToken other;
  {
    auto dropped = other.on_cancel([&] { calls += 100; });
  }
  other.cancel();
  EXPECT_EQ(calls, 2);
}

TEST(Cancellation, SleepRunsFullLengthWhenNotCancelled) {
  Runtime rt({.workers = 2, .blocking_threads = 1, .name = "test-rt"});
  CancellationToken token;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt.block_on(token.sleep_for(20ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace tavix
