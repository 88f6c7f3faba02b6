// Region windows and their commands, over the fake shell; the windows' X
// ids are those of real test-client windows on Xvfb, and placement is
// driven with XTest.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/region_commands.hpp"
#include "commands/windows.hpp"
#include "fake_shell.hpp"
#include "session/state/session_state.hpp"
#include "share/capture/capture_target.hpp"
#include "share/capture/desktop.hpp"
#include "share/capture/target_catalog.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"
#include "x_input.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

TEST(RegionWindow, NamesAndCascade) {
  // Line breaks become spaces and the ends are trimmed, the no-break space included. Missing,
  // empty and blank names all become "User", and 100 letters are cut to 80.
  const struct {
    std::optional<std::string> in;
    std::string out;
  } names[] = {
      {"  Ann\nLee  ", "Ann Lee"},
      {std::nullopt, "User"},
      {"", "User"},
      {" \r\n ", "User"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {"Zoë\u00A0", "Zoë"},
  };
  for (const auto& n : names) EXPECT_EQ(region_window::clean_user_name(n.in), n.out) << n.out;
  // The offset grows by 24 and starts over after five windows: 1, 2 and 3 give 144, 168 and 192,
  // then 5 gives 120 and 6 is back at 144.
  const std::pair<std::uint32_t, int> cascade[] = {{1, 144}, {2, 168}, {3, 192}, {5, 120}, {6, 144}};
  for (auto [n, pos] : cascade) EXPECT_EQ(region_window::cascade_position(n), pos) << n;
  // The last argument asks for a placement, which shows only in the page's query; the label is
  // made from the number alone.
  auto spec = region_window::window_spec(3, "Tavix View: Ann #3", true);
  EXPECT_EQ(spec.label, "region-window-3");
  EXPECT_EQ(spec.page, "region-window.html?placing=1");
  EXPECT_EQ(spec.width, 640);
  EXPECT_EQ(spec.min_width, 160);
  EXPECT_TRUE(spec.always_on_top && spec.transparent && spec.resizable);
  // The window starts hidden, so it does not flash up before it has been positioned.
  EXPECT_FALSE(spec.decorations || spec.visible || spec.shadow);
}

// Joins the fake shell's window records to one real X window owned by a test client. Placement
// runs in the background against the X server, so the tests poll for its effects instead of
// checking once.
class RegionCommands : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be checked
    // here before going on without a display.
    if (IsSkipped() || HasFatalFailure()) return;
    commands::register_commands(dispatcher_, services_);
    // The calls are made in the name of "main", and it also serves as a window that exists but is
    // not a region.
    shell::WindowSpec main;
    main.label = "main";
    ASSERT_TRUE(shell_.create_window(main));
    // Asked at call time, so a test can create its client after SetUp. Without a client there is
    // no id, which one test uses. It runs under the shell's mutex and so touches only client_.
    shell_.x_id_source = [this](const std::string&) -> std::optional<std::uint32_t> {
      if (!client_ || !client_->ok()) return std::nullopt;
      return client_->window();
    };
  }
  CallOutcome call(const std::string& name, const std::string& args = "{}") { return caller_.call(name, args, "main"); }
  static std::string label_of(const CallOutcome& c) { return json::Json::parse(c.value).get<std::string>(); }
  // 0 stands for "no such selector"; the tests check for it before they use the token.
  std::uint32_t token_of(const std::string& label) {
    return capture::target_catalog().find_by_selector_label(label).second;
  }
  bool emitted(const std::string& name, const std::string& label) {
    // The payload is compared as exact text, so an event for another region window does not count.
    for (const auto& e : shell_.events())
      if (e.name == name && e.text() == "{\"selectorLabel\":\"" + label + "\"}") return true;
    return false;
  }
  // Tries every 10 ms and once more after the deadline, so a slow machine gets a last chance. The
  // condition can run many times and must bear being repeated.
  template <class F>
  bool eventually(F f, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return f();
  }
  // Declared before shell_, so it is destroyed after it: the shell's x_id_source reads this
  // pointer.
  std::unique_ptr<XTestClient> client_;
  FakeShell shell_;
  services::Services services_;
  commands::Dispatcher dispatcher_;
  Caller caller_{shell_, dispatcher_};
};

