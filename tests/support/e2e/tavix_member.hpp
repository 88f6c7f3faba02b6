#pragma once
// The real tavix processes of the meeting end-to-end tests. A member is one
// tavix on a display of its own, with a private home, a sound server of its
// own (a null speaker and microphone: its real audio path runs) and a desktop
// session bus of its own (an accessibility bus and an unlocked keyring on
// it), against the backend stand-in. It is driven as a user drives it:
// onboarded through the first-start page, it joins from the home view
// through the meeting page, shares from the window picker and stops there
// again, sets a share's options in the hover tab's menu, opens a Tavix View,
// the settings and the network window from the meeting page, and draws on a
// remote window with the mouse; its main page stays the meeting page. The
// room knows it by the participant id the app gave it at first start
// (`identity`). What no page sends (diagnostic reads, set-up only a test
// needs) goes through that page's own channel (`invoke`), with a comment
// beside it saying so. The two-member fixture starts the test media server
// and the backend stand-in over it, and joins Viv (who watches) and Ann
// (who shares) to one room; the one-member fixture joins Ann alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tavix_test/eventually.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/support/e2e/app_process.hpp"
#include "tests/support/e2e/cdp_client.hpp"
#include "tests/support/e2e/meeting_servers.hpp"
#include "tests/support/e2e/member_session_bus.hpp"
#include "tests/support/e2e/member_sound.hpp"
#include "tests/support/e2e/native_menus.hpp"
#include "tests/support/e2e/page_bridge.hpp"
#include "tests/support/e2e/page_helpers.hpp"
#include "tests/support/e2e/quit_app.hpp"
#include "tests/support/e2e/x11_probe.hpp"

namespace tavix::test {

inline constexpr const char* kTavixOrigin = "tavix-app://localhost/";
inline constexpr const char* kMeetingCode = "abc-defg-hjk";

// The chat drawer's message composer.
inline constexpr const char* kChatComposer = "aside.chat-drawer textarea[aria-label=\"Message\"]";

// The colour the onboarding page offers for a participant palette index.
inline std::string palette_colour(int index) {
  static constexpr const char* kColours[] = {"plum", "blue", "green", "amber", "lilac", "slate"};
  return index >= 0 && index < 6 ? kColours[index] : "slate";
}

struct TavixMember {
  TempDir dir;
  std::unique_ptr<MemberSound> sound;     // its own, from the first launch on; outlives the process
  std::unique_ptr<MemberSessionBus> bus;  // likewise
  AppEnvironment env;
  std::filesystem::path log;
  std::unique_ptr<AppProcess> app;
  std::unique_ptr<CdpPage> page;
  // Set before `launch`: more KEY=VALUE entries for the process. One that
  // names a PULSE_SERVER puts it on that sound server instead of its own.
  std::vector<std::string> extra_env;
  // Set before `launch` only where a suite cannot yet run with audio: why.
  // The member then joins without microphone and speaker.
  std::string audio_off_because;
  // The window picker's page while this member has it open.
  std::unique_ptr<CdpPage> picker;
  int launches = 0;
  // The participant id the app gave this user at first start (the room
  // knows the member by it); empty until the member is onboarded.
  std::string identity;

  TavixMember() = default;
  // A fixture that keeps the member to the end ends it here, the same way.
  ~TavixMember() { stop(); }
  TavixMember(const TavixMember&) = delete;
  TavixMember& operator=(const TavixMember&) = delete;

  // Its log, and the stack of any fatal signal it died of: the home that
  // holds that evidence goes with the test.
  std::string report() const { return report_since(0); }
  // Where its log ends now, for `report_since`.
  std::size_t log_mark() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(log, ec);
    return ec ? 0 : static_cast<std::size_t>(size);
  }
  // Its log from `mark` on (the whole log of a later launch), and the stack
  // of any fatal signal: what it did in one stretch of a long case, where
  // the whole logs of both members would outgrow what CTest keeps of a
  // failed test's output and cut that stretch off.
  std::string report_since(std::size_t mark) const {
    const std::string text = read_log(log);
    return (mark <= text.size() ? text.substr(mark) : text) + crash_evidence(dir.path());
  }
  // A command no page sends, through the main page's own channel.
  Result<json::Json> invoke(const std::string& command, const json::Json& args, int limit_ms = 60000) {
    return invoke_through(*page, command, args, limit_ms);
  }

  // Starts tavix on `display` against the backend at `backend_url`, waits
  // for its main window and connects to its main page. Fails the test (a
  // fatal failure) when it does not come up.
  // A later launch in the same directory is the same user starting tavix
  // again: same home, settings and logs; its output goes to a log file of its
  // own (tavix-2.log, ...).
  void launch(const std::string& display, const std::string& backend_url) {
    env.root = dir.path();
    env.display = display;
    env.debug_port = free_loopback_port();
    env.extra = {"TAVIX_BACKEND_URL=" + backend_url};
    const bool own_sound = audio_off_because.empty() &&
                           std::none_of(extra_env.begin(), extra_env.end(),
                                        [](const std::string& e) { return e.rfind("PULSE_SERVER=", 0) == 0; });
    if (!audio_off_because.empty()) env.extra.push_back("TAVIX_DISABLE_AUDIO=1");
    const bool own_bus = std::none_of(extra_env.begin(), extra_env.end(), [](const std::string& e) {
      return e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0;
    });
    if (own_bus) {
      if (!bus) bus = std::make_unique<MemberSessionBus>(dir.path(), env.env());
      ASSERT_TRUE(bus->ok()) << bus->error();
      env.extra.push_back(bus->env());
    }
    if (own_sound) {
      if (!sound) sound = std::make_unique<MemberSound>(dir.path());
      ASSERT_TRUE(sound->ok()) << sound->error();
      env.extra.push_back(sound->env());
    }
    // The shell logs each native menu's items as it shows them, for a test
    // to read before it picks one with the keys.
    env.extra.push_back(kTraceMenus);
    env.extra.insert(env.extra.end(), extra_env.begin(), extra_env.end());
    ++launches;
    log = dir.path() / (launches == 1 ? std::string("tavix.log") : "tavix-" + std::to_string(launches) + ".log");
    picker.reset();
    page.reset();
    app = std::make_unique<AppProcess>(env, std::vector<std::string>{}, log);
    ASSERT_TRUE(wait_for_main_window(log, std::chrono::seconds(30))) << report();
    connect();
  }

