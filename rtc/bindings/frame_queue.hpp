#pragma once
// The bounded queue between a native sink (producer, an engine media
// thread) and the consumer task of a remote media stream. When full it
// drops the oldest frame, never the newest, so a slow consumer always sees
// recent media.
//
// Capacity 0: unbounded. Capacity n >= 1: at most n frames (1 is a single
// slot holding the newest frame). One mutex guards the frames; the
// consumer's wake-up has its own and is called with no lock held.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "rtc/bindings/stream_consumer.hpp"

namespace tavix::rtc {

template <class Frame>
class FrameQueue {
 public:
  using Waker = StreamConsumer::Waker;
  using Poll = StreamPoll<Frame>;

  // `overflow_target` and `overflow_message` name the log line on a drop:
  // "<message>; dropped <n> queued frames" at the 1st and every 100th drop.
  FrameQueue(std::size_t capacity, std::string overflow_target, std::string overflow_message)
      : capacity_(capacity), target_(std::move(overflow_target)), message_(std::move(overflow_message)) {}

  // Producer side. A frame arriving after close() is dropped.
  void push(Frame frame) {
    if (closed_.load(std::memory_order_relaxed)) return;
    uint64_t dropped_now = 0;
    {
      std::lock_guard lock(mutex_);
      if (capacity_ != 0 && frames_.size() >= capacity_) {
        frames_.pop_front();
        dropped_now = dropped_.fetch_add(1) + 1;
      }
      frames_.push_back(std::move(frame));
    }
    if (dropped_now != 0) log_stream_drop(target_, message_, dropped_now);
    consumer_.wake();
  }

  std::optional<Frame> try_pop() {
    std::lock_guard lock(mutex_);
    if (frames_.empty()) return std::nullopt;
    Frame frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }

  // Consumer side: the next frame; or none yet, with `waker` stored to be
  // called once a frame arrives or the queue closes; or ended.
  Poll poll(const Waker& waker) {
    return consumer_.poll<Frame>([this] { return try_pop(); }, closed_, waker);
  }

  // Ends the stream: wakes the consumer and drops every queued frame.
  void close() {
    closed_.store(true);
    consumer_.wake();
    std::deque<Frame> gone;
    std::lock_guard lock(mutex_);
    gone.swap(frames_);
  }

  bool closed() const { return closed_.load(); }
  uint64_t dropped_frames() const { return dropped_.load(); }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  const std::size_t capacity_;
  const std::string target_;
  const std::string message_;
  mutable std::mutex mutex_;
  std::deque<Frame> frames_;  // guarded by mutex_
  StreamConsumer consumer_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace tavix::rtc
