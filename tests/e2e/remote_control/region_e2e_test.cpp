// A region window through the seams where the app joins its parts: two
// real tavix processes, each under its own 1920 x 1080 X server with openbox
// and picom (the sharer's region window and sharer overlay are translucent,
// and so are the overlays over the viewer's video), joined to one room
// through the backend stand-in and the test media server. Ann opens a Tavix
// View region window from the meeting page and shares it with its own
// button; drawing is turned on with the Draw item of its options menu, goes
// through the sharer overlay, and a stroke drawn there reaches Viv's view
// of the region; Viv asks for control from her remote window's Control menu
// and Ann allows it, and the region window names Viv as its controller.
// Viv's screen shows the region's picture beside the stroke while her
// pointer overlay draws it, and beside the control page's banner while her
// request waits. A stop of the share with the picker's card shows in the
// region window, and the end of control with it. Last, Ann leaves the room
// with the window picker open: the picker goes out of sight and the region
// window closes.

#include <gtest/gtest.h>

#include <thread>

#include "tavix_test/precondition.hpp"
#include "tavix_test/screen_watch.hpp"
#include "tavix_test/x_screen.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/support/e2e/overlay_watch.hpp"
#include "tests/support/e2e/room_fixture.hpp"
#include "tests/support/e2e/tavix_member.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRegionTitle = "Tavix View: Ann #1";
constexpr const char* kPickerTitle = "Tavix - Share a Window";

// The sharer's region window and overlay are translucent, and so are the
// viewer's overlays over the video: picom on both. (Without a compositing
// manager X draws a transparent overlay's pixels black over the video.)
class RegionEndToEnd : public TwoDesktopTest<RegionEndToEnd> {
 protected:
  void SetUp() override { start_desktops(true, true, true); }
};

// What a page answers for `expression`, as text; empty when it cannot say.
std::string text_of(CdpPage& page, const std::string& expression) {
  auto v = page.evaluate(expression, 5000);
  if (!v || !v->is_string()) return {};
  return v->get<std::string>();
}

// A left-button drag across a page, through the browser's input pipeline.
Result<void> drag(CdpPage& page, std::pair<double, double> from, std::pair<double, double> to) {
  const auto mouse = [&](const char* type, double x, double y, int buttons) {
    return page.call("Input.dispatchMouseEvent", {{"type", type},
                                                  {"x", x},
                                                  {"y", y},
                                                  {"button", std::string(type) == "mouseMoved" ? "none" : "left"},
                                                  {"buttons", buttons},
                                                  {"clickCount", 1}});
  };
  if (auto r = mouse("mousePressed", from.first, from.second, 1); !r) return fail(r.error());
  for (int i = 1; i <= 8; ++i) {
    const double t = i / 8.0;
    if (auto r = mouse("mouseMoved", from.first + (to.first - from.first) * t,
                       from.second + (to.second - from.second) * t, 1);
        !r)
      return fail(r.error());
    std::this_thread::sleep_for(20ms);
  }
  if (auto r = mouse("mouseReleased", to.first, to.second, 0); !r) return fail(r.error());
  return {};
}

