#include <gtest/gtest.h>

#include "diagnostics/cockpit/commands.hpp"
#include "diagnostics/cockpit/journal.hpp"
#include "fakes.hpp"

namespace tavix::diagnostics {
namespace {

using namespace testing;
using json::Json;

class FakeWindows final : public CockpitWindows {
 public:
  bool exists(std::string_view label) override { return built.count(std::string(label)) > 0; }
  void show_restore_focus(std::string_view label) override { shown.emplace_back(label); }
  Result<void> build(const Spec& spec) override {
    if (!build_error.empty()) return fail(build_error);
    built[spec.label] = spec;
    return {};
  }
  void apply_native_corner_radius(std::string_view label) override { rounded.emplace_back(label); }
  std::optional<WindowPosition> main_window_frame(double w, double h) override {
    asked = {w, h};
    return frame;
  }
  void set_position(std::string_view, WindowPosition p) override { moved = p; }

  std::map<std::string, Spec> built;
  std::vector<std::string> shown, rounded;
  std::string build_error;
  std::optional<WindowPosition> frame;
  std::optional<WindowPosition> moved;
  std::pair<double, double> asked;
};

TEST(Commands, SetCockpitOpenLogsEveryCall) {
  test::LogCapture log{logging::LevelFilter::debug};
  DiagnosticsApp app;
  app.state = std::make_shared<DiagnosticsState>();
  Json args = Json::parse(R"({"open":true})");
  json::CommandArgs call("set_cockpit_open", &args);
  EXPECT_EQ(set_cockpit_open_command(app, call), json::OrderedJson(nullptr));
  EXPECT_EQ(set_cockpit_open_command(app, call), json::OrderedJson(nullptr));
  EXPECT_TRUE(app.state->cockpit_open.load());
  EXPECT_EQ(log.containing("diagnostics: cockpit opened").size(), 2u);
  Json close = Json::parse(R"({"open":false})");
  json::CommandArgs closing("set_cockpit_open", &close);
  ASSERT_TRUE(set_cockpit_open_command(app, closing));
  EXPECT_FALSE(app.state->cockpit_open.load());
  EXPECT_EQ(log.containing("diagnostics: cockpit closed").size(), 1u);

  Json bad = Json::parse(R"({"open":1})");
  json::CommandArgs wrong("set_cockpit_open", &bad);
  EXPECT_FALSE(set_cockpit_open_command(app, wrong));
}

TEST(Commands, UnmanagedStateIsAnError) {
  DiagnosticsApp app;
  Json args = Json::parse(R"({"open":true})");
  json::CommandArgs call("set_cockpit_open", &args);
  EXPECT_EQ(set_cockpit_open_command(app, call).error(), kStateNotManaged);
  EXPECT_FALSE(get_event_journal_command(app));
  EXPECT_FALSE(get_network_snapshot_command(app));
}

TEST(Commands, JournalAndSnapshotReplies) {
  ManualClocks clocks(test_epoch());
  DiagnosticsApp app;
  app.state = std::make_shared<DiagnosticsState>(clocks);
  journal_append(*app.state, app, "presence", "bob joined");
  EXPECT_EQ(json::dump(*get_event_journal_command(app)),
            R"([{"tMs":1767225600000,"category":"presence","message":"bob joined"}])");
  auto snap = get_network_snapshot_command(app);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->begin().key(), "connected");
}

TEST(Commands, CockpitWindowIsBuiltOnceAndPlaced) {
  auto windows = std::make_shared<FakeWindows>();
  windows->frame = WindowPosition{100, 50};
  DiagnosticsApp app;
  app.windows = windows;
  ASSERT_TRUE(open_network_cockpit_window_command(app));
  ASSERT_TRUE(open_network_cockpit_window_command(app));
  ASSERT_EQ(windows->built.size(), 1u);
  const auto& spec = windows->built.at("network-cockpit");
  EXPECT_EQ(spec.page, "network-cockpit.html");
  EXPECT_EQ(spec.title, "Tavix \xE2\x80\x94 Network");
  EXPECT_EQ(spec.width, 720);
  EXPECT_EQ(spec.min_height, 420);
  EXPECT_EQ(windows->asked, (std::pair<double, double>{720, 680}));
  ASSERT_TRUE(windows->moved);
  EXPECT_EQ(windows->moved->x, 100);
  EXPECT_EQ(windows->rounded.size(), 1u);
  EXPECT_EQ(windows->shown, (std::vector<std::string>{"network-cockpit"}));

  auto failing = std::make_shared<FakeWindows>();
  failing->build_error = "no display";
  app.windows = failing;
  EXPECT_EQ(open_network_cockpit_window_command(app).error(), "no display");
}

TEST(Commands, RecordVideoStreamStateDecodesAllFourTexts) {
  test::LogCapture log{logging::LevelFilter::debug};
  DiagnosticsApp app;
  app.state = std::make_shared<DiagnosticsState>();
  Json args = Json::parse(R"({"participantIdentity":"bob","trackName":"tavix-camera-bob","state":"stalled"})");
  json::CommandArgs call("record_video_stream_state", &args);
  auto refused = record_video_stream_state_command(app, call);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("source"), std::string::npos);
  EXPECT_TRUE(event_journal(*app.state).empty());

  args["source"] = "gallery-bridge-freeze-watchdog";
  ASSERT_TRUE(record_video_stream_state_command(app, call));
  ASSERT_EQ(event_journal(*app.state).size(), 1u);
  EXPECT_EQ(event_journal(*app.state)[0].message, "Video possibly paused or stalled for webcam from bob");
}

}  // namespace
}  // namespace tavix::diagnostics
