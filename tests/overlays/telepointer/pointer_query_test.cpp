// The pointer and the window under it on a real X server: stacking order,
// click-through windows passed over, and the client found inside a window
// manager's frame.

#include <gtest/gtest.h>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/pointer/pointer_query.hpp"
#include "platform/pointer/root_watch.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"

using namespace std::chrono_literals;

namespace tavix::platform::pointer {
namespace {

// Maps an override-redirect window (above those mapped before it), as the
// overlays and the hover tab are; `click_through` empties its input region.
xcb_window_t map_override_window(xcb_connection_t* c, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                                 bool click_through) {
  auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t id = xcb_generate_id(c);
  const std::uint32_t values[] = {1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, values);
  if (click_through)
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, id, 0, 0, 0, nullptr);
  xcb_map_window(c, id);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // a round trip: all done
  return id;
}

// An override-redirect window over the whole screen whose input region is
// empty, as the overlays are.
class ClickThroughCover {
 public:
  explicit ClickThroughCover(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    w_ = map_override_window(c_, 0, 0, screen->width_in_pixels, screen->height_in_pixels, true);
  }
  ~ClickThroughCover() { xcb_disconnect(c_); }
  std::uint32_t window() const { return w_; }
  // Asks the window manager to activate `window`, as a pager does.
  void activate(std::uint32_t window) {
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const char* name = "_NET_ACTIVE_WINDOW";
    auto* a = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = a ? a->atom : xcb_atom_t{XCB_ATOM_NONE};
    ev.data.data32[0] = 2;  // from a pager
    std::free(a);
    xcb_send_event(c_, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  void warp(std::int16_t x, std::int16_t y) {
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    xcb_warp_pointer(c_, XCB_NONE, screen->root, 0, 0, 0, 0, x, y);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t w_ = 0;
};

TEST(PointerQuery, TheTopmostWindowThatTakesInputUnderThePoint) {
  test::Xvfb x(800, 600);
  if (!x.ok()) TAVIX_PRECONDITION_MISSING("no X server: " + x.error());
  ::setenv("DISPLAY", x.display().c_str(), 1);
  test::XTestClient a(300, 200, 100, 100, "below");
  test::XTestClient b(300, 200, 200, 150, "above");
  ASSERT_TRUE(a.ok() && b.ok());
  ClickThroughCover cover(x.display());
  auto q = PointerQuery::open(x.display().c_str());
  ASSERT_TRUE(q);

  EXPECT_EQ(q->client_rect(a.window()), (Rect{100, 100, 300, 200}));
  EXPECT_FALSE(q->client_rect(0));
  struct Case {
    std::int32_t x, y;
    std::optional<WindowHandle> want;
  };
  const Case cases[] = {
      {250, 200, b.window()},  // both: the one mapped later is on top
      {120, 120, a.window()},   {399, 299, b.window()},
      {100, 299, a.window()},   {99, 120, std::nullopt},  // the bare root (the cover lets it through)
      {700, 500, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(q->client_at(c.x, c.y), c.want) << c.x << "," << c.y;

  cover.warp(123, 145);
  EXPECT_EQ(q->cursor(), (std::pair<std::int32_t, std::int32_t>{123, 145}));
}

// Override-redirect windows, stacked in the order they are made (the last
// on top); they go with the connection.
class Stack {
 public:
  explicit Stack(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
  ~Stack() { xcb_disconnect(c_); }
  xcb_window_t add(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, bool click_through = false) {
    return map_override_window(c_, x, y, w, h, click_through);
  }

 private:
  xcb_connection_t* c_;
};

TEST(PointerQuery, AWindowIsDirectlyAboveAnotherUnlessSomethingBetweenCanCoverIt) {
  test::Xvfb x(800, 600);
  if (!x.ok()) TAVIX_PRECONDITION_MISSING("no X server: " + x.error());
  auto q = PointerQuery::open(x.display().c_str());
  ASSERT_TRUE(q);
  struct Case {
    const char* what;
    std::optional<Rect> between;  // none: nothing between
    bool click_through;
    bool above;
  };
  const Case cases[] = {
      {"nothing between", std::nullopt, false, true},
      {"a tab just beside the overlay's right edge", Rect{501, 200, 40, 40}, false, true},
      {"a click-through window over both", Rect{0, 0, 800, 600}, true, true},
      {"a window over a corner of the overlay", Rect{490, 90, 40, 40}, false, false},
      {"a window touching the overlay's last column", Rect{500, 200, 40, 40}, false, false},
  };
  for (const auto& c : cases) {
    Stack s(x.display());
    const auto source = s.add(100, 100, 400, 300);
    if (c.between) s.add(c.between->x, c.between->y, c.between->width, c.between->height, c.click_through);
    const auto overlay = s.add(100, 100, 401, 300, true);
    EXPECT_EQ(q->directly_above(overlay, source), c.above) << c.what;
    EXPECT_FALSE(q->directly_above(source, overlay)) << c.what << ": the lower one is never above";
  }
}

TEST(PointerQuery, TheClientInsideTheWindowManagersFrame) {
  test::Xvfb x(800, 600);
  if (!x.ok()) TAVIX_PRECONDITION_MISSING("no X server: " + x.error());
  ::setenv("DISPLAY", x.display().c_str(), 1);
  // Mapped before the window manager starts, which then adopts it: no race
  // with a manager still starting up.
  test::XTestClient a(300, 200, 100, 100, "framed");
  ASSERT_TRUE(a.ok());
  if (!x.start_window_manager()) TAVIX_PRECONDITION_MISSING("openbox is not installed");
  auto q = PointerQuery::open(x.display().c_str());
  ASSERT_TRUE(q);
  // The window manager reparents and places the window in its own time.
  std::optional<WindowHandle> hit;
  std::optional<Rect> rect;
  for (int i = 0; i < 400 && hit != a.window(); ++i) {
    rect = q->client_rect(a.window());
    if (rect) hit = q->client_at(rect->x + rect->width / 2, rect->y + rect->height / 2);
    if (hit != a.window()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->width, 300);
  EXPECT_EQ(rect->height, 200);
  EXPECT_EQ(hit, a.window());
  // The frame's title bar above the client still names the client.
  EXPECT_EQ(q->client_at(rect->x + 10, rect->y - 5), a.window());

  // The window manager's work area and active client.
  auto area = q->work_area();
  ASSERT_TRUE(area);
  EXPECT_GT(area->width, 0);
  EXPECT_LE(area->width, 800);
  EXPECT_LE(area->height, 600);
  ClickThroughCover pager(x.display());  // its connection sends the request
  std::optional<WindowHandle> active;
  for (int i = 0; i < 400 && active != a.window(); ++i) {
    if (i % 20 == 0) pager.activate(a.window());
    active = q->active_window();
    if (active != a.window()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(active, a.window());
}

TEST(PointerQuery, NoWorkAreaOrActiveWindowWithoutAWindowManager) {
  test::Xvfb x(800, 600);
  if (!x.ok()) TAVIX_PRECONDITION_MISSING("no X server: " + x.error());
  auto q = PointerQuery::open(x.display().c_str());
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->work_area());
  EXPECT_FALSE(q->active_window());
}

// The overlays' tracker hears of top-level changes through the root: each
// names the root's child (the frame), the window manager's lists their client.
TEST(RootWatch, NamesTheFrameOrClientOfEachChange) {
  test::Xvfb x(800, 600);
  if (!x.ok()) TAVIX_PRECONDITION_MISSING("no X server: " + x.error());
  ::setenv("DISPLAY", x.display().c_str(), 1);
  test::XTestClient a(300, 200, 100, 100, "watched");
  ASSERT_TRUE(a.ok());
  if (!x.start_window_manager()) TAVIX_PRECONDITION_MISSING("openbox is not installed");
  auto q = PointerQuery::open(x.display().c_str());
  ASSERT_TRUE(q);
  std::optional<WindowHandle> frame;
  for (int i = 0; i < 400 && (!frame || *frame == a.window()); ++i) {
    frame = q->frame_of(a.window());
    if (!frame || *frame == a.window()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(frame && *frame != a.window()) << "the window manager never framed the client";
  auto watch = RootWatch::open(x.display().c_str());
  ASSERT_TRUE(watch);
  using Kind = WindowChange;
  std::vector<RootChange> seen;
  auto wait_for = [&](RootChange want, auto&& again) {
    for (int i = 0; i < 200; ++i) {
      auto batch = watch->drain_changes();
      seen.insert(seen.end(), batch.begin(), batch.end());
      if (std::find(seen.begin(), seen.end(), want) != seen.end()) return true;
      if (i % 20 == 0) again();
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  EXPECT_TRUE(wait_for({Kind::moved, *frame}, [&] { a.send("resize 320 220"); })) << "a resize names the frame";
  test::XTestClient b(200, 100, 400, 300, "raised later");
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(wait_for({Kind::reordered, b.window()}, [] {})) << "the stacking list names the new client";
  ClickThroughCover pager(x.display());
  EXPECT_TRUE(wait_for({Kind::shown, pager.window()}, [] {})) << "an unmanaged window names itself";
  EXPECT_TRUE(wait_for({Kind::foreground, a.window()}, [&] { pager.activate(a.window()); }))
      << "the active window names its client";
}

}  // namespace
}  // namespace tavix::platform::pointer
