// The engine-facing PulseAudio device and the core's device controller,
// against the private daemon: devices as the engine numbers them, playout
// and recording of real audio, and a recording that keeps going when its
// device is switched.
#include <gtest/gtest.h>

#include <modules/audio_device/include/audio_device.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "pulse_daemon.hpp"
#include "rtc/bindings/audio_device.hpp"
#include "rtc/bindings/peer_connection_factory.hpp"
#include "rtc/native/audio_pulse_device.hpp"
#include "tests/rtc/native/tone.hpp"

namespace lf = livekit_ffi;
namespace pa = tavix::platform::pulse_audio;
using tavix::test::eventually;
using namespace std::chrono_literals;

namespace {

// Plays a tone into the engine's playout and keeps what it records.
struct ToneTransport : webrtc::AudioTransport {
  std::mutex mutex;
  tavix::test::Tone tone{440.0, 48000};
  std::vector<int16_t> recorded;
  bool audible = false;

  int32_t RecordedDataIsAvailable(const void* data, size_t frames, size_t bytes_per_frame, size_t channels,
                                  uint32_t rate, uint32_t, int32_t, uint32_t, bool, uint32_t& new_mic_level) override {
    EXPECT_EQ(channels, 1u);
    EXPECT_EQ(bytes_per_frame, 2u);
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(frames, 480u);
    new_mic_level = 0;
    const auto* samples = static_cast<const int16_t*>(data);
    std::lock_guard lock(mutex);
    if (!audible) audible = std::any_of(samples, samples + frames, [](int16_t s) { return std::abs(s) > 500; });
    if (audible) recorded.insert(recorded.end(), samples, samples + frames);
    return 0;
  }
  int32_t NeedMorePlayData(size_t frames, size_t, size_t channels, uint32_t, void* out, size_t& samples_out, int64_t*,
                           int64_t*) override {
    std::lock_guard lock(mutex);
    const auto samples = tone.next(frames, static_cast<uint32_t>(channels));
    std::copy(samples.begin(), samples.end(), static_cast<int16_t*>(out));
    samples_out = frames;
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}

