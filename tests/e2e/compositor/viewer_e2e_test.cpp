// The real viewing tavix under a 1920 x 1080 X server with openbox and
// picom, joined to a room through the backend stand-in and the test media
// server, and a C++ sharer in the same room that publishes synthetic
// patterns as window shares with their metadata (the publisher writes it).
// Each shared window opens as a surface of its own, titled from the
// metadata and sized for its source; its video child shows the pattern;
// unpublishing closes it, and the sharer's leaving closes the rest. The
// LiveKit browser SDK in Chromium, sharing a canvas with the same metadata,
// is a sharer the viewer opens and closes the same way.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "remote_control/protocol/message.hpp"
#include "remote_control/protocol/packet.hpp"
#include "share/publisher/frame_push.hpp"
#include "share/publisher/publication.hpp"
#include "share/publisher/source_metadata.hpp"
#include "tavix_test/eventually.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/screen_watch.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/x_screen.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/e2e/compositor/viewer_fixture.hpp"
#include "tests/support/e2e/app_process.hpp"
#include "tests/support/e2e/browser_peer.hpp"
#include "tests/support/e2e/cdp_client.hpp"
#include "tests/support/e2e/meeting_servers.hpp"
#include "tests/support/e2e/overlay_watch.hpp"
#include "tests/support/e2e/private_netns.hpp"
#include "tests/support/e2e/room_fixture.hpp"
#include "tests/support/e2e/tavix_member.hpp"
#include "tests/support/e2e/x11_probe.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using Window = XScreen::WindowId;
using room::test::block;

// Asks the media server, as the room's administrator, to remove a
// participant (the removed one's room disconnects); the HTTP status.
int remove_participant(SfuServer& sfu, const std::string& room, const std::string& identity) {
  return sfu.room_service("RemoveParticipant", {{"room", room}, {"identity", identity}},
                          room::test::token_with("test-admin", room, {{"roomAdmin", true}}));
}

TEST_F(ViewerEndToEnd, EachSharedWindowOpensLiveAndClosesWithItsShare) {
  if (IsSkipped() || HasFatalFailure()) return;
  XScreen screen(xvfb_->display());
  ASSERT_TRUE(screen.ok());
  auto sam = sharer("sam-e2e");
  ASSERT_EQ(sam->share(7, "Pattern Seven"), "");

  // One surface, titled from the metadata, sized for an 800 x 600 source.
  std::vector<Window> surfaces;
  ASSERT_TRUE(eventually([&] { return (surfaces = screen.windows_titled("Pattern Seven")).size() == 1; }, 30s))
      << screen.describe() << report();
  // What the screen shows of its video, from the first frame on.
  ScreenWatch watch(xvfb_->display(), surfaces[0], quadrant_probes(quadrant_colours(7)));
  EXPECT_TRUE(eventually([&] { return screen.size(surfaces[0]) == std::make_pair(800, 644); }, 10s))
      << screen.size(surfaces[0]).first << "x" << screen.size(surfaces[0]).second;

  // Its video child shows the pattern's four quadrants.
  Window video = 0;
  ASSERT_TRUE(eventually([&] { return (video = screen.video_child(surfaces[0])) != 0; }, 10s)) << report();
  const auto want = quadrant_colours(7);
  const std::array<std::pair<int, int>, 4> centres = {{{200, 150}, {600, 150}, {200, 420}, {600, 420}}};
  std::array<Rgb, 4> seen{};
  EXPECT_TRUE(eventually(
      [&] {
        for (int q = 0; q < 4; ++q) {
          auto c = screen.colour(video, centres[q].first, centres[q].second);
          if (!c || !rgb_near(*c, want[q], 40)) return false;
          seen[q] = *c;
        }
        return true;
      },
      30s))
      << "quadrant 0 reads " << seen[0][0] << "," << seen[0][1] << "," << seen[0][2] << report();
  EXPECT_EQ(watch.verdict(), "") << report();

  // Four windows at once: four surfaces.
  for (std::uint32_t id : {8u, 9u, 10u}) ASSERT_EQ(sam->share(id, "Pattern " + std::to_string(id)), "");
  for (std::uint32_t id : {8u, 9u, 10u})
    EXPECT_TRUE(eventually([&] { return screen.windows_titled("Pattern " + std::to_string(id)).size() == 1; }, 30s))
        << id << report();
  EXPECT_EQ(screen.windows_titled("Pattern Seven").size(), 1u);

  // Unpublishing one closes its surface and leaves the others.
  sam->unshare(7);
  EXPECT_TRUE(eventually([&] { return screen.windows_titled("Pattern Seven").empty(); }, 20s)) << report();
  EXPECT_EQ(screen.windows_titled("Pattern 8").size(), 1u);

  // The sharer leaving takes the rest.
  sam->leave();
  EXPECT_TRUE(eventually(
      [&] {
        return screen.windows_titled("Pattern 8").empty() && screen.windows_titled("Pattern 9").empty() &&
               screen.windows_titled("Pattern 10").empty();
      },
      20s))
      << report();
  EXPECT_TRUE(wait_for_log(log_, "windows compositor feed: participant 'sam-e2e' disconnected", 10s));
}

TEST_F(ViewerEndToEnd, ADisconnectRemovesEveryWindowAndReportsTheReason) {
  if (IsSkipped() || HasFatalFailure()) return;
  XScreen screen(xvfb_->display());
  ASSERT_TRUE(screen.ok());
  auto sam = sharer("sam-e2e");
  ASSERT_EQ(sam->share(3, "Pattern Three"), "");
  ASSERT_TRUE(eventually([&] { return screen.windows_titled("Pattern Three").size() == 1; }, 30s))
      << screen.describe() << report();

  // The server removes the viewer while the sharer still shares.
  ASSERT_EQ(remove_participant(servers_.sfu(), media_room_, viewer_.member().identity), 200);
  EXPECT_TRUE(eventually([&] { return screen.windows_titled("Pattern Three").empty(); }, 20s)) << report();
  EXPECT_TRUE(wait_for_log(log_,
                           "windows compositor feed: room disconnected (PARTICIPANT_REMOVED); removing all compositor "
                           "windows",
                           5s))
      << report();
  EXPECT_FALSE(wait_for_log(log_, "participant 'sam-e2e' disconnected; removing", 1s));
}

