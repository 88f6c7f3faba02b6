// Remote control between two real tavix processes, each under its own
// 1920 x 1080 X server with openbox (and picom on the viewer's), joined to
// one room through the backend stand-in and the test media server; the
// viewer's screen shows the client through the control overlay while she
// controls it. Ann shares the recording test client in full-control mode
// (from the picker, then her hover tab's menu); Viv asks for control from
// her remote window's Control menu; Ann's consent panel shows the request
// and is allowed with its button; what Viv's control page then receives,
// through the browser's own input pipeline, arrives in the client as a
// click at the mapped pixel, the right keysyms and the composed text. In
// cursor-preserving mode (chosen in the hover tab's menu) a bare move
// injects nothing, a drag moves the pointer and its release puts the
// sharer's cursor back. Ann's revoke shows as stopped on Ann's side, lets
// go of the key Viv held, and Viv's next click and key reach nothing; her
// control page tells her the input was not accepted. Given control again,
// it stops with Ann's share.

#include <gtest/gtest.h>

#include <thread>

#include "tavix_test/precondition.hpp"
#include "tavix_test/screen_watch.hpp"
#include "tavix_test/x_screen.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/support/e2e/room_fixture.hpp"
#include "tests/support/e2e/tavix_member.hpp"
// Xlib's macros come after every other header.
#include "tests/platform/input/input_client.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using platform::input::Event;
using platform::input::InputClient;

constexpr const char* kClientTitle = "tavix input client";

std::vector<Event> of_kind(const std::vector<Event>& events, const std::string& kind, bool press) {
  std::vector<Event> out;
  for (const auto& e : events)
    if (e.kind == kind && e.press == press) out.push_back(e);
  return out;
}

std::string describe(const std::vector<Event>& events) {
  std::string out;
  for (const auto& e : events)
    out += e.kind + (e.press ? " press " : " release ") + std::to_string(e.detail) + " at " + std::to_string(e.x) +
           "," + std::to_string(e.y) + " keysym " + std::to_string(e.keysym) + "\n";
  return out;
}

