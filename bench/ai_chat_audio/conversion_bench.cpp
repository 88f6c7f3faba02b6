// CPU per block of the assistant's conversion paths, on made-up audio:
//   capture: one 10 ms device block (float, interleaved) to a 16 kHz PCM chunk
//   playout: one 20 ms model chunk (24 kHz PCM) to samples at the device rate
// Prints the median and the 99th percentile over many blocks.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ai_chat/audio_convert.hpp"
#include "ai_chat/voice_audio.hpp"

namespace audio = tavix::ai_chat::audio;
using Clock = std::chrono::steady_clock;

namespace {

void report(const char* what, std::vector<double>& ns) {
  std::sort(ns.begin(), ns.end());
  std::printf("%-44s p50 %8.0f ns   p99 %8.0f ns\n", what, ns[ns.size() / 2], ns[ns.size() * 99 / 100]);
}

std::vector<float> tone(std::size_t frames, unsigned channels, double rate) {
  std::vector<float> out;
  for (std::size_t i = 0; i < frames; ++i)
    for (unsigned c = 0; c < channels; ++c)
      out.push_back(static_cast<float>(0.5 * std::sin(i * 2 * M_PI * 440 / rate)));
  return out;
}

}  // namespace

int main() {
  constexpr int kBlocks = 20000;
  struct Device {
    const char* name;
    unsigned rate;
    unsigned channels;
  };
  for (const Device& d : {Device{"capture 48 kHz stereo block -> 16 kHz chunk", 48000, 2},
                          Device{"capture 44.1 kHz stereo block -> 16 kHz chunk", 44100, 2},
                          Device{"capture 16 kHz mono block -> 16 kHz chunk", 16000, 1}}) {
    audio::CaptureConverter converter(d.rate, static_cast<std::uint16_t>(d.channels));
    const auto block = tone(d.rate / 100, d.channels, d.rate);
    std::vector<double> ns;
    std::size_t bytes = 0;
    for (int i = 0; i < kBlocks; ++i) {
      const auto t0 = Clock::now();
      bytes += converter.convert(block).size();
      ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
    report(d.name, ns);
    if (bytes == 0) return 1;
  }
  for (unsigned rate : {48000u, 44100u}) {
    const auto model = audio::f32_to_pcm16(tone(480, 1, 24000));  // 20 ms at 24 kHz
    audio::LinearResampler r{24000.0 / rate, 0.0};
    std::vector<double> ns;
    std::size_t samples = 0;
    for (int i = 0; i < kBlocks; ++i) {
      const auto t0 = Clock::now();
      samples += audio::resample(r, audio::pcm16_to_f32(model)).size();
      ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
    const std::string name = "playout 20 ms model chunk -> " + std::to_string(rate) + " Hz";
    report(name.c_str(), ns);
    if (samples == 0) return 1;
  }
  return 0;
}
