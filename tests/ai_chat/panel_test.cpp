// Where the assistant panel goes beside a shared window, at scales 1 and
// 1.5, and what it learns of a real X window and its owner process.

#include "ai_chat/panel.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "share/capture/capture_target.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"

namespace tavix::ai_chat::panel {
namespace {

// The first five values are the monitor's full rectangle and scale, the last four its work area.
// They are plain integers side by side, so a swapped pair compiles without complaint.
shell::Monitor monitor(int x, int y, int w, int h, double scale, int wx, int wy, int ww, int wh) {
  shell::Monitor m{x, y, w, h, scale};
  m.work_x = wx;
  m.work_y = wy;
  m.work_width = ww;
  m.work_height = wh;
  return m;
}

TEST(AiChatPanelPlacement, BesideTheOwnerInsideTheWorkAreaOfTheMonitorHoldingItsCentre) {
  // Two 1920 × 1080 monitors side by side, each with a 40 px bar at the top
  // of its work area; the second at 150 % (1280 × 720 logical).
  const auto left = monitor(0, 0, 1920, 1080, 1.0, 0, 40, 1920, 1040);
  // All nine values are physical pixels, so the 40 px logical bar is written as 60 (40 × 1.5). The
  // expected positions below are logical: this monitor's work area runs from 1280 to 2560 across
  // and from 40 to 720 down.
  const auto right = monitor(1920, 0, 1920, 1080, 1.5, 1920, 60, 1920, 1020);
  const std::vector<shell::Monitor> both{left, right};
  // The expected numbers follow from a panel of 340 × 440 logical pixels. In the first row x is
  // the owner's right edge, 100 + 800 = 900, and y is its bottom less the panel's height, 200 +
  // 600 - 440 = 360. With only 200 px left beside the owner, x falls back to 1920 - 340 = 1580.
  // The short window would give 50 + 300 - 440 = -90, which is raised to 40.
  const struct {
    const char* name;
    std::optional<OwnerRect> owner;
    std::vector<shell::Monitor> monitors;
    std::optional<shell::Monitor> primary;
    double x, y, scale;
  } cases[] = {
      {"room on the right: against the owner's right edge, bottoms aligned", OwnerRect{100, 200, 800, 600}, both, left,
       900, 360, 1},
      {"200 px from the work area's right edge: overlapping it", OwnerRect{920, 200, 800, 600}, both, left, 1580, 360,
       1},
      {"short window near the top: clamped to the work area's top", OwnerRect{100, 50, 400, 300}, both, left, 500, 40,
       1},
      {"straddling both monitors, centre on the left one", OwnerRect{1500, 300, 800, 600}, both, left, 1580, 460, 1},
      {"straddling both monitors, centre on the right one, at 150 %", OwnerRect{1700, 300, 900, 600}, both, left,
       (2600.0 / 1.5), (900.0 / 1.5 - 440), 1.5},
      {"at 150 %, near the right edge: the logical width counts", OwnerRect{3000, 600, 600, 300}, both, left,
       (1920 + 1920) / 1.5 - 340, 900 / 1.5 - 440, 1.5},
      {"centre off every work area: the primary's, clamped", OwnerRect{-3000, 5000, 800, 600}, both, left, 0, 640, 1},
      {"no owner: centred on the primary's work area", std::nullopt, both, left, (1920 - 340) / 2.0,
       40 + (1040 - 440) / 2.0, 1},
      {"an empty owner rectangle counts as none", OwnerRect{100, 100, 0, 600}, both, right, 1280 + (1280 - 340) / 2.0,
       40 + (680 - 440) / 2.0, 1.5},
      {"no monitor known: the default 1440 × 900 area", OwnerRect{1300, 100, 100, 100}, {}, std::nullopt, 1100, 0, 1},
      {"no work area given: the whole monitor",
       OwnerRect{0, 500, 400, 580},
       {shell::Monitor{0, 0, 1920, 1080, 1.0}},
       std::nullopt,
       400,
       640,
       1},
  };
  for (const auto& c : cases) {
    const Placement p = place(c.owner, c.monitors, c.primary);
    // Positions at 150 % come from divisions such as 2600 / 1.5, which have no exact binary form,
    // hence the tolerance. The scale is compared exactly.
    EXPECT_NEAR(p.x, c.x, 1e-9) << c.name;
    EXPECT_NEAR(p.y, c.y, 1e-9) << c.name;
    EXPECT_EQ(p.scale, c.scale) << c.name;
  }
}

TEST(AiChatPanelPlacement, TheTraceNamesTheFrameOrNoneAndThePositionWithTwoDecimals) {
  EXPECT_EQ(trace_text(7, OwnerRect{-5, 20, 800, 600}, Placement{795.5, 180, 1}),
            "ai_chat_panel_present window_id=7 frame=Some(WindowFrame { x: -5, y: 20, width: 800, height: 600 }) "
            "pos=(795.50, 180.00)");
  EXPECT_EQ(trace_text(9, std::nullopt, Placement{790, 230, 1}),
            "ai_chat_panel_present window_id=9 frame=None pos=(790.00, 230.00)");
}

class AiChatPanelOwner : public test::XvfbTest {};

TEST_F(AiChatPanelOwner, AWindowsOuterRectangleAndItsOwnersExecutableName) {
  test::XTestClient client(300, 200, 40, 70, "panel owner");
  ASSERT_TRUE(client.ok());
  auto token = capture::capture_targets().register_window(client.window(), static_cast<std::uint32_t>(client.pid()));
  ASSERT_TRUE(token.has_value());
  // The lookup is called with the registered token, not with the X window id.
  const OwnerFacts facts = x11_owner_lookup()(*token);
  ASSERT_TRUE(facts.frame.has_value());
  EXPECT_EQ(facts.frame->width, 300);
  EXPECT_EQ(facts.frame->height, 200);
  EXPECT_EQ(facts.frame->x, 40);
  EXPECT_EQ(facts.frame->y, 70);
  // The name comes from the process that owns the window; the window's title, "panel owner", must
  // not appear here.
  EXPECT_EQ(facts.app_name, std::optional<std::string>("tavix_test_x_client"));

  // A token released meanwhile, and a display, tell nothing.
  capture::capture_targets().release(*token);
  // The client and its window still exist at this point, so the empty answer is due to the
  // released token and not to a closed window.
  const OwnerFacts stale = x11_owner_lookup()(*token);
  EXPECT_FALSE(stale.frame.has_value());
  EXPECT_FALSE(stale.app_name.has_value());
  auto display = capture::capture_targets().register_display(1);
  ASSERT_TRUE(display.has_value());
  EXPECT_FALSE(x11_owner_lookup()(*display).frame.has_value());
  capture::capture_targets().release(*display);
}

}  // namespace
}  // namespace tavix::ai_chat::panel