// When each of the viewer's overlay windows was first seen mapped, on the
// wall clock in milliseconds (the clock the pages' own timings use), from a
// watch that starts before the share does.
class OverlayMaps {
 public:
  static constexpr const char* kTitles[] = {"Tavix Control", "Tavix Pointer"};
  explicit OverlayMaps(const std::string& display) : thread_([this, display] { run(display); }) {}
  ~OverlayMaps() {
    stop_ = true;
    thread_.join();
  }
  std::optional<double> mapped_at(const std::string& title) {
    std::lock_guard lock(mutex_);
    auto it = seen_.find(title);
    if (it == seen_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void run(const std::string& display) {
    XScreen screen(display);
    while (!stop_) {
      for (const char* title : kTitles) {
        if (mapped_at(title)) continue;
        for (auto w : screen.all_titled(title))
          if (screen.viewable(w)) {
            std::lock_guard lock(mutex_);
            seen_.emplace(title, static_cast<double>(now_us()) / 1000.0);
          }
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  std::mutex mutex_;
  std::map<std::string, double> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it uses the members above
};

// The viewer's overlays in the real shell, with their real pages: each is
// mapped only once its page has loaded, and the screen shows the video under
// them from the first frame on, in draw, view and control mode, after a
// resize from the page's edge and after "Fit to source size", which exposes
// new overlay area.
TEST_F(ViewerEndToEnd, TheOverlaysShowTheVideoThroughModesAResizeAndFitToSource) {
  if (IsSkipped() || HasFatalFailure()) return;
  XScreen screen(xvfb_->display());
  ASSERT_TRUE(screen.ok());
  OverlayMaps maps(xvfb_->display());
  auto sam = sharer("sam-e2e");
  ASSERT_EQ(sam->share(5, "Pattern Five"), "");
  std::vector<Window> surfaces;
  ASSERT_TRUE(eventually([&] { return (surfaces = screen.windows_titled("Pattern Five")).size() == 1; }, 30s))
      << screen.describe() << report();
  const Window surface = surfaces[0];
  const auto probes = quadrant_probes(quadrant_colours(5));
  // What the screen shows over `duration` after a step.
  auto screen_shows_video = [&](const char* step, std::chrono::milliseconds duration) {
    ScreenWatch watch(xvfb_->display(), surface, probes, {.duration = duration, .first_frame = 20s});
    const auto verdict = watch.verdict();
    EXPECT_EQ(verdict, "") << step << report();
    return verdict.empty();
  };
  screen_shows_video("opening", 4s);

  // Each overlay was mapped after its page had loaded.
  auto& viv = viewer_.member();
  for (const auto& [title, address] :
       {std::pair{"Tavix Control", "compositor/control.html"}, std::pair{"Tavix Pointer", "compositor/pointer"}}) {
    ASSERT_TRUE(eventually([&] { return maps.mapped_at(title).has_value(); }, 10s)) << title << report();
    auto page = viv.page_at(address, 10s);
    ASSERT_NE(page, nullptr) << address << report();
    auto loaded = page->evaluate("performance.timeOrigin + performance.getEntriesByType('navigation')[0].loadEventEnd");
    ASSERT_TRUE(loaded && loaded->is_number()) << (loaded ? loaded->dump() : loaded.error());
    // The two clocks agree to a few milliseconds; the fault this guards
    // against mapped the overlays hundreds of milliseconds early.
    EXPECT_GT(*maps.mapped_at(title) + 25, loaded->get<double>())
        << title << " was mapped " << loaded->get<double>() - *maps.mapped_at(title)
        << " ms before its page had loaded";
  }

  auto header = viv.page_at("compositor/surface.html", 10s);
  auto control = viv.page_at("compositor/control.html", 10s);
  ASSERT_TRUE(header && control) << report();
  auto control_shows = [&](const std::string& expression) { return page_shows(*control, expression, 10s); };

  // Draw, then View again, from the header's mode switch.
  ASSERT_TRUE(header->click(".modes button[aria-label='Draw on shared window']")) << report();
  ASSERT_TRUE(control_shows("document.querySelector('main').dataset.drawing === 'true'")) << report();
  screen_shows_video("in draw mode", 2s);
  ASSERT_TRUE(header->click(".modes button.segment:first-of-type")) << report();
  ASSERT_TRUE(control_shows("document.querySelector('main').dataset.drawing === 'false'")) << report();
  screen_shows_video("back in view mode", 2s);

  // Control: the viewer asks, the sharer grants, and the control page takes
  // the viewer's input.
  ASSERT_TRUE(header->click(".modes button.segment.control")) << report();
  ASSERT_TRUE(sam->tell_control(5, viewer_.member().identity, "active"));
  ASSERT_TRUE(control_shows("document.querySelector('main').dataset.controlling === 'true'")) << report();
  screen_shows_video("in control mode", 2s);
  ASSERT_TRUE(sam->tell_control(5, viewer_.member().identity, "stopped"));
  ASSERT_TRUE(control_shows("document.querySelector('main').dataset.controlling === 'false'")) << report();

  // A resize from the control page's east edge, 200 pixels narrower: the
  // window keeps the source's aspect below its header.
  auto size = control->evaluate("[innerWidth, innerHeight]");
  ASSERT_TRUE(size && size->is_array()) << report();
  const double edge_x = (*size)[0].get<double>() - 7, edge_y = (*size)[1].get<double>() / 2;
  auto mouse = [&](const char* type, double x, int buttons) {
    return control->call(
        "Input.dispatchMouseEvent",
        {{"type", type}, {"x", x}, {"y", edge_y}, {"button", "left"}, {"buttons", buttons}, {"clickCount", 1}});
  };
  ASSERT_TRUE(mouse("mouseMoved", edge_x, 0));
  ASSERT_TRUE(mouse("mousePressed", edge_x, 1));
  // The drag follows the pointer once the page has the window's frame.
  const bool narrowed = eventually(
      [&] {
        (void)mouse("mouseMoved", edge_x - 200, 1);
        return screen.size(surface) == std::make_pair(600, 494);
      },
      10s);
  ASSERT_TRUE(mouse("mouseReleased", edge_x - 200, 0));
  ASSERT_TRUE(narrowed) << screen.size(surface).first << "x" << screen.size(surface).second << report();
  screen_shows_video("after a resize", 2s);

  // Fit to source size: back to 800 x 600 below the header.
  ASSERT_TRUE(header->click("button[aria-label='Fit to source size']")) << report();
  ASSERT_TRUE(eventually([&] { return screen.size(surface) == std::make_pair(800, 644); }, 10s))
      << screen.size(surface).first << "x" << screen.size(surface).second << report();
  screen_shows_video("after fit to source size", 2s);
}

// A software compositing manager blends every full-size transparent window
// over the video in every frame it composes. The surface window is opaque;
// an overlay whose page draws nothing is left out (its opacity 0); it comes
// back with what it draws: a participant's pointer, the control page's
// banner. Read from the screen.
TEST_F(ViewerEndToEnd, AnOverlayThatDrawsNothingIsLeftOutAndComesBackWithWhatItDraws) {
  if (IsSkipped() || HasFatalFailure()) return;
  XScreen screen(xvfb_->display());
  ASSERT_TRUE(screen.ok());
  auto sam = sharer("sam-e2e");
  ASSERT_EQ(sam->share(3, "Pattern Three"), "");
  std::vector<Window> surfaces;
  ASSERT_TRUE(eventually([&] { return (surfaces = screen.windows_titled("Pattern Three")).size() == 1; }, 30s))
      << screen.describe() << report();
  Window video = 0;
  ASSERT_TRUE(eventually([&] { return (video = screen.video_child(surfaces[0])) != 0; }, 20s)) << report();
  EXPECT_EQ(screen.depth(surfaces[0]), 24) << "the surface window is translucent";
  // The screen shows the video's grey quarter where the pointer goes.
  auto shows_video = [&](std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          auto c = screen.screen_colour(video, 200, 150);
          return c && rgb_near(*c, quadrant_colours(3)[0], 30);
        },
        limit);
  };
  ASSERT_TRUE(shows_video(20s)) << report();

  Window pointer = 0, control = 0;
  auto overlay = [&](const char* title, Window& out) {
    return eventually(
        [&] {
          auto all = screen.all_titled(title);
          if (all.size() != 1 || !screen.viewable(all[0])) return false;
          out = all[0];
          return true;
        },
        10s);
  };
  ASSERT_TRUE(overlay("Tavix Pointer", pointer) && overlay("Tavix Control", control)) << screen.describe();
  auto left_out = [&](Window w, bool out) { return eventually([&] { return (screen.opacity(w) == 0) == out; }, 5s); };
  EXPECT_TRUE(left_out(pointer, true)) << "the empty pointer overlay is composed: " << screen.opacity(pointer);
  EXPECT_TRUE(left_out(control, true)) << "the empty control overlay is composed: " << screen.opacity(control);

  // Somewhere the screen shows something other than the video there.
  auto screen_differs = [&](int x, int y) {
    auto shown = screen.screen_pixels(video, x, y, 3, 3);
    auto under = screen.pixels(video, x, y, 3, 3);
    if (!shown || !under) return false;
    for (std::size_t i = 0; i < shown->size(); ++i)
      if (rgb_near((*shown)[i], (*under)[i], 40)) return false;
    return true;
  };

  // Sam's pointer at a quarter of the window: inside its arrow, a little
  // below and right of the tip, the screen shows the arrow's colour.
  ASSERT_TRUE(sam->point(3, 0.25, 0.25, true));
  EXPECT_TRUE(left_out(pointer, false)) << report();
  EXPECT_TRUE(eventually([&] { return screen_differs(202, 157); }, 5s)) << "no pointer on Viv's screen" << report();
  EXPECT_EQ(screen.opacity(control), 0);
  ASSERT_TRUE(sam->point(3, 0.25, 0.25, false));
  EXPECT_TRUE(left_out(pointer, true)) << report();
  EXPECT_TRUE(shows_video(5s)) << "the pointer stayed on Viv's screen";

  // The control page's banner, while Viv controls the window.
  auto& viv = viewer_.member();
  auto header = viv.page_at("compositor/surface.html", 10s);
  auto page = viv.page_at("compositor/control.html", 10s);
  ASSERT_TRUE(header && page) << report();
  ASSERT_TRUE(header->click(".modes button.segment.control")) << report();
  ASSERT_TRUE(sam->tell_control(3, viewer_.member().identity, "active"));
  ASSERT_TRUE(sam->tell_control(3, viewer_.member().identity, "targetPaused"));
  std::optional<json::Json> banner;
  ASSERT_TRUE(eventually(
      [&] {
        auto r = page->evaluate(
            "(() => { const b = document.querySelector('.banner'); if (!b) return null;"
            " const r = b.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })()");
        if (!r || !r->is_array()) return false;
        banner = *r;
        return true;
      },
      10s))
      << report();
  EXPECT_TRUE(left_out(control, false)) << report();
  const int bx = int((*banner)[0].get<double>() + (*banner)[2].get<double>() / 2);
  const int by = int((*banner)[1].get<double>() + (*banner)[3].get<double>() / 2);
  EXPECT_TRUE(eventually([&] { return screen_differs(bx, by) || screen_differs(bx - 20, by); }, 5s))
      << "no banner on Viv's screen at " << bx << "," << by << report();
  ASSERT_TRUE(sam->tell_control(3, viewer_.member().identity, "stopped"));
  EXPECT_TRUE(left_out(control, true)) << report();
}

// With each overlay drawing, composed over the video by picom, the screen
// still shows the video everywhere the overlay does not draw: a participant's
// pointer, a stroke the viewer draws, the control page's banner, and its
// hint once the controlled window lost the keyboard. An overlay composed
// opaque (its page's background instead of transparency) hides the video at
// every probe, so the watch fails at once; the drawing itself is checked on
// the screen too.
TEST_F(ViewerEndToEnd, TheScreenShowsTheVideoBesideWhatEachOverlayDraws) {
  if (IsSkipped() || HasFatalFailure()) return;
  XScreen screen(xvfb_->display());
  ASSERT_TRUE(screen.ok());
  auto sam = sharer("sam-e2e");
  ASSERT_EQ(sam->share(6, "Pattern Six"), "");
  const auto remote = remote_window_on(screen, "Pattern Six");
  ASSERT_TRUE(remote.surface && remote.video) << screen.describe() << report();
  const Window surface = remote.surface, video = remote.video;
  const auto probes = quadrant_probes(quadrant_colours(6));
  {
    ScreenWatch opening(xvfb_->display(), surface, probes, {.duration = 2s, .first_frame = 20s});
    ASSERT_EQ(opening.verdict(), "") << report();
  }
  Window pointer = 0, control = 0;
  auto overlay = [&](const char* title, Window& out) {
    return eventually(
        [&] {
          auto all = screen.all_titled(title);
          if (all.size() != 1 || !screen.viewable(all[0])) return false;
          out = all[0];
          return true;
        },
        10s);
  };
  ASSERT_TRUE(overlay("Tavix Pointer", pointer) && overlay("Tavix Control", control)) << screen.describe();
  // The overlays lie over the video child: a page's pixel is the video's.
  const auto video_at = screen.root_rect(video);
  for (Window w : {pointer, control}) {
    const auto at = screen.root_rect(w);
    ASSERT_TRUE(at && video_at);
    ASSERT_EQ(std::make_pair(at->x, at->y), std::make_pair(video_at->x, video_at->y));
  }
  const auto size = screen.size(video);
  auto composed = [&](Window w) { return eventually([&] { return screen.opacity(w) > 0; }, 5s); };
  // The screen shows something other than the video there.
  auto drawn_at = [&](double x, double y) {
    return eventually(
        [&] {
          auto shown = screen.screen_pixels(video, int(x) - 1, int(y) - 1, 3, 3);
          auto under = screen.pixels(video, int(x) - 1, int(y) - 1, 3, 3);
          if (!shown || !under) return false;
          for (std::size_t i = 0; i < shown->size(); ++i)
            if (!rgb_near((*shown)[i], (*under)[i], 40)) return true;
          return false;
        },
        5s);
  };
  auto watch_beside = [&](const char* step, std::array<double, 4> drawn) {
    const auto clear = probes_clear_of(probes, drawn, size);
    ASSERT_GE(clear.size(), 2u) << step << ": too few probes clear of what the overlay draws";
    ScreenWatch watch(xvfb_->display(), surface, clear, {.duration = 2s, .first_frame = 5s});
    EXPECT_EQ(watch.verdict(), "") << step << report();
  };

  // Sam's pointer near the top edge, clear of the quadrants' probes.
  ASSERT_TRUE(sam->point(6, 0.5, 0.12, true));
  EXPECT_TRUE(composed(pointer)) << "the pointer overlay is left out while it draws" << report();
  EXPECT_TRUE(drawn_at(size.first * 0.5 + 4, size.second * 0.12 + 8)) << "no pointer on Viv's screen" << report();
  watch_beside("with Sam's pointer shown", {size.first * 0.5 - 10, size.second * 0.12 - 10, 140, 60});
  ASSERT_TRUE(sam->point(6, 0.5, 0.12, false));

  // A stroke Viv draws across the top, in draw mode.
  auto& viv = viewer_.member();
  auto header = viv.page_at("compositor/surface.html", 10s);
  auto page = viv.page_at("compositor/control.html", 10s);
  auto pointer_page = viv.page_at("compositor/pointer", 10s);
  ASSERT_TRUE(header && page && pointer_page) << report();
  ASSERT_TRUE(header->click(".modes button[aria-label='Draw on shared window']")) << report();
  ASSERT_TRUE(page_shows(*page, "document.querySelector('main').dataset.drawing === 'true'", 10s)) << report();
  const double y = size.second * 0.1;
  auto mouse = [&](const char* type, double x, int buttons) {
    return page->call("Input.dispatchMouseEvent", {{"type", type},
                                                   {"x", x},
                                                   {"y", y},
                                                   {"button", std::string(type) == "mouseMoved" ? "none" : "left"},
                                                   {"buttons", buttons},
                                                   {"clickCount", 1}});
  };
  ASSERT_TRUE(mouse("mousePressed", size.first * 0.3, 1));
  for (int i = 1; i <= 8; ++i) {
    ASSERT_TRUE(mouse("mouseMoved", size.first * (0.3 + 0.05 * i), 1));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(mouse("mouseReleased", size.first * 0.7, 0));
  ASSERT_TRUE(eventually(
      [&] {
        auto v = pointer_page->evaluate("document.querySelectorAll('polyline[data-stroke]').length", 5000);
        return v && v->is_number() && v->get<int>() >= 1;
      },
      10s))
      << "the stroke was never drawn" << report();
  EXPECT_TRUE(composed(pointer)) << "the pointer overlay is left out while it shows a stroke" << report();
  EXPECT_TRUE(drawn_at(size.first * 0.5, y)) << "no stroke on Viv's screen" << report();
  watch_beside("with Viv's stroke shown", {size.first * 0.3, y - 10, size.first * 0.4, 20});
  ASSERT_TRUE(header->click(".modes button.segment:first-of-type")) << report();

  // The control page's banner while Viv controls the window, watched
  // beside while it lasts: its own 3 s from when it was told.
  ASSERT_TRUE(header->click(".modes button.segment.control")) << report();
  ASSERT_TRUE(sam->tell_control(6, viewer_.member().identity, "active"));
  const auto told_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(sam->tell_control(6, viewer_.member().identity, "targetPaused"));
  const auto banner = element_rect(*page, ".banner");
  ASSERT_TRUE(banner) << "no banner" << report();
  EXPECT_EQ(
      watch_beside_drawing(xvfb_->display(), screen, surface, probes, control_banner(control, *banner, told_at), 2s),
      "")
      << "with the control banner shown" << report();

  // The keyboard: a window of Viv's own has it; she clicks into the
  // controlled window, and the keys she types reach its control page (not
  // the window that had the keyboard). Then she clicks her own window again:
  // the control page shows its hint, since her keys no longer reach it.
  ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
  XTestClient elsewhere(200, 150, 1600, 850, "Another window");
  ASSERT_TRUE(elsewhere.ok());
  X11Probe keyboard(xvfb_->display());
  ASSERT_TRUE(keyboard.ok());
  keyboard.click(1700, 925);
  ASSERT_TRUE(
      page->evaluate("window.__keys = 0; window.addEventListener('keydown', () => ++window.__keys, true); true"));
  keyboard.click(video_at->x + size.first / 2, video_at->y + size.second / 2);
  const auto keys_reached = [&] {
    return eventually(
        [&] {
          keyboard.key(0x61);  // a
          auto v = page->evaluate("window.__keys");
          return v && v->is_number() && v->get<int>() > 0;
        },
        5s);
  };
  EXPECT_TRUE(keys_reached()) << "the keys Viv typed after clicking into the controlled window never reached it"
                              << report();
  EXPECT_TRUE(page_shows(*page, "document.hasFocus()", 5s));
  keyboard.click(1700, 925);
  const auto hint = page_shows(*page, "document.querySelector('.hint')", 5s) ? element_rect(*page, ".hint")
                                                                             : std::nullopt;
  ASSERT_TRUE(hint) << "no hint once the keyboard went elsewhere" << report();
  EXPECT_TRUE(composed(control)) << "the control overlay is left out while it shows its hint" << report();
  watch_beside("with the control hint shown", *hint);
  ASSERT_TRUE(sam->tell_control(6, viewer_.member().identity, "stopped"));
}

// The viewer on a desktop with openbox alone, no compositing manager: X
// would draw the overlays' transparent pixels black over the video.
using ViewerWithoutCompositingManager = ViewerOnDesktop<false>;

// The screen shows the video from the first frame on and keeps it, with
// Sam's pointer and a stroke Viv draws over it and the video beside them;
// a click over the video reaches the control page while Viv controls the
// window. picom then starts while the window is open: it
// starts cleanly (the overlays are let go at once) and the screen shows
// the same; when it stops, the same again.
TEST_F(ViewerWithoutCompositingManager, TheVideoShowsWithWhatTheOverlaysDrawAndTakesInput) {
  if (IsSkipped() || HasFatalFailure()) return;
  XScreen screen(xvfb_->display());
  ASSERT_TRUE(screen.ok());
  auto sam = sharer("sam-e2e");
  ASSERT_EQ(sam->share(6, "Pattern Six"), "");
  const auto remote = remote_window_on(screen, "Pattern Six");
  ASSERT_TRUE(remote.surface && remote.video) << screen.describe() << report();
  const Window surface = remote.surface, video = remote.video;
  const auto colours = quadrant_colours(6);
  const auto probes = quadrant_probes(colours);
  Window pointer = 0, control = 0;
  auto overlay = [&](const char* title, Window& out) { return (out = viewable_window(screen, title, 20s)) != 0; };
  {
    // The overlays are shown 0.8 s or so after the first frame: the watch
    // spans that moment.
    ScreenWatch opening(xvfb_->display(), surface, probes, {.duration = 4s, .first_frame = 20s});
    ASSERT_TRUE(overlay("Tavix Pointer", pointer) && overlay("Tavix Control", control)) << screen.describe();
    ASSERT_EQ(opening.verdict(), "") << "the video was not on Viv's screen" << report();
  }
  EXPECT_TRUE(wait_for_log(viewer_.log(), "windows compositor: no compositing manager runs", 5s));
  const auto size = screen.size(video);
  const auto video_at = screen.root_rect(video);
  ASSERT_TRUE(video_at);
  // The quadrant's colour lies under (x, y) of the video.
  auto picture_at = [&](double x, double y) {
    return colours[(y < size.second / 2.0 ? 0 : 2) + (x < size.first / 2.0 ? 0 : 1)];
  };
  // The screen shows something other than the picture about (x, y).
  auto drawn_at = [&](double x, double y) {
    return eventually(
        [&] {
          auto shown = screen.screen_pixels(video, int(x) - 1, int(y) - 1, 3, 3);
          if (!shown) return false;
          for (const auto& p : *shown)
            if (!rgb_near(p, picture_at(x, y), 60)) return true;
          return false;
        },
        5s);
  };
  auto watch_beside = [&](const std::string& step, std::array<double, 4> drawn) {
    const auto clear = probes_clear_of(probes, drawn, size);
    ASSERT_GE(clear.size(), 2u) << step << ": too few probes clear of what the overlay draws";
    ScreenWatch watch(xvfb_->display(), surface, clear, {.duration = 2s, .first_frame = 5s});
    EXPECT_EQ(watch.verdict(), "") << step << report();
  };
  auto& viv = viewer_.member();
  auto header = viv.page_at("compositor/surface.html", 10s);
  auto page = viv.page_at("compositor/control.html", 10s);
  auto pointer_page = viv.page_at("compositor/pointer", 10s);
  ASSERT_TRUE(header && page && pointer_page) << report();

  // Sam's pointer, and a stroke Viv draws across the top, each on screen
  // with the video beside it.
  auto pointer_and_stroke = [&](const std::string& when) {
    ASSERT_TRUE(sam->point(6, 0.5, 0.12, true));
    EXPECT_TRUE(drawn_at(size.first * 0.5 + 4, size.second * 0.12 + 8))
        << "no pointer on Viv's screen " << when << report();
    watch_beside("with Sam's pointer shown " + when, {size.first * 0.5 - 10, size.second * 0.12 - 10, 140, 60});
    ASSERT_TRUE(sam->point(6, 0.5, 0.12, false));
    ASSERT_TRUE(header->click(".modes button[aria-label='Draw on shared window']")) << report();
    ASSERT_TRUE(page_shows(*page, "document.querySelector('main').dataset.drawing === 'true'", 10s)) << report();
    // No stroke of an earlier round left to be mistaken for this one's.
    ASSERT_TRUE(pointer_page->evaluate("window.__tavixDrawClearWindow?.(6); true"));
    ASSERT_TRUE(page_shows(*pointer_page, "document.querySelectorAll('polyline[data-stroke]').length === 0", 5s));
    const double y = size.second * 0.1;
    auto mouse = [&](const char* type, double x, int buttons) {
      return page->call("Input.dispatchMouseEvent", {{"type", type},
                                                     {"x", x},
                                                     {"y", y},
                                                     {"button", std::string(type) == "mouseMoved" ? "none" : "left"},
                                                     {"buttons", buttons},
                                                     {"clickCount", 1}});
    };
    ASSERT_TRUE(mouse("mousePressed", size.first * 0.3, 1));
    for (int i = 1; i <= 8; ++i) {
      ASSERT_TRUE(mouse("mouseMoved", size.first * (0.3 + 0.05 * i), 1));
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(mouse("mouseReleased", size.first * 0.7, 0));
    EXPECT_TRUE(drawn_at(size.first * 0.5, y)) << "no stroke on Viv's screen " << when << report();
    watch_beside("with Viv's stroke shown " + when, {size.first * 0.3, y - 10, size.first * 0.4, 20});
    ASSERT_TRUE(header->click(".modes button.segment:first-of-type")) << report();
  };
  pointer_and_stroke("without a compositing manager");
  if (HasFatalFailure()) return;

  // Viv controls the window: a click over the video reaches the control
  // page. The first click on the overlay goes to giving it the keyboard (its
  // page never sees that one, with a compositing manager or without); the
  // next reaches the page.
  ASSERT_TRUE(header->click(".modes button.segment.control")) << report();
  ASSERT_TRUE(sam->tell_control(6, viewer_.member().identity, "active"));
  ASSERT_TRUE(page_shows(*page, "document.querySelector('main').dataset.controlling === 'true'", 10s)) << report();
  ASSERT_TRUE(
      page->evaluate("window.__downs = 0; window.addEventListener('pointerdown', () => ++window.__downs, true);"
                     " true"));
  X11Probe input(xvfb_->display());
  ASSERT_TRUE(input.ok());
  const int cx = video_at->x + size.first / 2, cy = video_at->y + size.second * 3 / 4;
  input.click(cx, cy);
  EXPECT_TRUE(page_shows(*page, "document.hasFocus()", 5s)) << "the control page never got the keyboard" << report();
  input.click(cx + 10, cy);
  EXPECT_TRUE(page_shows(*page, "window.__downs > 0", 5s))
      << "the click over the video never reached the control page" << report();
  ASSERT_TRUE(sam->tell_control(6, viewer_.member().identity, "stopped"));
  ASSERT_TRUE(page_shows(*page, "document.querySelector('main').dataset.controlling !== 'true'", 10s)) << report();

  // picom starts while the window is open, and stops again.
  TempDir dir;
  const std::string picom_log = (dir.path() / "picom.log").string();
  struct StopPicom {
    Xvfb* x;
    ~StopPicom() { x->stop_compositor(); }
  } stop{xvfb_};
  if (!xvfb_->start_compositor(picom_log)) TAVIX_PRECONDITION_MISSING("picom is not installed or did not start");
  EXPECT_TRUE(wait_for_log(viewer_.log(), "windows compositor: a compositing manager runs now", 5s)) << report();
  {
    ScreenWatch watch(xvfb_->display(), surface, probes, {.duration = 2s, .first_frame = 5s});
    EXPECT_EQ(watch.verdict(), "") << "with picom started" << report();
  }
  pointer_and_stroke("with picom started");
  if (HasFatalFailure()) return;
  {
    std::ifstream in(picom_log);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(said.find("Another composite manager is already running"), std::string::npos) << said.substr(0, 2000);
  }
  xvfb_->stop_compositor();
  {
    ScreenWatch watch(xvfb_->display(), surface, probes, {.duration = 2s, .first_frame = 5s});
    EXPECT_EQ(watch.verdict(), "") << "with picom stopped" << report();
  }
  pointer_and_stroke("with picom stopped");
}

// Sam's window rests: no frame comes to put its picture again. picom then
// starts while it is open, and its redirection fills the surface's new
// pixmap with what the screen showed at that moment, black where the
// overlays lay, just let go: the screen shows the picture again all the
// same, and keeps it.
TEST_F(ViewerWithoutCompositingManager, APictureThatRestsShowsWhenACompositingManagerStarts) {
  if (IsSkipped() || HasFatalFailure()) return;
  XScreen screen(xvfb_->display());
  ASSERT_TRUE(screen.ok());
  auto sam = sharer("sam-e2e");
  ASSERT_EQ(sam->share(6, "Pattern Six"), "");
  const auto remote = remote_window_on(screen, "Pattern Six");
  ASSERT_TRUE(remote.surface && remote.video) << screen.describe() << report();
  const Window surface = remote.surface, video = remote.video;
  const auto probes = quadrant_probes(quadrant_colours(6));
  for (const char* title : {"Tavix Pointer", "Tavix Control"})
    ASSERT_NE(viewable_window(screen, title, 20s), 0u) << title << " was never shown" << screen.describe() << report();
  {
    ScreenWatch watch(xvfb_->display(), surface, probes, {.duration = 1s, .first_frame = 20s});
    ASSERT_EQ(watch.verdict(), "") << "before the window rested" << report();
  }
  sam->rest(6, true);
  // Past the frames on their way and the last whole put of the picture.
  std::this_thread::sleep_for(1500ms);
  const auto size = screen.size(video);
  auto on_screen = [&] {
    std::string off;
    for (const auto& p : probes) {
      const auto c = screen.screen_colour(video, int(p.x * size.first), int(p.y * size.second));
      if (!c || !rgb_near(*c, p.colour, p.tolerance))
        off += " " + (c ? std::to_string((*c)[0]) + "," + std::to_string((*c)[1]) + "," + std::to_string((*c)[2])
                        : std::string("unreadable"));
    }
    return off;
  };
  ASSERT_EQ(on_screen(), "") << "the resting picture was not on Viv's screen" << report();

  TempDir dir;
  const std::string picom_log = (dir.path() / "picom.log").string();
  struct StopPicom {
    Xvfb* x;
    ~StopPicom() { x->stop_compositor(); }
  } stop{xvfb_};
  if (!xvfb_->start_compositor(picom_log)) TAVIX_PRECONDITION_MISSING("picom is not installed or did not start");
  EXPECT_TRUE(wait_for_log(viewer_.log(), "windows compositor: a compositing manager runs now", 5s)) << report();
  std::string off;
  EXPECT_TRUE(eventually([&] { return (off = on_screen()).empty(); }, 5s))
      << "the screen showed" << off << " in place of the resting picture with picom started" << report();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(on_screen(), "") << "the resting picture left the screen with picom started" << report();
  sam->rest(6, false);
}

// The viewer's overlay pages paint late, as a loaded machine's renderers
// paint them: the test holds each overlay page's start for 4 s
// (TAVIX_TEST_OVERLAY_PAINT_HOLD_MS), while the page shows the opaque
// background it has before its styles make it transparent. On a desktop
// with picom, and on one with openbox alone (where the compositor blends
// the overlays into the video itself).
class ViewerWhoseOverlaysPaintLate : public ::testing::Test {
 protected:
  static constexpr int kHoldMs = 4000;

  void start(bool compositing_manager) {
    xvfb_ = std::make_unique<Xvfb>(1920, 1080);
    if (!xvfb_->ok()) TAVIX_PRECONDITION_MISSING("no X server: " + xvfb_->error());
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    if (!xvfb_->start_window_manager() || (compositing_manager && !xvfb_->start_compositor()))
      TAVIX_PRECONDITION_MISSING("openbox or picom is not installed or did not start");
    viewer_.member().extra_env.push_back("TAVIX_TEST_OVERLAY_PAINT_HOLD_MS=" + std::to_string(kHoldMs));
    viewer_.start(servers_, *xvfb_);
  }

  std::unique_ptr<Sharer> sharer(const std::string& identity) { return viewer_.sharer(servers_.sfu(), identity); }
  std::string report() { return viewer_.report(); }

  // The screen shows the video from its first frame on, through the hold:
  // neither overlay lies over it with what its page painted before it was
  // styled. Once the pages have painted, both overlays are shown and draw
  // over the video: Sam's pointer shows on the screen, and a click over the
  // video reaches the control page while Viv controls the window.
  void the_video_shows_until_the_pages_paint_then_the_overlays_work() {
    XScreen screen(xvfb_->display());
    ASSERT_TRUE(screen.ok());
    auto sam = sharer("sam-e2e");
    ASSERT_EQ(sam->share(6, "Pattern Six"), "");
    std::vector<Window> surfaces;
    ASSERT_TRUE(eventually([&] { return (surfaces = screen.windows_titled("Pattern Six")).size() == 1; }, 30s))
        << screen.describe() << report();
    const Window surface = surfaces[0];
    const auto colours = quadrant_colours(6);
    {
      ScreenWatch held(xvfb_->display(), surface, quadrant_probes(colours),
                       {.duration = std::chrono::milliseconds(kHoldMs + 1000), .first_frame = 20s});
      EXPECT_EQ(held.verdict(), "") << "while the overlay pages were held" << report();
    }
    Window video = 0;
    ASSERT_TRUE(eventually([&] { return (video = screen.video_child(surface)) != 0; }, 20s)) << report();
    for (const char* title : {"Tavix Pointer", "Tavix Control"})
      ASSERT_NE(viewable_window(screen, title, 10s), 0u)
          << title << " was never shown" << screen.describe() << report();

    const auto size = screen.size(video);
    ASSERT_TRUE(sam->point(6, 0.5, 0.12, true));
    EXPECT_TRUE(eventually(
        [&] {
          auto shown = screen.screen_pixels(video, int(size.first * 0.5) + 3, int(size.second * 0.12) + 7, 3, 3);
          if (!shown) return false;
          for (const auto& p : *shown)
            if (!rgb_near(p, colours[0], 60) && !rgb_near(p, colours[1], 60)) return true;
          return false;
        },
        5s))
        << "no pointer on Viv's screen" << report();
    ASSERT_TRUE(sam->point(6, 0.5, 0.12, false));

    auto& viv = viewer_.member();
    auto header = viv.page_at("compositor/surface.html", 10s);
    auto page = viv.page_at("compositor/control.html", 10s);
    ASSERT_TRUE(header && page) << report();
    ASSERT_TRUE(header->click(".modes button.segment.control")) << report();
    ASSERT_TRUE(sam->tell_control(6, viv.identity, "active"));
    ASSERT_TRUE(page_shows(*page, "document.querySelector('main').dataset.controlling === 'true'", 10s)) << report();
    ASSERT_TRUE(
        page->evaluate("window.__downs = 0; window.addEventListener('pointerdown', () => ++window.__downs, true);"
                       " true"));
    const auto video_at = screen.root_rect(video);
    ASSERT_TRUE(video_at);
    X11Probe input(xvfb_->display());
    ASSERT_TRUE(input.ok());
    const int cx = video_at->x + size.first / 2, cy = video_at->y + size.second * 3 / 4;
    // A click may go to giving the control page the keyboard (the page
    // never sees that one); one of the next reaches the page.
    int clicks = 0;
    EXPECT_TRUE(eventually(
        [&] {
          input.click(cx + 10 * (clicks++ % 2), cy);
          return page_shows(*page, "window.__downs > 0", 1s);
        },
        10s))
        << "no click over the video reached the control page (" << clicks << " clicks)" << report();
    ASSERT_TRUE(sam->tell_control(6, viv.identity, "stopped"));
  }

  std::unique_ptr<Xvfb> xvfb_;
  MeetingServers servers_{MeetingServers::media_now};
  Viewer viewer_;
};

TEST_F(ViewerWhoseOverlaysPaintLate, WithACompositingManagerTheVideoShowsUntilTheyHavePainted) {
  start(true);
  if (IsSkipped() || HasFatalFailure()) return;
  the_video_shows_until_the_pages_paint_then_the_overlays_work();
}

TEST_F(ViewerWhoseOverlaysPaintLate, WithoutACompositingManagerTheVideoShowsUntilTheyHavePainted) {
  start(false);
  if (IsSkipped() || HasFatalFailure()) return;
  the_video_shows_until_the_pages_paint_then_the_overlays_work();
}

// The LiveKit browser SDK in Chromium as a sharer (browser_sharer_peer.mts):
// the commands it is sent and the lines it reported.
class BrowserSharer : public BrowserPeer {
 public:
  BrowserSharer(const std::string& url, const std::string& token) : BrowserPeer(TAVIX_BROWSER_SHARER, url, token) {}

  // Whether a line with this event (and id, when given) came within `limit`.
  bool reported(const std::string& event, std::optional<std::uint32_t> id, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          std::lock_guard lock(mutex_);
          return std::any_of(lines_.begin(), lines_.end(), [&](const json::Json& l) {
            return l.value("event", "") == event && (!id || l.value("id", 0u) == *id);
          });
        },
        limit);
  }
  // Every line it reported.
  std::string dump() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l.dump() + "\n";
    return out;
  }
};

// A sharer of another kind: the browser SDK publishes a canvas as a window
// share, with the metadata document a tavix sharer writes. Chromium gathers
// no loopback candidates, so the whole test runs inside a private network
// namespace, which it makes by running itself again there.
class BrowserSharerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = private_netns_host();
    if (host_.empty()) return;
    xvfb_ = std::make_unique<Xvfb>(1920, 1080);
    if (!xvfb_->ok()) TAVIX_PRECONDITION_MISSING("no X server: " + xvfb_->error());
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    if (!xvfb_->start_window_manager() || !xvfb_->start_compositor())
      TAVIX_PRECONDITION_MISSING("openbox or picom is not installed or did not start");
    servers_.start(host_);
    if (HasFatalFailure()) return;
    viewer_.start(servers_, *xvfb_);
  }

