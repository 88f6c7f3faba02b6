/*
 * Checks the audio helpers with small hand-computed blocks: float to 16-bit PCM and back,
 * downmixing, and a linear resampler whose position is carried from one call to the next. The
 * resampler checks depend on their order, since each block starts where the last one left the
 * position.
 */
#include "ai_chat/audio_convert.hpp"

#include <gtest/gtest.h>

namespace tavix::ai_chat::audio {
namespace {

// The unsigned casts keep bytes of 0x80 and above from sign-extending over the other half of the
// sample.
std::vector<int> as_ints(const std::string& pcm) {
  std::vector<int> out;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2)
    out.push_back(
        static_cast<std::int16_t>(static_cast<unsigned char>(pcm[i]) | (static_cast<unsigned char>(pcm[i + 1]) << 8)));
  return out;
}

TEST(AudioConvert, FloatAndPcmBothWays) {
  // Input is clamped to ±1 and scaled by 32767, so 0.5 gives 16383.5, rounded to 16384. The way
  // back divides by 32768, so -32768 becomes exactly -1.
  EXPECT_EQ(as_ints(f32_to_pcm16({1.5f, -1.5f, -1.0f, 1.0f, 0.5f, -0.5f, 0.0f})),
            (std::vector<int>{32767, -32767, -32767, 32767, 16384, -16384, 0}));
  EXPECT_EQ(f32_to_pcm16({0.5f}), std::string("\x00\x40", 2));  // little-endian
  const auto back = pcm16_to_f32(std::string("\x00\x80\xff\x7f\x01", 5));
  ASSERT_EQ(back.size(), 2u);  // the odd byte is ignored
  EXPECT_EQ(back[0], -1.0f);
  EXPECT_EQ(back[1], 32767.0f / 32768.0f);
}

// In the three-channel case the leftover 0.5 is averaged over the one sample present, not over
// three.
TEST(AudioConvert, DownmixTakesEachFramesMean) {
  const struct {
    std::vector<float> in;
    std::uint16_t channels;
    std::vector<float> out;
  } cases[] = {
      {{0.2f, 0.4f, 1.0f, 0.0f}, 2, {0.3f, 0.5f}},
      {{0.3f, 0.6f, 0.9f, 0.5f}, 3, {0.6f, 0.5f}},
      {{0.1f, 0.2f}, 1, {0.1f, 0.2f}},
      {{}, 2, {}},
  };
  for (const auto& c : cases) {
    const auto got = downmix_to_mono(c.in, c.channels);
    ASSERT_EQ(got.size(), c.out.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.out[i], 1e-6);
  }
}

TEST(AudioConvert, TheResamplerCarriesItsPositionAcrossBlocks) {
  std::vector<float> ramp(481);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);

  LinearResampler down{3.0, 0.0};
  auto out = resample(down, std::vector<float>(ramp.begin(), ramp.begin() + 480));
  ASSERT_EQ(out.size(), 160u);
  EXPECT_EQ(out[1], 3.0f);
  EXPECT_EQ(out[159], 477.0f);
  EXPECT_EQ(down.position, 0.0);
  // Reads 0, 3, ... 480, which is 161 samples; the next read at 483 lies 2 past the 481-sample
  // block.
  out = resample(down, ramp);
  EXPECT_EQ(out.size(), 161u);
  EXPECT_EQ(down.position, 2.0);
  // The next block starts two samples in.
  out = resample(down, {10.0f, 11.0f, 12.0f, 13.0f});
  // Reading starts at index 2 and would go on at 5, one past the four samples.
  EXPECT_EQ(out, (std::vector<float>{12.0f}));
  EXPECT_EQ(down.position, 1.0);

  LinearResampler up{0.5, 0.0};
  // The read at 1.5 has no right neighbour, so the last sample is held.
  EXPECT_EQ(resample(up, {0.0f, 1.0f}), (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));
  EXPECT_EQ(up.position, 0.0);
  EXPECT_TRUE(resample(up, {}).empty());
  EXPECT_EQ(up.position, 0.0);

  LinearResampler same{1.0, 0.0};
  EXPECT_EQ(resample(same, {0.25f, -0.5f, 1.0f}), (std::vector<float>{0.25f, -0.5f, 1.0f}));

  // 24 kHz model audio to a 48 kHz device and back keeps the length.
  LinearResampler to48{24000.0 / 48000.0, 0.0}, to24{48000.0 / 24000.0, 0.0};
  const auto doubled = resample(to48, std::vector<float>(240, 0.1f));
  EXPECT_EQ(doubled.size(), 480u);
  EXPECT_EQ(resample(to24, doubled).size(), 240u);
}

}  // namespace
}  // namespace tavix::ai_chat::audio
