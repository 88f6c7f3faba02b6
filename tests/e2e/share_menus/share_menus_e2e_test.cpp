// The share menus of the real tavix, under X servers with openbox and picom,
// as a user works them: real pointer clicks and keys on the native menus,
// whose items the shell logs as Qt shows them (TAVIX_TRACE_MENUS).
//
// - Ann alone in a room: the hover tab over a window has its native
//   tooltip, and its right-click menu offers the frame rates, the system
//   cursor and the control mode; the rate and the cursor chosen there are
//   what the window's share then runs with, and the control mode chosen on
//   the shared window reaches the share.
// - Ann alone: in the window picker the shared display's gear opens its
//   menu; "Draw on shared display" turns drawing on, the display's overlay
//   shows its drawing toolbar, and stopping the share takes an open menu
//   off the screen.
// - Ann shares, Viv views: Viv asks for control from the Control segment's
//   menu (her screen shows the board beside the control page's banner while
//   the request waits), and once she controls in cursor-preserving mode
//   asks there for full control; Ann's consent panel shows the full-control
//   card, and once Ann allows it Viv's menu says so.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "tavix_test/precondition.hpp"
#include "tavix_test/screen_watch.hpp"
#include "tavix_test/x_screen.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/support/e2e/native_menus.hpp"
#include "tests/support/e2e/overlay_watch.hpp"
#include "tests/support/e2e/page_helpers.hpp"
#include "tests/support/e2e/tavix_member.hpp"
#include "tests/support/e2e/x11_probe.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

// ---- Ann alone in a room ------------------------------------------------------------------

class SharerAlone : public OneTavixTest {
 protected:
  void SetUp() override {
    OneTavixTest::SetUp();
    ::setenv("DISPLAY", display_.display().c_str(), 1);
  }

  json::Json capture_options(std::uint32_t token) { return ann_.capture_options(token); }
};

