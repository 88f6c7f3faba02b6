// The audio device proxy: which device plays and records as the core takes
// and gives back references and switches the routing, over a synthetic
// device and a fake platform device.
#include <gtest/gtest.h>

#include <api/make_ref_counted.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "rtc/native/audio_device.hpp"
#include "rtc/native/audio_device_module.hpp"
#include "rtc/native/webrtc.hpp"
#include "tavix_test/eventually.hpp"

namespace lf = livekit_ffi;
using namespace std::chrono_literals;

namespace {

// A platform device that only keeps its state and counts starts.
class FakePlatform : public lf::SyntheticAudioDevice {
 public:
  FakePlatform() : lf::SyntheticAudioDevice(&lf::audio_task_queue_factory()) {}

  int init_result = 0;
  int start_playout_result = 0;
  int playout_starts = 0;
  int recording_starts = 0;
  bool playing = false, playout_initialized = false;
  bool recording = false, recording_initialized = false;
  webrtc::AudioTransport* callback = nullptr;  // what the proxy registered

  int32_t RegisterAudioCallback(webrtc::AudioTransport* audio_callback) override {
    callback = audio_callback;
    return 0;
  }
  int32_t Init() override { return init_result; }
  int32_t Terminate() override { return 0; }
  bool Initialized() const override { return true; }
  int32_t ActiveAudioLayer(AudioLayer* layer) const override {
    *layer = kLinuxPulseAudio;
    return 0;
  }
  int16_t PlayoutDevices() override { return 3; }
  int32_t InitPlayout() override {
    playout_initialized = true;
    return 0;
  }
  bool PlayoutIsInitialized() const override { return playout_initialized; }
  int32_t StartPlayout() override {
    ++playout_starts;
    if (start_playout_result != 0) return start_playout_result;
    playing = true;
    return 0;
  }
  int32_t StopPlayout() override {
    playing = playout_initialized = false;
    return 0;
  }
  bool Playing() const override { return playing; }
  int32_t InitRecording() override {
    recording_initialized = true;
    return 0;
  }
  bool RecordingIsInitialized() const override { return recording_initialized; }
  int32_t StartRecording() override {
    ++recording_starts;
    recording = true;
    return 0;
  }
  int32_t StopRecording() override {
    recording = recording_initialized = false;
    return 0;
  }
  bool Recording() const override { return recording; }
};

// Counts the pulls of mixed playout and the recorded blocks handed to it.
struct CountingTransport : webrtc::AudioTransport {
  std::atomic<int> pulls{0};
  std::atomic<int> recorded{0};
  int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t, int32_t, uint32_t, bool,
                                  uint32_t&) override {
    recorded++;
    return 0;
  }
  int32_t NeedMorePlayData(size_t samples, size_t, size_t channels, uint32_t rate, void*, size_t& out, int64_t*,
                           int64_t*) override {
    EXPECT_EQ(samples, 480u);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(rate, 48000u);
    out = samples;
    pulls++;
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}
};

struct EngineLog {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::unique_ptr<lf::LogSink> sink = lf::new_log_sink([this](std::string message, lf::LogSeverity) {
    if (message.find("AdmProxy") == std::string::npos) return;
    std::lock_guard lock(mutex);
    lines.push_back(std::move(message));
  });
  int count(const std::string& text) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos;
    return n;
  }
};

struct ProxyTest : ::testing::Test {
  rtc::scoped_refptr<FakePlatform> platform = rtc::make_ref_counted<FakePlatform>();
  rtc::scoped_refptr<lf::AdmProxy> proxy;
  CountingTransport transport;
  EngineLog log;

  void make_proxy() {
    proxy = rtc::make_ref_counted<lf::AdmProxy>(
        &lf::audio_task_queue_factory(),
        [this]() -> rtc::scoped_refptr<webrtc::AudioDeviceModule> { return platform; });
    proxy->RegisterAudioCallback(&transport);
  }
  void SetUp() override { make_proxy(); }
  void TearDown() override {
    if (proxy) proxy->RegisterAudioCallback(nullptr);
  }
};

