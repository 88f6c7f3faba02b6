// Two real tavix processes, each under its own X server with openbox and
// picom, joined to one room through the backend stand-in and the test media
// server. Ann shares a test-client window. On Viv's desktop XTest moves the
// pointer over that window's video, and once the window's header has her
// drawing Viv draws a stroke on it with the mouse. On Ann's composited
// screen Viv's pointer and stroke show in Viv's palette colour over the
// shared window where they were made (within 2 px), while the window's
// video, which is Ann's capture of it, holds neither.
//
// And one tavix alone in the room: the hover tab on a window whose share
// stops stays shown and follows the window to its new token.

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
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

constexpr int kVivPalette = 3;       // amber
const Rgb kAmber{0xe8, 0xb8, 0x4b};  // the palette's colour for it
constexpr int kWindowX = 100, kWindowY = 100, kWindowW = 800, kWindowH = 600;

// A connection of the test's own to one display: the root, coordinates and
// the XTest pointer.
class Desk {
 public:
  explicit Desk(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~Desk() { xcb_disconnect(c_); }
  bool ok() const { return xcb_connection_has_error(c_) == 0; }
  Window root() const { return root_; }
  xcb_connection_t* connection() const { return c_; }
  // The viewable windows that bypass the window manager (children of the
  // root without a frame) with this _NET_WM_NAME.
  std::vector<Window> unmanaged_titled(const std::string& title) {
    std::vector<Window> out;
    auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
    if (!tree) return out;
    const xcb_atom_t name = atom("_NET_WM_NAME"), utf8 = atom("UTF8_STRING");
    const xcb_window_t* kids = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      auto* a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, kids[i]), nullptr);
      const bool wanted = a && a->override_redirect && a->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(a);
      if (!wanted) continue;
      auto* p = xcb_get_property_reply(c_, xcb_get_property(c_, 0, kids[i], name, utf8, 0, 256), nullptr);
      if (p && std::string(static_cast<const char*>(xcb_get_property_value(p)),
                           static_cast<std::size_t>(xcb_get_property_value_length(p))) == title)
        out.push_back(kids[i]);
      std::free(p);
    }
    std::free(tree);
    return out;
  }
  // The window's origin on the root.
  std::optional<std::pair<int, int>> origin(Window w) {
    auto* r = xcb_translate_coordinates_reply(
        c_, xcb_translate_coordinates(c_, static_cast<xcb_window_t>(w), root_, 0, 0), nullptr);
    if (!r) return std::nullopt;
    std::pair<int, int> out{r->dst_x, r->dst_y};
    std::free(r);
    return out;
  }
  void move_pointer(int x, int y) {
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                    nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  }
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
};

// Whether a pixel of the `w` x `h` box at (x, y) of the root is near `want`.
bool box_holds(XScreen& screen, Window root, int x, int y, int w, int h, const Rgb& want, int tolerance) {
  auto px = screen.pixels(root, x, y, w, h);
  if (!px) return false;
  for (const auto& p : *px)
    if (rgb_near(p, want, tolerance)) return true;
  return false;
}

class PointersEndToEnd : public TwoDesktopTest<PointersEndToEnd> {
 public:
  static constexpr std::pair<int, int> kSharerSize{1280, 800};
  static constexpr std::pair<int, int> kViewerSize{1280, 800};

 protected:
  void SetUp() override { start_desktops(true, true, false, kVivPalette, 0); }
};

