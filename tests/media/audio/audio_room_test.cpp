// Two clients in one room on the test media server, over a private sound
// server: A's microphone is fed a tone, B's playout goes to the null
// speaker, and the test listens on the speaker's monitor. Both clients run
// in this process and share its one platform audio device, as the engine
// has one: A records, B plays.
#include <gtest/gtest.h>

#include <map>

#include "commands/audio_commands.hpp"
#include "media/audio/audio_devices.hpp"
#include "media/audio/audio_session.hpp"
#include "media/audio/device_watcher.hpp"
#include "media/audio/screen_audio.hpp"
#include "rtc/bindings/audio_source.hpp"
#include "rtc/bindings/audio_stream.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"
#include "sound_server.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/recording_events.hpp"
#include "tavix_test/state_steps.hpp"
#include "tests/support/e2e/room_fixture.hpp"

namespace tavix::audio {
namespace {

using namespace std::chrono_literals;
using room::test::block_result;
using room::test::join;
using room::test::runtime;
using room::test::test_options;
using test::eventually;

class AudioRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVIX_REQUIRE_SOUND_SERVER();
    server_.emplace();
    sfu_.emplace();
  }
  test::SoundServer& server() { return *server_; }

  // A's microphone on `device`, published into A's room.
  std::shared_ptr<LiveMicrophone> publish(const room::Room& room, std::optional<std::string> device) {
    auto prepared = prepare_microphone(std::move(device), false, runtime());
    EXPECT_TRUE(prepared.has_value()) << (prepared ? "" : prepared.error().display());
    if (!prepared) return nullptr;
    auto published = runtime().block_on([](room::Room r, const PreparedMicrophone& p) -> Task<std::string> {
      auto done = co_await publish_microphone_track(r, p);
      co_return done ? std::string() : done.error().display();
    }(room, *prepared));
    EXPECT_EQ(published, "");
    return microphone_record_from_prepared(std::move(*prepared));
  }

  std::optional<test::SoundServer> server_;
  std::optional<test::SfuServer> sfu_;
};

