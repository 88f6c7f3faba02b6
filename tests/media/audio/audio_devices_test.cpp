// Device lists, the default device, switching and following device changes
// against a private sound server laid out like a desktop with two
// microphones, a silent one and a speaker.
#include <gtest/gtest.h>

#include "media/audio/audio_devices.hpp"
#include "media/audio/audio_session.hpp"
#include "media/audio/device_watcher.hpp"
#include "sound_server.hpp"
#include "tavix_test/recording_events.hpp"

namespace tavix::audio {
namespace {

using test::eventually;
using namespace std::chrono_literals;

class AudioDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVIX_REQUIRE_SOUND_SERVER();
    server_.emplace();
  }
  test::SoundServer& server() { return *server_; }
  std::vector<std::string> ids(const std::vector<AudioDeviceInfo>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.id);
    return out;
  }
  std::shared_ptr<LiveMicrophone> microphone(std::optional<std::string> preferred = std::nullopt) {
    auto prepared = prepare_microphone(std::move(preferred), false);
    EXPECT_TRUE(prepared.has_value()) << (prepared ? "" : prepared.error().display());
    if (!prepared) return nullptr;
    return microphone_record_from_prepared(std::move(*prepared));
  }
  std::vector<std::string> engine_ids(AudioDirection direction) {
    auto platform = room::PlatformAudio::create();
    EXPECT_TRUE(platform.has_value());
    std::vector<std::string> out;
    for (const auto& d : engine_devices(*platform, direction)) out.push_back(d.id);
    return out;
  }

  std::optional<test::SoundServer> server_;
};

TEST_F(AudioDevices, ListsHoldNoMonitorsAndStartWithTheSystemDefault) {
  auto lists = device_lists();
  ASSERT_TRUE(lists.has_value()) << lists.error();
  EXPECT_EQ(ids(lists->recording), (std::vector<std::string>{"", "mic_a", "mic_b", "silent_mic"}));
  EXPECT_EQ(lists->recording[0].name, "System default");
  EXPECT_EQ(lists->recording[1].name, "MicA");
  EXPECT_EQ(ids(lists->playout), (std::vector<std::string>{"", "speaker", "feed_a", "feed_b"}));
  EXPECT_EQ(json::dump(to_json(*lists)).rfind(R"({"recording":[{"id":"","name":"System default"},)", 0), 0u);
  auto active = active_endpoint_ids(AudioDirection::Recording);
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(*active, (std::vector<std::string>{"mic_a", "mic_b", "silent_mic"}));
}

// The server's default source may be a monitor (of our own playout): the
// microphone then takes the first real source, never the monitor.
TEST_F(AudioDevices, AMonitorDefaultIsPassedOverForTheFirstRealSource) {
  ASSERT_TRUE(server().connection().set_default_capture_device("speaker.monitor"));
  auto mic = microphone();
  ASSERT_TRUE(mic);
  EXPECT_EQ(active_recording_device_id(*mic), "mic_a");
  EXPECT_EQ(switch_recording_device(*mic, "speaker.monitor").error(), "recording device not found: speaker.monitor");
  // Following the default does not move onto the monitor either.
  EXPECT_EQ(on_recording_devices_changed(*mic), DeviceChangeOutcome(DeviceUnchanged{}));
  EXPECT_EQ(active_recording_device_id(*mic), "mic_a");
  ASSERT_EQ(hot_swap_recording_to_default(*mic), Result<std::string>("MicA"));
}

