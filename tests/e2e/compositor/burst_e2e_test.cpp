// What a viewer sees of a window that changes in steps and then rests: two
// real tavix processes, each under its own 1920 x 1080 X server with
// openbox and picom, joined to one room through the backend stand-in and
// the test media server. Ann shares a test-client window from the window
// picker, her whole screen from it, or a region through a Tavix View window
// laid over the window. The window then paints its four quadrants in new
// colours, one fill request at a time, a few hundred microseconds apart or
// far enough apart that the burst straddles a frame interval, and rests.
// Viv's screen, read through picom, must show the burst's last picture
// within a second and still show it five seconds later: the share's pump
// once pushed the first frame of a burst and refused the rest, and the
// window's refreshes then repeated the half-painted picture for as long as
// the window stayed still.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "tavix_test/precondition.hpp"
#include "tavix_test/screen_watch.hpp"
#include "tavix_test/x_screen.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/support/e2e/room_fixture.hpp"
#include "tests/support/e2e/tavix_member.hpp"
#include "tests/support/e2e/x11_probe.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using Window = XScreen::WindowId;

constexpr int kPainterWidth = 800, kPainterHeight = 600;
constexpr int kPainterX = 900, kPainterY = 300;
constexpr const char* kPainterTitle = "Burst painter";

Rgb rgb_of(std::uint32_t c) { return {int(c >> 16), int((c >> 8) & 0xFF), int(c & 0xFF)}; }

std::string text(const Rgb& c) {
  return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
}

// Where in the shared picture each quadrant of the painter lies: the
// painter fills the picture of a window or region share, and a part of it
// of a display share.
struct PainterPlace {
  double x = 0, y = 0, width = 1, height = 1;  // fractions of the picture
};

std::vector<VideoProbe> probes_for(const PainterPlace& at, std::uint32_t bursts) {
  const auto colours = XTestClient::quadrants_after(bursts);
  std::vector<VideoProbe> out;
  for (const auto& p : quadrant_probes(
           std::array<Rgb, 4>{rgb_of(colours[0]), rgb_of(colours[1]), rgb_of(colours[2]), rgb_of(colours[3])})) {
    VideoProbe q = p;
    q.x = at.x + p.x * at.width;
    q.y = at.y + p.y * at.height;
    out.push_back(q);
  }
  return out;
}

// What the screen shows at the probes of Viv's surface; empty when every
// probe holds its colour, otherwise what the first one that does not holds,
// and what the video child's own pixels hold there (the same when nothing
// lies over the video).
std::string screen_differs(XScreen& screen, Window surface, const std::vector<VideoProbe>& probes) {
  const Window video = screen.video_child(surface);
  if (video == 0) return "no video child";
  const auto [w, h] = screen.size(video);
  for (const auto& p : probes) {
    const int x = int(p.x * w), y = int(p.y * h);
    const auto c = screen.screen_colour(video, x, y);
    if (!c) return "unreadable";
    if (!rgb_near(*c, p.colour, p.tolerance)) {
      const auto own = screen.colour(video, x, y);
      const auto at = screen.root_rect(video);
      return text(*c) + " at (" + std::to_string(p.x).substr(0, 4) + ", " + std::to_string(p.y).substr(0, 4) +
             ") where the picture holds " + text(p.colour) + " (the video child itself " +
             (own ? text(*own) : std::string("unreadable")) + ", " + std::to_string(w) + "x" + std::to_string(h) +
             (at ? " at " + std::to_string(at->x) + "," + std::to_string(at->y) +
                       "; the windows there, topmost first: " + screen.windows_at(at->x + x, at->y + y)
                 : std::string()) +
             ")";
    }
  }
  return "";
}