  // `launch`, then `onboard`: the user the home-view tests join as.
  void launch_onboarded(const std::string& display, const std::string& backend_url, const std::string& name,
                        const std::string& colour) {
    launch(display, backend_url);
    if (::testing::Test::HasFatalFailure()) return;
    onboard(name, colour);
  }

  // Onboards the user as `name` in `colour` (a palette name) on the
  // first-start page, as a new user does, and keeps the participant id the
  // app gave them; a user onboarded on an earlier launch of the same home
  // starts at the home view, which this waits for.
  void onboard(const std::string& name, const std::string& colour) {
    using namespace std::chrono_literals;
    if (!identity.empty()) {
      ASSERT_TRUE(shows(*page, kHomeViewShown, 20s))
          << "no home view for the user onboarded on an earlier launch, at "
          << page->evaluate("location.pathname").value_or(json::Json("?")).dump() << ": " << text() << report();
      return;
    }
    onboard_from_first_start(*page, name, colour, identity, [&] { return report(); });
  }

  // Waits until what the pages stored of the user (the onboarding's record,
  // by its participant id) is in the web engine's files on disk. The engine
  // writes page storage some seconds after the page, so a process killed
  // soon after onboarding would otherwise start its next launch at the
  // first-start page; a test that kills it waits for this first.
  bool wait_session_on_disk(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto storage = env.root / "home" / "data";
    return eventually(
        [&] {
          std::error_code ec;
          for (auto it = std::filesystem::recursive_directory_iterator(storage, ec);
               !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file(ec) || it->path().string().find("Local Storage") == std::string::npos) continue;
            if (read_log(it->path()).find("\"participantId\":\"" + identity + "\"") != std::string::npos) return true;
          }
          return false;
        },
        limit);
  }

  // Whether `expression` comes to hold on one of its pages within `limit`.
  bool shows(CdpPage& on, const std::string& expression, std::chrono::milliseconds limit) {
    return page_shows(on, expression, limit);
  }
  // The visible text of its main page, or of another of its pages.
  std::string text() { return page_inner_text(*page); }
  std::string text(CdpPage& on) { return page_inner_text(on); }
  // Clicks the element `expression` finds on one of its pages.
  Result<void> click(CdpPage& on, const std::string& expression) { return click_found(on, expression); }

  // The meeting page's chat drawer, opened with its control-bar button;
  // fails the test when its composer does not come up.
  void open_chat() {
    using namespace std::chrono_literals;
    ASSERT_TRUE(page->click("button[data-control=\"chat\"]"));
    ASSERT_TRUE(shows(*page, "document.querySelector('" + std::string(kChatComposer) + ":not([disabled])')", 10s))
        << text();
  }
  // Types `message` into the open chat drawer's composer and sends it with
  // Enter, as a user does.
  Result<void> say(const std::string& message) {
    if (auto r = page->click(kChatComposer); !r) return r;
    if (auto r = page->type_text(message); !r) return r;
    return press_enter(*page);
  }
  // Enter, pressed and released on one of its pages.
  static Result<void> press_enter(CdpPage& on) {
    for (const char* type : {"keyDown", "keyUp"}) {
      json::Json key = {{"type", type}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}};
      if (std::string_view(type) == "keyDown") key["text"] = "\r";
      if (auto r = on.call("Input.dispatchKeyEvent", key); !r) return fail(r.error());
    }
    return {};
  }
  // Every message of the open chat drawer, in its order, as
  // {"id", "sender", "via", "text"}: read as a reader scrolls the list from
  // its top to its end, a view at a time (the drawer draws only the
  // messages in and near its view). A list that was at its end is left
  // there, and so follows new messages again; another goes back to where it
  // stood. An empty array when the drawer is shut.
  json::Json chat_messages() {
    auto v = page->evaluate(R"JS((async () => {
      const list = document.querySelector('aside.chat-drawer [role="log"]');
      if (!list) return [];
      const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const atEnd = list.scrollHeight - list.scrollTop - list.clientHeight <= 24;
      const stood = list.scrollTop;
      const seen = new Map();
      list.scrollTop = 0;
      await frames();
      for (let step = 0; step < 2000; ++step) {
        for (const li of list.querySelectorAll('li.chat-message'))
          if (!seen.has(li.dataset.id))
            seen.set(li.dataset.id, { id: li.dataset.id, sender: li.dataset.sender, via: li.dataset.via, text: li.querySelector('.chat-text')?.textContent ?? '' });
        if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) break;
        list.scrollTop += Math.max(1, list.clientHeight - 40);
        await frames();
      }
      list.scrollTop = atEnd ? list.scrollHeight : stood;
      return [...seen.values()];
    })())JS",
                            60000);
    return v && v->is_array() ? *v : json::Json::array();
  }
  // The texts of the chat messages whose sender is `sender` (an identity),
  // or that a plug-in posted when `attribute` is "data-via", as the drawer
  // shows them.
  json::Json chat_from(const std::string& sender, const std::string& attribute = "data-sender") {
    const std::string key = attribute == "data-via" ? "via" : "sender";
    json::Json out = json::Json::array();
    for (const auto& m : chat_messages())
      if (m.value(key, "") == sender) out.push_back(m["text"]);
    return out;
  }
  // Whether the process ended or its log says it caught a fatal signal.
  bool aborted() { return !app->running() || report().find("PANIC: fatal signal") != std::string::npos; }

  // (Re)connects to the main page of the running process.
  void connect() {
    page = connect_main_page(env.debug_port, kTavixOrigin, std::chrono::seconds(20));
    ASSERT_NE(page, nullptr) << report();
  }

  // Joins the meeting as a user does: onboarded as `name` in the colour of
  // palette index `palette` (`onboard`), with remote control of its shares
  // allowed or turned off in the settings window, it types the meeting's
  // code in the home view and joins through the meeting page, which stays
  // its main page. Fails the test when a step does not
  // come, or when the join did not carry the setting.
  void join(const std::string& name, int palette, bool remote_control_allowed = false) {
    using namespace std::chrono_literals;
    onboard(name, palette_colour(palette));
    if (::testing::Test::HasFatalFailure()) return;
    // Asking each time is the policy a new user has; off is a choice.
    if (!remote_control_allowed) choose_remote_control_policy("off");
    if (::testing::Test::HasFatalFailure()) return;
    join_from_home(*page, kMeetingCode, [&] { return report(); });
    if (::testing::Test::HasFatalFailure()) return;
    // From now on the page's events are kept for the test.
    ASSERT_TRUE(eventually(
        [&] {
          auto installed = install_page_bridge(*page);
          return installed && *installed;
        },
        20s))
        << report();
    // A read of what the join carried to the core, which no page shows.
    auto allowed = invoke("remote_control_allowed", json::Json::object(), 10000);
    ASSERT_TRUE(allowed && *allowed == remote_control_allowed)
        << "the meeting page's join did not carry the remote control setting: "
        << (allowed ? allowed->dump() : allowed.error()) << report();
  }

  // On the home view: the settings window, opened from the profile menu,
  // with the remote control policy `value` ("ask", "auto" or "off") chosen
  // in it, then closed with its own control.
  void choose_remote_control_policy(const std::string& value) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(shows(*page, "document.querySelector('button[aria-label=\"User profile\"]')", 20s)) << text();
    ASSERT_TRUE(page->click("button[aria-label=\"User profile\"]"));
    auto opened = click(*page,
                        "[...document.querySelectorAll('[role=\"menu\"] button')].find(b => b.textContent.trim() === "
                        "'Settings')");
    ASSERT_TRUE(opened) << opened.error() << text();
    auto settings = page_at("settings", 20s);
    ASSERT_NE(settings, nullptr) << report();
    const std::string option = "document.querySelector('input[name=\"remote-control-policy\"][value=\"" + value +
                               "\"]')";
    ASSERT_TRUE(shows(*settings, option, 20s)) << this->text(*settings);
    auto chosen = click(*settings, option + ".closest('label')");
    ASSERT_TRUE(chosen) << chosen.error();
    ASSERT_TRUE(shows(*settings, option + ".checked", 5s)) << this->text(*settings);
    close_settings(*settings);
  }

  // Whether one of its windows shows a page whose address holds `part`.
  bool has_page(const std::string& part) const {
    auto targets = list_targets(env.debug_port);
    if (!targets) return false;
    return std::any_of(targets->begin(), targets->end(), [&](const CdpTarget& t) {
      return t.type == "page" && t.url.starts_with(kTavixOrigin) && t.url.find(part) != std::string::npos;
    });
  }

  // The window picker, opened with the meeting page's share control unless
  // it is on the screen already (the control would hide it); null (the
  // failure added) when it does not show.
  CdpPage* open_picker() {
    using namespace std::chrono_literals;
    if (picker && shows(*picker, kPickerShown, 1s)) return picker.get();
    picker = shown_picker(0s);
    if (picker) return picker.get();
    if (auto r = page->click("button[data-control=\"screenshare\"]"); !r) {
      ADD_FAILURE() << "the share control: " << r.error() << text();
      return nullptr;
    }
    picker = shown_picker(20s);
    if (!picker) ADD_FAILURE() << "the window picker did not show" << report();
    return picker.get();
  }
  // Closes the open window picker with its own close control.
  void close_picker() {
    using namespace std::chrono_literals;
    if (!picker) return;
    // The page closes its own window on that click, so the click's reply
    // may never come (the debugging connection ends first): what counts is
    // that the picker goes.
    const auto r = picker->click("header button[aria-label=\"Close\"]");
    if (!eventually([&] { return !shown_picker(0s); }, 10s)) {
      if (!r) ADD_FAILURE() << "the picker's close: " << r.error();
      else ADD_FAILURE() << "the window picker stayed on the screen";
    }
    picker.reset();
  }

  // Shares the window of capture-target token `token` (its card's
  // data-window-id) from the window picker as a user does: opened with the
  // meeting page's share control, a click on the window's card, which then
  // shows it shared, and the picker closed again.
  Result<void> share_from_picker(std::uint32_t token) {
    auto shared = toggle_in_picker(card_of(token), true);
    if (!shared) return fail(shared.error());
    return {};
  }
  // `share_from_picker`, then "Full control" picked in the hover tab's menu
  // of the shared window.
  Result<void> share_in_full_control(std::uint32_t token) {
    if (auto shared = share_from_picker(token); !shared) return shared;
    return set_control_mode_from_hover_tab(token, "fullControl");
  }

  // The hover tab's current presentation, as its page gets it on mounting.
  json::Json hover_tab_presentation() {
    // No page shows where the core put the tab: read as the tab's page reads it.
    auto p = invoke("hover_tab_page_mounted", json::Json::object(), 5000);
    return p ? *p : json::Json();
  }

  // Brings the hover tab to the window of `token` as a user does: the
  // pointer rests on the window (a pixel aside each try, so that it never
  // turns idle) until the tab presents that window, on its middle first,
  // then a while on each quarter's middle in turn, for a window partly
  // under another. The point in the middle of the tab, or what failed.
  Result<std::pair<int, int>> hover_tab_on(std::uint32_t token) {
    using namespace std::chrono_literals;
    const auto title = title_of(token);
    if (!title) return fail("no shareable window " + std::to_string(token));
    X11Probe probe(env.display);
    if (!probe.ok()) return fail("no connection to the member's display");
    const auto window = probe.find_window(*title);
    const auto frame = window ? probe.geometry(*window) : std::nullopt;
    if (!frame) return fail("no window titled " + *title + " on the screen");
    static constexpr std::pair<int, int> kQuarters[] = {{2, 2}, {1, 1}, {3, 1}, {1, 3}, {3, 3}};
    json::Json p;
    int tries = 0;
    const bool presented = eventually(
        [&] {
          const auto [qx, qy] = kQuarters[(tries / 20) % 5];
          probe.move_pointer(frame->x + frame->width * qx / 4 + tries % 2, frame->y + frame->height * qy / 4);
          ++tries;
          p = hover_tab_presentation();
          return p.is_object() && p.value("windowId", json::Json()) == token && p["tabX"].is_number() &&
                 p["tabY"].is_number();
        },
        20s);
    if (!presented) return fail("the hover tab never came to " + *title + ": " + p.dump());
    return std::pair{p["tabX"].get<int>() + 20, p["tabY"].get<int>() + 20};
  }

  // Picks `item` in the hover tab's menu of the window of `token`, as a user
  // does: the tab brought to the window, a right-click on it opens its
  // menu, and the item is chosen with the keys.
  Result<void> choose_in_hover_tab_menu(std::uint32_t token, const std::string& item) {
    using namespace std::chrono_literals;
    auto tab = hover_tab_on(token);
    if (!tab) return fail(tab.error());
    X11Probe probe(env.display);
    if (!probe.ok()) return fail("no connection to the member's display");
    const auto before = menus_shown(log, "hover-tab").size();
    probe.click(tab->first, tab->second, 3);
    const auto menu = menu_number(log, "hover-tab", before + 1);
    if (!menu || !choose_in_menu(probe, *menu, item))
      return fail("the hover tab's menu offers no \"" + item + "\":" + describe_menu(menu));
    if (!menu_gone(probe, 5s)) return fail("the hover tab's menu stayed on the screen");
    return {};
  }

  // The frame rate of the window's next share, chosen in its hover tab's
  // menu ("Up to 15 fps", ...); done once the core holds it.
  Result<void> set_frame_rate_from_hover_tab(std::uint32_t token, int fps) {
    using namespace std::chrono_literals;
    if (auto chosen = choose_in_hover_tab_menu(token, "Up to " + std::to_string(fps) + " fps"); !chosen) return chosen;
    if (!eventually([&] { return capture_options(token).value("selectedFps", 0) == fps; }, 10s))
      return fail("the core never took " + std::to_string(fps) + " fps: " + capture_options(token).dump());
    return {};
  }

  // "Show system cursor" ticked or unticked in the window's hover tab menu
  // until it is `on`, for the window's next share; done once the core holds it.
  Result<void> show_cursor_from_hover_tab(std::uint32_t token, bool on) {
    using namespace std::chrono_literals;
    if (capture_options(token).value("cursorInVideo", !on) != on)
      if (auto chosen = choose_in_hover_tab_menu(token, "Show system cursor"); !chosen) return chosen;
    if (!eventually([&] { return capture_options(token).value("cursorInVideo", !on) == on; }, 10s))
      return fail("the core never took the cursor choice: " + capture_options(token).dump());
    return {};
  }

  // The shared window's control mode ("cursorPreserving" or "fullControl")
  // chosen in its hover tab's menu; done once the core says the share
  // changed to it. The share runs in another mode before.
  Result<void> set_control_mode_from_hover_tab(std::uint32_t token, const std::string& mode) {
    using namespace std::chrono_literals;
    const std::string changes =
        "window.__tavixEvents.filter(e => e.name === 'share-control-mode-changed' && "
        "e.payload.windowId === " +
        std::to_string(token) + " && e.payload.controlMode === " + json::Json(mode).dump() + ").length";
    auto before = page->evaluate(changes);
    if (!before || !before->is_number()) return fail("the main page keeps no events: " + page_text(*page));
    const std::string item = mode == "fullControl" ? "Full control" : "Cursor-preserving (default)";
    if (auto chosen = choose_in_hover_tab_menu(token, item); !chosen) return chosen;
    if (!shows(*page, changes + " > " + before->dump(), 10s)) return fail("the share never changed to " + mode);
    return {};
  }
  // A click on the hover tab over the window under the pointer, which shares
  // that window or stops its share, as the tab's own control does.
  Result<void> click_hover_tab() {
    using namespace std::chrono_literals;
    auto tab = page_at("hover-tab", 20s);
    if (!tab) return fail("no hover tab page");
    if (!shows(*tab, "document.querySelector('button.tab-button')", 10s)) return fail("no tab button: " + text(*tab));
    return tab->click("button.tab-button");
  }
  // The same for the window titled `title`, as the picker's card names it;
  // its token, or none (the failure added).
  std::optional<std::uint32_t> share_from_picker(const std::string& title) {
    using namespace std::chrono_literals;
    CdpPage* p = open_picker();
    if (!p) return std::nullopt;
    const std::string card =
        "[...document.querySelectorAll('[aria-label=\"Shareable windows\"] .card')].find(c => "
        "c.querySelector('.card-title')?.textContent.trim() === " +
        json::Json(title).dump() + ")";
    if (!shows(*p, card, 20s)) {
      ADD_FAILURE() << "the picker does not list " << title << ": " << this->text(*p);
      return std::nullopt;
    }
    auto id = p->evaluate("(" + card + ").dataset.windowId");
    if (!id || !id->is_string()) {
      ADD_FAILURE() << "the card has no window id";
      return std::nullopt;
    }
    const auto token = static_cast<std::uint32_t>(std::stoul(id->get<std::string>()));
    if (auto shared = share_from_picker(token); !shared) {
      ADD_FAILURE() << shared.error();
      return std::nullopt;
    }
    return token;
  }
  // Stops the share of `token` with the picker's card again, the picker
  // opened for it and closed afterwards.
  Result<void> stop_share(std::uint32_t token) {
    auto shared = toggle_in_picker(card_of(token), false);
    if (!shared) return fail(shared.error());
    return {};
  }
  // One click on the picker's card of `token`, which shares the window or
  // stops its share; whether it is shared now.
  Result<bool> toggle_share(std::uint32_t token) { return toggle_in_picker(card_of(token), std::nullopt); }

  // Picks `item` in the meeting page's More menu (the control bar's More).
  Result<void> choose_in_more_menu(const std::string& item) {
    using namespace std::chrono_literals;
    if (auto r = page->click("button[data-control=\"more\"]"); !r) return fail("More: " + r.error() + "\n" + text());
    const std::string found =
        "[...document.querySelectorAll('[role=\"menu\"][aria-label=\"More meeting controls\"] "
        "[role^=\"menuitem\"]')].find(b => b.textContent.trim() === " +
        json::Json(item).dump() + ")";
    if (!shows(*page, found, 5s)) return fail("the More menu offers no \"" + item + "\": " + text());
    return click(*page, found);
  }

  // Opens a Tavix View region window from the meeting page's More menu, as
  // a user does: the new window follows the pointer, and a click puts its
  // middle down at (`x`, `y`) on the screen. Its window label.
  Result<std::string> open_region_window_from_meeting_page(int x, int y) {
    using namespace std::chrono_literals;
    X11Probe probe(env.display);
    if (!probe.ok()) return fail("no connection to the member's display");
    probe.move_pointer(x, y);
    const int placed_before = count_in(report(), "region window: cursor placement settled");
    if (auto chosen = choose_in_more_menu("Tavix View"); !chosen) return fail(chosen.error());
    auto region = page_at("region-window", 20s);
    if (!region) return fail("no region window page");
    const std::string label_of = "document.querySelector('main')?.dataset.windowLabel ?? ''";
    if (!shows(*region, "(" + label_of + ") !== ''", 20s)) return fail("the region window has no label");
    auto label = region->evaluate(label_of);
    if (!label || !label->is_string())
      return fail("the region window's label: " + (label ? label->dump() : label.error()));
    // It follows the pointer from its first look at it; the button is held
    // over two of those looks, so that the press is seen.
    if (!wait_for_log(log, "region window: cursor placement started (" + label->get<std::string>() + ")", 20s))
      return fail("the region window never followed the pointer");
    for (int i = 0; i < 5; ++i) {
      probe.move_pointer(x + i % 2, y);
      std::this_thread::sleep_for(50ms);
    }
    probe.move_pointer(x, y);
    std::this_thread::sleep_for(100ms);
    probe.press(1);
    std::this_thread::sleep_for(150ms);
    probe.release(1);
    if (!wait_for_log(log, "region window: cursor placement settled", 10s, placed_before + 1))
      return fail("the click never put the region window down");
    return label->get<std::string>();
  }

  // Picks `item` in the options menu of the region window `region` (its
  // page), as a user does: its options button opens the menu, and the item
  // is chosen with the keys.
  Result<void> choose_in_region_menu(CdpPage& region, const std::string& item) {
    using namespace std::chrono_literals;
    const std::string options = "document.querySelector('button.options')";
    if (!shows(region, options + " && !" + options + ".disabled", 10s))
      return fail("the region window's options are not there to click: " + text(region));
    X11Probe keys(env.display);
    if (!keys.ok()) return fail("no connection to the member's display");
    const auto before = menus_shown(log, "region-window-").size();
    if (auto r = region.click("button.options"); !r) return fail("the options button: " + r.error());
    const auto menu = menu_number(log, "region-window-", before + 1);
    if (!menu || !choose_in_menu(keys, *menu, item))
      return fail("the region window's menu offers no \"" + item + "\":" + describe_menu(menu));
    if (!menu_gone(keys, 5s)) return fail("the region window's menu stayed on the screen");
    return {};
  }

  // The frame rate of the next share of the region window `label` (`region`
  // its page), chosen in its options menu; done once the core holds it.
  Result<void> set_region_frame_rate(CdpPage& region, const std::string& label, int fps) {
    using namespace std::chrono_literals;
    if (auto chosen = choose_in_region_menu(region, "Up to " + std::to_string(fps) + " fps"); !chosen) return chosen;
    json::Json options;
    const bool taken = eventually(
        [&] {
          // A read of what the menu shows checked, before it is opened again.
          auto o = invoke("region_share_capture_options", {{"windowLabel", label}}, 10000);
          options = o ? *o : json::Json();
          return options.value("selectedFps", 0) == fps;
        },
        10s);
    if (!taken) return fail("the core never took " + std::to_string(fps) + " fps: " + options.dump());
    return {};
  }

  // Turns drawing on or off on the region window `region` (its page) as a
  // user does: "Draw on this shared window" in its options menu turns it on;
  // while it is on, the options button itself turns it off. Done once the
  // window shows it.
  Result<void> toggle_region_draw(CdpPage& region) {
    using namespace std::chrono_literals;
    const std::string options = "document.querySelector('button.options')";
    if (!shows(region, options + " && !" + options + ".disabled", 10s))
      return fail("the region window's options are not there to click: " + text(region));
    auto was = region.evaluate(options + ".dataset.drawing === 'true'");
    if (!was || !was->is_boolean()) return fail("the options button's state: " + (was ? was->dump() : was.error()));
    const bool drawing = was->get<bool>();
    if (drawing) {
      if (auto r = region.click("button.options"); !r) return fail("the options button: " + r.error());
    } else if (auto chosen = choose_in_region_menu(region, "Draw on this shared window"); !chosen) {
      return chosen;
    }
    if (!shows(region, options + ".dataset.drawing === '" + (drawing ? "false" : "true") + "'", 10s))
      return fail(std::string("the region window never showed drawing ") + (drawing ? "off" : "on"));
    return {};
  }

  // The settings window, opened from the meeting page's More menu; its
  // page, or null (the failure added).
  std::unique_ptr<CdpPage> open_settings_from_meeting_page() {
    using namespace std::chrono_literals;
    if (auto chosen = choose_in_more_menu("Settings"); !chosen) {
      ADD_FAILURE() << chosen.error();
      return nullptr;
    }
    auto settings = page_at("settings", 20s);
    if (!settings) ADD_FAILURE() << "no settings window" << report();
    return settings;
  }

  // Closes the settings window `settings` with its own control.
  void close_settings(CdpPage& settings) {
    using namespace std::chrono_literals;
    // The window goes with the click's release, which may cut the click's
    // own reply short: the window going is what tells.
    (void)settings.click("header button[aria-label=\"Close\"]");
    ASSERT_TRUE(eventually([&] { return !has_page("settings"); }, 10s)) << "the settings window stayed open";
  }

  // The settings' switch "Share anonymous usage and performance
  // statistics", opened from the meeting page, clicked unless it shows `on`
  // already, then the window closed.
  void toggle_usage_statistics_in_settings(bool on) {
    using namespace std::chrono_literals;
    auto settings = open_settings_from_meeting_page();
    ASSERT_NE(settings, nullptr);
    const std::string row =
        "[...document.querySelectorAll('label.row')].find(l => l.querySelector('.title')?.textContent.trim() === "
        "'Share anonymous usage and performance statistics')";
    const std::string toggle = "(" + row + ").querySelector('input[role=\"switch\"]')";
    ASSERT_TRUE(shows(*settings, toggle, 20s)) << this->text(*settings);
    auto checked = settings->evaluate(toggle + ".checked");
    ASSERT_TRUE(checked && checked->is_boolean()) << (checked ? checked->dump() : checked.error());
    if (checked->get<bool>() != on) {
      auto clicked = click(*settings, toggle);
      ASSERT_TRUE(clicked) << clicked.error();
    }
    ASSERT_TRUE(shows(*settings, toggle + ".checked === " + (on ? "true" : "false"), 5s)) << this->text(*settings);
    close_settings(*settings);
  }

  // The network window, opened with the meeting page's "Connection stats";
  // its page, or null (the failure added).
  std::unique_ptr<CdpPage> open_network_window_from_meeting_page() {
    using namespace std::chrono_literals;
    if (auto r = page->click("button[aria-label=\"Connection stats\"]"); !r) {
      ADD_FAILURE() << "Connection stats: " << r.error() << text();
      return nullptr;
    }
    auto cockpit = page_at("network-cockpit", 20s);
    if (!cockpit) ADD_FAILURE() << "no network window" << report();
    return cockpit;
  }

  // Renames the room with the meeting page's "Rename room": the name typed
  // over the old one and Enter; done once the page heads the room so.
  Result<void> rename_room_from_meeting_page(const std::string& name) {
    using namespace std::chrono_literals;
    if (auto r = page->click("button[aria-label=\"Rename room\"]"); !r) return fail("Rename room: " + r.error());
    const std::string field = "document.querySelector('input[aria-label=\"Room display name\"]')";
    if (!shows(*page, "document.activeElement === " + field, 5s))
      return fail("the name field took no focus: " + text());
    // The field opens with the old name selected: what is typed replaces it.
    if (auto r = page->type_text(name); !r) return fail(r.error());
    if (auto r = press_enter(*page); !r) return r;
    if (!shows(*page, "document.querySelector('h1.room')?.textContent.trim() === " + json::Json(name).dump(), 10s))
      return fail("the meeting page never headed the room " + name + ": " + text());
    return {};
  }

  // Draws a stroke on this member's remote window of the share `token` as a
  // user does: the window header's Draw turns drawing on, and the left
  // button held from `from` to `to` (points on the screen, over the
  // window's video) draws it.
  Result<void> draw_stroke_with_mouse(std::uint32_t token, std::pair<int, int> from, std::pair<int, int> to) {
    using namespace std::chrono_literals;
    const std::string id = std::to_string(token);
    auto header = page_at("compositor/surface.html?windowId=" + id, 30s);
    if (!header) return fail("no remote window of the share");
    auto control = page_at("compositor/control.html?windowId=" + id, 30s);
    if (!control) return fail("no control page over the share");
    const std::string draw = "document.querySelector('.modes .segment[aria-label$=\"on shared window\"]')";
    if (!shows(*header, draw + " && !" + draw + ".disabled", 30s))
      return fail("the header's Draw is not there to click: " + text(*header));
    if (auto r = click(*header, draw); !r) return fail("the header's Draw: " + r.error());
    if (!shows(*control, "document.querySelector('main').dataset.drawing === 'true'", 10s))
      return fail("the control page never turned to drawing");
    X11Probe mouse(env.display);
    if (!mouse.ok()) return fail("no connection to the member's display");
    mouse.move_pointer(from.first, from.second);
    std::this_thread::sleep_for(100ms);
    mouse.press(1);
    for (int i = 1; i <= 10; ++i) {
      std::this_thread::sleep_for(30ms);
      mouse.move_pointer(from.first + (to.first - from.first) * i / 10,
                         from.second + (to.second - from.second) * i / 10);
    }
    std::this_thread::sleep_for(50ms);
    mouse.release(1);
    return {};
  }

  // Leaves the meeting with the meeting page's own control; the page goes
  // back to the home view.
  Result<void> leave() {
    using namespace std::chrono_literals;
    if (auto r = page->click("button[data-control=\"leave\"]"); !r) return fail(r.error() + "\n" + text());
    if (!shows(*page, "location.pathname.startsWith('/main')", 20s))
      return fail("the main page never went back to the home view: " + text());
    return {};
  }

  // The capture-target token of the window titled `title` in this member's
  // list of shareable windows, once it is listed.
  std::optional<std::uint32_t> token_of(const std::string& title) {
    std::optional<std::uint32_t> token;
    eventually(
        [&] {
          // A read: the token is the test's name for the window, which no page shows as text.
          auto list = invoke("list_shareable_windows", json::Json::object(), 20000);
          if (!list || !list->is_array()) return false;
          for (const auto& w : *list)
            if (w.value("title", json::Json()) == title) token = w["windowId"].get<std::uint32_t>();
          return token.has_value();
        },
        std::chrono::seconds(20));
    return token;
  }

  // The title of the window of token `token` in this member's list of
  // shareable windows, none when it is not listed.
  std::optional<std::string> title_of(std::uint32_t token) {
    // A read: the picker's cards pair them too, but only while it is open.
    auto list = invoke("list_shareable_windows", json::Json::object(), 20000);
    if (list && list->is_array())
      for (const auto& w : *list)
        if (w.value("windowId", json::Json()) == token && w["title"].is_string()) return w["title"].get<std::string>();
    return std::nullopt;
  }

  // The capture options the core holds for the window of `token`.
  json::Json capture_options(std::uint32_t token) {
    // A read of what the hover tab's menu shows checked, before it is opened.
    auto o = invoke("share_capture_options", {{"windowId", token}}, 10000);
    return o ? *o : json::Json();
  }

  // The page of one of the app's windows, by a part of its address.
  std::unique_ptr<CdpPage> page_at(const std::string& address_part, std::chrono::milliseconds limit) const {
    return connect_page_at(env.debug_port, kTavixOrigin, address_part, limit);
  }

  // What this member's remote window of a share says of it, as its header
  // page's address holds it (title, owner, colour, remote control and its
  // mode); none while it has no such window.
  std::optional<std::map<std::string, std::string>> remote_window_params() const {
    auto surface = page_at("compositor/surface.html", std::chrono::seconds(2));
    if (!surface) return std::nullopt;
    auto v = surface->evaluate("Object.fromEntries(new URLSearchParams(location.search))", 5000);
    if (!v || !v->is_object()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [k, value] : v->items())
      if (value.is_string()) out[k] = value.get<std::string>();
    return out;
  }

  // Ends the process, its page connection first (its sound server stays
  // for a later launch; it goes with the member). In the sanitized run the
  // user quits it, so that its leaks are checked at its exit.
  void stop() {
    if (kSanitizedBuild && app && page && app->running()) {
      auto quit = quit_through_pages(*page, *app);
      if (!quit && !::testing::Test::HasFailure()) ADD_FAILURE() << quit.error() << "\n" << report();
    }
    picker.reset();
    page.reset();
    app.reset();
  }

 private:
  static std::string card_of(std::uint32_t token) {
    return "button.card[data-window-id=\"" + std::to_string(token) + "\"]";
  }
  static constexpr const char* kPickerShown =
      "document.visibilityState === 'visible' && document.querySelector('main.picker')";

  // The picker's page while its window is on the screen, looked for until
  // `limit`; null when it is not.
  std::unique_ptr<CdpPage> shown_picker(std::chrono::milliseconds limit) {
    std::unique_ptr<CdpPage> found;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      if (auto targets = list_targets(env.debug_port))
        for (const auto& t : *targets) {
          if (t.type != "page" || !t.url.starts_with(kTavixOrigin) || t.url.find("window-picker") == std::string::npos)
            continue;
          auto connected = CdpPage::connect(env.debug_port, t.ws_url);
          if (!connected) continue;
          auto v = (*connected)->evaluate(std::string("!!(") + kPickerShown + ")", 5000);
          if (v && *v == true) return std::move(*connected);
        }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (true);
    return found;
  }

  // Clicks the picker's card `tile` (a selector) once it can be clicked
  // (and, when `to_shared` is given, once it shows the share not yet so),
  // waits for the card to show the change, and closes the picker: whether
  // the window is shared now. A stop gives up the window's id, so its card
  // then shows unshared or goes.
  Result<bool> toggle_in_picker(const std::string& tile, std::optional<bool> to_shared) {
    using namespace std::chrono_literals;
    CdpPage* p = open_picker();
    if (!p) return fail("no window picker");
    const std::string found = "document.querySelector('" + tile + "')";
    const std::string pressed = found + ".getAttribute('aria-pressed') === 'true'";
    std::string ready = found + " && !" + found + ".disabled";
    if (to_shared) ready += " && " + std::string(*to_shared ? "!" : "") + "(" + pressed + ")";
    if (!shows(*p, ready, 20s)) return fail("the picker's card " + tile + " is not there to click: " + this->text(*p));
    auto was = p->evaluate(pressed);
    if (!was || !was->is_boolean()) return fail("the card's state: " + (was ? was->dump() : was.error()));
    const bool now = !was->get<bool>();
    if (auto r = p->click(tile); !r) return fail(r.error());
    const std::string done = now ? found + " && " + pressed : "!" + found + " || !(" + pressed + ")";
    if (!shows(*p, done, 30s))
      return fail(std::string("the picker never showed the window ") + (now ? "shared" : "stopped") + ": " +
                  this->text(*p) + report());
    close_picker();
    return now;
  }
};