TEST_F(PointersEndToEnd, AViewersPointerAndStrokeShowOnTheSharersScreenButNotInTheCapture) {
  if (IsSkipped() || HasFatalFailure()) return;
  ::setenv("DISPLAY", sharer_display_->display().c_str(), 1);
  auto shared = std::make_unique<XTestClient>(kWindowW, kWindowH, kWindowX, kWindowY, "Pointer board");
  ASSERT_TRUE(shared->ok());
  auto token = ann_.token_of("Pointer board");
  ASSERT_TRUE(token) << ann_.report();
  auto toggled = ann_.share_from_picker(*token);
  ASSERT_TRUE(toggled) << toggled.error() << report();
  ASSERT_TRUE(wait_for_log(ann_.log, "windows share overlay: readiness window=" + std::to_string(*token), 20s))
      << ann_.report();

  XScreen ann_screen(sharer_display_->display()), viv_screen(viewer_display_->display());
  Desk ann_desk(sharer_display_->display()), viv_desk(viewer_display_->display());
  ASSERT_TRUE(ann_screen.ok() && viv_screen.ok() && ann_desk.ok() && viv_desk.ok());

  // Where the shared client lies on Ann's screen (the window manager placed it).
  Window client = static_cast<Window>(shared->window());
  auto at = ann_desk.origin(client);
  ASSERT_TRUE(at);
  const auto [ax, ay] = *at;

  // The window's video on Viv's desktop.
  std::vector<Window> surfaces;
  ASSERT_TRUE(eventually([&] { return (surfaces = viv_screen.windows_titled("Pointer board")).size() == 1; }, 30s))
      << viv_screen.describe() << report();
  // What Viv's screen shows of its video, from the first frame on, while her
  // pointer and stroke go to Ann.
  ScreenWatch watch(viewer_display_->display(), surfaces[0], quadrant_probes(XTestClient::kQuadrants));
  Window video = 0;
  ASSERT_TRUE(eventually([&] { return (video = viv_screen.video_child(surfaces[0])) != 0; }, 20s)) << report();
  ASSERT_TRUE(eventually(
      [&] {
        auto c = viv_screen.colour(video, 200, 450);
        return c && rgb_near(*c, {0, 0, 255}, 50);
      },
      30s))
      << "the video never showed the pattern" << report();
  const auto [vw, vh] = viv_screen.size(video);
  auto vat = viv_desk.origin(video);
  ASSERT_TRUE(vat);

  // Viv's pointer over the lower-left (blue) quadrant, at 0.3 x 0.7 of the
  // window; it keeps moving by a pixel so it never turns idle.
  const double px = 0.3, py = 0.7;
  auto viv_pointer = [&, tick = 0]() mutable {
    viv_desk.move_pointer(vat->first + int(px * vw) + (tick++ % 2), vat->second + int(py * vh));
  };
  // The glyph's tip lands on the mapped point; its body lies below and right.
  const int tip_x = ax + int(px * kWindowW), tip_y = ay + int(py * kWindowH);
  const bool pointer_shown = eventually(
      [&] {
        viv_pointer();
        return box_holds(ann_screen, ann_desk.root(), tip_x - 2 + 1, tip_y - 2 + 5, 6 + 4, 7 + 4, kAmber, 40);
      },
      30s);
  EXPECT_TRUE(pointer_shown) << "Viv's pointer is not on Ann's screen at " << tip_x << "," << tip_y << report();

  // Viv draws a line across the upper-left (red) quadrant at 0.25 of the
  // height, with the mouse once her window's header has her drawing.
  const double sy = 0.25;
  const auto on_video = [&](double fx, double fy) {
    return std::pair{vat->first + int(fx * vw), vat->second + int(fy * vh)};
  };
  auto drawn = viv_.draw_stroke_with_mouse(*token, on_video(0.1, sy), on_video(0.4, sy));
  ASSERT_TRUE(drawn) << drawn.error() << report();
  const int line_y = ay + int(sy * kWindowH);
  for (double fx : {0.15, 0.25, 0.35}) {
    const int lx = ax + int(fx * kWindowW);
    EXPECT_TRUE(
        eventually([&] { return box_holds(ann_screen, ann_desk.root(), lx, line_y - 2, 1, 5, kAmber, 45); }, 8s))
        << "no stroke on Ann's screen at " << lx << "," << line_y << report();
  }
  // Nowhere off the line: a stroke in the wrong place would show here.
  EXPECT_FALSE(box_holds(ann_screen, ann_desk.root(), ax + int(0.25 * kWindowW), line_y + 12, 1, 20, kAmber, 45));

  // Ann's capture, as Viv's video shows it, has the pattern at both places.
  viv_pointer();
  auto red = viv_screen.colour(video, int(0.25 * vw), int(sy * vh));
  ASSERT_TRUE(red);
  EXPECT_TRUE(rgb_near(*red, {255, 0, 0}, 50))
      << "the capture holds the stroke: " << (*red)[0] << "," << (*red)[1] << "," << (*red)[2];
  const int cx = int(px * vw) + 20, cy = int(py * vh) + 20;  // the 40 px square below the tip
  auto blue = viv_screen.colour(video, cx, cy);
  ASSERT_TRUE(blue);
  EXPECT_TRUE(rgb_near(*blue, {0, 0, 255}, 50))
      << "the capture holds the pointer: " << (*blue)[0] << "," << (*blue)[1] << "," << (*blue)[2];
  EXPECT_EQ(watch.verdict(), "") << report();
}

// One tavix in a room, the hover tab on a test window under the pointer. The
// window is shared and the share stopped again: the tab stays shown beside
// the window throughout, and afterwards presents it under a new token (the
// old one turns stale), with which the window can be shared again.
class HoverTabShareStop : public OneTavixTest {
 protected:
  std::optional<std::uint32_t> listed_token(const std::string& title) {
    // A read: the token is the test's name for the window, which no page shows as text.
    auto list = ann_.invoke("list_shareable_windows", json::Json::object(), 20000);
    if (!list || !list->is_array()) return std::nullopt;
    for (const auto& w : *list)
      if (w.value("title", json::Json()) == title) return w["windowId"].get<std::uint32_t>();
    return std::nullopt;
  }
};

