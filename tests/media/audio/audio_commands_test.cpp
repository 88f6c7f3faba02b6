// The microphone and audio-device commands as the pages call them: their
// argument errors, the answers without a room, the mute round trip with its
// event, and the device choice stored for the next join.
#include <gtest/gtest.h>

#include "commands/audio_commands.hpp"
#include "media/audio/audio_session.hpp"
#include "sound_server.hpp"
#include "tavix_test/state_steps.hpp"
#include "tests/commands/fake_shell.hpp"

namespace tavix::test {
namespace {

// Fixture for the command tests: `caller_` sends a command name and JSON text through
// `dispatcher_`, with `shell_` supplying the managed state and keeping the emitted events.
// `session_` and `preferences_` are the same shared objects the shell manages, so a test can read
// from them directly what a command changed.
class AudioCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    audio_commands::register_commands(dispatcher_);
    shell_.state().manage(session_);
    shell_.state().manage(preferences_);
  }
  CallOutcome call(const std::string& name, const std::string& args = "{}") { return caller_.call(name, args); }
  void join(std::shared_ptr<session::LiveMicrophone> mic) {
    session::JoinedRoom joined;
    joined.record.name = "Room";
    joined.microphone = std::move(mic);
    test::state_step(*session_, session_->set_joined(std::move(joined)));
  }
  // Returns only the payload texts of events with this name, in the order the shell lists them, so
  // one comparison checks count, order and content together.
  std::vector<std::string> events(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : shell_.events())
      if (e.name == name) out.push_back(e.text());
    return out;
  }

  // Members are built in declaration order: `session_` takes its executor from the runtime of
  // `shell_`, and `caller_` is built from `shell_` and `dispatcher_`, so both must stay above it.
  FakeShell shell_;
  std::shared_ptr<session::SessionState> session_ = std::make_shared<session::SessionState>(
      shell_.runtime().executor());
  std::shared_ptr<audio::AudioDevicePreferences> preferences_ = std::make_shared<audio::AudioDevicePreferences>();
  commands::Dispatcher dispatcher_;
  Caller caller_{shell_, dispatcher_};
};

