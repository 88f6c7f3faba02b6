// The remote streams' frame queue: drop-oldest at every capacity, the
// consumer's wake-up, and closing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rtc/bindings/frame_queue.hpp"
#include "tavix_test/log_capture.hpp"

namespace tr = tavix::rtc;

namespace {

std::vector<int> drain(tr::FrameQueue<int>& queue) {
  std::vector<int> out;
  while (auto f = queue.try_pop()) out.push_back(*f);
  return out;
}

}  // namespace

TEST(FrameQueue, FullQueueDropsTheOldest) {
  struct Case {
    std::size_t capacity;
    int pushed;
    std::vector<int> kept;
    uint64_t dropped;
  };
  const Case cases[] = {
      {1, 5, {4}, 4},            // single slot: the newest only
      {3, 5, {2, 3, 4}, 2},      // ring: the last three
      {10, 4, {0, 1, 2, 3}, 0},  // not full: nothing dropped
      {0, 300, {}, 0},           // unbounded: everything kept (checked by size)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    tr::FrameQueue<int> queue(c.capacity, "test", "overflow");
    for (int i = 0; i < c.pushed; ++i) queue.push(i);
    EXPECT_EQ(queue.dropped_frames(), c.dropped);
    auto got = drain(queue);
    if (c.capacity == 0) {
      EXPECT_EQ(got.size(), std::size_t(c.pushed));
    } else {
      EXPECT_EQ(got, c.kept);
    }
  }
}

// A frame arriving after the consumer emptied a full ring is stored.
TEST(FrameQueue, FrameAfterTheConsumerEmptiedItIsKept) {
  tr::FrameQueue<int> queue(2, "test", "overflow");
  queue.push(1);
  queue.push(2);
  EXPECT_EQ(drain(queue), (std::vector<int>{1, 2}));
  queue.push(3);
  EXPECT_EQ(queue.dropped_frames(), 0u);
  EXPECT_EQ(drain(queue), (std::vector<int>{3}));
}

TEST(FrameQueue, PollStoresTheWakerUntilAFrameOrClose) {
  tr::FrameQueue<int> queue(1, "test", "overflow");
  int woken = 0;
  auto first = queue.poll([&] { ++woken; });
  EXPECT_FALSE(first.frame);
  EXPECT_FALSE(first.ended);
  queue.push(7);
  EXPECT_EQ(woken, 1);
  queue.push(8);  // the waker was used up
  EXPECT_EQ(woken, 1);
  auto second = queue.poll([&] { ++woken; });
  ASSERT_TRUE(second.frame);
  EXPECT_EQ(*second.frame, 8);

  EXPECT_FALSE(queue.poll([&] { ++woken; }).ended);
  queue.close();
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(queue.poll([&] { ++woken; }).ended);
  queue.push(9);  // after close: dropped
  EXPECT_EQ(queue.size(), 0u);
}

// One producer thread and one consumer: every frame the consumer sees is
// newer than the last, and seen plus dropped adds up.
TEST(FrameQueue, ProducerAndConsumerThreadsAgree) {
  tavix::test::LogCapture logs;
  tr::FrameQueue<int> queue(4, "test", "overflow");
  constexpr int kFrames = 20000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < kFrames; ++i) queue.push(i);
    done = true;
  });
  int last = -1, seen = 0;
  while (!done || queue.size() > 0) {
    if (auto f = queue.try_pop()) {
      EXPECT_GT(*f, last);
      last = *f;
      ++seen;
    }
  }
  producer.join();
  EXPECT_EQ(last, kFrames - 1);
  EXPECT_EQ(uint64_t(seen) + queue.dropped_frames(), uint64_t(kFrames));
  // The first drop and every 100th are logged.
  EXPECT_EQ(uint64_t(logs.messages("test").size()), 1 + queue.dropped_frames() / 100);
}

TEST(FrameQueue, OverflowLinesNameTheTargetAndCount) {
  tavix::test::LogCapture logs;
  tr::FrameQueue<int> queue(1, "libwebrtc::imp::video_stream", "native video stream queue overflow");
  for (int i = 0; i < 202; ++i) queue.push(i);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text(),
            "WARN libwebrtc::imp::video_stream native video stream queue overflow; dropped 1 queued frames");
  EXPECT_EQ(lines[2].text(),
            "WARN libwebrtc::imp::video_stream native video stream queue overflow; dropped 200 queued frames");
}