// Keeps what a track's sink is given.
struct RecordingSink : webrtc::AudioTrackSinkInterface {
  struct Block {
    std::vector<int16_t> samples;
    int bits = 0, rate = 0;
    size_t channels = 0, frames = 0;
  };
  std::vector<Block> blocks;
  void OnData(const void* data, int bits, int rate, size_t channels, size_t frames) override {
    const auto* first = static_cast<const int16_t*>(data);
    blocks.push_back({std::vector<int16_t>(first, first + frames * channels), bits, rate, channels, frames});
  }
};

using tavix::test::eventually;

}  // namespace

// What the platform device records goes to the microphone sources alone,
// never to the engine's transport (which would hand it to every sending
// stream); its playout requests still reach the engine.
TEST_F(ProxyTest, RecordedBlocksGoToTheMicrophoneSourcesAndPlayoutToTheEngine) {
  ASSERT_NE(platform->callback, nullptr);
  ASSERT_NE(platform->callback, &transport) << "the platform device must not report to the engine directly";
  auto* device = platform->callback;
  auto record = [&](const std::vector<int16_t>& block, size_t channels, size_t bytes_per_frame) {
    uint32_t level = 7;
    return device->RecordedDataIsAvailable(block.data(), block.size() / channels, bytes_per_frame, channels, 48000, 0,
                                           0, 0, false, level);
  };
  std::vector<int16_t> block(480);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i * 13);

  EXPECT_EQ(record(block, 1, 2), 0) << "no source yet: the block is dropped";
  RecordingSink first_sink, second_sink;
  auto first = proxy->create_microphone_source({});
  auto second = proxy->create_microphone_source({});
  first->AddSink(&first_sink);
  first->AddSink(&first_sink);  // once only
  second->AddSink(&second_sink);
  EXPECT_EQ(first->state(), webrtc::MediaSourceInterface::kLive);

  EXPECT_EQ(record(block, 1, 2), 0);
  ASSERT_EQ(first_sink.blocks.size(), 1u);
  ASSERT_EQ(second_sink.blocks.size(), 1u);
  const auto& got = first_sink.blocks[0];
  EXPECT_EQ(got.samples, block) << "without processing the block goes on as recorded";
  EXPECT_EQ(got.bits, 16);
  EXPECT_EQ(got.rate, 48000);
  EXPECT_EQ(got.channels, 1u);
  EXPECT_EQ(got.frames, 480u);

  // A block whose frame size does not match its channels is refused.
  EXPECT_EQ(record(block, 2, 2), -1);
  EXPECT_EQ(first_sink.blocks.size(), 1u);

  // A removed sink and a released source get nothing more.
  second->RemoveSink(&second_sink);
  first = nullptr;
  EXPECT_EQ(record(block, 1, 2), 0);
  EXPECT_EQ(first_sink.blocks.size(), 1u);
  EXPECT_EQ(second_sink.blocks.size(), 1u);
  EXPECT_EQ(transport.recorded.load(), 0);

  std::vector<int16_t> playout(960);
  size_t out = 0;
  int64_t elapsed = 0, ntp = 0;
  EXPECT_EQ(device->NeedMorePlayData(480, 4, 2, 48000, playout.data(), out, &elapsed, &ntp), 0);
  EXPECT_EQ(transport.pulls.load(), 1);
  EXPECT_EQ(out, 480u);

  proxy->RegisterAudioCallback(nullptr);
  EXPECT_EQ(platform->callback, nullptr);
}

TEST_F(ProxyTest, BeforeAnyAcquireTheSyntheticDevicePlaysAndNothingRecords) {
  EXPECT_EQ(proxy->StartPlayout(), 0);
  EXPECT_TRUE(proxy->Playing());
  EXPECT_FALSE(platform->playing);
  ASSERT_TRUE(eventually([&] { return transport.pulls.load() >= 5; }));  // every 10 ms

  EXPECT_EQ(proxy->InitRecording(), 0);
  EXPECT_EQ(proxy->StartRecording(), 0);
  EXPECT_FALSE(proxy->Recording());
  EXPECT_EQ(platform->recording_starts, 0);

  // Platform-only queries reach the platform device whatever the routing.
  EXPECT_EQ(proxy->PlayoutDevices(), 3);
  EXPECT_EQ(proxy->StopPlayout(), 0);
  EXPECT_FALSE(proxy->Playing());
  EXPECT_EQ(proxy->StopPlayout(), 0);  // stopping twice is fine
}