// The cases share one fixture and run in order. The last one is the only one that succeeds, and
// the preferences it stores are checked after the loop.
TEST_F(AudioCommands, ArgumentErrorsAndAnswersWithoutARoom) {
  struct Case {
    std::string name, args;
    bool ok;
    std::string value;
  } cases[] = {
      {"set_mic_muted", "{}", false,
       "\"invalid args `muted` for command `set_mic_muted`: command set_mic_muted missing required key muted\""},
      {"set_mic_muted", R"({"muted":"yes"})", false,
       "\"invalid args `muted` for command `set_mic_muted`: invalid type: string \\\"yes\\\", expected a boolean\""},
      {"set_mic_muted", R"({"muted":true})", false, "\"microphone unavailable\""},
      {"toggle_menubar_mic", "{}", false, "\"microphone unavailable\""},
      {"switch_from_silent_mic", R"({"silentDeviceId":"a"})", false,
       "\"invalid args `deviceId` for command `switch_from_silent_mic`: command switch_from_silent_mic missing "
       "required key deviceId\""},
      {"switch_from_silent_mic", R"({"silentDeviceId":"a","deviceId":"b"})", false, "\"no live microphone track\""},
      {"set_audio_devices", R"({"recordingId":5})", false,
       "\"invalid args `recordingId` for command `set_audio_devices`: invalid type: integer `5`, expected a string\""},
      {"set_audio_devices", R"({"playoutId":"speaker","recordingId":null})", true,
       R"({"micApplied":false,"speakerApplied":false,"inRoom":false,"micError":null,"speakerError":null})"},
  };
  for (const auto& c : cases) {
    auto r = call(c.name, c.args);
    // A command that fails is still handled: `handled` tells that the dispatcher knew the name,
    // `ok` how the command ended.
    EXPECT_TRUE(r.handled) << c.name;
    EXPECT_EQ(r.ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(r.value, c.value) << c.name << " " << c.args;
  }
  EXPECT_TRUE(events("mic-mute-changed").empty());
  // The choice is kept although the answer said `speakerApplied` false: without a room it can only
  // wait for the next join. A null `recordingId` left no recording preference.
  EXPECT_EQ(preferences_->playout_device_id(), "speaker");
  EXPECT_EQ(preferences_->recording_device_id(), std::nullopt);
  // An empty id clears a stored preference.
  preferences_->set_recording_device_id("mic_a");
  EXPECT_TRUE(call("set_audio_devices", R"({"recordingId":""})").ok);
  EXPECT_EQ(preferences_->recording_device_id(), std::nullopt);
}

// The microphone starts unmuted, and each answer is the resulting mute state as JSON text.
TEST_F(AudioCommands, MuteRoundTripEmitsEveryTime) {
  auto mic = std::make_shared<session::LiveMicrophone>();
  mic->muted = false;
  join(mic);
  EXPECT_EQ(call("set_mic_muted", R"({"muted":true})").value, "true");
  EXPECT_EQ(call("set_mic_muted", R"({"muted":true})").value, "true");
  // The second request changed nothing, yet it emits its own event. This is compared before the
  // toggles below.
  EXPECT_EQ(events("mic-mute-changed"), (std::vector<std::string>{R"({"muted":true})", R"({"muted":true})"}));
  EXPECT_TRUE(session_->mic_muted.load());
  // The toggles start from the muted state left above, so they answer false, then true.
  EXPECT_EQ(call("toggle_menubar_mic").value, "false");
  EXPECT_EQ(call("toggle_menubar_mic").value, "true");
  EXPECT_EQ(call("set_mic_muted", R"({"muted":false})").value, "false");
  EXPECT_FALSE(mic->muted.load());
}

// Nothing is managed in this shell, which gives a different error from a session that exists but
// has no room.
TEST(AudioCommandsWithoutSession, SessionUnavailable) {
  FakeShell shell;
  commands::Dispatcher dispatcher;
  audio_commands::register_commands(dispatcher);
  Caller caller{shell, dispatcher};
  EXPECT_EQ(caller.call("set_mic_muted", R"({"muted":true})").value, "\"microphone session unavailable\"");
  EXPECT_EQ(caller.call("toggle_menubar_mic").value, "\"microphone session unavailable\"");
}

// With the tone hooks that keep the microphone unmuted, a mute request does
// not take effect, and the command says so instead of claiming success.
TEST_F(AudioCommands, UnmutedToneHookRefusesMute) {
  TAVIX_REQUIRE_SOUND_SERVER();
  SoundServer server;
  ::setenv("TAVIX_AUDIO_SYNTH_TONE", "1", 1);
  ::setenv("TAVIX_AUDIO_PUBLISH_UNMUTED", "1", 1);
  // The second argument asks for a microphone that starts muted; the two variables set above
  // override it.
  auto prepared = audio::prepare_microphone(std::nullopt, true);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
  EXPECT_FALSE(prepared->muted) << "the pre-mute is skipped";
  EXPECT_FALSE(prepared->track.is_muted());
  join(audio::microphone_record_from_prepared(std::move(*prepared)));
  auto r = call("set_mic_muted", R"({"muted":true})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "\"microphone did not reach requested mute state\"");
  EXPECT_TRUE(events("mic-mute-changed").empty());
  ::unsetenv("TAVIX_AUDIO_PUBLISH_UNMUTED");
  // The same microphone now accepts the same request, so the variable counts when the mute is
  // asked for and is not fixed at preparation.
  EXPECT_EQ(call("set_mic_muted", R"({"muted":true})").value, "true");
  ::unsetenv("TAVIX_AUDIO_SYNTH_TONE");
}

}  // namespace
}  // namespace tavix::test
