// The window-share commands as the pages call them: argument decoding,
// the replies of refusals (the hover tab's null, the share error for the
// others), the priority commands before the store exists, and the option
// commands' refusals. Shares that run are tested in tests/meeting.
#include <gtest/gtest.h>

#include "commands/windows.hpp"
#include "fake_shell.hpp"
#include "session/share_priority/share_priority.hpp"
#include "session/state/session_state.hpp"
#include "share/capture/capture_target.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/state_steps.hpp"

namespace tavix::test {
namespace {

// The session is in no room unless a test puts one there. Share priority is process-wide state, so
// it is reset both before and after each test; otherwise a value set by one test could reach the
// next.
class ShareCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    share_priority::reset_for_testing();
    commands::register_commands(dispatcher_, services_);
    shell_.state().manage(session_);
  }
  void TearDown() override { share_priority::reset_for_testing(); }
  CallOutcome call(const std::string& name, const std::string& args = "{}") { return caller_.call(name, args); }

  FakeShell shell_;
  std::shared_ptr<session::SessionState> session_ = std::make_shared<session::SessionState>(
      shell_.runtime().executor());
  services::Services services_;
  commands::Dispatcher dispatcher_;
  Caller caller_{shell_, dispatcher_};
};

TEST_F(ShareCommands, ArgumentsAreDecodedBeforeAnyEffect) {
  struct Case {
    const char* name;
    const char* args;
    const char* error_part;
  };
  // Some rows sit on an edge: 4294967296 is 2 to the power 32, one more than a 32-bit unsigned id
  // can hold, and a frame needs four whole numbers, so [1,2,3] and a width of 1.5 fail. Each row
  // expects the error to point at the argument or value concerned.
  const Case cases[] = {
      {"toggle_window_share", R"({"windowId":7})", "missing required key frame"},
      {"toggle_window_share", R"({"windowId":7,"frame":[1,2,3]})", "frame"},
      {"toggle_window_share", R"({"windowId":7,"frame":{"x":0,"y":0,"width":1.5,"height":2}})", "frame"},
      {"toggle_window_share", R"({"windowId":-1,"frame":[0,0,1,1]})", "windowId"},
      {"share_window", R"({"windowId":4294967296})", "windowId"},
      {"share_window", R"({"windowId":7,"controlMode":true})", "controlMode"},
      {"set_share_priority", R"({"priority":"DataSaver"})", "expected one of `automatic`"},
      {"set_share_fps", R"({"windowId":7,"fps":-30})", "fps"},
      {"set_share_cursor_in_video", R"({"windowId":7})", "missing required key enabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    auto reply = call(c.name, c.args);
    ASSERT_TRUE(reply.handled);
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.value.find("invalid args"), std::string::npos) << reply.value;
    EXPECT_NE(reply.value.find(c.error_part), std::string::npos) << reply.value;
  }
  // A refused start sends a share-error event, as the next test counts, so an empty list means
  // that no call got past decoding.
  EXPECT_TRUE(shell_.events().empty()) << "no share was tried";
}