TEST_F(ProxyTest, PlayoutMovesToThePlatformWhileAReferenceIsHeld) {
  ASSERT_EQ(proxy->StartPlayout(), 0);
  ASSERT_TRUE(proxy->AcquirePlatformAdm());
  EXPECT_TRUE(proxy->synthetic_device()->Playing());  // routing flags still off
  proxy->set_recording_on_platform(true);
  proxy->set_playout_on_platform(true);
  EXPECT_FALSE(proxy->synthetic_device()->Playing());
  EXPECT_TRUE(platform->playing);
  EXPECT_TRUE(proxy->Playing());
  EXPECT_EQ(platform->recording_starts, 0);  // the engine has not asked to record

  // Setting a flag to its value changes nothing, not even a restart.
  proxy->set_playout_on_platform(true);
  EXPECT_EQ(platform->playout_starts, 1);

  // A second reference only counts; the last release moves playout back.
  ASSERT_TRUE(proxy->AcquirePlatformAdm());
  EXPECT_EQ(proxy->platform_ref_count(), 2);
  proxy->ReleasePlatformAdm();
  EXPECT_TRUE(platform->playing);
  proxy->ReleasePlatformAdm();
  EXPECT_EQ(proxy->platform_ref_count(), 0);
  EXPECT_FALSE(platform->playing);
  EXPECT_TRUE(proxy->synthetic_device()->Playing());
  proxy->ReleasePlatformAdm();
  EXPECT_EQ(proxy->platform_ref_count(), 0);
  EXPECT_EQ(log.count("AdmProxy::ReleasePlatformAdm() called with ref_count=0"), 1);
}

// The engine asks to record once, when its first sender starts. Capture
// must follow every later switch onto the platform device, or the
// microphone stays silent for the rest of the call.
TEST_F(ProxyTest, CaptureRestartsAfterEverySwitchBackToThePlatform) {
  ASSERT_EQ(proxy->InitRecording(), 0);
  ASSERT_EQ(proxy->StartRecording(), 0);  // before any acquire: nothing records yet
  EXPECT_FALSE(proxy->Recording());

  ASSERT_TRUE(proxy->AcquirePlatformAdm());
  proxy->set_recording_on_platform(true);
  EXPECT_TRUE(platform->recording);
  EXPECT_TRUE(proxy->Recording());

  proxy->ReleasePlatformAdm();
  EXPECT_FALSE(platform->recording);
  EXPECT_FALSE(proxy->Recording());
  ASSERT_TRUE(proxy->AcquirePlatformAdm());  // re-acquire
  EXPECT_TRUE(platform->recording);

  proxy->set_recording_on_platform(false);
  EXPECT_FALSE(platform->recording);
  proxy->set_recording_on_platform(true);  // recording allowed again
  EXPECT_TRUE(platform->recording);
  EXPECT_EQ(platform->recording_starts, 3);

  // Once the engine stops recording, no switch starts it again.
  EXPECT_EQ(proxy->StopRecording(), 0);
  proxy->ReleasePlatformAdm();
  ASSERT_TRUE(proxy->AcquirePlatformAdm());
  EXPECT_FALSE(platform->recording);
  proxy->ReleasePlatformAdm();
}

TEST_F(ProxyTest, APlatformPlayoutThatWillNotStartIsRetriedOnceThenReported) {
  ASSERT_EQ(proxy->StartPlayout(), 0);
  platform->start_playout_result = -1;
  ASSERT_TRUE(proxy->AcquirePlatformAdm());
  proxy->set_playout_on_platform(true);
  EXPECT_EQ(platform->playout_starts, 2);
  EXPECT_EQ(log.count("AdmProxy: switch to platform playout failed (init=0 start=-1) -- retrying once"), 1);
  EXPECT_EQ(log.count("AdmProxy: platform playout could not be started (init=0 start=-1) -- remote audio will be "
                      "INAUDIBLE until playout restarts"),
            1);
  // A direct start neither retries nor hides the code.
  EXPECT_EQ(proxy->StartPlayout(), -1);
  EXPECT_EQ(platform->playout_starts, 3);
  proxy->ReleasePlatformAdm();
}