// What Ann's own screen shows at the painter's quadrants, for a failure:
// whether what Viv missed was there to share, and which windows lie there.
std::string sharer_shows(XScreen& sharer, Window painter) {
  const auto [w, h] = sharer.size(painter);
  const auto at = sharer.root_rect(painter);
  std::string out = "Ann's screen at the painter's quadrants:";
  for (const auto& p : quadrant_probes(std::array<Rgb, 4>{})) {
    const int x = int(p.x * w), y = int(p.y * h);
    const auto c = sharer.screen_colour(painter, x, y);
    out += " " + (c ? text(*c) : std::string("unreadable"));
    if (at) out += " (under " + sharer.windows_at(at->x + x, at->y + y) + ")";
  }
  return out;
}

// Whether the screen comes to show `probes` within `show` and then keeps
// showing them, sampled every 100 ms, for `hold`; empty when it did.
// `sharer`, when given, describes the sharer's side of a failure.
std::string shows_and_keeps(XScreen& screen, Window surface, const std::vector<VideoProbe>& probes,
                            std::chrono::milliseconds show, std::chrono::milliseconds hold,
                            const std::function<std::string()>& sharer = {}) {
  const auto failed = [&](std::string what) { return sharer ? what + "; " + sharer() : what; };
  const auto start = std::chrono::steady_clock::now();
  std::string last;
  for (;;) {
    last = screen_differs(screen, surface, probes);
    if (last.empty()) break;
    if (std::chrono::steady_clock::now() - start > show)
      return failed("not shown within " + std::to_string(show.count()) + " ms: " + last);
    std::this_thread::sleep_for(20ms);
  }
  const auto shown = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - shown < hold) {
    std::this_thread::sleep_for(100ms);
    last = screen_differs(screen, surface, probes);
    if (!last.empty()) {
      const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               shown);
      return failed("shown, then lost " + std::to_string(after.count()) + " ms later: " + last);
    }
  }
  return "";
}

class BurstEndToEnd : public TwoDesktopTest<BurstEndToEnd> {
 protected:
  void SetUp() override { start_desktops(true, true); }

  // The painter on Ann's display, still from the start, and both pointers
  // in a corner: each member's pointer is drawn over the other's view of a
  // shared display, with a name label.
  void start_painter() {
    for (const Xvfb* x : {sharer_display_, viewer_display_}) {
      X11Probe pointer(x->display());
      ASSERT_TRUE(pointer.ok());
      pointer.move_pointer(1915, 1075);
      pointer.sync();
    }
    ::setenv("DISPLAY", sharer_display_->display().c_str(), 1);
    painter_ = std::make_unique<XTestClient>(kPainterWidth, kPainterHeight, kPainterX, kPainterY, kPainterTitle);
    ASSERT_TRUE(painter_->ok());
    sharer_screen_ = std::make_unique<XScreen>(sharer_display_->display());
    ASSERT_TRUE(sharer_screen_->ok());
    painter_->send("still");
  }

  // The window's frame rate for its next share, from its hover tab's menu:
  // the picker closed first, so that the tab comes to the window under it,
  // and Ann's pointer back in its corner after, off the painter.
  void set_window_fps(std::uint32_t token, int fps) {
    close_picker();
    auto set = ann_.set_frame_rate_from_hover_tab(token, fps);
    ASSERT_TRUE(set) << set.error() << ann_.report();
    pointer_to_corner();
  }

  void pointer_to_corner() {
    X11Probe pointer(sharer_display_->display());
    ASSERT_TRUE(pointer.ok());
    pointer.move_pointer(1915, 1075);
    pointer.sync();
  }

  // The window picker, opened with the meeting page's share control.
  void open_picker() {
    picker_ = ann_.open_picker();
    ASSERT_NE(picker_, nullptr) << ann_.report();
  }

