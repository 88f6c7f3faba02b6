#include "ai_chat/audio_convert.hpp"

#include <algorithm>
#include <cmath>

namespace tavix::ai_chat::audio {

std::string f32_to_pcm16(const std::vector<float>& samples) {
  std::string out(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float x = std::clamp(samples[i], -1.0f, 1.0f);
    const auto v = static_cast<std::int16_t>(std::clamp(std::lround(x * 32767.0f), -32768L, 32767L));
    const auto u = static_cast<std::uint16_t>(v);
    out[2 * i] = static_cast<char>(u & 0xFF);
    out[2 * i + 1] = static_cast<char>(u >> 8);
  }
  return out;
}

std::vector<float> pcm16_to_f32(std::string_view pcm) {
  std::vector<float> out(pcm.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto u = static_cast<std::uint16_t>(static_cast<unsigned char>(pcm[2 * i]) |
                                              (static_cast<unsigned char>(pcm[2 * i + 1]) << 8));
    out[i] = static_cast<float>(static_cast<std::int16_t>(u)) / 32768.0f;
  }
  return out;
}

std::vector<float> downmix_to_mono(const std::vector<float>& interleaved, std::uint16_t channels) {
  if (channels <= 1) return interleaved;
  std::vector<float> out;
  out.reserve(interleaved.size() / channels + 1);
  for (std::size_t at = 0; at < interleaved.size(); at += channels) {
    const std::size_t end = std::min(interleaved.size(), at + channels);
    float sum = 0;
    for (std::size_t i = at; i < end; ++i) sum += interleaved[i];
    out.push_back(sum / static_cast<float>(end - at));
  }
  return out;
}

std::vector<float> resample(LinearResampler& r, const std::vector<float>& input) {
  std::vector<float> out;
  const std::size_t n = input.size();
  if (n == 0) return out;
  out.reserve(static_cast<std::size_t>(std::floor(static_cast<double>(n) / r.step)) + 2);
  while (r.position < static_cast<double>(n)) {
    const auto i = static_cast<std::size_t>(std::floor(r.position));
    const float a = input[i];
    const float b = i + 1 < n ? input[i + 1] : a;
    const auto fraction = static_cast<float>(r.position - static_cast<double>(i));
    out.push_back(a + (b - a) * fraction);
    r.position += r.step;
  }
  r.position -= static_cast<double>(n);
  return out;
}

}  // namespace tavix::ai_chat::audio