  std::size_t recorded_size() {
    std::lock_guard lock(mutex);
    return recorded.size();
  }
  std::vector<int16_t> take_recorded() {
    std::lock_guard lock(mutex);
    audible = false;
    return std::exchange(recorded, {});
  }
};

void expect_tone(const std::vector<int16_t>& samples, double frequency) {
  const double at_tone = tavix::test::goertzel(samples, 1, 48000, frequency);
  for (double other : {frequency / 2, frequency * 2, 1000.0, 3000.0}) {
    EXPECT_GT(at_tone, 100.0 * tavix::test::goertzel(samples, 1, 48000, other)) << "at " << other << " Hz";
  }
}

// Plays `frequency` into `sink` through the fixture's own connection.
std::unique_ptr<pa::Stream> play(pa::Connection& connection, const std::string& sink, double frequency) {
  auto tone = std::make_shared<tavix::test::Tone>(frequency, 48000);
  auto stream = connection.open_playback(sink, {48000, 1}, [tone](std::span<int16_t> block) {
    const auto samples = tone->next(block.size());
    std::copy(samples.begin(), samples.end(), block.begin());
  });
  EXPECT_TRUE(stream.has_value()) << stream.error();
  return stream ? std::move(*stream) : nullptr;
}

struct Heard {
  std::mutex mutex;
  std::vector<int16_t> samples;
  void push(std::span<const int16_t> block) {
    std::lock_guard lock(mutex);
    if (samples.empty() && std::none_of(block.begin(), block.end(), [](int16_t s) { return std::abs(s) > 500; })) {
      return;
    }
    samples.insert(samples.end(), block.begin(), block.end());
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
};

using PlatformDevice = tavix::test::PulseDaemonTest;

}  // namespace

TEST_F(PlatformDevice, NumbersTheServersDevicesForTheEngine) {
  auto device = lf::create_platform_audio_device();
  ASSERT_EQ(device->Init(), 0);
  EXPECT_EQ(device->PlayoutDevices(), 2);
  EXPECT_EQ(device->RecordingDevices(), 2);
  char name[webrtc::kAdmMaxDeviceNameSize] = {}, guid[webrtc::kAdmMaxGuidSize] = {};
  ASSERT_EQ(device->PlayoutDeviceName(1, name, guid), 0);
  EXPECT_STREQ(name, "Beta");
  EXPECT_STREQ(guid, "beta");
  ASSERT_EQ(device->RecordingDeviceName(0, name, guid), 0);
  EXPECT_STREQ(guid, "alpha.monitor");
  EXPECT_EQ(device->PlayoutDeviceName(2, name, guid), -1);
  EXPECT_EQ(device->SetPlayoutDevice(7), -1);
  webrtc::AudioDeviceModule::AudioLayer layer{};
  device->ActiveAudioLayer(&layer);
  EXPECT_EQ(layer, webrtc::AudioDeviceModule::kLinuxPulseAudio);
  EXPECT_EQ(device->Terminate(), 0);
  EXPECT_EQ(device->PlayoutDevices(), 0);
}

TEST_F(PlatformDevice, PlaysTheEnginesAudioIntoTheChosenDevice) {
  auto device = lf::create_platform_audio_device();
  ASSERT_EQ(device->Init(), 0);
  ToneTransport transport;
  device->RegisterAudioCallback(&transport);
  ASSERT_EQ(device->SetPlayoutDevice(1), 0);  // beta

  Heard on_beta;
  auto monitor = connection().open_capture("beta.monitor", {48000, 1}, [&](auto block) { on_beta.push(block); });
  ASSERT_TRUE(monitor.has_value()) << monitor.error();
  ASSERT_EQ(device->InitPlayout(), 0);
  ASSERT_EQ(device->StartPlayout(), 0);
  EXPECT_TRUE(device->Playing());
  ASSERT_TRUE(eventually([&] { return on_beta.size() >= 24000; })) << on_beta.size();
  {
    std::lock_guard lock(on_beta.mutex);
    expect_tone(on_beta.samples, 440.0);
  }
  EXPECT_EQ(device->StopPlayout(), 0);
  EXPECT_FALSE(device->Playing());
  device->RegisterAudioCallback(nullptr);
}

// The engine stops and starts playout on every join and device switch, and
// decodes remote audio only as the device asks for it. A null sink left
// idle wakes every two seconds, and a stream new to it waits for that
// wake-up: a restart must keep the device's place, so the engine is asked
// for audio again at once, and never while stopped.
TEST_F(PlatformDevice, PlayoutStartedAgainAsksForAudioAtOnceAndNotWhileStopped) {
  struct Pulls : webrtc::AudioTransport {
    std::atomic<uint64_t> count{0};
    int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t, int32_t, uint32_t, bool,
                                    uint32_t&) override {
      return 0;
    }
    int32_t NeedMorePlayData(size_t frames, size_t, size_t channels, uint32_t, void* out, size_t& samples_out, int64_t*,
                             int64_t*) override {
      std::fill_n(static_cast<int16_t*>(out), frames * channels, int16_t{0});
      samples_out = frames;
      ++count;
      return 0;
    }
    void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}
  } pulls;
  auto device = lf::create_platform_audio_device();
  ASSERT_EQ(device->Init(), 0);
  device->RegisterAudioCallback(&pulls);
  ASSERT_EQ(device->SetPlayoutDevice(0), 0);  // alpha, idle until now

  ASSERT_EQ(device->InitPlayout(), 0);
  ASSERT_EQ(device->StartPlayout(), 0);
  // The first stream's wait is the server's; past it, the device runs.
  ASSERT_TRUE(eventually([&] { return pulls.count.load() > 10; }, 5s)) << pulls.count.load();
  for (int restart = 0; restart < 3; ++restart) {
    EXPECT_EQ(device->StopPlayout(), 0);
    EXPECT_FALSE(device->Playing());
    const uint64_t stopped_at = pulls.count.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pulls.count.load(), stopped_at) << "asked for audio while stopped";

    ASSERT_EQ(device->InitPlayout(), 0);
    ASSERT_EQ(device->StartPlayout(), 0);
    EXPECT_TRUE(device->Playing());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return pulls.count.load() > stopped_at + 5; }, 5s));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              started);
    EXPECT_LT(waited, 500ms) << "restart " << restart;
  }
  EXPECT_EQ(device->StopPlayout(), 0);
  device->RegisterAudioCallback(nullptr);
  EXPECT_EQ(device->Terminate(), 0);
}