TEST_F(ShareCommands, RefusedTogglesReplyAsEachCallerExpects) {
  LogCapture logs;
  // The hover tab's toggle hides the reason behind a null error.
  auto hover = call("toggle_window_share", R"({"windowId":7,"frame":{"x":0,"y":0,"width":10,"height":10}})");
  EXPECT_FALSE(hover.ok);
  EXPECT_EQ(hover.value, "null");
  EXPECT_TRUE(logs.contains("windows_hover: direct Share action for token 7"));
  EXPECT_TRUE(logs.contains("windows_hover: share token 7 rejected: not in a room"));
  // The others reply the share error itself.
  auto page = call("share_window", R"({"windowId":7,"controlMode":" full-control "})");
  EXPECT_FALSE(page.ok);
  EXPECT_EQ(page.value, R"({"kind":"notInRoom"})");
  // The mode is accepted as fullControl here and as a padded full-control above: both spellings
  // pass decoding and fail later, at the room check.
  auto mode = call("set_share_control_mode", R"({"windowId":7,"controlMode":"fullControl"})");
  EXPECT_EQ(mode.value, R"({"kind":"notInRoom"})");
  // Four running shares refuse a fifth before any capture starts.
  {
    // Placeholder entries with ids 101 to 104 are enough, because the limit counts entries in the
    // joined room and nothing has to be captured.
    test::state_step(*session_, session_->set_joined({}));
    for (std::uint32_t i = 1; i <= 4; ++i) {
      session::ShareEntry placeholder;
      placeholder.window_id = 100 + i;
      change_joined(*session_, [&](auto* joined) { joined->shares.push_back(placeholder); });
    }
  }
  EXPECT_EQ(call("shared_window_ids").value, "[101,102,103,104]");
  // A display target: known to the registry, and no window to look at.
  const auto display = capture::capture_targets().register_display(0x5151);
  ASSERT_TRUE(display);
  auto fifth = call("share_window", "{\"windowId\":" + std::to_string(*display) + "}");
  EXPECT_EQ(fifth.value, R"({"kind":"tooManyShares"})");
  capture::capture_targets().release(*display);
  { (void)test::state_step(*session_, session_->take_joined()); }
  EXPECT_EQ(call("shared_window_ids").value, "[]");
  // Each refused start told the pages once.
  std::size_t errors = 0;
  for (const auto& e : shell_.events()) errors += e.name == "share-error";
  // Four calls were refused but three were starts: the toggle, share_window outside a room and the
  // fifth share. The set_share_control_mode refusal sends no event.
  EXPECT_EQ(errors, 3u);
}

TEST_F(ShareCommands, PriorityAndOptionCommands) {
  EXPECT_EQ(call("get_share_priority").value, "\"automatic\"");
  // The value is a valid one, so the refusal comes from the missing store; reading still works and
  // gives automatic.
  EXPECT_EQ(call("set_share_priority", R"({"priority":"dataSaver"})").value,
            "\"screen-share preference storage is not initialized\"");
  // 4000000000 still fits 32 bits, so decoding passes and resolving the target fails. rfind with
  // position 0 returns 0 only when the text begins with the prefix, which leaves the rest of the
  // message free to differ.
  EXPECT_EQ(call("set_share_fps", R"({"windowId":4000000000,"fps":45})")
                .value.rfind("\"cannot resolve share target 4000000000: ", 0),
            0u);
  {
    test::state_step(*session_, session_->set_joined({}));
    session::ShareEntry running;
    running.window_id = 9;
    {
      // The track's size and rate are guarded by its own mutex, so they are set under it before
      // the entry joins the room.
      std::lock_guard slot(running.published_track->mutex);
      running.published_track->width = 1280;
      running.published_track->height = 720;
      running.published_track->frame_rate = 15;
    }
    change_joined(*session_, [&](auto* joined) { joined->shares.push_back(running); });
  }
  // While window 9 is shared, all three choices are disabled, and selectedFps is 15, the rate set
  // on the track.
  EXPECT_EQ(
      call("share_capture_options", R"({"windowId":9})").value,
      R"({"windowId":9,"choices":[{"fps":15,"enabled":false},{"fps":30,"enabled":false},{"fps":60,"enabled":false}],"selectedFps":15,"cursorInVideo":false})");
  EXPECT_EQ(call("set_share_fps", R"({"windowId":9,"fps":30})").value,
            "\"cannot change the screen-share frame rate while window 9 is shared\"");
  EXPECT_EQ(call("set_share_cursor_in_video", R"({"windowId":9,"enabled":true})").value,
            "\"cannot change cursor capture while window 9 is shared; it applies to the next share\"");
  // The refused command must not leave its choice behind, or it would apply to the next share of
  // window 9.
  EXPECT_FALSE(session_->capture_choices.cursor_in_video(9));
  (void)test::state_step(*session_, session_->take_joined());
}

}  // namespace
}  // namespace tavix::test
