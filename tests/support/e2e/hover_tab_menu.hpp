#pragma once
// The hover tab's options menu as a user works it: the window is brought to
// the front as a taskbar does, the pointer rests on it until the member's
// hover tab presents that window, a right-click on the tab opens the native
// menu (whose items the shell logs, `kTraceMenus`), and an item is picked
// with the keys. The display must show one tavix only: another's tab would
// lie on the same spot.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/json.hpp"
#include "tavix_test/eventually.hpp"
#include "tests/support/e2e/native_menus.hpp"
#include "tests/support/e2e/page_helpers.hpp"
#include "tests/support/e2e/tavix_member.hpp"
#include "tests/support/e2e/x11_probe.hpp"

namespace tavix::test {

// Asks the window manager on `display` to activate (raise and focus) the
// client window `window`, as a taskbar's click does; false when the display
// cannot be reached.
inline bool bring_to_front(const std::string& display, xcb_window_t window) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return false;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const char* name = "_NET_ACTIVE_WINDOW";
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                      nullptr);
  const xcb_atom_t active = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_NONE);
  std::free(reply);
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = active;
  event.data.data32[0] = 2;  // from a pager or taskbar: the user asked
  event.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(c);
  xcb_disconnect(c);
  return true;
}

// The hover tab of `member` on the window titled `title` (capture-target
// `token`), on the member's display.
class HoverTabOn {
 public:
  HoverTabOn(TavixMember& member, std::string title, std::uint32_t token)
      : member_(member), title_(std::move(title)), token_(token), probe_(member.env.display) {}

  // Brings the window to the front and rests the pointer on its middle
  // until the tab presents it, and keeps where the tab lies.
  Result<void> show() {
    using namespace std::chrono_literals;
    if (!probe_.ok()) return fail("no connection to the display " + member_.env.display);
    const auto window = probe_.find_window(title_);
    if (!window) return fail("no window titled " + title_ + " on the screen");
    tab_page_ = member_.page_at("hover-tab.html", 20s);
    if (!tab_page_) return fail("no hover tab page" + member_.report());
    const std::string presents =
        "document.querySelector('main').dataset.visible === 'true' && "
        "document.querySelector('main').dataset.windowId === '" +
        std::to_string(token_) + "' && document.querySelector('button.tab-button')";
    int wiggle = 0;
    bool asked = true;
    const bool presented = eventually(
        [&] {
          // Asked again each time: the app raises its own window when it
          // shows it again (after the picker, say), over the one pointed at.
          asked = bring_to_front(member_.env.display, *window);
          const auto frame = probe_.geometry(*window);
          if (!frame || !asked) return false;
          probe_.move_pointer(frame->x + frame->width / 2 + (wiggle++ % 2), frame->y + frame->height / 2);
          return page_shows(*tab_page_, presents, 300ms);
        },
        20s);
    if (!asked) return fail("the window manager on " + member_.env.display + " could not be asked");
    if (!presented)
      return fail("the hover tab never presented " + title_ + ": " + page_inner_text(*tab_page_) + member_.report());
    // The tab's window waits off the screen and is moved beside the
    // window: it lies where it stays once two readings on the screen agree.
    std::optional<XRect> last;
    const bool settled = eventually(
        [&] {
          const auto tab = probe_.find_window("Hover Tab");
          auto now = tab ? probe_.geometry(*tab) : std::nullopt;
          if (now && (now->x < 0 || now->y < 0)) now.reset();  // still parked off the screen
          const bool same = now && last && now->x == last->x && now->y == last->y;
          last = now;
          if (!same) std::this_thread::sleep_for(150ms);
          return same;
        },
        10s);
    if (!settled || !last) return fail("the hover tab's window is not on the screen");
    tab_ = *last;
    return {};
  }

  // A right-click on the tab (shown first): the menu it opened, as shown.
  Result<json::Json> open_menu() {
    if (!tab_)
      if (auto shown = show(); !shown) return fail(shown.error());
    const auto before = menus_shown(member_.log, "hover-tab").size();
    probe_.click(tab_->x + tab_->width / 2, tab_->y + tab_->height / 2, 3);
    auto menu = menu_number(member_.log, "hover-tab", before + 1);
    if (!menu) return fail("the right-click on the hover tab opened no menu" + member_.report());
    return *menu;
  }

  // Opens the menu and picks `item` in it with the keys: the menu it was
  // picked in, as shown.
  Result<json::Json> pick(const std::string& item) {
    using namespace std::chrono_literals;
    auto menu = open_menu();
    if (!menu) return menu;
    if (!choose_in_menu(probe_, *menu, item))
      return fail("the hover tab's menu offers no \"" + item + "\" to pick:" + describe_menu(*menu));
    if (!menu_gone(probe_, 5s)) return fail("the hover tab's menu stayed on the screen");
    return menu;
  }

 private:
  TavixMember& member_;
  std::string title_;
  std::uint32_t token_;
  X11Probe probe_;
  std::unique_ptr<CdpPage> tab_page_;
  std::optional<XRect> tab_;
};

}  // namespace tavix::test