// Fixture: a derived SetUp makes the two displays (with what their desktops
// need), then calls `start_members`.
class TwoTavixTest : public ::testing::Test {
 protected:
  // The servers unless started already (a suite whose media server stands
  // elsewhere, or whose members start their own way, starts `servers_`
  // itself), then Viv's tavix, then Ann's, each joined.
  void start_members(const Xvfb& viewer, int viv_palette, const Xvfb& sharer, int ann_palette,
                     bool remote_control_allowed = false) {
    servers_.start();
    if (HasFatalFailure()) return;
    for (auto [m, display, name, palette] :
         {std::tuple{&viv_, &viewer, "Viv", viv_palette}, std::tuple{&ann_, &sharer, "Ann", ann_palette}}) {
      m->launch(display->display(), servers_.url());
      if (HasFatalFailure()) return;
      m->join(name, palette, remote_control_allowed);
      if (HasFatalFailure()) return;
    }
  }
  // The members end before the displays a derived fixture holds.
  void TearDown() override {
    ann_.stop();
    viv_.stop();
  }

  std::string report() const { return "\n--- viewer ---\n" + viv_.report() + "\n--- sharer ---\n" + ann_.report(); }

  // Viv picks `item` in the Control menu of her remote window of Ann's
  // shared window `token`, as a user does: the Control segment of the
  // window's header opens the menu, and she picks the item with the keys. A
  // time at or before her pick, or what failed.
  Result<std::chrono::steady_clock::time_point> viv_picks_in_control_menu(std::uint32_t token,
                                                                          const std::string& item) {
    using namespace std::chrono_literals;
    auto header = viv_.page_at("compositor/surface.html?windowId=" + std::to_string(token), 30s);
    if (!header) return fail("Viv has no remote window of the share" + report());
    const std::string control = "document.querySelector('.segment.control')";
    if (!viv_.shows(*header, control + " && !" + control + ".disabled", 30s))
      return fail("the header's Control is not there to click: " + viv_.text(*header) + report());
    X11Probe keys(viv_.env.display);
    if (!keys.ok()) return fail("no connection to Viv's display");
    const std::string remote_window = "tavix-remote-";
    const auto menus_before = menus_shown(viv_.log, remote_window).size();
    const auto picked_at = std::chrono::steady_clock::now();
    if (auto clicked = header->click(".segment.control"); !clicked)
      return fail("the header's Control: " + clicked.error());
    const auto menu = menu_number(viv_.log, remote_window, menus_before + 1);
    if (!menu || !choose_in_menu(keys, *menu, item))
      return fail("the Control menu offers no \"" + item + "\":" + describe_menu(menu) + report());
    if (!menu_gone(keys, 5s)) return fail("the Control menu stayed on the screen");
    return picked_at;
  }

