// The meeting page's renderer crashes over and over while Ann is alone in a
// room, under an X server with openbox and picom (her main window is
// transparent, so a page that paints nothing takes it off the screen). The
// shell reloads the page three times in a minute; at the fourth crash it
// stops, and the window stays on the screen saying the meeting page stopped,
// with a Reload button. The media server holds Ann's one session all along,
// and the Reload, clicked with the real pointer, brings the meeting page back
// in that session. The notice itself shows again when its own renderer
// ends.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "tavix_test/eventually.hpp"
#include "tests/support/e2e/page_helpers.hpp"
#include "tests/support/e2e/tavix_member.hpp"
#include "tests/support/e2e/x11_probe.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFirstPaint = "frontend first paint -- window='main'";
constexpr const char* kEnded = "shell: the render process of 'main' ";
constexpr std::uint32_t kBeneath = 0xff0000;

class MeetingPageCrashes : public OneTavixTest {
 protected:
  // The media server's session ids of Ann's connected participants.
  std::vector<std::string> ann_sessions() {
    std::vector<std::string> out;
    const auto state = servers_.sfu().state();
    for (const auto& room : state["rooms"])
      for (const auto& p : room["participants"])
        if (p["identity"] == ann_.identity && p["connected"] == true) out.push_back(p["sid"].get<std::string>());
    return out;
  }
};

// 0xRRGGBB of a CSS colour "rgb(r, g, b)".
std::uint32_t css_rgb(const std::string& css) {
  unsigned r = 0, g = 0, b = 0;
  if (std::sscanf(css.c_str(), "rgb(%u, %u, %u)", &r, &g, &b) != 3) return 0x1000000;
  return (r << 16) | (g << 8) | b;
}

