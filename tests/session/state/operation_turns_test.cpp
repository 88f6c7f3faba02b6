// The session's operation turns: one queue per kind, granted in arrival
// order on the waiter's own executor, handed on by a release from any
// thread, left by a cancelled wait, and nested only under a join's turn.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "session/state/session_state.hpp"

namespace tavix::session {
namespace {

using namespace std::chrono_literals;

constexpr Operation kinds[] = {Operation::join,  Operation::microphone,  Operation::camera,
                               Operation::share, Operation::share_audio, Operation::audio_devices};

struct Turns : ::testing::Test {
  Runtime rt{Runtime::Options{.workers = 4, .blocking_threads = 1, .name = "turns-rt"}};
  SessionState session{rt.executor()};

  Turn take(Operation kind) { return rt.block_on(session.turn(kind)); }
  Turn try_take(Operation kind) { return rt.block_on(session.try_turn(kind)); }
  // A turn of `kind` within `limit`, else an empty one.
  Turn take_within(Operation kind, std::chrono::milliseconds limit) {
    auto got = rt.block_on(with_timeout(session.turn(kind), limit));
    return got ? std::move(*got) : Turn();
  }
};

// Waiters queued behind a held kind get it one after the other in the order
// they asked, each on its own executor and off the state's strand, while
// every other kind stays free to take at once.
TEST_F(Turns, EachKindIsGrantedInArrivalOrderAndLeavesTheOthersFree) {
  for (const auto kind : kinds) {
    SCOPED_TRACE(std::string(operation_name(kind)));
    const auto other = kinds[(static_cast<std::size_t>(kind) + 1) % std::size(kinds)];
    auto held = take(kind);
    ASSERT_TRUE(held.owns());
    EXPECT_FALSE(try_take(kind).owns()) << "a try answers at once that the kind is held";

    struct Seen {
      int index = 0;
      bool on_state_strand = true;
      bool on_own_strand = false;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    std::vector<std::future<void>> done;
    // Started one after the other on one strand of their own, so they reach
    // the state's strand in this order.
    auto own = asio::make_strand(rt.executor());
    for (int i = 0; i < 5; ++i) {
      auto waiter = [](SessionState& s, Operation k, int index, std::mutex& m, std::vector<Seen>& out,
                       asio::strand<Executor> strand) -> Task<void> {
        auto turn = co_await s.turn(k);
        {
          std::lock_guard lock(m);
          out.push_back({index, s.on_strand(), strand.running_in_this_thread()});
        }
        co_await sleep_for(2ms);  // holds it across a wait
      };
      done.push_back(asio::co_spawn(own, waiter(session, kind, i, mutex, seen, own), asio::use_future));
    }
    // Behind every arrival on the strand: a try on the own strand answers
    // only after the five are queued.
    EXPECT_FALSE(asio::co_spawn(own, session.try_turn(kind), asio::use_future).get().owns());

    auto free_other = take_within(other, 1s);
    EXPECT_TRUE(free_other.owns()) << "another kind is granted while this one is held";
    free_other.release();
    {
      std::lock_guard lock(mutex);
      EXPECT_TRUE(seen.empty()) << "nobody gets a held kind";
    }

    held.release();
    for (auto& d : done) ASSERT_EQ(d.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(seen.size(), 5u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(seen[i].index, i);
      EXPECT_FALSE(seen[i].on_state_strand) << "granted inline inside the state's strand";
      EXPECT_TRUE(seen[i].on_own_strand) << "resumed away from its own executor";
    }
    EXPECT_TRUE(try_take(kind).owns()) << "free again after the last waiter";
  }
}

// A turn taken by a task that has ended and given back from a thread of its
// own (as a guard handed out through a hook is) goes on to the next waiter.
TEST_F(Turns, AReleaseFromAForeignThreadHandsTheTurnOn) {
  auto held = take(Operation::audio_devices);
  auto next = rt.spawn_future(session.turn(Operation::audio_devices));
  EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);
  std::thread([turn = std::move(held)]() mutable { turn.release(); }).join();
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  auto got = next.get();
  EXPECT_TRUE(got.owns());
  EXPECT_FALSE(try_take(Operation::audio_devices).owns());
  // A destroyed turn releases as well, also off the runtime.
  std::thread([turn = std::move(got)] {}).join();
  EXPECT_TRUE(try_take(Operation::audio_devices).owns());
}

// A wait given up (a time limit cancels it) leaves the queue at once: it
// does not hold the kind up for those behind it, and never gets a turn that
// nobody would give back. Also when the cancel and the grant cross.
TEST_F(Turns, ACancelledWaiterNeitherBlocksNorKeepsTheKind) {
  auto held = take(Operation::camera);
  auto cancelled = rt.spawn_future(with_timeout(session.turn(Operation::camera), 50ms));
  ASSERT_EQ(cancelled.wait_for(2s), std::future_status::ready) << "the cancelled wait would end only with a grant";
  EXPECT_FALSE(cancelled.get().has_value());
  auto behind = rt.spawn_future(session.turn(Operation::camera));
  held.release();
  ASSERT_EQ(behind.wait_for(5s), std::future_status::ready) << "the cancelled waiter took the turn";
  behind.get().release();
  EXPECT_TRUE(take_within(Operation::camera, 1s).owns());

  // The time limit crossing the release: whichever wins, the kind ends free.
  for (int i = 0; i < 200; ++i) {
    auto first = take(Operation::camera);
    auto racing = rt.spawn_future(with_timeout(session.turn(Operation::camera), std::chrono::microseconds(i % 7 * 50)));
    std::this_thread::sleep_for(std::chrono::microseconds(i % 5 * 40));
    first.release();
    ASSERT_EQ(racing.wait_for(5s), std::future_status::ready) << i;
    (void)racing.get();
    ASSERT_TRUE(take_within(Operation::camera, 2s).owns()) << "kept by a cancelled waiter, round " << i;
  }
}

// Only a join's turn is held while another is taken; any other nesting ends
// the process at the call.
TEST_F(Turns, OnlyAJoinsTurnMayBeHeldWhileTakingAnother) {
  {
    auto join = take(Operation::join);
    for (const auto kind : kinds) {
      if (kind == Operation::join) continue;
      auto nested = rt.block_on(join.then(kind));
      EXPECT_TRUE(nested.owns()) << operation_name(kind);
      EXPECT_EQ(nested.operation(), kind);
    }
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    Operation held;
    Operation next;
  };
  const Case forbidden[] = {
      {Operation::share, Operation::join},
      {Operation::join, Operation::join},
      {Operation::share_audio, Operation::share},
      {Operation::camera, Operation::camera},
  };
  for (const auto& c : forbidden) {
    auto held = take(c.held);
    EXPECT_DEATH((void)held.then(c.next), "only a join's turn comes first")
        << operation_name(c.held) << " then " << operation_name(c.next);
  }
  Turn empty;
  EXPECT_DEATH((void)empty.then(Operation::share), "taken under a held one");
}

}  // namespace
}  // namespace tavix::session