TEST_F(AudioDevices, PreferredDevicesAtPreparation) {
  struct Case {
    std::optional<std::string> preferred;
    std::string active;
    bool pinned;
  } cases[] = {{std::nullopt, "mic_a", false}, {"mic_b", "mic_b", true}, {"MIC_B", "mic_a", false}};
  for (const auto& c : cases) {
    auto mic = microphone(c.preferred);
    ASSERT_TRUE(mic);
    EXPECT_EQ(active_recording_device_id(*mic), c.active) << c.preferred.value_or("none");
    EXPECT_EQ(mic->pinned.load(), c.pinned) << c.preferred.value_or("none");
    EXPECT_TRUE(mic->excluded_devices.empty());
  }
  auto speaker = enable_playout("feed_a");
  ASSERT_TRUE(speaker.has_value()) << speaker.error();
  EXPECT_EQ((*speaker)->active_device_id, "feed_a");
  EXPECT_TRUE((*speaker)->pinned.load());
  auto unpinned = enable_playout("gone");
  ASSERT_TRUE(unpinned.has_value());
  EXPECT_EQ((*unpinned)->active_device_id, "speaker");
  EXPECT_FALSE((*unpinned)->pinned.load());
}

// One microphone through the changes a meeting sees: the default moves, the
// user picks a device, that device is unplugged and comes back.
TEST_F(AudioDevices, TheMicrophoneFollowsAndFallsBackAndComesBack) {
  auto mic = microphone();
  ASSERT_TRUE(mic);
  ASSERT_TRUE(server().connection().set_default_capture_device("mic_b"));
  EXPECT_EQ(on_recording_devices_changed(*mic), DeviceChangeOutcome(DeviceSwitched{"MicB"}));
  EXPECT_EQ(active_recording_device_id(*mic), "mic_b");
  EXPECT_FALSE(mic->pinned.load());

  EXPECT_EQ(switch_recording_device(*mic, "nope").error(), "recording device not found: nope");
  ASSERT_EQ(switch_recording_device(*mic, "mic_a"), Result<std::string>("MicA"));
  EXPECT_TRUE(mic->pinned.load());
  ASSERT_TRUE(server().connection().set_default_capture_device("silent_mic"));
  EXPECT_EQ(on_recording_devices_changed(*mic), DeviceChangeOutcome(DeviceUnchanged{}));  // pinned and present

  // Unplugged: the pinned device falls back to the default and unpins.
  ASSERT_EQ(server().pactl("unload-module module-remap-source"), 0);
  EXPECT_EQ(on_recording_devices_changed(*mic), DeviceChangeOutcome(DeviceSwitched{"Silent"}));
  EXPECT_FALSE(mic->pinned.load());
  mic->excluded_devices.insert("mic_a");
  EXPECT_EQ(restore_saved_recording_device(*mic, "mic_a"), std::nullopt);
  EXPECT_TRUE(mic->excluded_devices.empty()) << "an unplugged device gets a new chance when it returns";

  // Plugged in again: the saved device is switched back to, pinned.
  ASSERT_EQ(server().pactl("load-module module-remap-source source_name=mic_a master=feed_a.monitor "
                           "source_properties=device.description=MicA"),
            0);
  auto restored = restore_saved_recording_device(*mic, "mic_a");
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, Result<std::string>("MicA"));
  EXPECT_TRUE(mic->pinned.load());
  EXPECT_EQ(restore_saved_recording_device(*mic, "mic_a"), std::nullopt);  // already in use
}

TEST_F(AudioDevices, SetAudioDevicesBodyInAndOutOfARoom) {
  auto mic = microphone();
  auto speaker = enable_playout(std::nullopt);
  ASSERT_TRUE(mic && speaker);
  auto out = apply_audio_devices(false, mic.get(), speaker->get(), "mic_b", "feed_b");
  EXPECT_EQ(json::dump(to_json(out)),
            R"({"micApplied":false,"speakerApplied":false,"inRoom":false,"micError":null,"speakerError":null})");
  EXPECT_EQ(active_recording_device_id(*mic), "mic_a");

  auto in = apply_audio_devices(true, mic.get(), speaker->get(), "unknown", "feed_b");
  EXPECT_EQ(json::dump(to_json(in)), R"({"micApplied":false,"speakerApplied":true,"inRoom":true,)"
                                     R"("micError":"recording device not found: unknown","speakerError":null})");
  EXPECT_EQ((*speaker)->active_device_id, "feed_b");

  ASSERT_TRUE(mic->pinned.exchange(true) == false);
  auto to_default = apply_audio_devices(true, mic.get(), nullptr, "", std::nullopt);
  EXPECT_TRUE(to_default.mic_applied);
  EXPECT_FALSE(mic->pinned.load());
  EXPECT_EQ(apply_audio_devices(true, nullptr, nullptr, "mic_a", "speaker").speaker_error, "no live speaker playout");
  EXPECT_EQ(apply_audio_devices(true, nullptr, nullptr, "mic_a", std::nullopt).mic_error, "no live microphone track");
}