  // The picker's id of the card whose title is `title` (or starts with it,
  // with `prefix`), once it lists it; the title it found in `found`.
  std::optional<std::uint32_t> card_id(const std::string& title, bool prefix = false, std::string* found = nullptr) {
    open_picker();
    if (::testing::Test::HasFatalFailure()) return std::nullopt;
    const std::string card =
        "[...document.querySelectorAll('.card')].find(c => c.querySelector('.card-title')?.textContent.trim()" +
        (prefix ? ".startsWith(" + json::Json(title).dump() + "))" : " === " + json::Json(title).dump() + ")");
    if (!page_shows(*picker_, card, 20s)) {
      ADD_FAILURE() << "the picker lists no " << title << ": " << page_text(*picker_);
      return std::nullopt;
    }
    auto id = picker_->evaluate("(" + card + ").dataset.windowId");
    if (!id || !id->is_string()) return std::nullopt;
    if (found) {
      auto text = picker_->evaluate("(" + card + ").querySelector('.card-title').textContent.trim()");
      if (text && text->is_string()) *found = text->get<std::string>();
    }
    return static_cast<std::uint32_t>(std::stoul(id->get<std::string>()));
  }

  // Clicks the picker's card of `id`: its share goes on, as the card then
  // shows, or off, after which no card shows a share (a stopped share's
  // card is listed again under a new id).
  void click_card(std::uint32_t id, bool shared) {
    open_picker();
    if (HasFatalFailure()) return;
    const std::string card = "document.querySelector(\"[data-window-id='" + std::to_string(id) + "']\")";
    ASSERT_TRUE(page_shows(*picker_, card, 20s)) << page_text(*picker_);
    ASSERT_TRUE(picker_->click("[data-window-id='" + std::to_string(id) + "']"));
    const std::string done =
        shared ? card + ".getAttribute('aria-pressed') === 'true'"
               : "![...document.querySelectorAll('[data-window-id]')].some(c => c.getAttribute('aria-pressed') === "
                 "'true')";
    ASSERT_TRUE(page_shows(*picker_, done, 30s)) << page_text(*picker_) << ann_.report();
  }

  // Closes the picker with its own close control, so that nothing of it
  // lies over a shared display's picture.
  void close_picker() {
    ann_.close_picker();
    picker_ = nullptr;
  }

  // Viv's surface for the share titled `title`, once it is there and the
  // window manager has stopped placing and sizing it.
  Window surface(XScreen& screen, const std::string& title) {
    std::vector<Window> found;
    if (!eventually([&] { return (found = screen.windows_titled(title)).size() == 1; }, 30s)) {
      ADD_FAILURE() << "no surface titled " << title << screen.describe() << report();
      return 0;
    }
    const auto placed = [&] {
      const auto r = screen.root_rect(found[0]);
      return r ? std::array<int, 4>{r->x, r->y, r->width, r->height} : std::array<int, 4>{};
    };
    auto last = placed();
    auto since = std::chrono::steady_clock::now();
    const auto limit = since + 20s;
    while (std::chrono::steady_clock::now() - since < 1s && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(100ms);
      if (const auto now = placed(); now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      }
    }
    return found[0];
  }

  // Paints bursts with `gap_us` between their fills, each watched on Viv's
  // screen; `bursts` counts the bursts painted so far.
  void paint_and_watch(XScreen& screen, Window at, const PainterPlace& place, std::uint32_t& bursts,
                       std::initializer_list<unsigned> gaps_us, const std::string& what) {
    for (const unsigned gap : gaps_us) {
      painter_->send("burst " + std::to_string(gap));
      ++bursts;
      const auto verdict = shows_and_keeps(screen, at, probes_for(place, bursts), 1000ms + 3ms * gap / 1000, 5s,
                                           [&] { return sharer_shows(*sharer_screen_, painter_->window()); });
      EXPECT_EQ(verdict, "") << what << ", burst " << bursts << " with " << gap << " us between its fills" << report();
    }
  }

  // Whether the share's first picture comes and stays on Viv's screen.
  std::string first_picture(XScreen& screen, Window at, const std::vector<VideoProbe>& probes) {
    return shows_and_keeps(screen, at, probes, 30s, 1s,
                           [&] { return sharer_shows(*sharer_screen_, painter_->window()); });
  }