TEST_F(ProxyTest, WithoutAPlatformDeviceTheProxyAnswersForIt) {
  proxy->RegisterAudioCallback(nullptr);
  platform->init_result = -3;
  make_proxy();
  EXPECT_EQ(proxy->platform_device(), nullptr);
  EXPECT_EQ(log.count("AdmProxy: Platform ADM Init() failed with error=-3"), 1);
  EXPECT_FALSE(proxy->AcquirePlatformAdm());
  EXPECT_EQ(proxy->platform_ref_count(), 0);
  EXPECT_EQ(log.count("AdmProxy::AcquirePlatformAdm() - Platform ADM not available"), 1);

  webrtc::AudioDeviceModule::AudioLayer layer{};
  EXPECT_EQ(proxy->ActiveAudioLayer(&layer), 0);
  EXPECT_EQ(layer, webrtc::AudioDeviceModule::kDummyAudio);
  EXPECT_EQ(proxy->PlayoutDevices(), 0);
  bool available = false;
  proxy->PlayoutIsAvailable(&available);
  EXPECT_TRUE(available);
  proxy->RecordingIsAvailable(&available);
  EXPECT_FALSE(available);
  char name[webrtc::kAdmMaxDeviceNameSize], guid[webrtc::kAdmMaxGuidSize];
  EXPECT_EQ(proxy->PlayoutDeviceName(0, name, guid), -1);
  EXPECT_EQ(proxy->SetSpeakerVolume(10), -1);

  // Playout still drains the engine.
  ASSERT_EQ(proxy->StartPlayout(), 0);
  EXPECT_TRUE(eventually([&] { return transport.pulls.load() >= 3; }));
}

TEST_F(ProxyTest, AfterTerminateNothingIsPulled) {
  ASSERT_EQ(proxy->StartPlayout(), 0);
  ASSERT_TRUE(eventually([&] { return transport.pulls.load() >= 1; }));
  EXPECT_EQ(proxy->Terminate(), 0);
  EXPECT_EQ(proxy->Init(), 0);
  EXPECT_FALSE(proxy->synthetic_device()->Initialized());
  const int pulls = transport.pulls.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(transport.pulls.load(), pulls);
}

TEST(SyntheticAudioDevice, PullsOnlyWhilePlayingWithATransport) {
  auto device = rtc::make_ref_counted<lf::SyntheticAudioDevice>(&lf::audio_task_queue_factory());
  ASSERT_EQ(device->Init(), 0);
  device->StartPlayout();
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(device->pulls(), 0u);  // no transport
  CountingTransport transport;
  device->RegisterAudioCallback(&transport);
  ASSERT_TRUE(eventually([&] { return device->pulls() >= 3; }));
  device->StopPlayout();
  const uint64_t pulls = device->pulls();
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(device->pulls(), pulls);
  device->Terminate();
}

namespace {

// The far end: noise under a slow swell, the same on both channels, as
// the engine's mixer would hand it to the speakers.
struct FarEndTransport : webrtc::AudioTransport {
  uint32_t seed = 12345;
  uint64_t frame = 0;
  int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t, int32_t, uint32_t, bool,
                                  uint32_t&) override {
    return 0;
  }
  int32_t NeedMorePlayData(size_t samples, size_t, size_t channels, uint32_t rate, void* data, size_t& out, int64_t*,
                           int64_t*) override {
    auto* pcm = static_cast<int16_t*>(data);
    for (size_t i = 0; i < samples; ++i, ++frame) {
      seed = seed * 1664525u + 1013904223u;
      const double noise = static_cast<double>(static_cast<int32_t>(seed >> 16) - 32768) / 32768.0;
      const double swell = 0.6 + 0.4 * std::sin(2.0 * 3.14159265 * 2.0 * static_cast<double>(frame) / rate);
      const auto value = static_cast<int16_t>(6000.0 * swell * noise);
      for (size_t c = 0; c < channels; ++c) pcm[i * channels + c] = value;
    }
    out = samples;
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}
};

double energy(std::span<const int16_t> samples) {
  double sum = 0;
  for (const int16_t s : samples) sum += static_cast<double>(s) * s;
  return sum;
}

