#pragma once
// Window and system audio between the capture and the native source: the
// capture hands over blocks of any size, rate and channel count; the native
// source behind the share's audio track takes only 10 ms of 16-bit stereo at
// 48 kHz. The framer mixes down to stereo (even channels left, odd right),
// resamples linearly to 48 kHz and cuts 960-sample frames into a queue of at
// most 40 frames (400 ms), which drops its oldest frame when full, so a
// stalled consumer costs old audio rather than latency.
//
// The framer's and the queue's mutexes are leaf locks. One thread (the
// capture worker) frames; one task (the delivery) consumes; anyone may
// close the queue, after which new frames vanish and the consumer ends once
// it took what was queued.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/doorbell.hpp"
#include "base/expected.hpp"
#include "base/runtime.hpp"

namespace tavix::audio {

inline constexpr uint32_t kScreenAudioRate = 48000;
inline constexpr std::size_t kScreenAudioFrameSamples = 960;  // 480 stereo pairs, 10 ms
inline constexpr std::size_t kScreenAudioQueueFrames = 40;

using ScreenAudioFrame = std::vector<int16_t>;  // exactly 960 samples, left first

// Interleaved samples in [-1, 1]. Build one with make or silence; a record
// filled by hand is checked again by frame_10ms.
struct PcmChunk {
  std::vector<float> samples;
  std::size_t channels = 0;
  uint32_t sample_rate = 0;

  // Checks the rate, the channel count and that the samples fill whole
  // sample frames (in that order), then clamps every sample into [-1, 1].
  static Result<PcmChunk> make(std::vector<float> samples, uint32_t sample_rate, std::size_t channels);
  static Result<PcmChunk> silence(std::size_t frames, uint32_t sample_rate, std::size_t channels);
};

// The checks of PcmChunk::make, as texts.
Result<void> validate_pcm(std::size_t sample_count, uint32_t sample_rate, std::size_t channels);

// -32768 is exactly -1; every other value s / 32767 (the capture's rule).
float pcm_to_float(int16_t sample);

struct QueueSnapshot {
  std::size_t length = 0;
  uint64_t pushed = 0;
  uint64_t popped = 0;
  uint64_t dropped = 0;
};

class ScreenAudioFrameQueue {
 public:
  explicit ScreenAudioFrameQueue(Executor executor);

  // Drops the oldest frame when 40 are queued; does nothing once closed.
  void push(ScreenAudioFrame frame);
  std::optional<ScreenAudioFrame> pop();
  // Sets closed and wakes the consumer.
  void close();
  bool closed() const;
  QueueSnapshot snapshot() const;
  // Resolves on the next push or close; one given while nobody waited is
  // kept for the next wait.
  Task<void> wait();
  // Wakes the consumer without a frame (its owner cancels it).
  void wake();

 private:
  mutable std::mutex mutex_;
  std::deque<ScreenAudioFrame> frames_;  // guarded by mutex_
  bool closed_ = false;                  // guarded by mutex_
  std::atomic<bool> closed_flag_{false};
  std::atomic<uint64_t> pushed_{0};
  std::atomic<uint64_t> popped_{0};
  std::atomic<uint64_t> dropped_{0};
  Doorbell notify_;  // one stored wake-up
};

class ScreenAudioFramer {
 public:
  explicit ScreenAudioFramer(Executor executor = process_runtime().executor());
  const std::shared_ptr<ScreenAudioFrameQueue>& queue() const { return queue_; }
  uint64_t rejected_chunks() const { return rejected_chunks_.load(); }
  // Microseconds since the Unix epoch of the latest finished frame; 0 before.
  uint64_t last_frame_micros() const { return last_frame_micros_.load(); }

 private:
  friend Result<std::size_t> frame_10ms(ScreenAudioFramer& framer, const PcmChunk& chunk);
  std::shared_ptr<ScreenAudioFrameQueue> queue_;
  std::mutex mutex_;
  std::optional<std::size_t> input_channels_;    // guarded by mutex_
  std::optional<uint32_t> input_rate_;           // guarded by mutex_
  std::deque<std::pair<float, float>> pending_;  // guarded by mutex_
  double position_ = 0.0;                        // guarded by mutex_
  std::vector<int16_t> output_;                  // guarded by mutex_
  std::atomic<uint64_t> rejected_chunks_{0};
  std::atomic<uint64_t> last_frame_micros_{0};
};

// Frames `chunk` into the framer's queue; answers how many 10 ms frames it
// finished, or the chunk's validation error (counted in rejected_chunks,
// with the framer unchanged). A new rate or channel count starts over,
// discarding what waited from the old format.
Result<std::size_t> frame_10ms(ScreenAudioFramer& framer, const PcmChunk& chunk);

}  // namespace tavix::audio
