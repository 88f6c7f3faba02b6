// Two real tavix processes, each under its own 1920 x 1080 X server with
// openbox (and picom on the viewer's), joined to one room through the
// backend stand-in and the test media server. Ann's tavix shares test-client
// windows on its own display with its share command; each opens live on
// Viv's desktop as a surface of its own, and closes when its share stops or
// Ann leaves.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "tavix_test/precondition.hpp"
#include "tavix_test/screen_watch.hpp"
#include "tavix_test/x_screen.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/support/e2e/room_fixture.hpp"
#include "tests/support/e2e/tavix_member.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using Window = XScreen::WindowId;

class TwoTavixEndToEnd : public TwoDesktopTest<TwoTavixEndToEnd> {
 protected:
  void SetUp() override { start_desktops(false, true); }

  // A test-client window on the sharer's display.
  std::unique_ptr<XTestClient> sharer_window(int x, int y, const std::string& title) {
    ::setenv("DISPLAY", sharer_display_->display().c_str(), 1);
    return std::make_unique<XTestClient>(800, 600, x, y, title);
  }

  // Toggles the share of `token` from Ann's window picker; whether it is now shared.
  std::optional<bool> toggle_share(std::uint32_t token) {
    auto r = ann_.toggle_share(token);
    if (!r) {
      ADD_FAILURE() << "the picker's card of " << token << ": " << r.error() << ann_.report();
      return std::nullopt;
    }
    return *r;
  }
};

// The 16 cells of the test client's frame counter along the top-left edge
// (4 x 4 pixels each), as the viewer's video child holds them, or as her
// screen shows them there (through the compositing manager, with whatever
// lies over the video).
std::optional<std::vector<Rgb>> counter_cells(XScreen& screen, Window video, bool from_screen) {
  return from_screen ? screen.screen_pixels(video, 0, 0, 64, 4) : screen.pixels(video, 0, 0, 64, 4);
}

// Whether two reads of the counter cells differ as a counter's bits do
// (black against white), not as coding noise does.
bool counter_moved(const std::vector<Rgb>& a, const std::vector<Rgb>& b) {
  for (int cell = 0; cell < 16; ++cell) {
    int diff = 0;
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        const std::size_t at = std::size_t(j) * 64 + std::size_t(cell) * 4 + std::size_t(i);
        for (int c = 0; c < 3; ++c) diff += std::abs(a[at][c] - b[at][c]);
      }
    if (diff / (16 * 3) > 40) return true;
  }
  return false;
}

TEST_F(TwoTavixEndToEnd, EachWindowOneSharesOpensLiveOnTheOthersDesktop) {
  if (IsSkipped() || HasFatalFailure()) return;
  XScreen screen(viewer_display_->display());
  ASSERT_TRUE(screen.ok());
  auto figures = sharer_window(100, 100, "Quarterly figures");
  ASSERT_TRUE(figures->ok());
  auto figures_token = ann_.token_of("Quarterly figures");
  ASSERT_TRUE(figures_token) << ann_.report();
  ASSERT_TRUE(toggle_share(*figures_token) == std::optional<bool>(true));
  // Ann's desktop has no compositing manager: her overlay over the window,
  // which would show Viv's pointer to her, cannot open, and her log says so.
  EXPECT_TRUE(wait_for_log(ann_.log,
                           fmt::format("windows share overlay: no compositing manager runs on this desktop: the other "
                                       "participants' pointers and drawings on window {} are not shown here",
                                       *figures_token),
                           10s))
      << ann_.report();

  // One surface on the viewer's desktop, titled from the metadata and sized
  // for an 800 x 600 source.
  std::vector<Window> surfaces;
  ASSERT_TRUE(eventually([&] { return (surfaces = screen.windows_titled("Quarterly figures")).size() == 1; }, 30s))
      << screen.describe() << report();
  // What the screen shows of its video, from the first frame on.
  ScreenWatch watch(viewer_display_->display(), surfaces[0], quadrant_probes(XTestClient::kQuadrants));
  EXPECT_TRUE(eventually([&] { return screen.size(surfaces[0]) == std::make_pair(800, 644); }, 10s))
      << screen.size(surfaces[0]).first << "x" << screen.size(surfaces[0]).second;

  // Its video child shows the client's four quadrants.
  Window video = 0;
  ASSERT_TRUE(eventually([&] { return (video = screen.video_child(surfaces[0])) != 0; }, 10s)) << report();
  const std::array<std::pair<int, int>, 4> centres = {{{200, 150}, {600, 150}, {200, 450}, {600, 450}}};
  std::array<Rgb, 4> seen{};
  EXPECT_TRUE(eventually(
      [&] {
        for (int q = 0; q < 4; ++q) {
          const auto want = XTestClient::kQuadrants[q];
          auto c = screen.colour(video, centres[q].first, centres[q].second);
          if (!c) return false;
          seen[q] = *c;
          if (!rgb_near(*c, {int(want >> 16), int((want >> 8) & 0xFF), int(want & 0xFF)}, 50)) return false;
        }
        return true;
      },
      30s))
      << "the quadrants read " << seen[0][0] << "," << seen[0][1] << "," << seen[0][2] << " / " << seen[1][0] << ","
      << seen[1][1] << "," << seen[1][2] << " / " << seen[2][0] << "," << seen[2][1] << "," << seen[2][2] << " / "
      << seen[3][0] << "," << seen[3][1] << "," << seen[3][2] << report();

  // Live: the client's counter keeps advancing, in the video child and on
  // the screen.
  for (const bool from_screen : {false, true}) {
    auto first = counter_cells(screen, video, from_screen);
    ASSERT_TRUE(first);
    int moves = 0;
    auto last = *first;
    eventually(
        [&] {
          auto now = counter_cells(screen, video, from_screen);
          if (now && counter_moved(last, *now)) {
            ++moves;
            last = *now;
          }
          return moves >= 3;
        },
        10s);
    EXPECT_GE(moves, 3) << "the counter did not advance " << (from_screen ? "on the viewer's screen" : "in the video")
                        << report();
  }
  EXPECT_EQ(watch.verdict(), "") << report();

  // A second shared window gets a second surface beside the first.
  auto plan = sharer_window(1000, 300, "Annual plan");
  ASSERT_TRUE(plan->ok());
  auto plan_token = ann_.token_of("Annual plan");
  ASSERT_TRUE(plan_token) << ann_.report();
  ASSERT_TRUE(toggle_share(*plan_token) == std::optional<bool>(true));
  EXPECT_TRUE(eventually([&] { return screen.windows_titled("Annual plan").size() == 1; }, 30s))
      << screen.describe() << report();
  EXPECT_EQ(screen.windows_titled("Quarterly figures").size(), 1u) << screen.describe();

  // Stopping the first share closes its surface and leaves the other.
  ASSERT_TRUE(toggle_share(*figures_token) == std::optional<bool>(false));
  EXPECT_TRUE(eventually([&] { return screen.windows_titled("Quarterly figures").empty(); }, 20s))
      << screen.describe() << report();
  EXPECT_EQ(screen.windows_titled("Annual plan").size(), 1u) << screen.describe();

  // Ann leaving takes the rest.
  auto left = ann_.leave();
  ASSERT_TRUE(left) << left.error() << ann_.report();
  EXPECT_TRUE(eventually([&] { return screen.windows_titled("Annual plan").empty(); }, 20s))
      << screen.describe() << report();
}

}  // namespace
}  // namespace tavix::test
