// The assistant's sound on this machine against a private PulseAudio with
// two null sinks ("alpha", the default, and "beta"): the push-to-talk
// capture of the default source turned into 16 kHz chunks, following the
// default when it moves, and the local playout of the model's voice on the
// default sink, read back from its monitor. The playout queue's priming and
// running dry are checked on their own.
#include "ai_chat/voice_audio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "../platform/pulse_audio/pulse_daemon.hpp"
#include "tavix_test/log_capture.hpp"
#include "tests/rtc/native/tone.hpp"

namespace tavix::ai_chat::audio {
namespace {

using namespace std::chrono_literals;
using test::eventually;

struct Chunks {
  std::mutex mutex;
  std::vector<std::size_t> sizes;
  std::vector<int16_t> samples;
  void add(std::string_view pcm) {
    std::lock_guard lock(mutex);
    sizes.push_back(pcm.size());
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2)
      samples.push_back(
          static_cast<int16_t>(static_cast<std::uint8_t>(pcm[i]) | (static_cast<std::uint8_t>(pcm[i + 1]) << 8)));
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
  std::vector<int16_t> last(std::size_t n) {
    std::lock_guard lock(mutex);
    const std::size_t from = samples.size() > n ? samples.size() - n : 0;
    return {samples.begin() + static_cast<std::ptrdiff_t>(from), samples.end()};
  }
};

// Strong at `frequency`, weak at the others.
void expect_tone(const std::vector<int16_t>& samples, std::uint32_t rate, double frequency,
                 std::initializer_list<double> others) {
  ASSERT_FALSE(samples.empty());
  const double at = test::goertzel(samples, 1, rate, frequency);
  for (double other : others) EXPECT_GT(at, 50.0 * test::goertzel(samples, 1, rate, other)) << "at " << other;
}

class AssistantAudio : public test::PulseDaemonTest {
 protected:
  // A tone played into `sink` until the player goes.
  std::unique_ptr<platform::pulse_audio::Stream> play_tone(const std::string& sink, double frequency) {
    auto tone = std::make_shared<test::Tone>(frequency, 48000);
    auto player = connection().open_playback(sink, {48000, 2}, [tone](std::span<int16_t> block) {
      const auto samples = tone->next(block.size() / 2, 2);
      std::copy(samples.begin(), samples.end(), block.begin());
    });
    EXPECT_TRUE(player.has_value()) << player.error();
    return player ? std::move(*player) : nullptr;
  }
};

TEST_F(AssistantAudio, PushToTalkTurnsTheDefaultSourceInto16kHzChunksAndFollowsTheDefault) {
  test::LogCapture logs;
  auto on_alpha = play_tone("alpha", 440);
  auto on_beta = play_tone("beta", 1000);
  Chunks chunks;
  PushToTalkCapture capture([&](std::string_view pcm) { chunks.add(pcm); });
  capture.open();
  capture.open();  // keeps the first stream
  ASSERT_TRUE(capture.is_open());
  EXPECT_EQ(logs.count("ai_chat: push-to-talk capture on alpha.monitor"), 1u);

  ASSERT_TRUE(eventually([&] { return chunks.count() >= 16000; }, 10s)) << "a second of model audio";
  expect_tone(chunks.last(8000), kModelInputRate, 440, {220, 1000, 3000});
  {
    // One device block gives one chunk: 10 ms, 160 samples at 16 kHz (the
    // resampler's carried fraction may add one).
    std::lock_guard lock(chunks.mutex);
    for (std::size_t size : chunks.sizes) {
      EXPECT_GE(size, 318u);
      EXPECT_LE(size, 322u);
    }
  }

  // Opened on the empty id, the capture moves with the default source.
  ASSERT_TRUE(connection().set_default_capture_device("beta.monitor").has_value());
  const std::size_t at_switch = chunks.count();
  ASSERT_TRUE(eventually([&] { return chunks.count() >= at_switch + 16000; }, 10s));
  expect_tone(chunks.last(4000), kModelInputRate, 1000, {440, 500, 2000});

  capture.close();
  EXPECT_FALSE(capture.is_open());
  const std::size_t at_close = chunks.count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(chunks.count(), at_close);
  capture.close();  // nothing open: nothing happens
}

TEST_F(AssistantAudio, TheModelsVoicePlaysOnTheDefaultSinkAndAStopSilencesIt) {
  auto format = connection().default_device_format(platform::pulse_audio::AudioDirection::Playout);
  ASSERT_TRUE(format.has_value()) << format.error();
  Chunks heard;
  auto monitor = connection().open_capture("alpha.monitor", {16000, 1}, [&](std::span<const int16_t> block) {
    std::string pcm(reinterpret_cast<const char*>(block.data()), block.size() * 2);
    heard.add(pcm);
  });
  ASSERT_TRUE(monitor.has_value()) << monitor.error();

  LocalVoicePlayout playout;
  playout.play(std::string(1, '\x10'));  // one byte: nothing to play
  EXPECT_FALSE(playout.is_open());

  test::Tone tone(600, kModelVoiceRate);
  for (int i = 0; i < 100; ++i) {  // 2 s of voice, as the model sends it
    const auto samples = tone.next(480);
    playout.play(std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2));
  }
  EXPECT_TRUE(playout.audible());
  auto loud = [&] {
    const auto recent = heard.last(1600);
    return std::any_of(recent.begin(), recent.end(), [](int16_t s) { return std::abs(s) > 3000; });
  };
  ASSERT_TRUE(eventually(loud, 5s)) << "the voice on alpha's monitor";
  std::this_thread::sleep_for(300ms);
  expect_tone(heard.last(4000), 16000, 600, {300, 1200, 2000});

