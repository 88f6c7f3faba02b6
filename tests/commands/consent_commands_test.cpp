// The consent panel: made hidden and parked, presented at the top centre of
// the monitor under the cursor without taking the focus, and dismissed; a
// later presentation or a dismissal cancels what was queued before it.
#include <gtest/gtest.h>

#include "commands/windows.hpp"
#include "fake_shell.hpp"
#include "remote_control/consent/consent_panel.hpp"

namespace tavix::test {
namespace {

using remote_control::consent::Placement;

TEST(ConsentPlacement, TopCentreOfTheMonitorUnderTheCursorAtAClampedHeight) {
  const std::vector<shell::Monitor> two = {{0, 0, 1920, 1080, 1.0}, {1920, 0, 2560, 1440, 1.5}};
  struct Case {
    std::optional<std::pair<int, int>> cursor;
    std::vector<shell::Monitor> monitors;
    double height;
    Placement expected;
  } cases[] = {
      {{{100, 100}}, two, 80, {120, 750, 96, 1.0}},
      {{{100, 100}}, two, 500, {360, 750, 96, 1.0}},
      {{{100, 100}}, two, 200, {200, 750, 96, 1.0}},
      // 420 × 1.5 = 630 wide, 96 × 1.5 = 144 down, centred on the second.
      {{{2000, 700}}, two, 200, {200, 1920 + (2560 - 630) / 2, 144, 1.5}},
      // Narrower than the panel: its left edge.
      {{{10, 10}}, {{0, 0, 400, 300, 1.0}}, 150, {150, 0, 96, 1.0}},
      // No cursor, or no monitor under it: the 1920-wide fallback at 1.
      {std::nullopt, {}, 150, {150, 750, 96, 1.0}},
      {{{-5000, 0}}, two, 150, {150, 750, 96, 1.0}},
      // A scale below 1 counts as 1.
      {{{10, 10}}, {{0, 0, 1920, 1080, 0.5}}, 150, {150, 750, 96, 1.0}},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_control::consent::place(c.cursor, c.monitors, c.height), c.expected);
}

class ConsentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    commands::register_commands(dispatcher_, services_);
    shell_.monitor_list = {{0, 0, 1920, 1080, 1.0}, {1920, 0, 2560, 1440, 1.5}};
    shell_.cursor = std::pair<int, int>{2000, 700};
  }
  CallOutcome call(const std::string& name, const std::string& args = "{}") {
    return caller_.call(name, args, remote_control::consent::kLabel);
  }
  FakeShell shell_;
  services::Services services_;
  commands::Dispatcher dispatcher_;
  Caller caller_{shell_, dispatcher_};
};

TEST_F(ConsentCommands, ThePanelIsMadeHiddenAndParkedAndShownWithoutTakingTheFocus) {
  auto call_outcome = call("control_consent_present", R"({"height": 200})");
  EXPECT_FALSE(call_outcome.ok);
  EXPECT_EQ(call_outcome.value, R"("control consent panel not created")");

  remote_control::consent::panel().create_panel(shell_);
  remote_control::consent::panel().create_panel(shell_);  // a second time finds it
  auto w = shell_.window(remote_control::consent::kLabel);
  EXPECT_EQ(w.spec.page, "control-consent.html");
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.spec.decorations);
  EXPECT_TRUE(w.spec.always_on_top);
  EXPECT_TRUE(w.spec.show_without_activating);
  EXPECT_EQ(w.x, -10000);
  EXPECT_EQ(w.y, -10000);

  ASSERT_TRUE(call("control_consent_present", R"({"height": 500})").ok);
  w = shell_.window(remote_control::consent::kLabel);
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(w.focused);
  EXPECT_FALSE(w.ignores_mouse);
  EXPECT_EQ(w.width, 420);
  EXPECT_EQ(w.height, 360);
  // Logical pixels on the 1.5 monitor: (1920 + 965) / 1.5, 144 / 1.5.
  EXPECT_EQ(w.x, 1923);
  EXPECT_EQ(w.y, 96);

  ASSERT_TRUE(call("control_consent_dismiss").ok);
  w = shell_.window(remote_control::consent::kLabel);
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.ignores_mouse);
}

TEST_F(ConsentCommands, ALaterPresentationOrADismissalCancelsWhatWasQueuedBefore) {
  remote_control::consent::panel().create_panel(shell_);
  shell_.defer_gui = true;
  // Present, then dismiss before the GUI thread ran: it stays hidden.
  ASSERT_TRUE(remote_control::consent::panel().present(shell_, 200));
  bool hidden = false;
  remote_control::consent::panel().dismiss(shell_, [&] { hidden = true; });
  shell_.run_gui();
  auto w = shell_.window(remote_control::consent::kLabel);
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(hidden);

  // Two presentations in a row: only the second applies.
  shell_.cursor = std::pair<int, int>{10, 10};
  ASSERT_TRUE(remote_control::consent::panel().present(shell_, 150));
  ASSERT_TRUE(remote_control::consent::panel().present(shell_, 250));
  const auto before = shell_.ops().size();
  shell_.run_gui();
  auto ops = shell_.ops();
  EXPECT_EQ(std::count(ops.begin() + static_cast<long>(before), ops.end(), "resize control-consent"), 1);
  w = shell_.window(remote_control::consent::kLabel);
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(w.height, 250);

  // A presentation after a dismissal was queued wins over it.
  hidden = false;
  remote_control::consent::panel().dismiss(shell_, [&] { hidden = true; });
  ASSERT_TRUE(remote_control::consent::panel().present(shell_, 300));
  shell_.run_gui();
  EXPECT_FALSE(hidden);
  w = shell_.window(remote_control::consent::kLabel);
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(w.height, 300);
}

}  // namespace
}  // namespace tavix::test