TEST_F(AudioDevices, SilentMicrophoneAlternativeAndHandOver) {
  auto mic = microphone("silent_mic");
  ASSERT_TRUE(mic);
  // The default (mic_a) is preferred as the alternative; a device found
  // silent before is skipped.
  EXPECT_EQ(pick_alternative_recording_device(*mic, "silent_mic"),
            std::make_pair(std::string("mic_a"), std::string("MicA")));
  mic->excluded_devices.insert("mic_a");
  EXPECT_EQ(pick_alternative_recording_device(*mic, "silent_mic"),
            std::make_pair(std::string("mic_b"), std::string("MicB")));
  mic->excluded_devices.clear();
  EXPECT_EQ(recording_device_name(*mic, "silent_mic"), "Silent");

  EXPECT_EQ(switch_from_silent_device(*mic, "mic_b", "mic_a").error(), "the microphone already changed");
  EXPECT_TRUE(mic->excluded_devices.empty());
  ASSERT_EQ(switch_from_silent_device(*mic, "silent_mic", "mic_a"), Result<std::string>("MicA"));
  EXPECT_EQ(mic->excluded_devices, (std::set<std::string>{"silent_mic"}));
  // The silent device is never switched back to by the restore check.
  EXPECT_EQ(restore_saved_recording_device(*mic, "silent_mic"), std::nullopt);
}

TEST_F(AudioDevices, EverySpeakerRemoved) {
  auto speaker = enable_playout(std::nullopt);
  ASSERT_TRUE(speaker.has_value());
  ASSERT_EQ(server().pactl("unload-module module-null-sink"), 0);
  EXPECT_EQ(on_playout_devices_changed(**speaker), DeviceChangeOutcome(DeviceFailed{kSpeakerFailedMessage}));
  EXPECT_EQ((*speaker)->active_device_id, "speaker");
}

// The ids are the server's names: the same after the server restarts, and
// the engine's device finds them again by itself.
TEST_F(AudioDevices, IdsStayTheSameAcrossASoundServerRestart) {
  auto platform = room::PlatformAudio::create();
  ASSERT_TRUE(platform.has_value());
  const auto before_recording = engine_ids(AudioDirection::Recording);
  const auto before_playout = engine_ids(AudioDirection::Playout);
  ASSERT_EQ(before_recording, (std::vector<std::string>{"mic_a", "mic_b", "silent_mic"}));
  server().restart();
  EXPECT_TRUE(eventually([&] { return engine_ids(AudioDirection::Recording) == before_recording; }, 10s));
  EXPECT_EQ(engine_ids(AudioDirection::Playout), before_playout);
  auto lists = device_lists();
  ASSERT_TRUE(lists.has_value()) << lists.error();
  EXPECT_EQ(ids(lists->recording), (std::vector<std::string>{"", "mic_a", "mic_b", "silent_mic"}));
}

