// The compositor-window commands as the pages call them: argument decoding
// and its refusals, the null replies for windows nobody shares, and the
// registry's list in its order and shape. What the bodies do to surfaces is
// tested in tests/view/compositor.
#include <gtest/gtest.h>

#include "commands/windows.hpp"
#include "fake_shell.hpp"
#include "tavix_test/log_capture.hpp"
#include "view/compositor/commands.hpp"
#include "view/compositor/labels.hpp"
#include "view/compositor/registry.hpp"

namespace tavix::test {
namespace {

class CompositorCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    compositor::reset_tables_for_test();
    compositor::set_command_queue_for_test(&queue_);
    commands::register_commands(dispatcher_, services_);
  }
  void TearDown() override {
    compositor::set_command_queue_for_test(nullptr);
    compositor::reset_tables_for_test();
  }
  CallOutcome call(const std::string& name, const std::string& args = "{}") { return caller_.call(name, args); }

  compositor::CommandQueue queue_;
  FakeShell shell_;
  services::Services services_;
  commands::Dispatcher dispatcher_;
  Caller caller_{shell_, dispatcher_};
};

TEST_F(CompositorCommands, ArgumentsAreDecodedBeforeAnyEffect) {
  struct Case {
    const char* name;
    const char* args;
    const char* error_part;
  };
  const Case cases[] = {
      {"compositor_raise_participant_windows", "{}", "ownerIdentity"},
      {"compositor_activate_window", R"({"ownerIdentity":"ann"})", "windowId"},
      {"compositor_hide_window", R"({"windowId":-1})", "windowId"},
      {"compositor_start_drag", R"({"windowId":4294967296})", "windowId"},
      {"compositor_set_draw_active", R"({"windowId":7})", "active"},
      {"compositor_resize_window",
       R"({"windowId":7,"direction":"East","startX":0,"startY":0,"startWidth":800,"startHeight":644,"deltaX":5})",
       "deltaY"},
      {"compositor_window_debug_stats", R"({"windowId":7,"ownerIdentity":3})", "ownerIdentity"},
      {"compositor_toggle_debug_panel", R"({"windowId":"7"})", "windowId"},
  };
  for (const auto& c : cases) {
    auto r = call(c.name, c.args);
    EXPECT_FALSE(r.ok) << c.name << " " << c.args;
    EXPECT_NE(r.value.find(c.error_part), std::string::npos) << c.name << ": " << r.value;
  }
  EXPECT_TRUE(queue_.drain().empty()) << "a refused call reached the compositor";
}

TEST_F(CompositorCommands, ResizeDirectionsAreMatchedExactly) {
  const std::string frame = R"("startX":0,"startY":0,"startWidth":800,"startHeight":644,"deltaX":5,"deltaY":5})";
  auto lower = call("compositor_resize_window", R"({"windowId":7,"direction":"east",)" + frame);
  EXPECT_FALSE(lower.ok);
  EXPECT_EQ(lower.value, "\"invalid resize direction 'east'\"");
  // A valid direction gets as far as the missing surface.
  auto missing = call("compositor_resize_window", R"({"windowId":7,"direction":"East",)" + frame);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "\"remote window 7 is not open\"");
}

// Window ids nobody shares: the void commands and the debug record reply
// null, the others say the window is not open.
TEST_F(CompositorCommands, UnknownWindowsReplyNullOrNotOpen) {
  for (const char* name : {"compositor_activate_window", "compositor_hide_window", "compositor_start_drag",
                           "compositor_fit_to_source", "compositor_window_debug_stats"}) {
    auto r = call(name, R"({"windowId":41,"ownerIdentity":"nobody"})");
    EXPECT_TRUE(r.ok) << name << ": " << r.value;
    EXPECT_EQ(r.value, "null") << name;
  }
  auto begin = call("compositor_begin_resize", R"({"windowId":41})");
  EXPECT_FALSE(begin.ok);
  EXPECT_EQ(begin.value, "\"remote window 41 is not open\"");
  auto draw = call("compositor_set_draw_active", R"({"windowId":41,"active":true})");
  EXPECT_FALSE(draw.ok);
  EXPECT_EQ(draw.value, "\"remote window 41 is not open\"");
}

TEST_F(CompositorCommands, DebugPanelAndRaiseLogWhatTheyDid) {
  LogCapture log;
  EXPECT_EQ(call("compositor_toggle_debug_panel", R"({"windowId":7})").value, "null");
  EXPECT_EQ(call("compositor_raise_participant_windows", R"({"ownerIdentity":"nobody"})").value, "null");
  const auto infos = log.messages(logging::Level::info);
  for (const char* line : {"windows compositor: debug panel not implemented on Windows (window 7, owner None)",
                           "windows compositor: raise-participant-windows requested for 'nobody' with no windows"})
    EXPECT_NE(std::find(infos.begin(), infos.end(), line), infos.end()) << line;
}

TEST_F(CompositorCommands, ListAnswersTheRegistryInItsOrderAndShape) {
  EXPECT_EQ(call("compositor_list_windows").value, "[]");
  compositor::RemoteWindowEntry notes{9, "ann", "ann", "Notes"};
  notes.share_instance_id = "s-1";
  notes.content_crop = compositor::ContentCrop{0.25, 0, 0.5, 1};
  compositor::RemoteWindowEntry plan{3, "bob", "bob", "Plan"};
  plan.hidden = true;
  compositor::replace_registry({notes, plan});
  EXPECT_EQ(call("compositor_list_windows").value,
            R"([{"windowId":9,"ownerIdentity":"ann","ownerDisplayName":"ann","sourceTitle":"Notes","hidden":false,)"
            R"("sourceKind":"window","shareInstanceId":"s-1","contentCrop":[0.25,0.0,0.5,1.0]},)"
            R"({"windowId":3,"ownerIdentity":"bob","ownerDisplayName":"bob","sourceTitle":"Plan","hidden":true,)"
            R"("sourceKind":"window","shareInstanceId":null,"contentCrop":null}])");
}

}  // namespace
}  // namespace tavix::test
