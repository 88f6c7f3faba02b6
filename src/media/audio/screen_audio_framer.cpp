/*
 * Takes PCM blocks of varying size and rate and turns them into fixed 10 ms stereo frames for a
 * consumer that runs at its own pace. A chunk is validated, mixed to left/right pairs in
 * `pending_`, interpolated into `output_`, cut into frames and pushed to the queue. `pending_`,
 * `position_` and `output_` survive between calls, so chunk borders leave no gap and chunks must
 * arrive in order. The framer's lock is released before the queue's is taken.
 */
#include "media/audio/screen_audio_framer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace tavix::audio {

// The zero check on `channels` must stay ahead of the modulo, which would otherwise divide by
// zero. An empty block passes, since 0 divides evenly.
Result<void> validate_pcm(std::size_t sample_count, uint32_t sample_rate, std::size_t channels) {
  if (sample_rate == 0) return fail("audio sample rate must be positive");
  if (channels == 0) return fail("audio channel count must be positive");
  if (sample_count % channels != 0)
    return fail("audio sample count " + std::to_string(sample_count) + " is not divisible by " +
                std::to_string(channels) + " channels");
  return {};
}

Result<PcmChunk> PcmChunk::make(std::vector<float> samples, uint32_t sample_rate, std::size_t channels) {
  if (auto ok = validate_pcm(samples.size(), sample_rate, channels); !ok) return fail(ok.error());
  for (float& s : samples) {
    // NaN has no place in audio: it becomes silence rather than a clamp edge.
    s = std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f);
  }
  return PcmChunk{std::move(samples), channels, sample_rate};
}

// The product is checked by division before it is formed, because a wrapped size would allocate a
// short buffer. Zero channels skip that check, give an empty vector and get their error from
// `make`.
Result<PcmChunk> PcmChunk::silence(std::size_t frames, uint32_t sample_rate, std::size_t channels) {
  if (channels != 0 && frames > std::numeric_limits<std::size_t>::max() / channels)
    return fail("audio sample count is too large");
  return make(std::vector<float>(frames * channels, 0.0f), sample_rate, channels);
}

// Dividing by 32767 lets positive full scale reach exactly 1. INT16_MIN needs its own case, as
// -32768 / 32767 would fall just below -1.
float pcm_to_float(int16_t sample) { return sample == INT16_MIN ? -1.0f : static_cast<float>(sample) / 32767.0f; }

// ---- the queue ----

ScreenAudioFrameQueue::ScreenAudioFrameQueue(Executor executor) : notify_(std::move(executor)) {}

void ScreenAudioFrameQueue::push(ScreenAudioFrame frame) {
  // A cheap exit without the lock. The test of `closed_` under the mutex is the one that decides,
  // since `close` may run between the two.
  if (closed_flag_.load()) return;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Making room and appending happen under one lock, so the length stays within the limit. A
    // dropped frame was already counted in `pushed_` and remains counted there.
    if (frames_.size() >= kScreenAudioQueueFrames) {
      frames_.pop_front();
      dropped_.fetch_add(1);
    }
    frames_.push_back(std::move(frame));
    pushed_.fetch_add(1);
  }
  wake();
}

// Keeps handing out queued frames after `close`. An empty result therefore means only "nothing
// now"; `closed()` tells whether more can come.
std::optional<ScreenAudioFrame> ScreenAudioFrameQueue::pop() {
  std::optional<ScreenAudioFrame> out;
  {
    std::lock_guard lock(mutex_);
    if (frames_.empty()) return std::nullopt;
    out = std::move(frames_.front());
    frames_.pop_front();
  }
  popped_.fetch_add(1);
  return out;
}

void ScreenAudioFrameQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Set after `closed_`, so once `closed()` answers true no later push can add a frame, and an
  // empty `pop` after that is final.
  closed_flag_ = true;
  wake();
}

bool ScreenAudioFrameQueue::closed() const { return closed_flag_.load(); }

// The length is read under the lock but the counters are loaded one by one afterwards, so during
// traffic the four values need not add up.
QueueSnapshot ScreenAudioFrameQueue::snapshot() const {
  std::size_t length = 0;
  {
    std::lock_guard lock(mutex_);
    length = frames_.size();
  }
  return {length, pushed_.load(), popped_.load(), dropped_.load()};
}

void ScreenAudioFrameQueue::wake() {
  // A full slot already holds a wake-up for the next wait.
  notify_.ring();
}

Task<void> ScreenAudioFrameQueue::wait() { co_await notify_.wait(); }

// ---- the framer ----

ScreenAudioFramer::ScreenAudioFramer(Executor executor)
    : queue_(std::make_shared<ScreenAudioFrameQueue>(std::move(executor))) {
  output_.reserve(kScreenAudioFrameSamples);
}