TEST_F(SharerAlone, TheHoverTabsMenuSetsTheFrameRateCursorAndControlModeOfTheWindowsShare) {
  if (IsSkipped() || HasFatalFailure()) return;
  // Started after tavix: the window manager puts it on top, under the
  // pointer; clear of the main window (400 x 640, centred), which is raised
  // when it is revealed and would then lie between the pointer and the board.
  XTestClient board(340, 300, 860, 80, "Menu board");
  ASSERT_TRUE(board.ok());
  X11Probe probe(display_.display());
  ASSERT_TRUE(probe.ok());
  const auto token = ann_.token_of("Menu board");
  ASSERT_TRUE(token) << ann_.report();
  const auto board_window = probe.find_window("Menu board");
  ASSERT_TRUE(board_window);
  const auto frame = probe.geometry(*board_window);
  ASSERT_TRUE(frame);

  // The pointer rests on the window until the tab presents it.
  json::Json p;
  int wiggle = 0;
  ASSERT_TRUE(eventually(
      [&] {
        probe.move_pointer(frame->x + frame->width / 2 + (wiggle++ % 2), frame->y + frame->height / 2);
        p = presentation();
        return p.is_object() && p.value("windowId", json::Json()) == *token;
      },
      20s))
      << "no tab on the window under the pointer: " << p.dump() << ann_.report();
  auto tab = ann_.page_at("hover-tab.html", 20s);
  ASSERT_NE(tab, nullptr) << ann_.report();
  ASSERT_TRUE(
      page_shows(*tab, "document.querySelector('main').dataset.windowId === '" + std::to_string(*token) + "'", 20s))
      << page_text(*tab);
  const int tab_x = p["tabX"].get<int>() + 20, tab_y = p["tabY"].get<int>() + 20;

  // The tab's native tooltip.
  auto tooltip = tab->evaluate(
      "(() => { const b = document.querySelector('button.tab-button'); return [b.title, "
      "b.hasAttribute('data-allow-native-tooltip')]; })()");
  ASSERT_TRUE(tooltip) << tooltip.error();
  EXPECT_EQ(*tooltip,
            json::Json::array({"Share this window — drag vertically to move; right-click for options", true}));

  // Resting on the tab shows the tooltip, as X shows it. The page names
  // the tooltip once the pointer is over the button, and Qt shows it after
  // the pointer rests again: each try moves by a pixel and rests.
  const std::vector<std::string> kTooltip{"_NET_WM_WINDOW_TYPE_TOOLTIP"};
  bool tooltip_shown = false;
  for (int attempt = 0; attempt < 5 && !tooltip_shown; ++attempt) {
    probe.move_pointer(tab_x + attempt % 2, tab_y);
    tooltip_shown = eventually([&] { return probe.popups_of_type(kTooltip).size() == 1; }, 1500ms);
  }
  EXPECT_TRUE(tooltip_shown) << "no tooltip on the tab";

  // A right-click on the tab opens the menu with the window's capture options.
  probe.click(tab_x, tab_y, 3);
  auto menu = menu_number(ann_.log, "hover-tab", 1);
  ASSERT_TRUE(menu) << ann_.report();
  for (const char* row : {"Share frame rate (off)", "Up to 15 fps", "Remote control (off)",
                          "Cursor-preserving (default) ✓ (off)", "Full control (off)", "Show system cursor"})
    EXPECT_TRUE(menu_has_row(*menu, row)) << row << describe_menu(menu);
  EXPECT_FALSE(menu_has_row(*menu, "Screen sharing priority (off)")) << describe_menu(menu);
  ASSERT_TRUE(choose_in_menu(probe, *menu, "Up to 15 fps")) << describe_menu(menu);
  ASSERT_TRUE(menu_gone(probe, 5s));
  EXPECT_TRUE(eventually([&] { return capture_options(*token).value("selectedFps", 0) == 15; }, 10s))
      << capture_options(*token).dump() << ann_.report();

  probe.click(tab_x, tab_y, 3);
  menu = menu_number(ann_.log, "hover-tab", 2);
  ASSERT_TRUE(menu) << ann_.report();
  EXPECT_TRUE(menu_has_row(*menu, "Up to 15 fps ✓")) << describe_menu(menu);
  ASSERT_TRUE(choose_in_menu(probe, *menu, "Show system cursor")) << describe_menu(menu);
  ASSERT_TRUE(menu_gone(probe, 5s));
  EXPECT_TRUE(eventually([&] { return capture_options(*token).value("cursorInVideo", false); }, 10s))
      << capture_options(*token).dump() << ann_.report();

  // A click on the tab shares the window, at the rate and with the cursor chosen.
  probe.click(tab_x, tab_y);
  ASSERT_TRUE(eventually(
      [&] {
        // A read: the share's token is the test's name for it, which no page shows.
        auto ids = ann_.invoke("shared_window_ids", json::Json::object(), 5000);
        return ids && ids->is_array() && std::find(ids->begin(), ids->end(), *token) != ids->end();
      },
      30s))
      << ann_.report();
  EXPECT_TRUE(wait_for_log(ann_.log, "share " + std::to_string(*token) + " frame clock=grid (15 fps", 10s))
      << ann_.report();
  EXPECT_TRUE(wait_for_log(ann_.log, "cursor_in_video=true", 10s)) << ann_.report();
  EXPECT_EQ(capture_options(*token).value("selectedFps", 0), 15) << "the running share's rate";

  // On the shared window the rate and cursor are fixed and the mode is free.
  ASSERT_TRUE(page_shows(*tab, "document.querySelector('main .tab.shared')", 10s)) << page_text(*tab);
  probe.click(tab_x, tab_y, 3);
  menu = menu_number(ann_.log, "hover-tab", 3);
  ASSERT_TRUE(menu) << ann_.report();
  for (const char* row :
       {"Up to 15 fps ✓ (off)", "Show system cursor ✓ (off)", "Cursor-preserving (default) ✓", "Full control"})
    EXPECT_TRUE(menu_has_row(*menu, row)) << row << describe_menu(menu);
  ASSERT_TRUE(choose_in_menu(probe, *menu, "Full control")) << describe_menu(menu);
  EXPECT_TRUE(page_shows(*ann_.page,
                         "window.__tavixEvents.some(e => e.name === 'share-control-mode-changed' && e.payload.windowId "
                         "=== " +
                             std::to_string(*token) + " && e.payload.controlMode === 'fullControl')",
                         10s))
      << ann_.report();
  ASSERT_TRUE(menu_gone(probe, 5s));
}