  playout.stop();
  EXPECT_FALSE(playout.audible());
  EXPECT_FALSE(playout.is_open());
  std::this_thread::sleep_for(300ms);  // what the server still held drains
  const std::size_t at_quiet = heard.count();
  ASSERT_TRUE(eventually([&] { return heard.count() >= at_quiet + 3200; }, 5s));
  const auto after = heard.last(3200);
  EXPECT_TRUE(std::none_of(after.begin(), after.end(), [](int16_t s) { return std::abs(s) > 300; }))
      << "an interruption silences the playout at once, without draining its queue";
}

TEST(AssistantAudioWithoutServer, PushToTalkWarnsAndThePlayoutDropsTheChunk) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/tavix-no-sound-server", 1);
  test::LogCapture logs;
  PushToTalkCapture capture([](std::string_view) {});
  capture.open();
  EXPECT_FALSE(capture.is_open());
  EXPECT_EQ(logs.count("ai_chat: no input device -- push-to-talk cannot capture"), 1u);
  LocalVoicePlayout playout;
  playout.play(std::string(9600, '\x01'));
  EXPECT_FALSE(playout.is_open());
  EXPECT_FALSE(playout.audible());
  ::unsetenv("PULSE_SERVER");
}

TEST(PlayoutQueue, PrimesAt2880SamplesWritesMonoToEveryChannelAndWaitsAgainWhenDry) {
  std::atomic<bool> audible{false};
  PlayoutQueue q(&audible);
  // A 48 kHz device: 1,439 of the model's samples are not enough, 1,440 are.
  LinearResampler r{0.5, 0.0};
  q.push(resample(r, std::vector<float>(1439, 0.25f)));
  std::vector<float> buffer(8, 1.0f);
  q.fill(buffer, 2);
  EXPECT_EQ(buffer, std::vector<float>(8, 0.0f)) << "silence while unprimed";
  EXPECT_FALSE(audible.load());
  q.push(resample(r, std::vector<float>(1, 0.25f)));
  EXPECT_TRUE(q.primed());
  EXPECT_TRUE(audible.load());

  q.clear();
  q.push(std::vector<float>(2877, 0.0f));
  q.push({0.1f, 0.2f, 0.3f});
  std::vector<float> big(2877 * 2);
  q.fill(big, 2);
  std::vector<float> tail(6, 1.0f);
  q.push({});
  // Dry in the middle of a buffer: three frames of voice, then silence.
  std::vector<float> three_channels(12, 1.0f);
  q.fill(three_channels, 3);
  EXPECT_EQ(three_channels, (std::vector<float>{0.1f, 0.1f, 0.1f, 0.2f, 0.2f, 0.2f, 0.3f, 0.3f, 0.3f, 0, 0, 0}));
  EXPECT_FALSE(q.primed());
  EXPECT_FALSE(audible.load());
  q.push(std::vector<float>(100, 0.5f));
  q.fill(tail, 2);
  EXPECT_EQ(tail, std::vector<float>(6, 0.0f)) << "after running dry, 2,880 samples must gather again";
}

TEST(CaptureConverter, DeviceBlocksToModelChunks) {
  struct Row {
    std::uint32_t rate;
    std::uint16_t channels;
    std::vector<float> block;
    std::vector<int16_t> expected;
  };
  const std::vector<Row> rows = {
      // 16 kHz mono passes through, apart from the PCM conversion.
      {16000, 1, {0.5f, -0.5f, 1.5f}, {16384, -16384, 32767}},
      // Stereo is averaged first, then taken every third sample at 48 kHz.
      {48000, 2, {0.2f, 0.4f, 1, 1, 1, 1, 0.5f, 0.5f, 0, 0, 0, 0}, {9830, 16384}},
      // Three channels; a short last frame is averaged over what it holds.
      {16000, 3, {0.3f, 0.6f, 0.9f, 0.5f}, {19660, 16384}},
  };
  for (const auto& row : rows) {
    CaptureConverter c(row.rate, row.channels);
    const auto pcm = c.convert(row.block);
    std::vector<int16_t> got(pcm.size() / 2);
    std::memcpy(got.data(), pcm.data(), pcm.size());
    EXPECT_EQ(got, row.expected) << row.rate << " Hz, " << row.channels << " channels";
  }
  CaptureConverter at48k(48000, 1);
  EXPECT_EQ(at48k.convert(std::vector<float>(480, 0.1f)).size(), 320u);
  EXPECT_EQ(at48k.convert(std::vector<float>(1, 0.1f)).size(), 2u);
  EXPECT_EQ(at48k.convert(std::vector<float>(2, 0.1f)).size(), 0u) << "the position carried past this block";
}

}  // namespace
}  // namespace tavix::ai_chat::audio
