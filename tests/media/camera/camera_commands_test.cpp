// The camera commands as the pages call them: outside a room (the intent
// events, the stored preferences, an unknown device, the preview-state
// line), and in a room on the test media server with the synthetic camera,
// where a changed preference restarts the track under the same name and an
// unchanged one does not.
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/camera_commands.hpp"
#include "media/camera/self_view.hpp"
#include "media/camera/synthetic.hpp"
#include "media/camera_session/camera_commands.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/state_steps.hpp"
#include "tests/commands/fake_shell.hpp"
#include "tests/support/e2e/room_fixture.hpp"

namespace tavix::test {
namespace {

namespace room_event = room::room_event;

// The commands find their state through the shell, and the fixture keeps its own pointers to the
// same session and preferences. A test can therefore put the session into a room by hand and read
// back what a command stored, beside the reply and the events.
class CameraCommands : public ::testing::Test {
 protected:
  // The variable is removed before anything runs, because a value inherited from the environment
  // would reach the tests that expect no camera to be listed.
  void SetUp() override {
    ::unsetenv("TAVIX_CAMERA_SYNTH_SOURCE");
    camera_commands::register_commands(dispatcher_);
    shell_.state().manage(session_);
    shell_.state().manage(preferences_);
  }
  // A test that returns early from an ASSERT can leave the camera published, so the stop goes
  // through the command first, while the session is still joined and its room still open. After a
  // test that already stopped the camera this is a second stop. Tests without a room skip both
  // steps.
  void TearDown() override {
    if (session_->is_joined()) call("stop_camera_publish_command");
    for (auto& room : rooms_) (void)room::test::block_result(room.close());
    ::unsetenv("TAVIX_CAMERA_SYNTH_SOURCE");
  }
  CallOutcome call(const std::string& name, const std::string& args = "{}") {
    return caller_.call(name, args, "main", std::chrono::seconds(20));
  }
  // The list runs from the start of the test and is never cleared, so a caller either compares all
  // of it or remembers its size and looks at the tail.
  std::vector<std::string> camera_events() {
    std::vector<std::string> out;
    for (const auto& e : shell_.events())
      if (e.name.rfind("camera-", 0) == 0) out.push_back(e.name + " " + e.text());
    return out;
  }
  // Returns a copy made under the lock, so the caller can compare it after the mutex is released.
  std::optional<session::CaptureFormat> stored_format() {
    std::lock_guard lock(preferences_->format_mutex);
    return preferences_->format;
  }

  LogCapture logs_{logging::LevelFilter::info};
  // Declaration order matters from here on: the session takes its executor from the shell's
  // runtime, and the caller is built from the shell and the dispatcher, so both must exist before
  // it.
  FakeShell shell_;
  std::shared_ptr<session::SessionState> session_ = std::make_shared<session::SessionState>(
      shell_.runtime().executor());
  std::shared_ptr<session::CameraDevicePreferences> preferences_ = std::make_shared<session::CameraDevicePreferences>();
  commands::Dispatcher dispatcher_;
  Caller caller_{shell_, dispatcher_};
  std::vector<room::Room> rooms_;
};

TEST_F(CameraCommands, OutsideARoomTheStartFallsBackAndThePreferencesAreKept) {
  auto started = call("start_camera_publish_command");
  EXPECT_FALSE(started.ok);
  EXPECT_EQ(started.value, R"("not in room")");
  // The intent is announced before the start is tried and taken back when it fails, so the pages
  // see true, then false, and end with the camera off.
  EXPECT_EQ(camera_events(), (std::vector<std::string>{R"(camera-intent-changed {"intended":true})",
                                                       R"(camera-intent-changed {"intended":false})"}));
  EXPECT_EQ(call("camera_publish_state").value, R"({"publishing":false,"intended":false})");

  // Storing and clearing a format give this same reply outside a room, so the loop below has to
  // read the stored preference to tell them apart.
  const std::string outside = R"({"applied":false,"inRoom":false,"usedDefaultFallback":false,"error":null})";
  struct Case {
    std::string args;
    std::optional<std::uint32_t> stored_width;
  };
  // The order carries meaning: each clearing case follows one that stored a format. An empty
  // result after 1280 or 640 thus shows that the old value was removed, not that none was ever
  // there.
  const Case cases[] = {
      {R"({"width":1280,"height":720,"frameRate":30})", 1280},
      {R"({"width":1280,"height":720,"frameRate":0})", std::nullopt},  // 0 clears
      {R"({"width":640,"height":480,"frameRate":15})", 640},
      {R"({"width":640,"height":480})", std::nullopt},  // one missing clears
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = call("set_camera_prefs", c.args);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, outside);
    auto stored = stored_format();
    EXPECT_EQ(stored.has_value(), c.stored_width.has_value());
    // EXPECT_EQ does not end the test, so both optionals are checked again before they are read.
    if (stored && c.stored_width) {
      EXPECT_EQ(stored->width, *c.stored_width);
    }
  }
  EXPECT_FALSE(call("set_camera_prefs", R"({"width":-1})").ok);