cricket::AudioOptions audio_options(bool echo_cancellation, bool noise_suppression, bool gain_control) {
  cricket::AudioOptions options;
  options.echo_cancellation = echo_cancellation;
  options.noise_suppression = noise_suppression;
  options.auto_gain_control = gain_control;
  return options;
}

// A proxy over a fake platform device whose playout the far end fills;
// the test drives the device's side through device().
struct FarEndRig {
  rtc::scoped_refptr<FakePlatform> platform = rtc::make_ref_counted<FakePlatform>();
  rtc::scoped_refptr<lf::AdmProxy> proxy = rtc::make_ref_counted<lf::AdmProxy>(
      &lf::audio_task_queue_factory(), [this]() -> rtc::scoped_refptr<webrtc::AudioDeviceModule> { return platform; });
  FarEndTransport far_end;

  FarEndRig() { proxy->RegisterAudioCallback(&far_end); }
  ~FarEndRig() { proxy->RegisterAudioCallback(nullptr); }
  webrtc::AudioTransport* device() const { return platform->callback; }
};

}  // namespace

// The microphone hears the speakers (half as loud, 30 ms late): with echo
// cancellation asked for, what its track gets has the far end taken out,
// which needs the feed's own processing and what was played as its
// reference; asked for nothing, the block goes on as recorded. Eight
// seconds of both sides are driven block by block, so the canceller has
// converged well before the last two are measured.
TEST(MicrophoneFeed, CancelsTheEchoOfWhatPlaysOutWhenTheSourceAsks) {
  struct Case {
    const char* name;
    cricket::AudioOptions options;
    bool cancelled;
  };
  const Case cases[] = {
      {"the microphone's own options", audio_options(true, true, true), true},
      {"echo cancellation alone", audio_options(true, false, false), true},
      {"nothing asked", {}, false},
      {"everything off", audio_options(false, false, false), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FarEndRig rig;
    auto* device = rig.device();
    ASSERT_NE(device, nullptr);
    auto& proxy = rig.proxy;

    RecordingSink sink;
    auto source = proxy->create_microphone_source(c.options);
    source->AddSink(&sink);

    constexpr size_t kBlocks = 800, kMeasured = 200, kDelayBlocks = 3;
    std::vector<std::vector<int16_t>> heard;   // what the microphone picked up, block by block
    std::vector<std::vector<int16_t>> played;  // the left channel of every played block
    std::vector<int16_t> playout(960);
    for (size_t b = 0; b < kBlocks; ++b) {
      size_t out = 0;
      int64_t elapsed = 0, ntp = 0;
      ASSERT_EQ(device->NeedMorePlayData(480, 4, 2, 48000, playout.data(), out, &elapsed, &ntp), 0);
      auto& left = played.emplace_back(480);
      for (size_t i = 0; i < 480; ++i) left[i] = playout[2 * i];
      auto& mic = heard.emplace_back(480, 0);
      if (b >= kDelayBlocks)
        for (size_t i = 0; i < 480; ++i) mic[i] = static_cast<int16_t>(played[b - kDelayBlocks][i] / 2);
      uint32_t level = 0;
      ASSERT_EQ(device->RecordedDataIsAvailable(mic.data(), 480, 2, 1, 48000, 0, 0, 0, false, level), 0);
      ASSERT_EQ(sink.blocks.size(), b + 1);
      ASSERT_EQ(sink.blocks.back().frames, 480u);
    }
    double in = 0, out = 0;
    for (size_t b = kBlocks - kMeasured; b < kBlocks; ++b) {
      in += energy(heard[b]);
      out += energy(sink.blocks[b].samples);
    }
    ASSERT_GT(in, 0);
    const double attenuation_db = 10.0 * std::log10(in / std::max(out, 1.0));
    if (c.cancelled) {
      EXPECT_GT(attenuation_db, 10.0) << "the echo came through";
    } else {
      EXPECT_EQ(out, in) << "a block with no processing asked for was changed";
    }
    std::printf("%s: echo attenuated by %.1f dB\n", c.name, attenuation_db);

    source = nullptr;
  }
}

// The feed's processing follows its sources while the platform device
// plays and records on threads of its own: sources asking for echo
// cancellation and sources asking for nothing come and go with neither
// thread stopping, and the processing left is the one the remaining
// source asks for.
// The echo canceller checks that what plays and what is recorded split into
// the same bands, and a failed check ends the process: a device that plays
// or records at a rate of its own, or switches rates mid-stream, must find
// the processing made ready for it instead (once, the reference sized for
// 16 kHz playout met a 32 kHz capture and ended a meeting).
TEST(MicrophoneFeed, EchoCancellationSurvivesTheDevicesOwnRates) {
  struct Case {
    int playout_rate;
    size_t playout_channels;
    int recording_rate;
    size_t recording_channels;
  };
  const Case cases[] = {
      {16000, 2, 48000, 1}, {48000, 2, 32000, 1}, {16000, 1, 32000, 2}, {44100, 2, 44100, 1}, {8000, 1, 48000, 1},
  };
  FarEndRig rig;
  auto* device = rig.device();
  ASSERT_NE(device, nullptr);
  auto microphone = rig.proxy->create_microphone_source(audio_options(true, true, true));
  ASSERT_NE(rig.proxy->microphone_processing(), nullptr);
  std::vector<int16_t> played(48000 / 100 * 2), recorded(48000 / 100 * 2, 100);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.playout_rate) + " Hz playout, " + std::to_string(c.recording_rate) + " Hz recording");
    const size_t play_frames = static_cast<size_t>(c.playout_rate / 100);
    const size_t record_frames = static_cast<size_t>(c.recording_rate / 100);
    for (int block = 0; block < 50; ++block) {
      size_t out = 0;
      int64_t elapsed = 0, ntp = 0;
      EXPECT_EQ(device->NeedMorePlayData(play_frames, 2 * c.playout_channels, c.playout_channels,
                                         static_cast<uint32_t>(c.playout_rate), played.data(), out, &elapsed, &ntp),
                0);
      uint32_t level = 0;
      EXPECT_EQ(device->RecordedDataIsAvailable(recorded.data(), record_frames, 2 * c.recording_channels,
                                                c.recording_channels, static_cast<uint32_t>(c.recording_rate), 10, 0, 0,
                                                false, level),
                0);
    }
  }
}