  std::unique_ptr<XTestClient> painter_;
  std::unique_ptr<XScreen> sharer_screen_;  // Ann's, once the painter is up
  CdpPage* picker_ = nullptr;               // the member's own, while it is open
};

// The gaps of the bursts at a frame rate: four fills a few hundred
// microseconds apart and a few milliseconds apart, which end inside one
// frame interval (a screen read takes milliseconds, so only the second
// brings it a frame per fill), and four that straddle at least one.
struct Rate {
  std::uint32_t fps;
  std::initializer_list<unsigned> gaps_us;
};
const Rate kRates[] = {{15, {300, 5'000, 40'000}}, {30, {300, 5'000, 20'000}}};

TEST_F(BurstEndToEnd, AWindowShareShowsTheLastPaintOfEveryBurst) {
  if (IsSkipped() || HasFatalFailure()) return;
  XScreen screen(viewer_display_->display());
  ASSERT_TRUE(screen.ok());
  start_painter();
  if (HasFatalFailure()) return;
  std::uint32_t bursts = 0;
  std::optional<std::uint32_t> stopped;
  for (const auto& rate : kRates) {
    // A stopped share's window is listed under a new token.
    std::optional<std::uint32_t> token;
    ASSERT_TRUE(eventually([&] { return (token = card_id(kPainterTitle)) && token != stopped; }, 20s))
        << page_text(*picker_);
    set_window_fps(*token, rate.fps);
    if (HasFatalFailure()) return;
    click_card(*token, true);
    if (HasFatalFailure()) return;
    const Window at = surface(screen, kPainterTitle);
    ASSERT_NE(at, 0u);
    ASSERT_EQ(first_picture(screen, at, probes_for({}, bursts)), "") << "the share's first picture" << report();
    paint_and_watch(screen, at, {}, bursts, rate.gaps_us, "window share at " + std::to_string(rate.fps) + " fps");
    click_card(*token, false);
    if (HasFatalFailure()) return;
    stopped = token;
    ASSERT_TRUE(eventually([&] { return screen.windows_titled(kPainterTitle).empty(); }, 20s)) << screen.describe();
  }
}

TEST_F(BurstEndToEnd, ADisplayShareShowsTheLastPaintOfEveryBurst) {
  if (IsSkipped() || HasFatalFailure()) return;
  XScreen screen(viewer_display_->display());
  ASSERT_TRUE(screen.ok());
  start_painter();
  if (HasFatalFailure()) return;
  // Where the painter's client area lies on Ann's screen.
  XScreen sharer(sharer_display_->display());
  ASSERT_TRUE(sharer.ok());
  const auto rect = sharer.root_rect(painter_->window());
  ASSERT_TRUE(rect);
  const PainterPlace place{double(rect->x) / 1920, double(rect->y) / 1080, double(kPainterWidth) / 1920,
                           double(kPainterHeight) / 1080};
  std::uint32_t bursts = 0;
  std::optional<std::uint32_t> stopped;
  for (const auto& rate : kRates) {
    // A stopped share's display is listed under a new token (and a new
    // number: "Screen 1", then "Screen 2"), which titles its surface.
    std::optional<std::uint32_t> display;
    std::string title;
    ASSERT_TRUE(eventually([&] { return (display = card_id("Screen ", true, &title)) && display != stopped; }, 20s))
        << page_text(*picker_);
    // No page offers a display's frame rate: the picker's gear for it comes only once it is shared.
    auto set = ann_.invoke("set_share_fps", {{"windowId", *display}, {"fps", rate.fps}});
    ASSERT_TRUE(set) << set.error() << ann_.report();
    click_card(*display, true);
    if (HasFatalFailure()) return;
    // Nothing of Ann's own covers the painter on her screen.
    close_picker();
    painter_->send("raise");
    const Window at = surface(screen, title);
    ASSERT_NE(at, 0u);
    ASSERT_EQ(first_picture(screen, at, probes_for(place, bursts)), "") << "the share's first picture" << report();
    paint_and_watch(screen, at, place, bursts, rate.gaps_us, "display share at " + std::to_string(rate.fps) + " fps");
    click_card(*display, false);
    if (HasFatalFailure()) return;
    stopped = display;
    ASSERT_TRUE(eventually([&] { return screen.windows_titled(title).empty(); }, 20s)) << screen.describe();
  }
}