TEST_F(SharerAlone, ASharedDisplaysGearMenuTurnsDrawingOnWithItsToolbarAndGoesWithTheShare) {
  if (IsSkipped() || HasFatalFailure()) return;
  X11Probe probe(display_.display());
  ASSERT_TRUE(probe.ok());
  // A read: the display's token is the test's name for it, which no page shows as text.
  auto list = ann_.invoke("list_shareable_windows", json::Json::object(), 20000);
  ASSERT_TRUE(list && list->is_array()) << ann_.report();
  std::optional<std::uint32_t> display;
  for (const auto& w : *list)
    if (w.value("kind", std::string()) == "display") display = w["windowId"].get<std::uint32_t>();
  ASSERT_TRUE(display) << list->dump();
  const std::string id = std::to_string(*display);

  ASSERT_NE(ann_.open_picker(), nullptr) << ann_.report();
  auto picker = ann_.page_at("window-picker", 20s);
  ASSERT_NE(picker, nullptr) << ann_.report();
  const std::string card = "[data-window-id='" + id + "']";
  ASSERT_TRUE(page_shows(*picker, "document.querySelector(\"" + card + "\")", 20s)) << page_text(*picker);
  EXPECT_FALSE(page_shows(*picker, "document.querySelector('button.gear')", 500ms)) << "a gear before the share";

  // The display's card shares it; its gear appears beside the card.
  ASSERT_TRUE(picker->click(card));
  ASSERT_TRUE(
      page_shows(*picker, "document.querySelector(\"" + card + "\").getAttribute('aria-pressed') === 'true'", 30s))
      << page_text(*picker) << ann_.report();
  ASSERT_TRUE(page_shows(*picker, "document.querySelector('button.gear')", 10s)) << page_text(*picker);
  auto named = picker->evaluate("document.querySelector('button.gear').getAttribute('aria-label')");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->get<std::string>().rfind("Open sharing settings for ", 0), 0u) << named->dump();

  // The page's warnings, kept where the test can read them.
  ASSERT_TRUE(picker->evaluate(
      "window.__warns = []; const warn = console.warn; console.warn = (...a) => { window.__warns.push(a.map((x) => "
      "x && x.message ? x.message : String(x)).join(' ')); warn(...a); }; true"));
  const auto warnings = [&] { return picker->evaluate("window.__warns").value_or("?").dump(); };
  ASSERT_TRUE(picker->click("button.gear"));
  auto menu = menu_number(ann_.log, "window-picker", 1);
  ASSERT_TRUE(menu) << ann_.report();
  EXPECT_EQ(menu_rows(*menu), (std::vector<std::string>{"Full control enabled (off)", "—", "Draw on shared display"}))
      << describe_menu(menu);
  ASSERT_TRUE(choose_in_menu(probe, *menu, "Draw on shared display"));
  ASSERT_TRUE(menu_gone(probe, 5s)) << warnings() << ann_.report();
  EXPECT_TRUE(eventually(
      [&] {
        // A read of the core's drawing state, beside what the overlay shows of it.
        auto on = ann_.invoke("share_overlay_draw_active", {{"windowId", *display}}, 5000);
        return on && *on == true;
      },
      10s))
      << warnings() << ann_.report();
  // The display's overlay is drawing, with its toolbar.
  auto overlay = ann_.page_at("compositor/pointer.html?windowId=" + id + "&", 10s);
  ASSERT_NE(overlay, nullptr) << ann_.report();
  auto address = overlay->evaluate("location.search");
  ASSERT_TRUE(address);
  EXPECT_NE(address->get<std::string>().find("drawToolbar=1"), std::string::npos) << address->dump();
  EXPECT_TRUE(page_shows(
      *overlay, "document.querySelector('[data-draw-toolbar]')?.textContent.includes('Drawing on shared display')",
      10s))
      << page_text(*overlay) << ann_.report();

  // Open again: it says drawing is on. Stopping the share elsewhere closes it.
  auto clicked = picker->click("button.gear");
  ASSERT_TRUE(clicked) << clicked.error() << ann_.report();
  menu = menu_number(ann_.log, "window-picker", 2);
  ASSERT_TRUE(menu) << "page warnings: " << warnings() << "\n" << page_text(*picker) << ann_.report();
  EXPECT_TRUE(menu_has_row(*menu, "Stop drawing on display ✓")) << describe_menu(menu);
  ASSERT_TRUE(menu_shows(probe, 5s)) << "the menu is not on the screen";
  // No page offers a stop while a native menu holds the pointer and keys: the stop the picker's card sends.
  auto stopped = ann_.invoke("share_window", {{"windowId", *display}}, 20000);
  ASSERT_TRUE(stopped && *stopped == false) << (stopped ? stopped->dump() : stopped.error()) << ann_.report();
  EXPECT_TRUE(menu_gone(probe, 10s)) << "the menu stayed after its display's share stopped";
  EXPECT_TRUE(page_shows(*picker, "!document.querySelector('button.gear')", 10s)) << page_text(*picker);
}