  // Viv asks for control of Ann's shared window `token` from its Control
  // menu ("Request remote control").
  Result<std::chrono::steady_clock::time_point> viv_asks_for_control(std::uint32_t token) {
    return viv_picks_in_control_menu(token, "Request remote control");
  }

  // `viv_asks_for_control`; Ann's consent panel shows Viv's request and
  // Ann allows it with its button. The panel's page, or null (the failure
  // added) when a step never came. `while_asked`, when given, runs once
  // Viv's request went out and before Ann answers it, with a time at or
  // before Viv's asking.
  std::unique_ptr<CdpPage> give_viv_control(
      std::uint32_t token, const std::function<void(std::chrono::steady_clock::time_point)>& while_asked = {}) {
    const auto asked_at = viv_asks_for_control(token);
    if (!asked_at) {
      ADD_FAILURE() << asked_at.error();
      return nullptr;
    }
    if (while_asked) {
      while_asked(*asked_at);
      if (::testing::Test::HasFatalFailure()) return nullptr;
    }
    auto consent = ann_.page_at("control-consent", std::chrono::seconds(20));
    if (!consent) {
      ADD_FAILURE() << "no consent panel" << ann_.report();
      return nullptr;
    }
    if (!eventually(
            [&] {
              auto v = consent->evaluate("!!document.querySelector('button.allow') && document.body.innerText");
              return v && v->is_string() && v->get<std::string>().find("Viv") != std::string::npos;
            },
            std::chrono::seconds(20))) {
      ADD_FAILURE() << "the consent panel never showed Viv's request" << ann_.report();
      return nullptr;
    }
    if (auto allowed = consent->click("button.allow"); !allowed) {
      ADD_FAILURE() << "allow: " << allowed.error();
      return nullptr;
    }
    return consent;
  }