TEST_F(MeetingPageCrashes, AFourthCrashInAMinuteLeavesTheWindowSayingSoAndItsReloadBringsTheMeetingBack) {
  if (IsSkipped() || HasFatalFailure()) return;
  X11Probe probe(display_.display());
  ASSERT_TRUE(probe.ok());
  std::optional<xcb_window_t> win;
  ASSERT_TRUE(eventually([&] { return (win = probe.find_window("Tavix")).has_value(); }, 10s));
  const auto g = probe.geometry(*win);
  ASSERT_TRUE(g);
  // A window of the test's own beneath the meeting window: a blank
  // (transparent) page shows it.
  probe.solid_window({g->x - 20, g->y - 20, g->width + 40, g->height + 40}, kBeneath);
  auto screen_at = [&](int x, int y, auto&& wanted) {
    // The engine renders on the CPU here: a loaded machine takes seconds
    // for a frame.
    std::optional<std::uint32_t> got;
    for (int i = 0; i < 300; ++i) {
      got = probe.pixel(g->x + x, g->y + y);
      if (got && wanted(*got)) break;
      std::this_thread::sleep_for(50ms);
    }
    return got.value_or(0x1000000);
  };
  const int cx = g->width / 2, cy = g->height / 2;
  ASSERT_NE(screen_at(cx, cy, [](std::uint32_t p) { return p != kBeneath; }), kBeneath)
      << "the meeting window is not on the screen before the crashes";

  // A read of the room the core is in, which the crashes must not change.
  const auto room = ann_.invoke("current_room", json::Json::object(), 10000);
  ASSERT_TRUE(room && room->is_string()) << (room ? room->dump() : room.error());
  const auto meeting_url = ann_.page->evaluate("location.href");
  ASSERT_TRUE(meeting_url && meeting_url->is_string());
  const auto sessions = ann_sessions();
  ASSERT_EQ(sessions.size(), 1u);

  // Four crashes within a minute, each as soon as the page reloaded for the
  // last one has mounted.
  const int painted = count_in(read_log(ann_.log), kFirstPaint);
  const auto storm = std::chrono::steady_clock::now();
  for (int crash = 1; crash <= 4; ++crash) {
    (void)ann_.page->call("Page.crash", json::Json::object(), 2000);
    ann_.page.reset();
    ASSERT_TRUE(wait_for_log(ann_.log, kEnded, 20s, crash)) << ann_.report();
    if (crash == 4) break;
    ASSERT_TRUE(wait_for_log(ann_.log, kFirstPaint, 30s, painted + crash)) << ann_.report();
    ann_.connect();
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(wait_for_log(ann_.log, "not reloading it again after 3 reloads in a minute", 10s)) << ann_.report();
  const auto stormed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - storm);
  std::printf("four crashes took %lld ms\n", static_cast<long long>(stormed.count()));
  ASSERT_LT(stormed, 60s) << "the crashes were not within a minute";

  // The notice's own renderer ending is no reason to leave the window
  // blank: it shows again.
  auto notice = ann_.page_at("meeting-stopped.html", 20s);
  ASSERT_NE(notice, nullptr) << ann_.report();
  ASSERT_TRUE(page_shows(*notice, "document.readyState === 'complete'", 10s));
  (void)notice->call("Page.crash", json::Json::object(), 2000);
  notice.reset();
  ASSERT_TRUE(wait_for_log(ann_.log, "; showing its notice again", 20s)) << ann_.report();

  // The window is still mapped, and on the screen: the notice covers what
  // lies beneath, with its title drawn and its Reload button.
  notice = ann_.page_at("meeting-stopped.html", 20s);
  ASSERT_NE(notice, nullptr) << ann_.report();
  ASSERT_TRUE(page_shows(*notice, "document.readyState === 'complete' && document.querySelector('button')", 10s));
  const auto shown = notice->evaluate(
      "(() => { const r = e => { const b = e.getBoundingClientRect(); return [Math.round(b.left), Math.round(b.top), "
      "Math.round(b.width), Math.round(b.height)]; }; const t = document.querySelector('h1'), b = "
      "document.querySelector('button'); return {title: t.textContent, button: b.textContent, titleBox: r(t), "
      "buttonBox: r(b), background: getComputedStyle(document.body).backgroundColor, buttonColour: "
      "getComputedStyle(b).backgroundColor}; })()");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["title"], "The meeting page stopped responding");
  EXPECT_EQ((*shown)["button"], "Reload");
  ASSERT_TRUE(probe.find_window("Tavix")) << "the meeting window is not mapped";
  const std::uint32_t background = css_rgb((*shown)["background"].get<std::string>());
  const std::uint32_t button = css_rgb((*shown)["buttonColour"].get<std::string>());
  EXPECT_EQ(screen_at(cx, 8, [&](std::uint32_t p) { return p == background; }), background)
      << "the meeting window does not show the notice on the screen\n"
      << ann_.report();
  const auto& bb = (*shown)["buttonBox"];
  const int bx = bb[0].get<int>() + bb[2].get<int>() / 2, by = bb[1].get<int>() + bb[3].get<int>() / 2;
  // The button's colour where its label leaves it: left of the text.
  EXPECT_EQ(screen_at(bb[0].get<int>() + 4, by, [&](std::uint32_t p) { return p == button; }), button)
      << "no Reload button on the screen";
  // The title's text: other pixels than the background across its first
  // line (it may wrap to two).
  const auto& tb = (*shown)["titleBox"];
  int inked = 0;
  for (int y = tb[1].get<int>() + 6; y < tb[1].get<int>() + 18; y += 3)
    for (int x = tb[0].get<int>(); x < tb[0].get<int>() + tb[2].get<int>(); x += 3)
      if (auto p = probe.pixel(g->x + x, g->y + y); p && *p != background) ++inked;
  EXPECT_GT(inked, 10) << "the notice's title is not drawn in " << tb.dump();
  // Ann is still in the meeting: the media server holds the same session.
  EXPECT_EQ(ann_sessions(), sessions);

  // Reload, clicked as the user does, brings the meeting page back in the
  // same session; the storm's limit does not load it again on its own.
  notice.reset();
  probe.click(g->x + bx, g->y + by);
  ASSERT_TRUE(wait_for_log(ann_.log, "reloading the page of 'main' at the user's request", 10s)) << ann_.report();
  ASSERT_TRUE(wait_for_log(ann_.log, kFirstPaint, 30s, painted + 4)) << ann_.report();
  ann_.connect();
  if (HasFatalFailure()) return;
  EXPECT_EQ(ann_.page->evaluate("location.href").value_or(json::Json()), *meeting_url);
  EXPECT_TRUE(page_shows(*ann_.page, "document.querySelector('main[data-phase=\"connected\"]')", 30s))
      << ann_.text() << ann_.report();
  EXPECT_EQ(ann_.invoke("current_room", json::Json::object(), 10000).value_or(json::Json()), *room);  // a read
  EXPECT_EQ(ann_sessions(), sessions) << "the reloaded page joined anew";
  EXPECT_NE(screen_at(cx, 8, [&](std::uint32_t p) { return p != background && p != kBeneath; }), kBeneath)
      << "the meeting page is not on the screen after Reload";
  EXPECT_TRUE(ann_.app->running());
}

}  // namespace
}  // namespace tavix::test