  // This machine lists no camera: any id is unknown and leaves the preference.
  auto unknown = call("set_camera_device", R"({"deviceId":"/dev/v4l/by-id/usb-Gone-video-index0"})");
  // An unknown device is not a failed call: the command succeeds and carries the problem in the
  // reply's error field.
  EXPECT_TRUE(unknown.ok);
  EXPECT_EQ(
      unknown.value,
      R"({"applied":false,"inRoom":false,"usedDefaultFallback":false,"error":"Selected camera is no longer available"})");
  EXPECT_FALSE(preferences_->get_device_id().has_value());
  EXPECT_EQ(call("set_camera_device", R"({"deviceId":""})").value, outside);
  EXPECT_EQ(call("list_camera_devices").value, "[]");
  EXPECT_EQ(call("list_camera_modes").value, "[]");

  // Even with nothing published, a stop succeeds and sends both events; only those after this
  // count are compared.
  const auto before = camera_events().size();
  EXPECT_TRUE(call("stop_camera_publish_command").ok);
  auto events = camera_events();
  EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()),
            (std::vector<std::string>{R"(camera-intent-changed {"intended":false})",
                                      R"(camera-publish-state {"publishing":false,"error":null})"}));
}

TEST_F(CameraCommands, ThePreviewStateLineKeepsKnownStatesAndASafeReason) {
  struct Case {
    std::string args, line;
  };
  // States match case-sensitively, and others are logged as unknown. In a reason, letters, digits,
  // hyphen, dot and underscore survive, so "a b/c" becomes "abc". If nothing survives, the reason
  // field is left out, and 60 characters are cut to 48.
  const Case cases[] = {
      {R"({"state":"acquired"})", "settings: camera preview acquired"},
      {R"({"state":"Acquired"})", "settings: camera preview unknown"},
      {R"({"state":"failed","reason":"a b/c"})", "settings: camera preview failed reason=abc"},
      {R"({"state":"released","reason":"NotReadable-Error.v2_x"})",
       "settings: camera preview released reason=NotReadable-Error.v2_x"},
      {R"({"state":"released","reason":" \n'\"{}"})", "settings: camera preview released"},
      {R"({"state":"failed","reason":")" + std::string(60, 'x') + R"("})",
       "settings: camera preview failed reason=" + std::string(48, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Without this, lines from the earlier cases would break the comparison, which expects exactly
    // one info line per call.
    logs_.clear();
    EXPECT_TRUE(call("log_camera_preview_state", c.args).ok);
    EXPECT_EQ(logs_.messages(logging::Level::info), (std::vector<std::string>{c.line}));
  }
}

// Arguments that do not decode are answered before any body runs; an
// optional value given as null counts as absent.
TEST_F(CameraCommands, UndecodableArgumentsAreRefusedWithTheShellsTexts) {
  struct Case {
    std::string command, args, error;
  };
  // Texts that end in a colon and a space stop where the decoder's own wording begins, which is
  // not pinned here.
  const Case cases[] = {
      {"set_camera_prefs", R"({"width":-1})", "invalid args `width` for command `set_camera_prefs`: "},
      {"set_camera_prefs", R"({"frameRate":"30"})", "invalid args `frameRate` for command `set_camera_prefs`: "},
      {"set_camera_device", "{}",
       "invalid args `deviceId` for command `set_camera_device`: command set_camera_device missing required key "
       "deviceId"},
      {"set_camera_device", R"({"deviceId":7})", "invalid args `deviceId` for command `set_camera_device`: "},
      {"log_camera_preview_state", R"({"reason":"x"})",
       "invalid args `state` for command `log_camera_preview_state`: command log_camera_preview_state missing "
       "required key state"},
      {"list_camera_modes", R"({"preferredDeviceId":5})",
       "invalid args `preferredDeviceId` for command `list_camera_modes`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok);
    // The reply is a JSON string, hence the leading quote; finding the text at position 0 checks
    // it as a prefix only.
    EXPECT_EQ(r.value.rfind("\"" + c.error, 0), 0u) << r.value;
  }
  EXPECT_TRUE(camera_events().empty()) << "no body ran";
  EXPECT_FALSE(preferences_->get_device_id().has_value());

  auto nulls = call("set_camera_prefs", R"({"width":null,"height":null,"frameRate":null})");
  EXPECT_TRUE(nulls.ok) << nulls.value;
  EXPECT_FALSE(stored_format().has_value());
  EXPECT_TRUE(call("log_camera_preview_state", R"({"state":"released","reason":null})").ok);
}

// The self-view's reply is the packed frame once, then nothing until the
// capture publishes another; it is served as bytes, not as JSON.
TEST_F(CameraCommands, TheSelfViewFrameIsTakenOnceAsRawBytes) {
  // The frame slot is reached through free functions, not through the fixture, so a frame left by
  // earlier code in this process could otherwise be taken first.
  camera_self_view::clear();
  // An empty outer optional means that the name is not served as a raw command.
  EXPECT_FALSE(camera_commands::raw_command("get_build_info").has_value());
  camera_self_view::publish_frame(camera::render_bar_frame(1280, 720, 10, 1'700'000'000'000'000ull));
  auto first = camera_commands::raw_command("next_self_view_frame");
  ASSERT_TRUE(first && *first);
  const std::string& bytes = **first;
  // The 1280x720 frame comes back at half size: 16 header bytes plus 640 * 360 * 3 / 2 = 345600
  // bytes of picture, 345616 in all. The ASSERT also guards the indexed reads below.
  ASSERT_EQ(bytes.size(), 16u + 640u * 360u * 3u / 2u);
  // Reads a little-endian number from its highest byte down: 80 02 00 00 (hex) gives 0x0280 = 640.
  // The cast to an unsigned byte keeps values from 0x80 up from being sign-extended into the
  // higher bits.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
  };
  EXPECT_EQ(u32(0), 640u);
  EXPECT_EQ(u32(4), 360u);
  // The timestamp needs more than 32 bits, so both halves are tested. The high word is widened
  // before the shift, since shifting a 32-bit value by 32 is undefined.
  EXPECT_EQ(u32(8) | (std::uint64_t(u32(12)) << 32), 1'700'000'000'000'000ull);
  // No new frame is a successful, empty answer, distinct from an error.
  auto second = camera_commands::raw_command("next_self_view_frame");
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE((*second)->empty());
  auto channel = call("next_self_view_frame");
  EXPECT_FALSE(channel.ok);
  EXPECT_NE(channel.value.find("raw-call path"), std::string::npos) << channel.value;
}

TEST_F(CameraCommands, APreferenceChangeRestartsThePublishedCameraUnderTheSameName) {
  room::test::SfuServer sfu;
  auto alice = room::test::join(sfu, "alice", "cam");
  auto bob = room::test::join(sfu, "bob", "cam");
  // Handed to the fixture now, so that TearDown closes the rooms even if an ASSERT below returns
  // early.
  rooms_ = {alice.room, bob.room};
  {
    session::JoinedRoom joined;
    // This identity reappears in the track name that Bob waits for, "tavix-camera-alice".
    joined.identity = "alice";
    joined.room = std::make_shared<room_connection::RoomConnection>(alice.room);
    test::state_step(*session_, session_->set_joined(std::move(joined)));
  }
  ::setenv("TAVIX_CAMERA_SYNTH_SOURCE", "1", 1);
  auto started = call("start_camera_publish_command");
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(started.value, R"({"published":true})");
  EXPECT_EQ(call("camera_publish_state").value, R"({"publishing":true,"intended":true})");
  // The later wait for the same name relies on this event having been taken out of Bob's queue.
  auto first = bob.events.take<room_event::TrackPublished>(
      [](const auto& e) { return e.publication.name() == "tavix-camera-alice"; });
  ASSERT_TRUE(first);

  const std::string applied = R"({"applied":true,"inRoom":true,"usedDefaultFallback":false,"error":null})";
  EXPECT_EQ(call("set_camera_prefs", R"({"width":1280,"height":720,"frameRate":30})").value, applied);
  // Old and new publication share one name, so only the sid shows which of them went away.
  EXPECT_TRUE(bob.events.take<room_event::TrackUnpublished>(
      [&](const auto& e) { return e.publication.sid() == first->publication.sid(); }));
  auto second = bob.events.take<room_event::TrackPublished>(
      [](const auto& e) { return e.publication.name() == "tavix-camera-alice"; });
  ASSERT_TRUE(second);
  EXPECT_NE(second->publication.sid(), first->publication.sid());

  // The same preference again, and the default device again: no restart.
  EXPECT_EQ(call("set_camera_prefs", R"({"width":1280,"height":720,"frameRate":30})").value, applied);
  EXPECT_EQ(call("set_camera_device", R"({"deviceId":""})").value, applied);
  // The reply says applied whether or not the camera restarted, so only Bob's side can show the
  // difference. Passing means waiting out the full 1.5 seconds.
  EXPECT_FALSE(bob.events.take<room_event::TrackUnpublished>(
      [&](const auto& e) { return e.publication.sid() == second->publication.sid(); },
      std::chrono::milliseconds(1500)));

  EXPECT_TRUE(call("stop_camera_publish_command").ok);
  // Matching the second sid also shows that the track from the one restart was still the live one
  // until this stop.
  EXPECT_TRUE(bob.events.take<room_event::TrackUnpublished>(
      [&](const auto& e) { return e.publication.sid() == second->publication.sid(); }));
  EXPECT_EQ(call("camera_publish_state").value, R"({"publishing":false,"intended":false})");
}

}  // namespace
}  // namespace tavix::test
