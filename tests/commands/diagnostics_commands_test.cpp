// The diagnostics commands as pages call them, over a shell without display.
#include <gtest/gtest.h>

#include "commands/windows.hpp"
#include "diagnostics/state.hpp"
#include "fake_shell.hpp"

namespace tavix::test {
namespace {

class DiagnosticsCommands : public ::testing::Test {
 protected:
  void SetUp() override { commands::register_commands(dispatcher_, services_); }
  CallOutcome call(const std::string& name, const std::string& args = "{}") { return caller_.call(name, args); }

  FakeShell shell_;
  services::Services services_;
  commands::Dispatcher dispatcher_;
  Caller caller_{shell_, dispatcher_};
};

TEST_F(DiagnosticsCommands, NeedTheManagedStateAndAnswerFromIt) {
  auto missing = call("get_event_journal");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "\"state not managed: DiagnosticsState\"");
  shell_.state().manage(std::make_shared<diagnostics::DiagnosticsState>());
  EXPECT_EQ(call("get_event_journal").value, "[]");
  EXPECT_TRUE(call("get_network_snapshot").ok);
  EXPECT_EQ(call("set_cockpit_open", R"({"open":true})").value, "null");
  EXPECT_EQ(call("set_cockpit_open", R"({"open":"yes"})").value,
            "\"invalid args `open` for command `set_cockpit_open`: invalid type: string \\\"yes\\\", expected a "
            "boolean\"");
}

// What a diagnostics command appends to the journal reaches every window
// through the shell itself.
TEST_F(DiagnosticsCommands, JournalEntriesGoToEveryWindowThroughTheShell) {
  shell_.state().manage(std::make_shared<diagnostics::DiagnosticsState>());
  EXPECT_EQ(call("record_video_stream_state",
                 R"({"participantIdentity":"bob","trackName":"tavix-window-7","state":"stalled","source":"gallery"})")
                .value,
            "null");
  auto events = shell_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "journal-appended");
  EXPECT_EQ(events[0].label, "");
  EXPECT_EQ(events[0].payload["category"], "media");
  EXPECT_EQ(events[0].payload["message"], "Video possibly paused or stalled for window 7 share from bob");
  EXPECT_EQ(call("get_event_journal").value, "[" + events[0].text() + "]");
}

TEST_F(DiagnosticsCommands, CockpitWindowIsBuiltOnceThenRaised) {
  EXPECT_EQ(call("open_network_cockpit_window").value, "null");
  ASSERT_TRUE(shell_.has_window("network-cockpit"));
  EXPECT_EQ(shell_.window("network-cockpit").spec.page, "network-cockpit.html");
  EXPECT_EQ(call("open_network_cockpit_window").value, "null");
  auto ops = shell_.ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "create network-cockpit"), 1);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "focus network-cockpit"), 1);
}

}  // namespace
}  // namespace tavix::test