// Switching the microphone while recording moves the running capture: the
// engine does not restart recording, so a capture left on the old device
// (or stopped) would send silence for the rest of the call.
TEST_F(PlatformDevice, RecordingGoesOnAcrossADeviceSwitch) {
  auto device = lf::create_platform_audio_device();
  ASSERT_EQ(device->Init(), 0);
  ToneTransport transport;
  device->RegisterAudioCallback(&transport);
  ASSERT_EQ(device->SetRecordingDevice(1), 0);  // beta.monitor
  ASSERT_EQ(device->InitRecording(), 0);
  ASSERT_EQ(device->StartRecording(), 0);
  EXPECT_TRUE(device->Recording());

  auto on_beta = play(connection(), "beta", 440.0);
  ASSERT_TRUE(eventually([&] { return transport.recorded_size() >= 24000; })) << transport.recorded_size();
  expect_tone(transport.take_recorded(), 440.0);

  on_beta.reset();
  auto on_alpha = play(connection(), "alpha", 660.0);
  ASSERT_EQ(device->SetRecordingDevice(0), 0);  // alpha.monitor, while recording
  EXPECT_TRUE(device->Recording());
  transport.take_recorded();
  ASSERT_TRUE(eventually([&] { return transport.recorded_size() >= 48000; })) << transport.recorded_size();
  auto recorded = transport.take_recorded();
  // The newest half second, well after the move.
  expect_tone(std::vector<int16_t>(recorded.end() - 24000, recorded.end()), 660.0);

  EXPECT_EQ(device->StopRecording(), 0);
  device->RegisterAudioCallback(nullptr);
}

TEST_F(PlatformDevice, TheCoreSelectsDevicesByIdAndCountsReferences) {
  auto factory = tavix::rtc::PeerConnectionFactory::create();
  ASSERT_TRUE(factory.has_value()) << factory.error().message;
  namespace ad = tavix::rtc::audio_device;
  EXPECT_EQ(ad::playout_devices(*factory), 2);
  EXPECT_EQ(ad::recording_devices(*factory), 2);
  EXPECT_EQ(ad::playout_device_guid(*factory, 1), "beta");
  EXPECT_EQ(ad::playout_device_name(*factory, 1), "Beta");
  EXPECT_EQ(ad::recording_device_guid(*factory, 1), "beta.monitor");
  EXPECT_EQ(ad::playout_device_name(*factory, 9), "");
  EXPECT_TRUE(ad::set_playout_device(*factory, "beta"));
  EXPECT_TRUE(ad::set_playout_device(*factory, "no-such-device"));  // falls back to the first
  EXPECT_TRUE(ad::set_recording_device(*factory, "beta.monitor"));

  EXPECT_TRUE(ad::acquire_platform_adm(*factory));
  EXPECT_TRUE(ad::acquire_platform_adm(*factory));
  ad::release_platform_adm(*factory);
  EXPECT_EQ(ad::platform_adm_ref_count(*factory), 1);
  ad::release_platform_adm(*factory);
  ad::release_platform_adm(*factory);
  EXPECT_EQ(ad::platform_adm_ref_count(*factory), 0);
  EXPECT_FALSE(ad::builtin_aec_is_available(*factory));
  EXPECT_FALSE(ad::enable_builtin_aec(*factory, true));
}