TEST_F(HoverTabShareStop, TheTabStaysOnAWindowWhoseShareStopsAndFollowsItUnderANewToken) {
  if (IsSkipped() || HasFatalFailure()) return;
  ::setenv("DISPLAY", display_.display().c_str(), 1);
  // Started after tavix: the window manager puts it on top, under the pointer.
  XTestClient board(600, 400, 300, 200, "Tab board");
  ASSERT_TRUE(board.ok());
  Desk desk(display_.display());
  ASSERT_TRUE(desk.ok());
  auto at = desk.origin(board.window());
  ASSERT_TRUE(at);
  const int mid_x = at->first + 300, mid_y = at->second + 200;
  int wiggle = 0;
  auto over_board = [&] { desk.move_pointer(mid_x + (wiggle++ % 2), mid_y); };

  std::optional<std::uint32_t> token;
  ASSERT_TRUE(eventually([&] { return (token = listed_token("Tab board")).has_value(); }, 20s)) << ann_.report();
  auto presented = [&](std::uint32_t id, bool shared) {
    auto p = presentation();
    return p.is_object() && p.value("windowId", json::Json()) == id && p.value("shared", json::Json()) == shared;
  };
  std::vector<Window> tabs;  // the viewable ones
  ASSERT_TRUE(eventually(
      [&] {
        over_board();
        return presented(*token, false) && (tabs = desk.unmanaged_titled("Hover Tab")).size() == 1;
      },
      20s))
      << "no tab on the window under the pointer: " << presentation().dump() << ann_.report();
  const Window tab = tabs.front();
  auto tab_shown = [&] {
    auto* a = xcb_get_window_attributes_reply(desk.connection(), xcb_get_window_attributes(desk.connection(), tab),
                                              nullptr);
    const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    return viewable;
  };

  auto shared = ann_.click_hover_tab();
  ASSERT_TRUE(shared) << shared.error() << ann_.report();
  ASSERT_TRUE(wait_for_log(ann_.log, "windows share overlay: readiness window=" + std::to_string(*token), 20s))
      << ann_.report();
  ASSERT_TRUE(eventually([&] { return presented(*token, true); }, 10s)) << presentation().dump();
  ASSERT_TRUE(eventually([&] { return desk.unmanaged_titled("Tavix Sharer Pointer").size() == 1; }, 10s))
      << "no overlay over the shared window";

  // Watched from before the stop until the tab presents the new token.
  std::atomic<bool> watching{true}, hidden{false};
  std::thread watch([&] {
    Desk own(display_.display());
    while (watching) {
      auto* a = xcb_get_window_attributes_reply(own.connection(), xcb_get_window_attributes(own.connection(), tab),
                                                nullptr);
      if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE) hidden = true;
      std::free(a);
      std::this_thread::sleep_for(2ms);
    }
  });
  auto stopped = ann_.click_hover_tab();
  const bool stop_ok = stopped.has_value();
  std::optional<std::uint32_t> fresh;
  const bool followed = stop_ok && eventually(
                                       [&] {
                                         auto p = presentation();
                                         if (!p.is_object() || p.value("shared", json::Json()) != false) return false;
                                         const auto id = p.value("windowId", json::Json());
                                         if (!id.is_number_unsigned() || id.get<std::uint32_t>() == *token)
                                           return false;
                                         fresh = id.get<std::uint32_t>();
                                         return true;
                                       },
                                       10s);
  watching = false;
  watch.join();
  ASSERT_TRUE(stop_ok) << (stopped ? std::string() : stopped.error()) << ann_.report();
  ASSERT_TRUE(followed) << "the tab did not follow the window to a new token: " << presentation().dump()
                        << ann_.report();
  EXPECT_FALSE(hidden) << "the tab was hidden while the share stopped" << ann_.report();
  EXPECT_TRUE(tab_shown());
  // The tab moves to the new token first; the overlay goes as the stop's
  // last step, after the unpublish, and its window then closes on the GUI
  // thread: it is held to the stop's end, not to the tab's move.
  EXPECT_TRUE(wait_for_log(ann_.log, "windows session: share " + std::to_string(*token) + " fully stopped", 10s))
      << ann_.report();
  EXPECT_TRUE(eventually([&] { return desk.unmanaged_titled("Tavix Sharer Pointer").empty(); }, 5s))
      << "the overlay stayed after the share stopped";

  // The stopped token is stale; the window is listed and shared again under
  // the new one.
  // No page offers a share by a token it no longer lists: the command is how a stale one would come.
  auto stale = ann_.invoke("share_window", {{"windowId", *token}});
  EXPECT_FALSE(stale && *stale == true) << "the stale token shared the window again";
  EXPECT_EQ(listed_token("Tab board"), fresh);
  auto again = ann_.click_hover_tab();
  ASSERT_TRUE(again) << again.error() << ann_.report();
  EXPECT_TRUE(wait_for_log(ann_.log, "windows share overlay: readiness window=" + std::to_string(*fresh), 20s))
      << ann_.report();
  EXPECT_TRUE(eventually([&] { return presented(*fresh, true); }, 10s)) << presentation().dump();
  auto off = ann_.click_hover_tab();
  EXPECT_TRUE(off) << off.error();
  EXPECT_TRUE(eventually([&] { return presentation().value("shared", json::Json()) == false; }, 10s))
      << presentation().dump();
}

}  // namespace
}  // namespace tavix::test