TEST_F(AudioRoom, TheToneCrossesTheRoomFollowsMuteAndADeviceSwitch) {
  test::LogCapture logs(logging::LevelFilter::info);
  test::ToneFeed tone_a(server().connection(), "feed_a", 440.0);
  test::ToneFeed tone_b(server().connection(), "feed_b", 660.0);
  test::Ear ear(server().connection(), "speaker.monitor");

  auto a = join(*sfu_, "alice", "tone-room");
  auto b = join(*sfu_, "bob", "tone-room", test_options(true));
  auto generation = std::make_shared<std::atomic<uint64_t>>(7);
  spawn_remote_audio_logger(b.room, generation, 7, runtime());

  auto mic = publish(a.room, std::nullopt);
  ASSERT_TRUE(mic);
  EXPECT_EQ(active_recording_device_id(*mic), "mic_a");
  auto speaker = enable_playout(std::nullopt);
  ASSERT_TRUE(speaker.has_value()) << speaker.error();

  EXPECT_TRUE(eventually([&] { return ear.hears(440.0); }, 20s)) << "A's tone never reached B's speaker";

  // Muted, B's speaker goes quiet; unmuted, the tone is back.
  const double loud = ear.energy(500);
  set_mic_muted(*mic, true);
  EXPECT_TRUE(mic->muted.load());
  EXPECT_TRUE(eventually([&] { return !ear.hears(440.0) && ear.energy(500) < loud / 100; }, 10s))
      << "energy stayed at " << ear.energy(500) << " of " << loud;
  set_mic_muted(*mic, false);
  EXPECT_TRUE(eventually([&] { return ear.hears(440.0); }, 10s));

  // Switching the microphone mid-meeting keeps the same track flowing.
  const auto sid = mic->track.sid();
  ASSERT_EQ(switch_recording_device(*mic, "mic_b"), Result<std::string>("MicB"));
  EXPECT_TRUE(eventually([&] { return ear.hears(660.0) && !ear.hears(440.0); }, 10s));
  EXPECT_EQ(mic->track.sid(), sid);

  // The watchdog at B finds the track audible in its first full window.
  auto logged = [&](const std::string& part) {
    for (const auto& m : logs.messages(std::string_view(kLogTarget)))
      if (m.find(part) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(logged("audio: subscribed to remote audio track from 'alice' (sid=" + sid + ", muted=false)"));
  // A logger started after the subscription finds the track at its start.
  spawn_remote_audio_logger(b.room, generation, 7, runtime());
  EXPECT_TRUE(eventually(
      [&] {
        return logged("audio: subscribed to remote audio track from 'alice' (sid=" + sid +
                      ", muted=false) -- pre-existing at join");
      },
      5s));
  EXPECT_TRUE(eventually([&] { return logged("(sid=" + sid + ") -- audible over 10"); }, 15s));
  generation->store(9);  // the room moved on: the watchdog ends at its next tick
  EXPECT_TRUE(
      eventually([&] { return logged("audio: remote audio watchdog for 'alice' (sid=" + sid + ") ended"); }, 15s));
}

// With the test hook the published track carries the synthetic 440 Hz tone,
// whatever the microphone hears (here: the silent source).
TEST_F(AudioRoom, TheSyntheticToneIsHeardInsteadOfTheMicrophone) {
  ::setenv("TAVIX_AUDIO_SYNTH_TONE", "1", 1);
  test::Ear ear(server().connection(), "speaker.monitor");
  auto a = join(*sfu_, "alice", "synth-room");
  auto b = join(*sfu_, "bob", "synth-room", test_options(true));
  auto mic = publish(a.room, "silent_mic");
  ::unsetenv("TAVIX_AUDIO_SYNTH_TONE");
  auto speaker = enable_playout(std::nullopt);
  ASSERT_TRUE(mic && speaker.has_value());
  EXPECT_TRUE(eventually([&] { return ear.hears(440.0); }, 20s));
}

// After the sound server restarts, the engine's device comes back on the
// same devices and the tone flows again.
TEST_F(AudioRoom, TheMeetingHearsAgainAfterASoundServerRestart) {
  auto a = join(*sfu_, "alice", "restart-room");
  auto b = join(*sfu_, "bob", "restart-room", test_options(true));
  auto mic = publish(a.room, "mic_a");
  auto speaker = enable_playout(std::nullopt);
  ASSERT_TRUE(mic && speaker.has_value());
  {
    test::ToneFeed tone(server().connection(), "feed_a", 440.0);
    test::Ear ear(server().connection(), "speaker.monitor");
    ASSERT_TRUE(eventually([&] { return ear.hears(440.0); }, 20s));
  }
  server().restart();
  test::ToneFeed tone(server().connection(), "feed_a", 440.0);
  test::Ear ear(server().connection(), "speaker.monitor");
  // The device lists the watcher reads every poll bring the engine's device
  // back to the server.
  EXPECT_TRUE(eventually(
      [&] {
        (void)engine_devices(mic->platform, AudioDirection::Recording);
        return ear.hears(440.0);
      },
      20s));
  EXPECT_EQ(active_recording_device_id(*mic), "mic_a");
}

// A microphone that delivers digital silence: the watcher offers the other
// microphone on its fourth poll, once, and accepting it moves the track.
TEST_F(AudioRoom, ASilentMicrophoneIsDetectedAndTheAlternativeOffered) {
  test::LogCapture logs(logging::LevelFilter::info);
  auto a = join(*sfu_, "alice", "silent-room");
  auto mic = publish(a.room, "silent_mic");
  ASSERT_TRUE(mic);
  auto session = std::make_shared<session::SessionState>(runtime().executor());
  {
    session::JoinedRoom joined;
    joined.microphone = mic;
    test::state_step(*session, session->set_joined(std::move(joined)));
  }
  auto preferences = std::make_shared<AudioDevicePreferences>();
  // The watcher may finish a poll after the test: what it reaches lives on.
  auto events = std::make_shared<test::RecordingEvents>();
  auto stop = std::make_shared<session::StopSignal>(runtime().executor());
  auto hooks = audio_commands::device_watcher_hooks(session, preferences, events.get());
  hooks.emit = [events](const std::string& name, const json::OrderedJson& payload) { events->emit_all(name, payload); };
  start_audio_device_watcher(hooks, session->room_generation, session->room_generation->load(), stop, {.period = 500ms},
                             runtime());
  auto offers = [&] { return events->named("resilience-event"); };
  ASSERT_TRUE(eventually([&] { return !offers().empty(); }, 15s));
  EXPECT_EQ(offers()[0].text(), R"({"kind":"micSilentOffer","silentDevice":"Silent","silentDeviceId":"silent_mic",)"
                                R"("deviceName":"MicA","deviceId":"mic_a"})");
  std::this_thread::sleep_for(2s);  // four more silent polls
  EXPECT_EQ(offers().size(), 1u) << "one offer per device and room";

  // The user accepts: the track moves to the offered device and the silent
  // one is never switched back to.
  ASSERT_EQ(switch_from_silent_device(*mic, "silent_mic", "mic_a"), Result<std::string>("MicA"));
  preferences->set_recording_device_id("silent_mic");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(active_recording_device_id(*mic), "mic_a");
  stop->stop();
  std::this_thread::sleep_for(1500ms);  // a poll under way (at most 1 s of statistics) finishes first
  bool poll_line = false;
  for (const auto& m : logs.messages(std::string_view(kLogTarget)))
    // The first line may read "unavailable" when the first statistics were
    // late; the silent class follows it.
    if (m.find("silent -- device='Silent' muted=false level=n/a captured=") != std::string::npos) poll_line = true;
  EXPECT_TRUE(poll_line);
}

// A push-source track beside the microphone, fed 10 ms at a time from its
// own thread, as the assistant's voice and the window audio are.
class PushedTone {
 public:
  PushedTone(double frequency, const std::string& label)
      : source_(std::make_shared<rtc::NativeAudioSource>(rtc::AudioSourceOptions{}, 48000, 1, 0)),
        track_(room::LocalTrack::audio(
            label, rtc::create_audio_track(rtc_engine::LkRuntime::get()->factory(), label, *source_))) {
    thread_ = std::thread([this, frequency] {
      test::Tone tone(frequency, 48000, 8000.0);
      auto next = std::chrono::steady_clock::now();
      while (!stop_.load()) {
        auto frame = rtc::AudioFrame::silent(48000, 1, 480);
        frame.data = tone.next(480);
        runtime().block_on(push(source_, frame));
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~PushedTone() {
    stop_.store(true);
    thread_.join();
  }
  const room::LocalTrack& track() const { return track_; }

 private:
  static Task<void> push(std::shared_ptr<rtc::NativeAudioSource> source, const rtc::AudioFrame& frame) {
    auto captured = co_await source->capture_frame(frame);
    EXPECT_TRUE(captured.has_value());
  }

  std::shared_ptr<rtc::NativeAudioSource> source_;
  room::LocalTrack track_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What one remote audio track carries: the Goertzel power of the two test
// tones over a second of its audio.
struct Heard {
  double at_500 = 0;
  double at_880 = 0;
};

// The microphone's sound goes out in the microphone track only: a 500 Hz
// tone in A's default source, an 880 Hz tone pushed into a second track,
// and B hears each in its own track, the microphone muted or not. Before,
// the engine handed every recorded block to every sending stream: the
// 500 Hz reached B inside the other track, and the push source's stream
// got blocks from two threads, which aborts the process.
TEST_F(AudioRoom, TheMicrophoneIsHeardInItsOwnTrackOnly) {
  test::ToneFeed tone(server().connection(), "feed_a", 500.0);
  auto a = join(*sfu_, "ann", "isolation-room");
  auto b = join(*sfu_, "bob", "isolation-room", test_options(true));
  auto mic = publish(a.room, std::nullopt);
  ASSERT_TRUE(mic);
  ASSERT_EQ(active_recording_device_id(*mic), "mic_a");
  const std::string other_label = "tavix-ai-window-7";
  PushedTone pushed(880.0, other_label);
  auto other = block_result(a.room.local_participant().publish_track(pushed.track(), {}));
  ASSERT_TRUE(other) << other.error().display();

  std::map<std::string, std::unique_ptr<rtc::NativeAudioStream>> streams;
  for (int i = 0; i < 2; ++i) {
    auto subscribed = b.events.take<room::room_event::TrackSubscribed>(
        [&](const auto& e) { return !streams.contains(e.publication.name()); }, 20s);
    ASSERT_TRUE(subscribed) << "B got " << streams.size() << " of A's two tracks";
    streams[subscribed->publication.name()] = std::make_unique<rtc::NativeAudioStream>(
        *subscribed->track.rtc_track().audio(), 48000, 1, 200);
  }
  ASSERT_TRUE(streams.contains(std::string(kMicrophoneTrackName)));
  ASSERT_TRUE(streams.contains(other_label));

  // A second of each track from now on, after its start-up silence when
  // `skip_silence`.
  auto listen = [&](bool skip_silence) {
    std::map<std::string, std::vector<int16_t>> samples;
    for (auto& [name, stream] : streams)
      while (stream->try_next()) {
      }
    EXPECT_TRUE(eventually(
        [&] {
          bool full = true;
          for (auto& [name, stream] : streams) {
            auto& kept = samples[name];
            while (auto frame = stream->try_next()) {
              if (skip_silence && kept.empty() && frame_peak(frame->data) < 1000) continue;
              kept.insert(kept.end(), frame->data.begin(), frame->data.end());
            }
            full = full && kept.size() >= 48000;
          }
          return full;
        },
        20s))
        << "a track stayed silent";
    std::map<std::string, Heard> heard;
    for (auto& [name, kept] : samples) {
      heard[name] = {test::goertzel(kept, 1, 48000, 500), test::goertzel(kept, 1, 48000, 880)};
      std::printf("%s: 500 Hz %.3g, 880 Hz %.3g\n", name.c_str(), heard[name].at_500, heard[name].at_880);
    }
    return heard;
  };

  auto open = listen(true);
  const auto& mic_heard = open[std::string(kMicrophoneTrackName)];
  const auto& other_heard = open[other_label];
  EXPECT_GT(mic_heard.at_500, 100 * mic_heard.at_880) << "the microphone track carries the tone of the source";
  EXPECT_GT(other_heard.at_880, 1e4 * other_heard.at_500) << "the microphone's tone leaked into the other track";

  // Muted: the microphone track goes quiet, the other one still carries
  // its own tone and nothing of the microphone's.
  set_mic_muted(*mic, true);
  std::map<std::string, Heard> muted;
  EXPECT_TRUE(eventually(
      [&] {
        muted = listen(false);
        return muted[std::string(kMicrophoneTrackName)].at_500 < mic_heard.at_500 / 1e4;
      },
      20s))
      << "the muted microphone track still carries its tone";
  EXPECT_GT(muted[other_label].at_880, 1e4 * muted[other_label].at_500)
      << "the muted microphone's tone leaked into the other track";
}

}  // namespace
}  // namespace tavix::audio
