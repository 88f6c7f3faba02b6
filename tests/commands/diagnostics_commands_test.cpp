// The diagnostics commands as pages call them, over a shell without display.
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/diagnostics_commands.hpp"
#include "commands/windows.hpp"
#include "diagnostics/cockpit/state.hpp"
#include "fake_shell.hpp"
#include "stand_in.hpp"
#include "tavix_test/temp_dir.hpp"
#include "telemetry/analytics/analytics.hpp"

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

// The diagnostics object the app builds carries the process's analytics
// client and memory probe: a stall notice of remote video reaches the
// analytics service as "remote_video_stalled".
TEST_F(DiagnosticsCommands, AStallNoticeReachesTheAnalyticsService) {
  StandIn service("analytics");
  ASSERT_TRUE(service.ok()) << service.error();
  ::setenv("TAVIX_POSTHOG_HOST", service.origin().c_str(), 1);
  ::setenv("TAVIX_POSTHOG_KEY", "phc_tavixcommandstest00000000000000000000000000", 1);
  TempDir data;
  analytics::init_anonymous_id(data.path());
  analytics::process_analytics().set_usage_stats_enabled(true);
  shell_.state().manage(std::make_shared<diagnostics::DiagnosticsState>());
  auto app = diagnostics_commands::diagnostics_app(shell_);
  EXPECT_NE(app.analytics, nullptr);
  ASSERT_NE(app.memory, nullptr);
  EXPECT_GT(app.memory->cached_memory_info().private_bytes.value_or(0), 0u);
  EXPECT_GT(app.memory->open_handle_count().value_or(0), 0u);

  EXPECT_EQ(call("record_video_stream_state",
                 R"({"participantIdentity":"bob","trackName":"tavix-window-7","state":"stalled","source":"gallery"})")
                .value,
            "null");
  auto stored = service.wait_stored(1, 10000);
  ::unsetenv("TAVIX_POSTHOG_HOST");
  ::unsetenv("TAVIX_POSTHOG_KEY");
  ASSERT_EQ(stored.size(), 1u) << stored.dump();
  const auto& body = stored[0]["body"];
  EXPECT_EQ(body["event"], "remote_video_stalled");
  EXPECT_EQ(body["properties"]["source"], "gallery");
  EXPECT_EQ(body["properties"]["sharer_kind"], "unknown");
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
