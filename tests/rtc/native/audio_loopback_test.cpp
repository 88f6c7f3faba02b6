// A 440 Hz tone pushed into a source on one in-process peer connection
// arrives, through Opus, as PCM in the remote audio stream of the other,
// pulled along by the factory's synthetic audio device (no sound hardware).
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "rtc/bindings/audio_stream.hpp"
#include "rtc/native/audio_device.hpp"
#include "rtc/native/audio_device_module.hpp"
#include "rtc/native/audio_track.hpp"
#include "rtc/native/data_channel.hpp"
#include "rtc/native/jsep.hpp"
#include "rtc/native/media_stream.hpp"
#include "rtc/native/peer_connection.hpp"
#include "rtc/native/peer_connection_factory.hpp"
#include "rtc/native/rtp_sender.hpp"
#include "rtc/native/video_track_source.hpp"
#include "rtc/native/webrtc.hpp"
#include "tone.hpp"

namespace lf = livekit_ffi;
using namespace std::chrono_literals;

namespace {

#include "loopback_peers.inc"

}  // namespace

TEST(AudioLoopback, AToneArrivesInTheRemoteStream) {
  auto factory = loopback_factory();
  ASSERT_NE(factory, nullptr);
  auto [a, b] = connected_peers(*factory);

  auto source = lf::create_audio_track_source({}, 48000, 1, 0);
  auto track = lf::create_audio_track(*factory, "microphone", source);
  lf::RtpTransceiverInit init;
  init.direction = static_cast<int32_t>(lf::RtpTransceiverDirection::SendOnly);
  init.stream_ids = {"stream-1"};
  ASSERT_TRUE(a.pc->add_transceiver(lf::audio_to_media(track), init).has_value());
  negotiate(a, b);

  auto remote = b.observer->tracks.pop();
  ASSERT_TRUE(remote.has_value());
  auto remote_track = lf::media_to_audio((*remote)->receiver()->track());
  ASSERT_NE(remote_track, nullptr);
  ASSERT_EQ(remote_track->kind(), "audio");
  auto stream = std::make_unique<tavix::rtc::NativeAudioStream>(
      tavix::rtc::RtcAudioTrack(tavix::rtc::SharedHandle<lf::AudioTrack>(remote_track)), 48000, 1, 64);

  // A pacing thread pushes exact 10 ms blocks, as window audio does.
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    tavix::test::Tone tone(440.0, 48000);
    auto next = std::chrono::steady_clock::now();
    while (!stop.load()) {
      const auto block = tone.next(480);
      source->capture_frame(block, 48000, 1, 480, nullptr, nullptr);
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });

  // Wait for audible frames, then judge one second of them.
  std::vector<int16_t> heard;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (heard.size() < 48000 && std::chrono::steady_clock::now() < deadline) {
    auto frame = stream->try_next();
    if (!frame) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    EXPECT_EQ(frame->sample_rate, 48000u);
    EXPECT_EQ(frame->num_channels, 1u);
    const bool audible = std::any_of(frame->data.begin(), frame->data.end(),
                                     [](int16_t s) { return std::abs(s) > 500; });
    if (heard.empty() && !audible) continue;  // silence before the first packets
    heard.insert(heard.end(), frame->data.begin(), frame->data.end());
  }
  stop.store(true);
  pusher.join();
  ASSERT_GE(heard.size(), 48000u) << "only " << heard.size() << " samples of audio arrived";

  const double at_tone = tavix::test::goertzel(heard, 1, 48000, 440.0);
  for (double other : {220.0, 880.0, 1000.0, 3000.0}) {
    EXPECT_GT(at_tone, 100.0 * tavix::test::goertzel(heard, 1, 48000, other)) << "at " << other << " Hz";
  }

  stream.reset();
  a.pc->close();
  b.pc->close();
}

// A window's audio asks the engine for no echo cancellation, noise
// suppression or gain control; sending it beside the microphone must leave
// the microphone's processing as the microphone asked. (An audio
// processing shared with the engine was switched off, and later on again
// under a playout side sized for another rate, which aborts the process.)
TEST(AudioLoopback, SendingAWindowsAudioLeavesTheMicrophonesProcessingAlone) {
  auto factory = loopback_factory();
  ASSERT_NE(factory, nullptr);
  auto [a, b] = connected_peers(*factory);
  auto* proxy = factory->audio_device_controller()->proxy();
  ASSERT_NE(proxy, nullptr);

  auto microphone = factory->create_device_audio_source("microphone");
  ASSERT_NE(microphone, nullptr);
  auto window_source = lf::create_audio_track_source({}, 48000, 2, 0);
  auto window = lf::create_audio_track(*factory, "window-audio", window_source);
  lf::RtpTransceiverInit init;
  init.direction = static_cast<int32_t>(lf::RtpTransceiverDirection::SendOnly);
  init.stream_ids = {"stream-1"};
  ASSERT_TRUE(a.pc->add_transceiver(lf::audio_to_media(microphone), init).has_value());
  negotiate(a, b);
  init.stream_ids = {"stream-2"};
  ASSERT_TRUE(a.pc->add_transceiver(lf::audio_to_media(window), init).has_value());
  negotiate(a, b);
  ASSERT_TRUE(b.observer->tracks.pop().has_value());
  ASSERT_TRUE(b.observer->tracks.pop().has_value());

  const auto processing = proxy->microphone_processing();
  ASSERT_NE(processing, nullptr) << "the microphone asked for processing and has none";
  const auto config = processing->GetConfig();
  EXPECT_TRUE(config.echo_canceller.enabled);
  EXPECT_TRUE(config.noise_suppression.enabled);
  EXPECT_TRUE(config.gain_controller1.enabled);

  a.pc->close();
  b.pc->close();
}