TEST_F(RegionEndToEnd, ASharedRegionIsDrawnOnControlledAndStoppedAndTheLeaveClosesItAndThePicker) {
  if (IsSkipped() || HasFatalFailure()) return;
  XScreen sharer(sharer_display_->display());
  ASSERT_TRUE(sharer.ok());

  // A window under where the region opens, for what Viv sees of it: its
  // red quarter, larger than the region, lies under all of it.
  ::setenv("DISPLAY", sharer_display_->display().c_str(), 1);
  XTestClient picture(1800, 1200, 0, 0, "Under the region");
  ASSERT_TRUE(picture.ok());
  picture.send("still");

  // Ann's Tavix View, from the meeting page's More menu, put down with a
  // click where the first window's cascade would have put it.
  auto opened = ann_.open_region_window_from_meeting_page(144 + 320, 144 + 200);
  ASSERT_TRUE(opened) << opened.error() << ann_.report();
  const std::string label = *opened;
  // Her pointer goes on aside, off what Viv's screen is watched for.
  {
    X11Probe pointer(sharer_display_->display());
    ASSERT_TRUE(pointer.ok());
    pointer.move_pointer(1900, 1060);
  }
  ASSERT_TRUE(eventually([&] { return sharer.windows_titled(kRegionTitle).size() == 1; }, 20s))
      << sharer.describe() << ann_.report();
  auto region = ann_.page_at("region-window", 20s);
  ASSERT_NE(region, nullptr) << ann_.report();
  ASSERT_TRUE(eventually(
      [&] { return text_of(*region, "document.querySelector('main')?.dataset.windowLabel ?? ''") == label; }, 20s))
      << ann_.report();

  // Ann shares it with its own button.
  ASSERT_TRUE(eventually(
      [&] { return text_of(*region, "String(document.querySelector('button.share')?.disabled)") == "false"; }, 20s))
      << ann_.report();
  ASSERT_TRUE(region->click("button.share"));
  ASSERT_TRUE(eventually(
      [&] {
        return text_of(*region, "document.querySelector('button.share')?.getAttribute('aria-pressed') ?? ''") == "true";
      },
      30s))
      << ann_.report();
  // A read: the share's token is the test's name for it, which no page shows.
  auto ids = ann_.invoke("shared_window_ids", json::Json::object());
  ASSERT_TRUE(ids && ids->is_array() && ids->size() == 1) << (ids ? ids->dump() : ids.error());
  const auto token = (*ids)[0].get<std::uint32_t>();

  // Viv's screen shows the region's picture.
  XScreen viewer(viewer_display_->display());
  ASSERT_TRUE(viewer.ok());
  std::vector<XScreen::WindowId> surfaces;
  ASSERT_TRUE(eventually([&] { return (surfaces = viewer.windows_titled(kRegionTitle)).size() == 1; }, 30s))
      << viewer.describe() << report();
  const std::uint32_t red = XTestClient::kQuadrants[0];
  const auto probes = quadrant_probes({red, red, red, red});
  {
    ScreenWatch opening(viewer_display_->display(), surfaces[0], probes, {.duration = 2s});
    ASSERT_EQ(opening.verdict(), "") << report();
  }

  // Drawing, with the Draw item of the region's options menu: through the
  // sharer overlay, and the region window shows it on.
  auto drawing = ann_.toggle_region_draw(*region);
  ASSERT_TRUE(drawing) << drawing.error() << ann_.report();
  auto overlay = ann_.page_at("surface=sharer", 20s);
  ASSERT_NE(overlay, nullptr) << ann_.report();
  ASSERT_TRUE(eventually(
      [&] { return text_of(*overlay, "document.querySelector('main')?.dataset.drawing ?? ''") == "on"; }, 10s))
      << ann_.report();
  // A read of the core's drawing state, beside what the pages show of it.
  auto overlay_draws = ann_.invoke("share_overlay_draw_active", {{"windowId", token}});
  EXPECT_TRUE(overlay_draws && *overlay_draws == true);

  // A stroke Ann draws there reaches Viv's view of the region.
  auto viv_pointer = viv_.page_at("compositor/pointer", 40s);
  ASSERT_NE(viv_pointer, nullptr) << report();
  auto size = overlay->evaluate("[innerWidth, innerHeight]");
  ASSERT_TRUE(size && size->is_array()) << ann_.report();
  const double w = (*size)[0].get<double>(), h = (*size)[1].get<double>();
  const auto drawn_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(drag(*overlay, {w * 0.2, h * 0.5}, {w * 0.7, h * 0.6}));
  EXPECT_TRUE(eventually(
      [&] {
        auto v = viv_pointer->evaluate("document.querySelectorAll('polyline[data-stroke]').length", 5000);
        return v && v->is_number() && v->get<int>() >= 1;
      },
      20s))
      << "the stroke never reached the viewer" << report();
  // Viv's screen, while her pointer overlay draws the stroke: the picture
  // beside it. The stroke holds for 10 s from when it was drawn.
  {
    const auto stroke = element_rect(*viv_pointer, "polyline[data-stroke]");
    auto vertex = viv_pointer->evaluate(
        "(() => { const l = document.querySelector('polyline[data-stroke]'); const p = l.points;"
        " const v = p.getItem(Math.floor(p.numberOfItems / 2)); const box = l.ownerSVGElement.getBoundingClientRect();"
        " return [box.left + v.x / 100 * box.width, box.top + v.y / 100 * box.height]; })()");
    ASSERT_TRUE(stroke && vertex && vertex->is_array()) << (vertex ? vertex->dump() : vertex.error()) << report();
    const auto pointer = viewable_window(viewer, "Tavix Pointer");
    ASSERT_NE(pointer, 0u) << viewer.describe();
    EXPECT_EQ(watch_beside_drawing(viewer_display_->display(), viewer, surfaces[0], probes,
                                   {.overlay = pointer,
                                    .rect = *stroke,
                                    .mark = {(*vertex)[0].get<double>(), (*vertex)[1].get<double>()},
                                    .may_go_at = drawn_at + 10s},
                                   2s),
              "")
        << "with Ann's stroke shown" << report();
  }
  // The options button, while drawing, turns it off.
  auto off = ann_.toggle_region_draw(*region);
  ASSERT_TRUE(off) << off.error() << ann_.report();

  // Viv asks for control and Ann allows it: the region window names Viv.
  // While the request waits, Viv's control page shows its banner for 3 s
  // (or until the answer): the screen shows the picture beside it.
  auto viv_control = viv_.page_at("compositor/control.html", 10s);
  ASSERT_NE(viv_control, nullptr) << report();
  const auto watch_beside_banner = [&](std::chrono::steady_clock::time_point asked_at) {
    const auto banner = element_rect(*viv_control, ".banner", 5s);
    ASSERT_TRUE(banner) << "no banner while Viv's request waits" << report();
    const auto control = viewable_window(viewer, "Tavix Control");
    ASSERT_NE(control, 0u) << viewer.describe();
    EXPECT_EQ(watch_beside_drawing(viewer_display_->display(), viewer, surfaces[0], probes,
                                   control_banner(control, *banner, asked_at), 2s),
              "")
        << "with the control banner shown" << report();
  };
  ASSERT_NE(give_viv_control(token, watch_beside_banner), nullptr);
  EXPECT_TRUE(eventually(
      [&] {
        return text_of(*region, "document.querySelector('.badge')?.getAttribute('aria-label') ?? ''") ==
               "Controlled by Viv";
      },
      20s))
      << text_of(*region, "document.querySelector('header')?.innerText ?? ''") << ann_.report();

  // The meeting stops the share: the region window shows it unshared, and
  // no longer controlled.
  auto stopped = ann_.stop_share(token);
  ASSERT_TRUE(stopped) << stopped.error() << ann_.report();
  EXPECT_TRUE(eventually(
      [&] {
        return text_of(*region, "document.querySelector('button.share')?.getAttribute('aria-pressed') ?? ''") ==
                   "false" &&
               text_of(*region, "String(!!document.querySelector('.badge'))") == "false";
      },
      20s))
      << text_of(*region, "document.querySelector('header')?.outerHTML ?? ''") << ann_.report();

  // The picker open, Ann leaves: the picker goes out of sight, the region
  // window closes.
  ASSERT_NE(ann_.open_picker(), nullptr) << ann_.report();
  ASSERT_TRUE(eventually([&] { return sharer.windows_titled(kPickerTitle).size() == 1; }, 20s))
      << sharer.describe() << ann_.report();
  auto left = ann_.leave();
  ASSERT_TRUE(left) << left.error() << ann_.report();
  EXPECT_TRUE(eventually([&] { return sharer.windows_titled(kPickerTitle).empty(); }, 20s))
      << "the picker stayed open" << sharer.describe() << ann_.report();
  EXPECT_TRUE(eventually([&] { return sharer.windows_titled(kRegionTitle).empty(); }, 20s))
      << "the region window stayed open" << sharer.describe() << ann_.report();
}

}  // namespace
}  // namespace tavix::test