TEST_F(BurstEndToEnd, ARegionShareShowsTheLastPaintOfEveryBurst) {
  if (IsSkipped() || HasFatalFailure()) return;
  XScreen screen(viewer_display_->display()), sharer(sharer_display_->display());
  ASSERT_TRUE(screen.ok() && sharer.ok());
  constexpr const char* kRegionTitle = "Tavix View: Ann #1";
  start_painter();
  if (HasFatalFailure()) return;
  // Ann's Tavix View, from the meeting page's More menu, put down where the
  // first window's cascade would have put it; her pointer back in its
  // corner; and the painter laid under it so that it fills the region.
  auto opened = ann_.open_region_window_from_meeting_page(144 + 320, 144 + 200);
  ASSERT_TRUE(opened) << opened.error() << ann_.report();
  pointer_to_corner();
  std::vector<Window> regions;
  ASSERT_TRUE(eventually([&] { return (regions = sharer.windows_titled(kRegionTitle)).size() == 1; }, 20s))
      << sharer.describe() << ann_.report();
  auto region = ann_.page_at("region-window", 20s);
  ASSERT_NE(region, nullptr) << ann_.report();
  const auto rect = sharer.root_rect(regions[0]);
  ASSERT_TRUE(rect);
  painter_->send("resize " + std::to_string(rect->width) + " " + std::to_string(rect->height));
  painter_->send("move " + std::to_string(rect->x) + " " + std::to_string(rect->y));
  painter_->send("burst 0");  // the quadrants again at the new size
  std::uint32_t bursts = 1;
  // Where the painter landed under the region, as a part of its picture
  // (the window manager may keep its frame's title bar inside).
  std::optional<XScreen::Placement> painter;
  ASSERT_TRUE(eventually(
      [&] {
        painter = sharer.root_rect(painter_->window());
        return painter && painter->width == rect->width && std::abs(painter->x - rect->x) <= 40 &&
               std::abs(painter->y - rect->y) <= 40;
      },
      10s))
      << sharer.describe();
  const PainterPlace place{double(painter->x - rect->x) / rect->width, double(painter->y - rect->y) / rect->height,
                           double(painter->width) / rect->width, double(painter->height) / rect->height};
  for (const auto& rate : kRates) {
    auto set = ann_.set_region_frame_rate(*region, *opened, rate.fps);
    ASSERT_TRUE(set) << set.error() << ann_.report();
    ASSERT_TRUE(page_shows(*region, "document.querySelector('button.share')?.disabled === false", 20s))
        << ann_.report();
    ASSERT_TRUE(region->click("button.share"));
    ASSERT_TRUE(
        page_shows(*region, "document.querySelector('button.share')?.getAttribute('aria-pressed') === 'true'", 30s))
        << ann_.report();
    const Window at = surface(screen, kRegionTitle);
    ASSERT_NE(at, 0u);
    ASSERT_EQ(first_picture(screen, at, probes_for(place, bursts)), "") << "the share's first picture" << report();
    paint_and_watch(screen, at, place, bursts, rate.gaps_us, "region share at " + std::to_string(rate.fps) + " fps");
    ASSERT_TRUE(region->click("button.share"));
    ASSERT_TRUE(
        page_shows(*region, "document.querySelector('button.share')?.getAttribute('aria-pressed') === 'false'", 30s))
        << ann_.report();
    ASSERT_TRUE(eventually([&] { return screen.windows_titled(kRegionTitle).empty(); }, 20s)) << screen.describe();
  }
}

}  // namespace
}  // namespace tavix::test
