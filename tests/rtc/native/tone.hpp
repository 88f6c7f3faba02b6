#pragma once
// Test tones and their detection: a sine generator with a running phase,
// and the Goertzel power of one frequency in a block of samples.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace tavix::test {

class Tone {
 public:
  Tone(double frequency, uint32_t sample_rate, double amplitude = 12000.0)
      : step_(2.0 * std::numbers::pi * frequency / sample_rate), amplitude_(amplitude) {}

  // `frames` frames of `channels` interleaved channels, the same on each.
  std::vector<int16_t> next(std::size_t frames, uint32_t channels = 1) {
    std::vector<int16_t> out;
    out.reserve(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
      const auto value = static_cast<int16_t>(std::lround(amplitude_ * std::sin(phase_)));
      phase_ += step_;
      for (uint32_t c = 0; c < channels; ++c) out.push_back(value);
    }
    return out;
  }

 private:
  double phase_ = 0.0;
  double step_;
  double amplitude_;
};

// Power at `frequency` over the first channel of interleaved `samples`.
inline double goertzel(std::span<const int16_t> samples, uint32_t channels, uint32_t sample_rate, double frequency) {
  const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / sample_rate);
  double s1 = 0.0, s2 = 0.0;
  for (std::size_t i = 0; i < samples.size(); i += channels) {
    const double s0 = samples[i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

}  // namespace tavix::test