// Follows one region window through its whole life: open, refresh, refused calls, close. The label
// and token from the opening are used throughout.
TEST_F(RegionCommands, OpenRegistersResolveRefreshesCloseUnregisters) {
  client_ = std::make_unique<XTestClient>(640, 400, 300, 200);
  ASSERT_TRUE(client_->ok());
  auto opened = call("open_region_window", R"({"userName": "  Ann\nLee  "})");
  ASSERT_TRUE(opened.ok) << opened.value;
  const auto label = label_of(opened);
  ASSERT_EQ(label.rfind("region-window-", 0), 0u);
  // The prefix has 14 characters, so "region-window-7" gives 7. The number is read back and not
  // assumed to be 1, and the title and position are then worked out from it.
  const auto n = static_cast<std::uint32_t>(std::stoul(label.substr(14)));
  auto w = shell_.window(label);
  EXPECT_EQ(w.spec.title, "Tavix View: Ann Lee #" + std::to_string(n));
  EXPECT_EQ(w.spec.page, "region-window.html");
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(w.x, region_window::cascade_position(n));
  const auto token = token_of(label);
  ASSERT_NE(token, 0u);
  auto rec = capture::target_catalog().get(token);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->title, w.spec.title);
  // The client was placed at x 300, while the shell's record was moved to the cascade position, so
  // this shows that the frame is read from the X window and not from the shell.
  EXPECT_EQ(rec->frame.x, 300);
  EXPECT_EQ(rec->frame.width, 640);
  EXPECT_EQ(capture::capture_targets().resolve(token)->key.handle, client_->window());
  // Opened without followCursor, so no placement was started.
  EXPECT_EQ(call("region_placement_active", "{\"windowLabel\": \"" + label + "\"}").value, "false");

  // The frame follows the window at the next resolve.
  client_->send("resize 500 300");
  // The client handles the resize in its own time, so each round syncs again and looks at the
  // width until the new one is seen.
  ASSERT_TRUE(eventually([&] {
    call("sync_region_window_frame", "{\"windowLabel\": \"" + label + "\"}");
    return capture::target_catalog().get(token)->frame.width == 500;
  }));
  EXPECT_EQ(token_of(label), token) << "a registered window keeps its token";

  // The first two labels do not have the form of a region window, "main" even though that window
  // is open. The third has the right form but no window behind it, and gets a different error.
  const struct {
    std::string label, error;
  } bad[] = {
      {"settings", "region window: invalid window label"},
      {"main", "region window: invalid window label"},
      {"region-window-999999", "region window: selector is no longer open"},
  };
  for (const auto& b : bad) {
    auto r = call("sync_region_window_frame", "{\"windowLabel\": \"" + b.label + "\"}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "\"" + b.error + "\"") << b.label;
  }
  // Outside a room a region share is refused by name, and the region
  // window still hears its options again.
  if (!shell_.state().has<session::SessionState>()) shell_.state().manage(std::make_shared<session::SessionState>());
  // Events are never cleared, so the search below starts after the ones that opening the window
  // had already sent.
  const auto options_before = shell_.events().size();
  auto refused = call("toggle_region_share", "{\"windowLabel\": \"" + label + "\"}");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "\"not in a room\"");
  bool reemitted = false;
  const auto after = shell_.events();
  for (std::size_t i = options_before; i < after.size(); ++i)
    reemitted = reemitted || after[i].name == "region-view-options-changed";
  EXPECT_TRUE(reemitted);
  // Drawing depends on an active share, and the toggle above was refused.
  auto draw = call("set_region_draw_active", "{\"windowLabel\": \"" + label + "\", \"active\": true}");
  EXPECT_EQ(draw.value, "\"Tavix View must be actively shared before Draw can change\"");
  // The toolbar's state resolves the label like every region command.
  auto options = call("region_view_options_state", "{\"windowLabel\": \"" + label + "\"}");
  ASSERT_TRUE(options.ok) << options.value;
  // Parsed instead of compared as text, because only these two of the toolbar's values matter
  // here.
  EXPECT_EQ(json::Json::parse(options.value)["shareActive"], false);
  EXPECT_EQ(json::Json::parse(options.value)["priority"], "automatic");
  EXPECT_EQ(call("region_view_options_state", R"({"windowLabel": "settings"})").value,
            "\"region window: invalid window label\"");
  EXPECT_EQ(call("region_ai_chat_stop", "{\"windowLabel\": \"" + label + "\"}").value, "false");

  EXPECT_EQ(call("close_region_window", "{\"windowLabel\": \"" + label + "\"}").value, "null");
  // Closing has to undo three things: the shell window, the catalog record and the capture target.
  // One left behind would let the old token still lead somewhere.
  EXPECT_FALSE(shell_.has_window(label));
  EXPECT_FALSE(capture::target_catalog().get(token));
  EXPECT_FALSE(capture::capture_targets().resolve(token)) << "a stale token cannot be captured again";
  // A region command must not be able to close another window of the app, so the label is checked
  // first.
  EXPECT_EQ(call("close_region_window", R"({"windowLabel": "main"})").value, "\"region window: invalid window label\"");
}

