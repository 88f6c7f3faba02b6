#pragma once
// The assistant's sample conversions: float samples and 16-bit
// little-endian PCM, down-mixing to mono, and a linear resampler that
// carries its fractional read position from one block to the next (no
// look-ahead, no filtering: a block's last sample is held).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::ai_chat::audio {

// Clamped to [-1, 1], full scale ±32767, halves away from zero.
std::string f32_to_pcm16(const std::vector<float>& samples);
// Each pair divided by 32768; a final odd byte is ignored.
std::vector<float> pcm16_to_f32(std::string_view pcm);
// The mean of each frame of `channels` samples (the last frame may be short).
std::vector<float> downmix_to_mono(const std::vector<float>& interleaved, std::uint16_t channels);

struct LinearResampler {
  double step = 1.0;      // input samples per output sample
  double position = 0.0;  // into the next input block
};
std::vector<float> resample(LinearResampler& r, const std::vector<float>& input);

}  // namespace tavix::ai_chat::audio