namespace {

int16_t to_i16(float value) {
  value = std::clamp(value, -1.0f, 1.0f);
  if (value <= -1.0f) return INT16_MIN;
  const double scaled = std::round(static_cast<double>(value) * 32767.0);  // halves away from zero
  return static_cast<int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

// Rounding in the accumulated position can leave a tiny fraction; up to this size it counts as
// standing exactly on a pair.
constexpr float kFracEpsilon = 1.1920929e-7f;

}  // namespace

Result<std::size_t> frame_10ms(ScreenAudioFramer& framer, const PcmChunk& chunk) {
  std::vector<ScreenAudioFrame> finished;
  {
    std::lock_guard lock(framer.mutex_);
    if (auto ok = validate_pcm(chunk.samples.size(), chunk.sample_rate, chunk.channels); !ok) {
      framer.rejected_chunks_.fetch_add(1);
      return fail(ok.error());
    }
    const std::size_t channels = chunk.channels;
    // Both optionals start empty and compare unequal to a value, so the first chunk also passes
    // through here. Old pairs must go, because their spacing belongs to the old rate.
    if (framer.input_channels_ != channels || framer.input_rate_ != chunk.sample_rate) {
      framer.input_channels_ = channels;
      framer.input_rate_ = chunk.sample_rate;
      framer.pending_.clear();
      framer.position_ = 0.0;
      framer.output_.clear();
    }
    const std::size_t pairs_in = chunk.samples.size() / channels;
    const float* s = chunk.samples.data();
    for (std::size_t f = 0; f < pairs_in; ++f, s += channels) {
      if (channels == 1) {
        framer.pending_.emplace_back(s[0], s[0]);
      } else if (channels == 2) {
        framer.pending_.emplace_back(s[0], s[1]);
      } else {
        // Each side is averaged over its own channel count so that it stays in range. With 5
        // channels, left is the mean of 0, 2 and 4, right the mean of 1 and 3. Three or more
        // channels guarantee that neither divisor is zero.
        float left = 0, right = 0;
        std::size_t nl = 0, nr = 0;
        for (std::size_t c = 0; c < channels; ++c) {
          if (c % 2 == 0) {
            left += s[c];
            ++nl;
          } else {
            right += s[c];
            ++nr;
          }
        }
        framer.pending_.emplace_back(left / static_cast<float>(nl), right / static_cast<float>(nr));
      }
    }

    // Input pairs advanced per output pair: 0.5 for 24 kHz, 2 for 96 kHz.
    const double step = static_cast<double>(chunk.sample_rate) / static_cast<double>(kScreenAudioRate);
    auto& pending = framer.pending_;
    auto& position = framer.position_;
    auto& output = framer.output_;
    // `position` is measured from the front of `pending`. At 24 kHz, pairs A, B give A, the
    // midpoint and B; B then stays with position 0.5 until the next chunk supplies its neighbour.
    while (!pending.empty() && static_cast<std::size_t>(std::floor(position)) < pending.size()) {
      const auto i = static_cast<std::size_t>(std::floor(position));
      const auto frac = static_cast<float>(position - std::trunc(position));
      const auto current = pending[i];
      std::pair<float, float> next = current;
      if (i + 1 < pending.size()) {
        next = pending[i + 1];
      } else if (frac > kFracEpsilon) {
        break;  // the next chunk brings the pair to interpolate against
      }
      output.push_back(to_i16(current.first + (next.first - current.first) * frac));
      output.push_back(to_i16(current.second + (next.second - current.second) * frac));
      position += step;
      // At least one pair is kept, and position holds what could not be erased. At 96 kHz with
      // only C left, position becomes 2 and C stays, so after D and E arrive the next output is E.
      // Subtracting `k` keeps position relative to the new front.
      const std::size_t k = std::min(static_cast<std::size_t>(std::floor(position)), pending.size() - 1);
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(k));
      position -= static_cast<double>(k);
    }
    // Whole frames are copied out first and the remainder is moved once at the end: 2000 samples
    // give two frames and leave 80 for the next call.
    std::size_t cut = 0;
    while (output.size() - cut >= kScreenAudioFrameSamples) {
      finished.emplace_back(output.begin() + static_cast<std::ptrdiff_t>(cut),
                            output.begin() + static_cast<std::ptrdiff_t>(cut + kScreenAudioFrameSamples));
      cut += kScreenAudioFrameSamples;
    }
    output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(cut));
  }
  const std::size_t count = finished.size();
  // The count includes frames that the queue then drops or, once closed, ignores.
  for (auto& frame : finished) framer.queue_->push(std::move(frame));
  if (count > 0) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    framer.last_frame_micros_ = micros < 0 ? 0 : static_cast<uint64_t>(micros);
  }
  return count;
}

}  // namespace tavix::audio