// ---- Ann shares, Viv views -------------------------------------------------------------

class ControlMenuEndToEnd : public TwoDesktopTest<ControlMenuEndToEnd> {
 public:
  static constexpr std::pair<int, int> kSharerSize{1280, 800};
  static constexpr std::pair<int, int> kViewerSize{1280, 800};

 protected:
  void SetUp() override { start_desktops(true, true, true); }
};

TEST_F(ControlMenuEndToEnd, AViewerAsksForFullControlFromTheControlMenuAndTheSharerSeesTheFullControlCard) {
  if (IsSkipped() || HasFatalFailure()) return;
  ::setenv("DISPLAY", sharer_display_->display().c_str(), 1);
  XTestClient board(600, 400, 100, 100, "Control board");
  ASSERT_TRUE(board.ok());
  const auto token = ann_.token_of("Control board");
  ASSERT_TRUE(token) << ann_.report();
  // Shared without a mode: cursor-preserving control.
  auto shared = ann_.share_from_picker(*token);
  ASSERT_TRUE(shared) << shared.error() << ann_.report();

  auto surface = viv_.page_at("compositor/surface.html?windowId=" + std::to_string(*token), 30s);
  ASSERT_NE(surface, nullptr) << report();
  XScreen viv_screen(viewer_display_->display());
  ASSERT_TRUE(viv_screen.ok());
  std::vector<XScreen::WindowId> boards;
  ASSERT_TRUE(eventually([&] { return (boards = viv_screen.windows_titled("Control board")).size() == 1; }, 30s))
      << viv_screen.describe() << report();
  const auto probes = quadrant_probes(XTestClient::kQuadrants);
  const std::string control = "document.querySelector('.segment.control')";
  ASSERT_TRUE(page_shows(*surface, control + " && !" + control + ".disabled", 30s)) << page_text(*surface) << report();
  X11Probe viv_keys(viewer_display_->display());
  ASSERT_TRUE(viv_keys.ok());
  const std::string remote = "tavix-remote-";

  // The Control segment opens the control menu: Viv asks for control there.
  ASSERT_TRUE(surface->click(".segment.control"));
  auto menu = menu_number(viv_.log, remote, 1);
  ASSERT_TRUE(menu) << viv_.report();
  EXPECT_EQ(menu_rows(*menu), (std::vector<std::string>{"Not controlling (off)", "—", "Request remote control",
                                                        "Request full control (off)"}))
      << describe_menu(menu);
  const auto asked_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(choose_in_menu(viv_keys, *menu, "Request remote control"));
  ASSERT_TRUE(menu_gone(viv_keys, 5s));

  // While the request waits, her control page shows its banner for 3 s (or
  // until the answer): her screen shows the board beside it.
  {
    auto viv_control = viv_.page_at("compositor/control.html?windowId=" + std::to_string(*token), 10s);
    ASSERT_NE(viv_control, nullptr) << report();
    const auto banner = element_rect(*viv_control, ".banner", 5s);
    ASSERT_TRUE(banner) << "no banner while Viv's request waits" << page_text(*viv_control) << report();
    const auto overlay = viewable_window(viv_screen, "Tavix Control");
    ASSERT_NE(overlay, 0u) << viv_screen.describe();
    EXPECT_EQ(watch_beside_drawing(viewer_display_->display(), viv_screen, boards[0], probes,
                                   control_banner(overlay, *banner, asked_at), 2s),
              "")
        << "with the control banner shown" << report();
  }

  auto consent = ann_.page_at("control-consent", 20s);
  ASSERT_NE(consent, nullptr) << ann_.report();
  ASSERT_TRUE(
      page_shows(*consent, "document.querySelector('[aria-label=\"Remote control request\"] button.allow')", 20s))
      << page_text(*consent) << report();
  ASSERT_TRUE(consent->click("button.allow"));
  ASSERT_TRUE(page_shows(*surface, control + ".getAttribute('aria-label') === 'Remote control active'", 20s))
      << page_text(*surface) << report();

  // Controlling in cursor-preserving mode, the menu offers full control.
  ASSERT_TRUE(surface->click(".segment.control"));
  menu = menu_number(viv_.log, remote, 2);
  ASSERT_TRUE(menu) << viv_.report();
  EXPECT_EQ(menu_rows(*menu), (std::vector<std::string>{"Mode: cursor-preserving (off)", "—", "Stop remote control",
                                                        "Request full control"}))
      << describe_menu(menu);
  ASSERT_TRUE(choose_in_menu(viv_keys, *menu, "Request full control"));
  ASSERT_TRUE(menu_gone(viv_keys, 5s));

  // Ann's consent panel shows the full-control card.
  ASSERT_TRUE(page_shows(*consent, "document.querySelector('[aria-label=\"Full control request\"]')", 20s))
      << page_text(*consent) << report();
  auto title = consent->evaluate("document.querySelector('#consent-title').textContent");
  ASSERT_TRUE(title);
  EXPECT_NE(title->get<std::string>().find("Viv requested full control of"), std::string::npos) << title->dump();
  ASSERT_TRUE(consent->click("button.allow"));

  // Allowed: the share runs in full control, and Viv's menu says so once
  // the share's metadata has told her header.
  ASSERT_TRUE(page_shows(*ann_.page,
                         "window.__tavixEvents.some(e => e.name === 'share-control-mode-changed' && e.payload.windowId "
                         "=== " +
                             std::to_string(*token) + " && e.payload.controlMode === 'fullControl')",
                         20s))
      << report();
  std::optional<json::Json> last;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool told = false;
  while (!told && std::chrono::steady_clock::now() < deadline) {
    const auto n = menus_shown(viv_.log, remote).size();
    ASSERT_TRUE(surface->click(".segment.control"));
    last = menu_number(viv_.log, remote, n + 1, 10s);
    ASSERT_TRUE(last) << viv_.report();
    told = menu_has_row(*last, "Mode: full control (off)") && menu_has_row(*last, "Request full control (off)");
    // Dismissed, and gone before the next click opens another.
    ASSERT_TRUE(menu_shows(viv_keys, 5s));
    viv_keys.key(kKeyEscape);
    ASSERT_TRUE(menu_gone(viv_keys, 5s));
  }
  EXPECT_TRUE(told) << describe_menu(last) << report();
}

}  // namespace
}  // namespace tavix::test
