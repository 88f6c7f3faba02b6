// The shared platform audio device against a private PulseAudio with two
// null sinks ("alpha", "beta"): one handle for all holders, device lists
// and selection by id, and an unknown id reported as not found.

#include <gtest/gtest.h>

#include "rtc/bindings/audio_device.hpp"
#include "rtc/room/streams/platform_audio.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"
#include "tavix_test/log_capture.hpp"
#include "tests/platform/pulse_audio/pulse_daemon.hpp"

namespace tavix::room {
namespace {

namespace ad = rtc::audio_device;
using PlatformAudioDevice = tavix::test::PulseDaemonTest;

int32_t ref_count() { return ad::platform_adm_ref_count(rtc_engine::LkRuntime::get()->factory()); }

TEST_F(PlatformAudioDevice, AllHoldersShareOneHandleAndTheLastOneReleasesTheDevice) {
  tavix::test::LogCapture log;
  auto runtime = rtc_engine::LkRuntime::get();  // one factory for the whole test
  {
    auto first = PlatformAudio::create();
    ASSERT_TRUE(first) << first.error().display();
    auto second = PlatformAudio::create();
    ASSERT_TRUE(second);
    EXPECT_TRUE(first->same_handle(*second));
    EXPECT_EQ(ref_count(), 1);
    auto messages = log.messages("livekit::platform_audio");
    EXPECT_EQ(messages.back(), "PlatformAudio: reusing existing handle (ref_count: 1)");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "PlatformAudio: 2 recording devices, 2 playout devices"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Audio processing configured: AEC=true, AGC=true, NS=true, prefer_hw=false"),
              messages.end());
    log.clear();
    first = tavix::unexpected(PlatformAudioError{});  // one holder gone: nothing released
    EXPECT_EQ(ref_count(), 1);
    EXPECT_TRUE(log.messages("livekit::platform_audio").empty());
  }
  EXPECT_EQ(ref_count(), 0);
  EXPECT_EQ(log.messages("livekit::platform_audio"),
            (std::vector<std::string>{"PlatformAdmHandle dropped - releasing Platform ADM",
                                      "PlatformAdmHandle: released Platform ADM (ref_count now: 0)"}));
  // A new holder acquires it again.
  auto again = PlatformAudio::create();
  ASSERT_TRUE(again);
  EXPECT_EQ(ref_count(), 1);
}

TEST_F(PlatformAudioDevice, ListsTheDevicesOfBothDirectionsByPosition) {
  auto audio = PlatformAudio::create();
  ASSERT_TRUE(audio) << audio.error().display();
  std::vector<AudioDeviceInfo> playout;
  for (auto d : audio->playout_devices()) playout.push_back(d);
  EXPECT_EQ(playout, (std::vector<AudioDeviceInfo>{{"alpha", "Alpha", 0}, {"beta", "Beta", 1}}));
  auto recording = audio->recording_devices();
  ASSERT_EQ(recording.size(), 2);
  EXPECT_EQ(recording.at(1)->id, "beta.monitor");
  EXPECT_EQ(audio->playout_device_name(1), (AudioDeviceInfo{"beta", "Beta", 1}));
  EXPECT_EQ(audio->playout_device_name(2), std::nullopt);  // the count itself
  EXPECT_EQ(audio->recording_device_name(7), std::nullopt);
}

TEST_F(PlatformAudioDevice, AnUnknownDeviceIdIsReportedAsNotFoundStoppedOrRunning) {
  auto audio = PlatformAudio::create();
  ASSERT_TRUE(audio) << audio.error().display();
  auto& f = rtc_engine::LkRuntime::get()->factory();
  const PlatformAudioError not_found{PlatformAudioError::Kind::DeviceNotFound, {}};

  // Stopped: only selects.
  EXPECT_TRUE(audio->set_playout_device("beta"));
  EXPECT_EQ(audio->set_playout_device("no-such-device"), tavix::unexpected(not_found));
  EXPECT_EQ(audio->set_recording_device(""), tavix::unexpected(not_found));
  EXPECT_FALSE(ad::playout_is_initialized(f));  // nothing started
  EXPECT_EQ(not_found.display(), "Device not found");

  // Running: stopped, switched, started again.
  ASSERT_TRUE(ad::init_playout(f));
  ASSERT_TRUE(ad::start_playout(f));
  EXPECT_TRUE(audio->set_playout_device("alpha"));
  EXPECT_TRUE(ad::playout_is_initialized(f));
  // An unknown id while running: reported, and playout left stopped on the
  // device it had.
  EXPECT_EQ(audio->set_playout_device("gamma"), tavix::unexpected(not_found));
  EXPECT_FALSE(ad::playout_is_initialized(f));

  ASSERT_TRUE(ad::init_recording(f));
  ASSERT_TRUE(ad::start_recording(f));
  EXPECT_TRUE(audio->set_recording_device("beta.monitor"));
  EXPECT_TRUE(ad::recording_is_initialized(f));
  ASSERT_TRUE(ad::stop_recording(f));
}

}  // namespace
}  // namespace tavix::room