TEST_F(RegionCommands, AWindowDestroyedAnyWayLosesItsRegistration) {
  client_ = std::make_unique<XTestClient>(300, 200, 10, 10);
  ASSERT_TRUE(client_->ok());
  const auto label = label_of(call("open_region_window"));
  const auto token = token_of(label);
  ASSERT_NE(token, 0u);
  // Closed through the shell and not by the region command. FakeShell::close runs the destroy
  // handlers before it returns, so the checks can follow without waiting.
  ASSERT_TRUE(shell_.close(label));
  EXPECT_FALSE(capture::target_catalog().get(token));
  EXPECT_FALSE(capture::capture_targets().resolve(token));
}

// Each document the region window's page loads, a reload after its
// renderer died among them, is given the controller as the grants stand,
// with the identity that tells the name apart; the events that name the
// controller came before it and are gone.
TEST_F(RegionCommands, EachDocumentOfTheRegionPageIsGivenItsControllerAsTheGrantsStand) {
  client_ = std::make_unique<XTestClient>(300, 200, 10, 10);
  ASSERT_TRUE(client_->ok());
  // The sources are shared by the whole process. They are saved here and put back at the end,
  // since the lambdas below refer to the local `grants`.
  const auto saved = capture::region_view_sources().snapshot();
  std::vector<std::string> grants;
  capture::region_view_sources().update([&](capture::RegionViewSources& s) {
    s.is_shared = [](std::uint32_t) { return true; };
    // Captured by reference, so assigning to `grants` later changes what the next page load sees.
    s.controllers = [&](std::uint32_t) { return grants; };
    s.participant_display_name = [](std::string_view id) -> std::optional<std::string> {
      // Has the same display name as the user who opens the region, so the name alone could not
      // tell the two apart.
      if (id == "mallory") return "Ann";
      if (id == "bob") return "Bob";
      return std::nullopt;
    };
  });
  const auto label = label_of(call("open_region_window", R"({"userName": "Ann"})"));
  // A copy of the callback kept in the window's spec. It can still be called after the window is
  // closed, when window(label) would throw.
  const auto loaded = shell_.window(label).spec.on_page_loaded;
  ASSERT_TRUE(loaded);
  // Plays one page load and returns the script it caused. The count before and after tells a new
  // script from an old one that merely is the last.
  const auto script_of_load = [&](bool ok) {
    const auto before = shell_.scripts().size();
    loaded(ok);
    const auto after = shell_.scripts();
    return after.size() == before ? std::string("(none)") : after.back();
  };
  grants = {"mallory"};
  EXPECT_EQ(
      script_of_load(true),
      R"(window.__tavixRegionControlState?.({"active":true,"controllerName":"Ann","controllerIdentity":"mallory"});)");
  EXPECT_EQ(script_of_load(false), "(none)") << "a page that failed to load has nothing to be given";
  // With two controllers no single identity fits, so the name becomes a general text and the
  // identity null.
  grants = {"mallory", "bob"};
  EXPECT_EQ(
      script_of_load(true),
      R"(window.__tavixRegionControlState?.({"active":true,"controllerName":"Multiple participants","controllerIdentity":null});)");
  // An empty list is still sent, as inactive, so a reloaded page does not have to guess.
  grants = {};
  EXPECT_EQ(script_of_load(true),
            R"(window.__tavixRegionControlState?.({"active":false,"controllerName":null,"controllerIdentity":null});)");
  EXPECT_EQ(call("close_region_window", "{\"windowLabel\": \"" + label + "\"}").value, "null");
  EXPECT_EQ(script_of_load(true), "(none)") << "a closed region has no token";
  capture::region_view_sources().update([&](capture::RegionViewSources& s) { s = saved; });
}