// The watcher over a pinned microphone whose devices go away and come
// back: a lasting failure is reported once, and each change of the live
// device set asks the pages to list the devices again.
TEST_F(AudioDevices, TheWatcherReportsAFailureOnceAndEachEndpointChange) {
  Runtime rt(Runtime::Options{.workers = 2, .blocking_threads = 1, .name = "watcher-test"});
  auto mic = microphone("mic_a");
  ASSERT_TRUE(mic && mic->pinned.load());
  test::RecordingEvents events;
  std::atomic<int> analytics_failed{0};
  DeviceWatcherHooks hooks;
  auto polls = std::make_shared<std::atomic<int>>(0);
  hooks.lock_audio_devices = [polls]() -> Task<std::shared_ptr<void>> {
    polls->fetch_add(1);
    co_return std::make_shared<int>(0);
  };
  hooks.with_live_records = [mic](const std::function<void(LiveMicrophone*, LivePlayout*)>& f) {
    f(mic.get(), nullptr);
    return true;
  };
  hooks.microphone = [mic] { return mic; };
  hooks.preferences = std::make_shared<AudioDevicePreferences>();
  hooks.emit = [&](const std::string& name, const json::OrderedJson& payload) { events.emit_all(name, payload); };
  hooks.mic_device_changed = [&](bool switched) { analytics_failed += switched ? 0 : 1; };
  hooks.mic_sample = [](LiveMicrophone&) -> Task<std::optional<MicSample>> { co_return std::nullopt; };
  auto generation = std::make_shared<std::atomic<uint64_t>>(4);
  auto stop = std::make_shared<session::StopSignal>(rt.executor());
  start_audio_device_watcher(hooks, generation, 4, stop, {.period = 200ms}, rt);
  // However this test ends, the watcher ends with it, before the runtime.
  struct EndWatcher {
    std::shared_ptr<std::atomic<uint64_t>> generation;
    ~EndWatcher() {
      generation->store(0);
      std::this_thread::sleep_for(300ms);
    }
  } end_watcher{generation};
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& e : events.events()) out.push_back(e.name + " " + e.text());
    return out;
  };
  // The second poll's lock is taken once the first poll, which only stores
  // the device set, is done: a change before that would go unseen.
  ASSERT_TRUE(eventually([&] { return polls->load() >= 2; }, 10s));
  EXPECT_TRUE(texts().empty()) << "the first poll only stores the device set";

  // One device at a time, so that no poll sees a half-made change.
  ASSERT_EQ(server().unload_module_with("source_name=silent_mic"), 0);
  ASSERT_TRUE(eventually([&] { return texts().size() >= 1; }, 5s)) << testing::PrintToString(texts());
  ASSERT_EQ(server().unload_module_with("source_name=mic_b"), 0);
  ASSERT_TRUE(eventually([&] { return texts().size() >= 2; }, 5s)) << testing::PrintToString(texts());
  ASSERT_EQ(server().unload_module_with("source_name=mic_a"), 0);
  ASSERT_TRUE(eventually([&] { return texts().size() >= 4; }, 5s)) << testing::PrintToString(texts());
  std::this_thread::sleep_for(1s);  // five more failing polls
  ASSERT_EQ(server().pactl("load-module module-remap-source source_name=mic_a master=feed_a.monitor "
                           "source_properties=device.description=MicA"),
            0);
  ASSERT_TRUE(eventually([&] { return texts().size() >= 5; }, 5s)) << testing::PrintToString(texts());
  // The poll that saw the device come back may have followed the devices
  // just before the load; the next ones find the microphone in place.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(server().unload_module_with("source_name=mic_a"), 0);
  ASSERT_TRUE(eventually([&] { return texts().size() >= 7; }, 5s)) << testing::PrintToString(texts());
  const std::string failed = std::string(R"(resilience-event {"kind":"micDeviceFailed","message":")") +
                             kMicFailedMessage + "\"}";
  // A device change can fall between the two halves of one poll, so the
  // order across polls is not fixed; the counts are.
  const auto seen = texts();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "audio-devices-changed null"), 5) << testing::PrintToString(seen);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), failed), 2) << testing::PrintToString(seen);
  EXPECT_EQ(seen.size(), 7u) << testing::PrintToString(seen);
  EXPECT_EQ(analytics_failed.load(), 2);
  EXPECT_TRUE(mic->pinned.load()) << "the failed fallback leaves the pin, so the next tick tries again";
  generation->store(5);
  std::this_thread::sleep_for(1s);  // a poll already past its generation tests completes first
  const auto before = texts().size();
  ASSERT_EQ(server().pactl("load-module module-null-source source_name=silent_mic description=Silent"), 0);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(texts().size(), before) << "a watcher of a past generation has ended";
}

}  // namespace
}  // namespace tavix::audio
