// The annotation layer's commands as the pages call them: argument refusals
// with the command layer's texts, and the hover tab's mount reply.
#include <gtest/gtest.h>

#include "commands/windows.hpp"
#include "fake_shell.hpp"
#include "overlays/hover_tab/hover_core.hpp"
#include "overlays/registry/registry.hpp"
#include "session/state/session_state.hpp"
#include "share/capture/capture_target.hpp"
#include "tavix_test/state_steps.hpp"

namespace tavix::test {
namespace {

// The hover tab and the overlay registry are process-wide and are cleared on both sides of a test.
// No session is managed here on purpose: one test relies on its absence, and the drawing test adds
// its own.
class PointerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    commands::register_commands(dispatcher_, services_);
    hover_tab::reset_for_testing();
    overlays::registry::clear_for_testing();
  }
  void TearDown() override {
    hover_tab::reset_for_testing();
    overlays::registry::clear_for_testing();
  }
  CallOutcome call(const std::string& name, const std::string& args = "{}") { return caller_.call(name, args); }

  FakeShell shell_;
  services::Services services_;
  commands::Dispatcher dispatcher_;
  Caller caller_{shell_, dispatcher_};
};

TEST_F(PointerCommands, DrawSendRefusesItsArgumentBeforeTheBodyRuns) {
  // The texts are compared whole, since they reach the page as they are; a changed word in the
  // command layer shows up here.
  EXPECT_EQ(call("draw_send").value,
            "\"invalid args `draft` for command `draw_send`: command draw_send missing required key draft\"");
  EXPECT_EQ(call("draw_send", R"({"draft":{"type":"wave","windowId":1,"ownerIdentity":"me","seq":1}})").value,
            "\"invalid args `draft` for command `draw_send`: unknown variant `wave`, expected one of `begin`, "
            "`points`, `end`, `clear`, `text`\"");
  // A decodable draft reaches the body, which finds no session here.
  auto r = call("draw_send", R"({"draft":["clear",1,"me",null,1]})");
  // This draft is an array with its fields by position instead of an object with names. It decodes
  // all the same, so the error is now about the session and not about the arguments.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "\"session state is not available\"");
}

TEST_F(PointerCommands, HoverTabMountRepliesWithThePresentation) {
  // Before a presentation is set, the page gets null and has nothing to draw.
  EXPECT_EQ(call("hover_tab_page_mounted").value, "null");
  hover_tab::HoverTabUpdate u;
  u.window_id = 9;
  u.frame = {1, 2, 3, 4};
  u.source_owner_pid = 77;
  hover_tab::set_presentation(u);
  // Compared as text, so key order and number form matter too: the frame's numbers are written as
  // integers, while untouched positions appear as 0.0. Fields the test did not set show their
  // defaults, such as side "top".
  EXPECT_EQ(call("hover_tab_page_mounted").value,
            R"({"windowId":9,"frame":{"x":1,"y":2,"width":3,"height":4},"sourceOwnerPid":77,"tabX":0.0,"tabY":0.0,)"
            R"("perimeterPosition":0.0,"side":"top","attachment":"outside","verticalOffset":0.0,"shared":false,)"
            R"("displayLike":false,"presentationGeneration":0})");
}

TEST_F(PointerCommands, ShareOverlayDrawActiveReadsTheRegistry) {
  // A window the registry has never heard of reads as not drawing; it is not an error.
  EXPECT_EQ(call("share_overlay_draw_active", R"({"windowId":4})").value, "false");
  overlays::registry::set_draw_active(4, true);
  EXPECT_EQ(call("share_overlay_draw_active", R"({"windowId":4})").value, "true");
  // Window ids are unsigned, so a negative one fails while the arguments are decoded.
  EXPECT_FALSE(call("share_overlay_draw_active", R"({"windowId":-4})").ok);
}

// Walks through the conditions one at a time: each refusal names the first one still missing, and
// the test then supplies it. The order is shared window, registered label, open shell window, and
// only then does the switch succeed.
TEST_F(PointerCommands, DrawingModeOnASharedWindowsOverlay) {
  auto session = std::make_shared<session::SessionState>(shell_.runtime().executor());
  shell_.state().manage(session);
  // The id is handed out by the process-wide table, so the expected texts are built from it and do
  // not assume a number.
  const std::uint32_t id = capture::capture_targets().register_window(4242, 77).value();
  const std::string args = R"({"windowId":)" + std::to_string(id) + R"(,"active":true})";
  const std::string off = R"({"windowId":)" + std::to_string(id) + R"(,"active":false})";
  EXPECT_EQ(call("share_overlay_set_draw_active", args).value,
            "\"window " + std::to_string(id) + " is not actively shared\"");
  {
    // A room with one share entry for this window is enough to count as actively shared; its other
    // fields keep their defaults.
    session::JoinedRoom joined;
    joined.identity = "me";
    session::ShareEntry e;
    e.window_id = id;
    joined.shares.push_back(std::move(e));
    test::state_step(*session, session->set_joined(std::move(joined)));
  }
  EXPECT_EQ(call("share_overlay_set_draw_active", args).value,
            "\"share overlay for window " + std::to_string(id) + " is not open\"");
  // The registry now knows a label but the shell has no such window, so the error changes from the
  // window id to the label.
  const std::string label = overlays::registry::overlay_label(id);
  overlays::registry::set_label(id, label);
  EXPECT_EQ(call("share_overlay_set_draw_active", args).value, "\"share overlay '" + label + "' is not open\"");

  shell::WindowSpec spec;
  spec.label = label;
  ASSERT_TRUE(shell_.create_window(spec));
  EXPECT_TRUE(call("share_overlay_set_draw_active", args).ok);
  EXPECT_TRUE(overlays::registry::draw_active(id));
  // Turning drawing on means the overlay takes the mouse and the focus, and its page is told by
  // script; turning it off below lets the mouse pass through again.
  EXPECT_FALSE(shell_.window(label).ignores_mouse);
  EXPECT_TRUE(shell_.window(label).focused);
  // The optional call in the script does nothing if the page has not defined the function yet, so
  // it can be sent at any time.
  EXPECT_EQ(shell_.scripts().back(), "window.__tavixDrawSetActive?.(true);");
  EXPECT_EQ(call("share_overlay_draw_active", R"({"windowId":)" + std::to_string(id) + "}").value, "true");

  EXPECT_TRUE(call("share_overlay_set_draw_active", off).ok);
  EXPECT_TRUE(shell_.window(label).ignores_mouse);
  EXPECT_EQ(shell_.scripts().back(), "window.__tavixDrawSetActive?.(false);");
  // No change may still be marked as under way once the reply is in.
  EXPECT_FALSE(overlays::registry::draw_applying(id));

  // Once the capture brought its own border back, drawing stays off.
  overlays::registry::set_indicator_off(id, true);
  EXPECT_EQ(call("share_overlay_set_draw_active", args).value,
            "\"share overlay for window " + std::to_string(id) + " is using the system capture indicator\"");
  // The target table outlives the test, so the entry is given back here.
  capture::capture_targets().release(id);
}

}  // namespace
}  // namespace tavix::test