  MeetingServers servers_;
  TavixMember viv_, ann_;
};

// Fixture: `TwoTavixTest` on two X servers that the suite keeps for all its
// tests, each with openbox, and picom where the suite's test reads
// translucent windows. Both are 1920 x 1080 unless the suite names other
// sizes (`static constexpr std::pair<int, int> kSharerSize`, `kViewerSize`).
// A derived SetUp calls `start_desktops`, or `prepare_desktops` and then
// `start_members` with what it set up in between.
template <class Suite>
class TwoDesktopTest : public TwoTavixTest {
 protected:
  static void TearDownTestSuite() {
    delete sharer_display_;
    delete viewer_display_;
    sharer_display_ = viewer_display_ = nullptr;
  }

  // The desktops, once for the suite; skips (or, under CI, fails) the test
  // when they do not come up.
  // They start with the suite's first test that asks for them, so a test
  // that only runs itself again inside a network namespace starts none.
  void prepare_desktops(bool sharer_picom, bool viewer_picom) {
    if (!sharer_display_) {
      const auto [sw, sh] = size_of<true>();
      const auto [vw, vh] = size_of<false>();
      sharer_display_ = new Xvfb(sw, sh);
      viewer_display_ = new Xvfb(vw, vh);
    }
    for (Xvfb* x : {sharer_display_, viewer_display_})
      if (!x->ok()) TAVIX_PRECONDITION_MISSING("no X server: " + x->error());
    static bool desktops = sharer_display_->start_window_manager() && viewer_display_->start_window_manager() &&
                           (!sharer_picom || sharer_display_->start_compositor()) &&
                           (!viewer_picom || viewer_display_->start_compositor());
    if (!desktops) TAVIX_PRECONDITION_MISSING("openbox or picom is not installed or did not start");
  }