  std::string host_;
  std::unique_ptr<Xvfb> xvfb_;
  MeetingServers servers_;
  Viewer viewer_;
};

// The metadata document a tavix sharer writes while it shares these
// windows with these titles.
std::string metadata_document(const std::map<std::uint32_t, std::string>& titles) {
  publisher::SourceMetadata metadata;
  const publisher::MetadataSender drop = [](std::string) -> Task<Result<void>> { co_return Result<void>{}; };
  for (const auto& [id, title] : titles) block(metadata.publish_share_entries(drop, id, {.title = title}));
  return metadata.update([](publisher::SourceMetadataState&) {});
}

TEST_F(BrowserSharerEndToEnd, ACanvasSharedByTheBrowserSdkOpensLiveAndClosesWhenUnpublished) {
  if (host_.empty()) return rerun_inside_private_netns(TAVIX_NETNS_SCRIPT);
  if (IsSkipped() || HasFatalFailure()) return;
  XScreen screen(xvfb_->display());
  ASSERT_TRUE(screen.ok());
  BrowserSharer web(servers_.sfu().url(),
                    room::test::token_with("web-e2e", viewer_.media_room(), {{"canUpdateOwnMetadata", true}}));
  ASSERT_TRUE(web.reported("connected", std::nullopt, 30s)) << web.dump();

  constexpr std::uint32_t kId = 41;
  const auto want = quadrant_colours(kId);
  json::Json colours = json::Json::array();
  for (const auto& c : want) colours.push_back({c[0], c[1], c[2]});
  ASSERT_TRUE(web.send({{"do", "share"},
                        {"id", kId},
                        {"metadata", metadata_document({{kId, "Canvas Pattern"}})},
                        {"colours", colours}}));
  ASSERT_TRUE(web.reported("shared", kId, 30s)) << web.dump();

  // One surface, titled from the metadata and sized for the 800 x 600 canvas.
  std::vector<Window> surfaces;
  ASSERT_TRUE(eventually([&] { return (surfaces = screen.windows_titled("Canvas Pattern")).size() == 1; }, 30s))
      << screen.describe() << web.dump() << viewer_.report();
  ScreenWatch watch(xvfb_->display(), surfaces[0], quadrant_probes(want));
  EXPECT_TRUE(eventually([&] { return screen.size(surfaces[0]) == std::make_pair(800, 644); }, 10s))
      << screen.size(surfaces[0]).first << "x" << screen.size(surfaces[0]).second;

  // Its video child shows the canvas's four quadrants.
  Window video = 0;
  ASSERT_TRUE(eventually([&] { return (video = screen.video_child(surfaces[0])) != 0; }, 10s)) << viewer_.report();
  const std::array<std::pair<int, int>, 4> centres = {{{200, 150}, {600, 150}, {200, 420}, {600, 420}}};
  std::array<Rgb, 4> seen{};
  EXPECT_TRUE(eventually(
      [&] {
        bool all = true;
        for (int q = 0; q < 4; ++q) {
          auto c = screen.colour(video, centres[q].first, centres[q].second);
          seen[q] = c.value_or(Rgb{-1, -1, -1});
          all = all && c && rgb_near(*c, want[q], 40);
        }
        return all;
      },
      30s))
      <<
      [&] {
        std::string out;
        for (int q = 0; q < 4; ++q)
          out += fmt::format("quadrant {} reads {},{},{} for {},{},{}\n", q, seen[q][0], seen[q][1], seen[q][2],
                             want[q][0], want[q][1], want[q][2]);
        return out;
      }()
      << viewer_.report();

  EXPECT_EQ(watch.verdict(), "") << viewer_.report();

  // Unpublishing closes it.
  ASSERT_TRUE(web.send({{"do", "unshare"}, {"id", kId}, {"metadata", metadata_document({})}}));
  ASSERT_TRUE(web.reported("unshared", kId, 20s)) << web.dump();
  EXPECT_TRUE(eventually([&] { return screen.windows_titled("Canvas Pattern").empty(); }, 20s))
      << screen.describe() << viewer_.report();
}

}  // namespace
}  // namespace tavix::test
