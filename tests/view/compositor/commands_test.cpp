// The command queue and its senders: full told from closed, the thinned
// FULL lines, coalesced geometry and the bounded content-frame wait.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tavix_test/log_capture.hpp"
#include "view/compositor/commands.hpp"
#include "view/compositor/registry.hpp"

namespace tavix::compositor {
namespace {

using namespace std::chrono_literals;

// Takes every slot, with window ids counting up from 0, so the next try_send finds the queue full
// and the order of a later drain can be read off the ids.
void fill(CommandQueue& q) {
  for (std::uint32_t i = 0; i < CommandQueue::kCapacity; ++i) {
    CompositorCommand c = command::Remove{{"o", i}};
    EXPECT_EQ(q.try_send(c), SendOutcome::enqueued);
  }
}

// rfind with position 0 is a starts-with test. Leaving out lines with another prefix lets the
// tests compare whole lists exactly.
std::vector<std::string> with_prefix(const test::LogCapture& log, logging::Level level) {
  std::vector<std::string> out;
  for (auto& m : log.messages(level))
    if (m.rfind("windows compositor:", 0) == 0) out.push_back(m);
  return out;
}

// The command goes in by reference, so after a refusal the sender still holds it whole, to try
// again or to name it in a log line.
TEST(CommandQueue, TryTellsFullFromClosedAndHandsTheCommandBack) {
  CommandQueue q;
  fill(q);
  CompositorCommand c = command::SetHidden{{"me", 9}, true};
  EXPECT_EQ(q.try_send(c), SendOutcome::full);
  ASSERT_TRUE(std::holds_alternative<command::SetHidden>(c));
  EXPECT_EQ(std::get<command::SetHidden>(c).key.window_id, 9u) << "a refused command stays whole";
  auto drained = q.drain();
  // The literal 16 pins the capacity, and ids 0 to 15 in sequence show that the queue is first in,
  // first out.
  ASSERT_EQ(drained.size(), 16u);
  for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(std::get<command::Remove>(drained[i]).key.window_id, i);
  q.close();
  EXPECT_EQ(q.try_send(c), SendOutcome::closed);
  EXPECT_TRUE(std::holds_alternative<command::SetHidden>(c));
  EXPECT_STREQ(command_name(c), "SetHidden");
  EXPECT_STREQ(command_name(CompositorCommand{command::SnapshotContentFrames{}}), "SnapshotContentFrames");
}

// The sleep is passed in, so 5000 waits cost no time and can be counted. A closed queue is noticed
// at the first try, hence no sleep at all.
TEST(CommandSenders, SynchronousSenderGivesUpAfter5000TriesAndDropsSilentlyWhenClosed) {
  test::LogCapture log;
  CommandQueue q;
  fill(q);
  int sleeps = 0;
  send_command_on(q, command::Activate{{"o", 1}}, [&](auto) { ++sleeps; });
  EXPECT_EQ(sleeps, 5000);
  EXPECT_EQ(with_prefix(log, logging::Level::warn),
            std::vector<std::string>{"windows compositor: command queue stayed full; dropping command"});
  log.clear();
  q.close();
  sleeps = 0;
  send_command_on(q, command::Activate{{"o", 1}}, [&](auto) { ++sleeps; });
  EXPECT_EQ(sleeps, 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST(CommandSenders, AsynchronousSenderWaitsOutAFullQueueAndLogsThinly) {
  test::LogCapture log;
  CommandQueue q;
  fill(q);
  int waits = 0;
  asio::io_context io;
  asio::co_spawn(io,
                 send_command_async_on(q, command::Activate{{"o", 1}},
                                       [&]() -> Task<void> {
                                         // Only the 2500th wait makes room, so the try after it
                                         // succeeds. The 16 fillers are gone by then and the queue
                                         // holds the Activate alone.
                                         if (++waits == 2500) q.drain();
                                         co_return;
                                       }),
                 asio::detached);
  io.run();
  EXPECT_EQ(q.size(), 1u);
  const std::string full = " (compositor thread may be stalled) — Activate";
  // A line comes at retry 1 and then at each thousandth, so 2500 retries log 1, 1000 and 2000; the
  // last line gives the total.
  EXPECT_EQ(with_prefix(log, logging::Level::warn),
            (std::vector<std::string>{
                "windows compositor: send_command_async command queue FULL at retry 1" + full,
                "windows compositor: send_command_async command queue FULL at retry 1000" + full,
                "windows compositor: send_command_async command queue FULL at retry 2000" + full,
                "windows compositor: send_command_async queue was full for 2500 retries before sending",
            }));

  log.clear();
  q.close();
  asio::co_spawn(io, send_command_async_on(q, command::RemoveAll{}, []() -> Task<void> { co_return; }), asio::detached);
  // The first run() ended for want of work and left the context stopped. Without restart() the
  // next run() would return at once and the coroutine would not start.
  io.restart();
  io.run();
  EXPECT_EQ(
      with_prefix(log, logging::Level::error),
      std::vector<std::string>{"windows compositor: send_command_async queue DISCONNECTED (compositor thread died)"});
}

TEST(CommandSenders, GeometryIsCoalescedIntoThePendingSetWhenTheQueueIsFull) {
  reset_tables_for_test();
  test::LogCapture log;
  CommandQueue q;
  fill(q);
  const WindowKey key{"ann", 4};
  // The widths are 900, 901 and 902 for one key, and each replaces the one before, so a single
  // entry of 902 x 700 remains.
  for (int i = 0; i < 3; ++i) send_geometry_command_on(q, command::RepositionVideo{key, 900u + i, 700});
  EXPECT_EQ(with_prefix(log, logging::Level::debug),
            std::vector<std::string>(3, "windows compositor: geometry command coalesced (queue full)"));
  EXPECT_EQ(take_pending_geometry(), (std::vector<PendingGeometry>{{key, std::make_pair(902u, 700u)}}))
      << "the last size reported";
  // Taking the pending set empties it, so a size is not applied twice.
  EXPECT_TRUE(take_pending_geometry().empty());
}

TEST(CommandSenders, ContentFrameSnapshotNeverWaitsOnAFullQueueAndBoundsItsWait) {
  CommandQueue q;
  fill(q);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(snapshot_content_frames_on(q, 150ms).empty());
  // Far below the 150 ms bound: a request that finds no slot returns without starting its wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20ms);

  q.drain();
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(snapshot_content_frames_on(q, 150ms).empty()) << "nobody answers";
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 400ms);

  // An answer from another thread arrives.
  q.drain();
  // The drain above threw away the request left by the timed-out call. Otherwise this thread could
  // answer that one and return, leaving the new request unanswered.
  std::thread answer([&] {
    for (;;) {
      auto items = q.drain();
      if (items.empty()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      std::get<command::SnapshotContentFrames>(items[0]).reply.send({ContentFrame{"ann", {5}, 1, 2, 3, 4, 7}});
      return;
    }
  });
  auto frames = snapshot_content_frames_on(q, 1000ms);
  answer.join();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].window_id, 7u);

  // A reply dropped unanswered ends the wait at once.
  std::thread drop([&] {
    // The drained list is a temporary: it dies with the request and its reply inside, which is
    // what wakes the waiter.
    for (;;) {
      if (!q.drain().empty()) return;
      std::this_thread::sleep_for(1ms);
    }
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(snapshot_content_frames_on(q, 1000ms).empty());
  drop.join();
  // Half of the 1000 ms bound, enough to tell a dropped reply from a wait that ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

}  // namespace
}  // namespace tavix::compositor