  // The desktops, then the members (Viv on the viewer's display, Ann on the
  // sharer's), each in the palette colour of that index.
  void start_desktops(bool sharer_picom, bool viewer_picom, bool remote_control_allowed = false, int viv_palette = 1,
                      int ann_palette = 2) {
    prepare_desktops(sharer_picom, viewer_picom);
    if (IsSkipped() || HasFatalFailure()) return;
    start_members(*viewer_display_, viv_palette, *sharer_display_, ann_palette, remote_control_allowed);
  }

  static inline Xvfb* sharer_display_ = nullptr;
  static inline Xvfb* viewer_display_ = nullptr;

 private:
  template <bool Sharer>
  static std::pair<int, int> size_of() {
    if constexpr (Sharer && requires { Suite::kSharerSize; }) return Suite::kSharerSize;
    else if constexpr (!Sharer && requires { Suite::kViewerSize; }) return Suite::kViewerSize;
    else return {1920, 1080};
  }
};

// Fixture: Ann's tavix alone in a room, under a 1280 x 800 X server of its
// own with openbox and picom, through the backend stand-in and the test
// media server. A derived fixture may add to `ann_.extra_env` before
// SetUp.
class OneTavixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.ok()) TAVIX_PRECONDITION_MISSING("no X server: " + display_.error());
    if (!(display_.start_window_manager() && display_.start_compositor()))
      TAVIX_PRECONDITION_MISSING("openbox or picom is not installed or did not start");
    servers_.start();
    if (HasFatalFailure()) return;
    ann_.launch(display_.display(), servers_.url());
    if (HasFatalFailure()) return;
    ann_.join("Ann", 0);
  }
  void TearDown() override { ann_.stop(); }

  // The hover tab's current presentation, as its page gets it on mounting.
  json::Json presentation() { return ann_.hover_tab_presentation(); }

  Xvfb display_{1280, 800};
  MeetingServers servers_{MeetingServers::media_now};
  TavixMember ann_;
};

}  // namespace tavix::test