// client_ is left unset, so x_id_source gives no id. The shell window has been created by then,
// which is why the failure has to take it away again.
TEST_F(RegionCommands, OpenFailsCleanlyWithoutANativeWindow) {
  // No X id: the window is closed again and no placement mark stays.
  auto r = call("open_region_window", R"({"followCursor": true})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "\"region window: native HWND unavailable: the window has no X id\"");
  // Searching backwards from position 0 can only match at the start, so npos means that the label
  // does not begin with the region prefix.
  for (const auto& l : shell_.window_labels()) EXPECT_EQ(l.rfind("region-window-", 0), std::string::npos) << l;
}

TEST_F(RegionCommands, PlacementFollowsThePointerSettlesOnAFreshPressAndEscapeCancels) {
  // The window is 200 by 100, so centring it on the pointer at 700,500 puts its corner at 600,450;
  // `centred` subtracts the same halves.
  client_ = std::make_unique<XTestClient>(200, 100, 0, 0);
  ASSERT_TRUE(client_->ok());
  // The pointer is moved first, so the placement has a known position to start from.
  ASSERT_TRUE(xtest_move(700, 500));
  // A button already held when the placement starts does not drop it.
  ASSERT_TRUE(xtest_button(1, true));
  auto opened = call("open_region_window", R"({"followCursor": true})");
  ASSERT_TRUE(opened.ok) << opened.value;
  const auto label = label_of(opened);
  EXPECT_EQ(shell_.window(label).spec.page, "region-window.html?placing=1");
  EXPECT_EQ(call("region_placement_active", "{\"windowLabel\": \"" + label + "\"}").value, "true");
  auto centred = [&](int x, int y) {
    // Asks the X server and not the shell's record, so this checks where the window really went.
    auto r = capture::x11_desktop().window_rect(client_->window());
    return r && r->x == x - 100 && r->y == y - 50;
  };
  EXPECT_TRUE(eventually([&] { return centred(700, 500) && shell_.window(label).visible; }));
  // That something does not happen cannot be polled for, so the test allows 100 ms for a wrong
  // settle to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(emitted("region-placement-settled", label));
  // Letting go of the button that was already down must not settle either: the window goes on
  // following to 900,600.
  ASSERT_TRUE(xtest_button(1, false));
  ASSERT_TRUE(xtest_move(900, 600));
  EXPECT_TRUE(eventually([&] { return centred(900, 600); }));

  // A fresh press settles; the placement ends when the button goes up.
  ASSERT_TRUE(xtest_button(1, true));
  // Settled comes with the press and released with the button going up; between the two the
  // placement still counts as active, which the next lines check.
  EXPECT_TRUE(eventually([&] { return emitted("region-placement-settled", label); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(call("region_placement_active", "{\"windowLabel\": \"" + label + "\"}").value, "true");
  EXPECT_FALSE(emitted("region-placement-released", label));
  ASSERT_TRUE(xtest_button(1, false));
  EXPECT_TRUE(eventually([&] { return emitted("region-placement-released", label); }));
  EXPECT_EQ(call("region_placement_active", "{\"windowLabel\": \"" + label + "\"}").value, "false");
  EXPECT_TRUE(centred(900, 600)) << "the window stays where it was dropped";
  EXPECT_TRUE(shell_.has_window(label));

  // Escape cancels a placement: the window is closed and unregistered.
  auto second = label_of(call("open_region_window", R"({"followCursor": true})"));
  // Taken while the window is still registered, since the label leads nowhere after the cancel.
  const auto token = token_of(second);
  ASSERT_NE(token, 0u);
  // Escape is sent only once the window is visible, when the placement is known to be running.
  EXPECT_TRUE(eventually([&] { return shell_.window(second).visible; }));
  ASSERT_TRUE(xtest_escape(true));
  EXPECT_TRUE(eventually([&] { return !shell_.has_window(second); }));
  // Lets the key go again, so it is not left down on the X server for a later test.
  ASSERT_TRUE(xtest_escape(false));
  EXPECT_FALSE(capture::target_catalog().get(token));
  // For a window that is already gone this question answers false and not an error.
  EXPECT_EQ(call("region_placement_active", "{\"windowLabel\": \"" + second + "\"}").value, "false");
}

}  // namespace
}  // namespace tavix::test