// The sharer's own pointer, where the injected drag must leave it.
class SharerPointer {
 public:
  explicit SharerPointer(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~SharerPointer() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  SharerPointer(const SharerPointer&) = delete;
  SharerPointer& operator=(const SharerPointer&) = delete;
  bool ok() const { return d_ != nullptr; }
  std::pair<int, int> where() {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  void park(int x, int y) {
    XWarpPointer(d_, 0, DefaultRootWindow(d_), 0, 0, 0, 0, x, y);
    XSync(d_, False);
  }

 private:
  Display* d_;
};

// What the page of a process has been told, as the bridge-check page records it.
std::vector<json::Json> statuses_seen(CdpPage& page) {
  std::vector<json::Json> out;
  auto v = page.evaluate("window.__tavixEvents.filter(e => e.name === 'remote-control-status').map(e => e.payload)");
  if (v && v->is_array())
    for (const auto& e : *v) out.push_back(e);
  return out;
}

// The viewer's screen is read through its compositor: picom there.
class RemoteControlEndToEnd : public TwoDesktopTest<RemoteControlEndToEnd> {
 protected:
  void SetUp() override { start_desktops(false, true, true); }
};

// Input as the browser takes it from the window system, into Viv's control
// page.
struct ControlPage {
  CdpPage& page;
  double width = 0, height = 0;

  Result<json::Json> mouse(const std::string& type, double fx, double fy, int buttons) {
    return page.call("Input.dispatchMouseEvent", {{"type", type},
                                                  {"x", fx * width},
                                                  {"y", fy * height},
                                                  {"button", type == "mouseMoved" ? "none" : "left"},
                                                  {"buttons", buttons},
                                                  {"clickCount", 1}});
  }
  Result<void> click(double fx, double fy) {
    if (auto r = mouse("mouseMoved", fx, fy, 0); !r) return fail(r.error());
    if (auto r = mouse("mousePressed", fx, fy, 1); !r) return fail(r.error());
    if (auto r = mouse("mouseReleased", fx, fy, 0); !r) return fail(r.error());
    return {};
  }
  Result<json::Json> key(const std::string& type, const std::string& key, const std::string& code, int vk,
                         int modifiers, const std::string& text = "") {
    json::Json p = {
        {"type", type}, {"key", key}, {"code", code}, {"windowsVirtualKeyCode", vk}, {"modifiers", modifiers}};
    if (!text.empty()) p["text"] = text;
    return page.call("Input.dispatchKeyEvent", p);
  }
};

TEST_F(RemoteControlEndToEnd, TheViewersInputReachesTheSharedClientUntilTheSharerRevokes) {
  if (IsSkipped() || HasFatalFailure()) return;
  ::setenv("DISPLAY", sharer_display_->display().c_str(), 1);
  InputClient client(50, 400, 800, 600);
  ASSERT_TRUE(client.ok());
  client.command("above");
  client.command("focus");
  const auto token = ann_.token_of(kClientTitle);
  ASSERT_TRUE(token) << ann_.report();
  auto shared = ann_.share_in_full_control(*token);
  ASSERT_TRUE(shared) << shared.error() << ann_.report();

  XScreen viewer(viewer_display_->display());
  ASSERT_TRUE(viewer.ok());
  std::vector<XScreen::WindowId> surfaces;
  ASSERT_TRUE(eventually([&] { return (surfaces = viewer.windows_titled(kClientTitle)).size() == 1; }, 30s))
      << viewer.describe() << report();

  // Viv asks; Ann's panel shows the request and Ann allows it.
  auto consent = give_viv_control(*token);
  ASSERT_NE(consent, nullptr);
  ASSERT_TRUE(wait_for_log(viv_.log, "reported status 'active' for window", 20s)) << report();

  auto control_page = viv_.page_at("compositor/control.html", 20s);
  ASSERT_NE(control_page, nullptr) << viv_.report();
  ASSERT_TRUE(page_shows(*control_page, "document.querySelector('main')?.dataset.controlling === 'true'", 20s))
      << viv_.report();
  auto size = control_page->evaluate("[innerWidth, innerHeight]");
  ASSERT_TRUE(size && size->is_array()) << viv_.report();
  ControlPage viv_input{*control_page, (*size)[0].get<double>(), (*size)[1].get<double>()};
  (void)client.events();
  // What Viv's screen shows of the client while she controls it: the
  // client's colours through the control overlay (its lower-right quarter
  // is a child window of another colour).
  const std::uint32_t client_colours[4] = {0x336699, 0x336699, 0x336699, 0x996633};
  ScreenWatch watch(viewer_display_->display(), surfaces[0], quadrant_probes(client_colours));

  // A click at (0.25, 0.75) lands at the mapped pixel of the 800 x 600 client.
  ASSERT_TRUE(viv_input.click(0.25, 0.75));
  auto events = client.events(2);
  auto presses = of_kind(events, "button", true);
  ASSERT_FALSE(presses.empty()) << describe(events) << report();
  EXPECT_EQ(presses[0].detail, 1u);
  EXPECT_NEAR(presses[0].x, 200, 4) << describe(events);
  EXPECT_NEAR(presses[0].y, 450, 4) << describe(events);
  EXPECT_EQ(of_kind(events, "button", false).size(), 1u) << describe(events);

  // Shift+KeyA gives the keysym A.
  constexpr int kShift = 8;
  ASSERT_TRUE(viv_input.key("rawKeyDown", "Shift", "ShiftLeft", 16, kShift));
  ASSERT_TRUE(viv_input.key("keyDown", "A", "KeyA", 65, kShift, "A"));
  ASSERT_TRUE(viv_input.key("keyUp", "A", "KeyA", 65, kShift));
  ASSERT_TRUE(viv_input.key("keyUp", "Shift", "ShiftLeft", 16, 0));
  events = client.events(4);
  auto keys = of_kind(events, "key", true);
  EXPECT_TRUE(std::any_of(keys.begin(), keys.end(), [](const Event& e) { return e.keysym == 'A'; }))
      << describe(events) << report();

  // Composed text, as an input method commits it.
  const std::string text = "gr\xC3\xBC\xC3\x9F \xF0\x9F\x8E\x89";
  ASSERT_TRUE(
      control_page->call("Input.imeSetComposition", {{"text", text}, {"selectionStart", 6}, {"selectionEnd", 6}}));
  ASSERT_TRUE(control_page->call("Input.insertText", {{"text", text}}));
  events = client.events(6);
  std::vector<unsigned long> typed;
  for (const auto& e : of_kind(events, "key", true)) typed.push_back(e.keysym);
  for (unsigned long want : {0x67ul, 0x72ul, 0xFCul, 0xDFul, 0x20ul, 0x1000000ul + 0x1F389ul})
    EXPECT_NE(std::find(typed.begin(), typed.end(), want), typed.end()) << "keysym " << std::hex << want << " missing\n"
                                                                        << describe(events) << report();

  // Cursor-preserving: a bare move injects nothing, a drag moves, and the
  // release puts the sharer's cursor back where it was.
  auto preserving = ann_.set_control_mode_from_hover_tab(*token, "cursorPreserving");
  ASSERT_TRUE(preserving) << preserving.error() << ann_.report();
  SharerPointer pointer(sharer_display_->display());
  ASSERT_TRUE(pointer.ok());
  constexpr std::pair<int, int> kParked{1700, 150};
  pointer.park(kParked.first, kParked.second);
  ASSERT_EQ(pointer.where(), kParked);
  (void)client.events();
  ASSERT_TRUE(viv_input.mouse("mouseMoved", 0.3, 0.3, 0));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(pointer.where(), kParked) << "a bare move moved the sharer's cursor";
  events = client.events();
  EXPECT_TRUE(events.empty()) << describe(events);
  // Press, drag and release back to back, as a hand does: the host lets go
  // of a button its controller leaves silent for over a second, and a
  // loaded machine could stretch waits between the three past that.
  ASSERT_TRUE(viv_input.mouse("mousePressed", 0.3, 0.3, 1));
  ASSERT_TRUE(viv_input.mouse("mouseMoved", 0.6, 0.6, 1));
  ASSERT_TRUE(viv_input.mouse("mouseReleased", 0.6, 0.6, 0));
  events.clear();
  for (int i = 0; i < 5 && of_kind(events, "button", false).empty(); ++i) {
    auto more = client.events(2);
    events.insert(events.end(), more.begin(), more.end());
  }
  presses = of_kind(events, "button", true);
  ASSERT_EQ(presses.size(), 1u) << describe(events) << report();
  EXPECT_NEAR(presses[0].x, 240, 4) << describe(events);
  EXPECT_NEAR(presses[0].y, 180, 4) << describe(events);
  auto releases = of_kind(events, "button", false);
  ASSERT_EQ(releases.size(), 1u) << describe(events) << report();
  EXPECT_NEAR(releases[0].x, 480, 4) << "the drag did not move\n" << describe(events) << report();
  EXPECT_NEAR(releases[0].y, 360, 4) << "the drag did not move\n" << describe(events) << report();
  EXPECT_TRUE(eventually([&] { return pointer.where() == kParked; }, 5s))
      << "the cursor stayed at " << pointer.where().first << "," << pointer.where().second << report();
  auto full = ann_.set_control_mode_from_hover_tab(*token, "fullControl");
  ASSERT_TRUE(full) << full.error() << ann_.report();
  (void)client.events();  // Ann's own pointer on its way to the hover tab

  EXPECT_EQ(watch.verdict(), "") << report();

  // Viv holds a key; Ann revokes: the key comes up at once.
  ASSERT_TRUE(viv_input.key("keyDown", "b", "KeyB", 66, 0, "b"));
  events = client.events(1);
  ASSERT_EQ(of_kind(events, "key", true).size(), 1u) << describe(events) << report();
  const unsigned held = of_kind(events, "key", true)[0].detail;
  // No page offers the sharer's revoke of one controller: the command the core offers for it.
  auto revoked = ann_.invoke("remote_control_revoke", {{"windowId", *token}, {"controllerId", viv_.identity}});
  ASSERT_TRUE(revoked) << revoked.error() << ann_.report();
  events = client.events(1);
  auto released = of_kind(events, "key", false);
  ASSERT_EQ(released.size(), 1u) << describe(events) << report();
  EXPECT_EQ(released[0].detail, held);
  // Ann's side shows the control as stopped.
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& s : statuses_seen(*ann_.page))
          if (s.value("status", json::Json()) == "stopped" && s.value("windowId", json::Json()) == *token &&
              s.value("message", json::Json()) == "Remote control stopped")
            return true;
        return false;
      },
      10s))
      << ann_.report();

  // Viv's control page records every banner it shows from here on: the
  // banner clears itself after 3 s.
  ASSERT_TRUE(control_page->evaluate(
      "window.__bannersSeen = [];"
      "new MutationObserver(() => { const b = document.querySelector('.banner');"
      " if (b) window.__bannersSeen.push(b.dataset.status + '|' + (b.querySelector('.detail')?.textContent ?? '')); })"
      ".observe(document.body, { subtree: true, childList: true, characterData: true }); true"));

  // After the revoke Viv's click and key reach nothing.
  ASSERT_TRUE(viv_input.key("keyUp", "b", "KeyB", 66, 0));
  ASSERT_TRUE(viv_input.click(0.5, 0.5));
  ASSERT_TRUE(viv_input.key("keyDown", "c", "KeyC", 67, 0, "c"));
  ASSERT_TRUE(viv_input.key("keyUp", "c", "KeyC", 67, 0));
  std::this_thread::sleep_for(600ms);
  events = client.events();
  EXPECT_TRUE(events.empty()) << describe(events) << report();
  // The key was an enveloped input: its refusal comes back and shows.
  EXPECT_TRUE(
      page_shows(*control_page, "window.__bannersSeen.includes('requestFailed|Remote input was not accepted.')", 10s))
      << control_page->evaluate("JSON.stringify(window.__bannersSeen)").value_or(json::Json()).dump() << report();

  // Viv is given control again; then Ann stops sharing, which takes the
  // control with it, and Ann's side shows that too.
  const int actives = count_in(viv_.report(), "reported status 'active' for window");
  // Ann's revoke was told to her own pages only (no page of hers offers it:
  // it is the command alone), so Viv's header still counts her in control
  // and its menu offers to stop; she stops, then asks again.
  auto stopped_own = viv_picks_in_control_menu(*token, "Stop remote control");
  ASSERT_TRUE(stopped_own) << stopped_own.error();
  auto viv_header = viv_.page_at("compositor/surface.html?windowId=" + std::to_string(*token), 10s);
  ASSERT_NE(viv_header, nullptr) << report();
  ASSERT_TRUE(viv_.shows(*viv_header, "!document.querySelector('.modes .segment.control[aria-pressed=\"true\"]')", 10s))
      << "Viv's header stayed in control mode after she stopped" << report();
  auto asked = viv_asks_for_control(*token);
  ASSERT_TRUE(asked) << asked.error();
  ASSERT_TRUE(page_shows(*consent, "document.querySelector('button.allow')", 20s)) << ann_.report();
  ASSERT_TRUE(consent->click("button.allow"));
  ASSERT_TRUE(eventually([&] { return count_in(viv_.report(), "reported status 'active' for window") > actives; }, 20s))
      << report();
  auto unshared = ann_.stop_share(*token);
  ASSERT_TRUE(unshared) << unshared.error() << ann_.report();
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& s : statuses_seen(*ann_.page))
          if (s.value("status", json::Json()) == "stopped" && s.value("windowId", json::Json()) == *token &&
              s.value("message", json::Json()) == "Remote control stopped because sharing ended.")
            return true;
        return false;
      },
      10s))
      << ann_.report();
}

}  // namespace
}  // namespace tavix::test