TEST(MicrophoneFeed, ProcessingFollowsTheSourcesWhileBothSidesRun) {
  FarEndRig rig;
  auto* device = rig.device();
  ASSERT_NE(device, nullptr);
  auto& proxy = rig.proxy;

  std::atomic<bool> stop{false};
  std::atomic<int> played{0}, recorded{0};
  std::thread playout([&] {
    std::vector<int16_t> block(960);
    while (!stop) {
      size_t out = 0;
      int64_t elapsed = 0, ntp = 0;
      device->NeedMorePlayData(480, 4, 2, 48000, block.data(), out, &elapsed, &ntp);
      played++;
      std::this_thread::sleep_for(1ms);  // paced as a device is, ten times faster
    }
  });
  std::thread recording([&] {
    std::vector<int16_t> block(480, 100);
    while (!stop) {
      uint32_t level = 0;
      device->RecordedDataIsAvailable(block.data(), 480, 2, 1, 48000, 0, 0, 0, false, level);
      recorded++;
      std::this_thread::sleep_for(1ms);
    }
  });

  auto microphone = proxy->create_microphone_source(audio_options(true, true, true));
  for (int round = 0; round < 20; ++round) {
    const int seen = played.load() + recorded.load();
    auto plain = proxy->create_microphone_source({});
    auto echoing = proxy->create_microphone_source(audio_options(true, false, false));
    ASSERT_TRUE(eventually([&] { return played.load() + recorded.load() > seen + 4; }));
    plain = nullptr;
    echoing = nullptr;
  }
  ASSERT_NE(proxy->microphone_processing(), nullptr);
  EXPECT_TRUE(proxy->microphone_processing()->GetConfig().echo_canceller.enabled);
  microphone = nullptr;
  EXPECT_EQ(proxy->microphone_processing(), nullptr) << "no source asks for processing any more";

  stop = true;
  playout.join();
  recording.join();
  EXPECT_GT(played.load(), 0);
  EXPECT_GT(recorded.load(), 0);
}
