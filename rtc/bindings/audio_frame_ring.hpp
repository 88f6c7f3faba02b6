#pragma once
// The bounded queue of a remote audio stream: a ring of n frames between
// the engine's audio thread (producer) and the consumer task. The producer
// stores under its own lock and the consumer takes under its own, so
// neither waits for the other on the common path. When the ring is full the
// producer removes the oldest frame under the consumer's lock and tries
// again: a slow consumer always sees recent audio.
//
// Drops are counted; the 1st and every 100th is logged at WARN. When the
// consumer has emptied the ring between the producer's two steps, nothing
// is dropped: the new frame is stored on the next try (dropping it would
// lose audio that fits).

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/check.hpp"
#include "rtc/bindings/stream_consumer.hpp"

namespace tavix::rtc {

template <class Frame>
class FrameRing {
 public:
  using Waker = StreamConsumer::Waker;
  using Poll = StreamPoll<Frame>;

  FrameRing(std::size_t capacity, std::string overflow_target, std::string overflow_message)
      : slots_(capacity),
        capacity_(capacity),
        target_(std::move(overflow_target)),
        message_(std::move(overflow_message)) {
    TAVIX_CHECK(capacity >= 1);
  }

  // Producer side. A frame arriving after close() is dropped uncounted.
  void push(Frame frame) {
    if (closed_.load(std::memory_order_relaxed)) return;
    for (;;) {
      {
        std::lock_guard lock(producer_mutex_);
        if (try_store(frame)) break;
      }
      std::optional<Frame> oldest;
      {
        std::lock_guard lock(consumer_mutex_);
        oldest = take_locked();
      }
      // The consumer emptied the ring meanwhile: there is room now.
      if (!oldest) continue;
      log_stream_drop(target_, message_, dropped_.fetch_add(1) + 1);
    }
    consumer_.wake();
  }

  std::optional<Frame> try_pop() {
    std::lock_guard lock(consumer_mutex_);
    return take_locked();
  }

  // Consumer side: the next frame; or none yet, with `waker` stored to be
  // called once a frame arrives or the ring closes; or ended.
  Poll poll(const Waker& waker) {
    return consumer_.poll<Frame>([this] { return try_pop(); }, closed_, waker);
  }

  // Ends the stream: wakes the consumer and drops every queued frame.
  void close() {
    closed_.store(true);
    consumer_.wake();
    while (try_pop()) {
    }
  }

  bool closed() const { return closed_.load(); }
  uint64_t dropped_frames() const { return dropped_.load(); }
  std::size_t size() const {
    const std::size_t w = write_.load(std::memory_order_acquire);
    const std::size_t r = read_.load(std::memory_order_acquire);
    return distance(r, w);
  }
  std::size_t capacity() const { return capacity_; }

 private:
  // Positions run over [0, 2n): equal is empty, n apart is full.
  std::size_t distance(std::size_t from, std::size_t to) const {
    return to >= from ? to - from : to + 2 * capacity_ - from;
  }
  std::size_t advance(std::size_t position) const { return position + 1 == 2 * capacity_ ? 0 : position + 1; }
  std::size_t slot(std::size_t position) const { return position < capacity_ ? position : position - capacity_; }

  // Under producer_mutex_. Leaves `frame` alone when the ring is full.
  bool try_store(Frame& frame) {
    const std::size_t w = write_.load(std::memory_order_relaxed);
    const std::size_t r = read_.load(std::memory_order_acquire);
    if (distance(r, w) == capacity_) return false;
    slots_[slot(w)] = std::move(frame);
    write_.store(advance(w), std::memory_order_release);
    return true;
  }

  // Under consumer_mutex_.
  std::optional<Frame> take_locked() {
    const std::size_t r = read_.load(std::memory_order_relaxed);
    const std::size_t w = write_.load(std::memory_order_acquire);
    if (r == w) return std::nullopt;
    std::optional<Frame> frame = std::move(slots_[slot(r)]);
    slots_[slot(r)].reset();
    read_.store(advance(r), std::memory_order_release);
    return frame;
  }

  std::vector<std::optional<Frame>> slots_;
  const std::size_t capacity_;
  const std::string target_;
  const std::string message_;
  std::mutex producer_mutex_;
  std::mutex consumer_mutex_;
  std::atomic<std::size_t> write_{0};  // written under producer_mutex_
  std::atomic<std::size_t> read_{0};   // written under consumer_mutex_
  StreamConsumer consumer_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace tavix::rtc
