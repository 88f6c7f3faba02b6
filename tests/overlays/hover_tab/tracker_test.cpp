// The hover tracker tick by tick on a small fake window system: what it
// presents, when it keeps the tab, the grace between a window and its tab,
// and every way it hides.

#include "overlays/hover_tab/tracker.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fake_tab_windows.hpp"
#include "share/capture/capture_target.hpp"
#include "share/capture/target_catalog.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/recording_events.hpp"

namespace tavix::hover_tab_test {
namespace {

using namespace hover_tab;

// The first three windows are set up for every test. The own main window and the own view are put
// on screen only by the rows that need them.
constexpr NativeWindow kApp = 501, kOther = 502, kTool = 503, kOwnMain = 504, kOwnView = 505;

// Top-level windows, topmost first, and the pointer.
class FakeTrackerWindows final : public TrackerWindows {
 public:
  struct Top {
    NativeWindow window;
    WindowFrame frame;
    bool tool = false;
    // This process's own: its main window, or a view (a region window).
    bool own = false;
    bool view = false;
  };
  // The order decides which window is hit. `set_frame` appends at the bottom, which does no harm
  // as its three windows do not overlap. A window meant to cover another has to be inserted at the
  // front.
  std::vector<Top> tops;
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer;
  bool throw_on_describe = false;

  std::optional<std::pair<std::int32_t, std::int32_t>> cursor() override { return pointer; }
  // The right and bottom edges do not belong to a window. The app spans x from 200 to 599, so a
  // pointer at 600 or 605 is already outside it.
  std::optional<NativeWindow> root_window_at(std::int32_t x, std::int32_t y) override {
    for (const auto& t : tops)
      if (x >= t.frame.x && y >= t.frame.y && x < t.frame.x + t.frame.width && y < t.frame.y + t.frame.height)
        return t.window;
    return std::nullopt;
  }
  std::optional<NativeWindow> foreground() override { return std::nullopt; }
  std::optional<platform::window_info::WindowInfo> describe(NativeWindow w) override {
    // Stands for a window system that fails in the middle of a tick. The exception goes through
    // the tracker's own code before anything catches it.
    if (throw_on_describe) throw std::runtime_error("the window system went away");
    for (const auto& t : tops)
      if (t.window == w) {
        platform::window_info::WindowInfo info;
        // 42 plays the part of this process. The tab, the own main window and the own view belong
        // to it, and the other windows belong to 100, the owner they are registered with.
        info.process_id = w == FakeTabWindows::kTab || t.own || t.view ? 42 : 100;
        info.own_process_id = 42;
        info.is_view_window = t.view;
        info.is_own_window = t.own;
        info.frame = platform::window_info::WindowFrame{t.frame.x, t.frame.y, t.frame.width, t.frame.height};
        info.visible = true;
        info.tool_window = t.tool;
        return info;
      }
    return std::nullopt;
  }
  std::vector<MonitorRect> monitors() override { return {{{0, 0, 1920, 1080}, 1.0}}; }
};

class Tracker : public ::testing::Test {
 public:
  void SetUp() override {
    reset_for_testing();
    reset_native_tab_for_testing();
    set_frame(kApp, {200, 100, 400, 300});
    set_frame(kOther, {1000, 100, 400, 300});
    set_frame(kTool, {1000, 600, 200, 200}, true);
    env.events = &events;
    // 0.375 puts the tab on the right side, which is why the gap and the tab itself are looked for
    // just right of x = 600 in the tests below.
    env.perimeter = [] { return 0.375; };
    hooks.in_room = [this] { return in_room; };
    hooks.own_tab_windows = [] { return std::vector<NativeWindow>{FakeTabWindows::kTab}; };
    hooks.reset = [] { (void)reset_hover_tab(nullptr); };
    // Only records the generation it is given, so a test can check how often a hide was asked for
    // and for which presentation.
    hooks.hide_window_if_current = [this](std::uint64_t g) { hides.push_back(g); };
    hooks.retarget = [this](std::uint32_t o, std::uint32_t n) { return retarget_attachment(env, o, n); };
    hooks.draw_active = [](std::uint32_t) { return false; };
    hooks.menu_open = [this] { return menu; };
  }
  void TearDown() override {
    for (auto t : registered()) capture::capture_targets().release(t);
    reset_native_tab_for_testing();
    reset_for_testing();
  }
  void set_frame(NativeWindow w, WindowFrame f, bool tool = false) {
    // The frame goes to both fakes, since the tracker finds the window in one and the tab is
    // placed from the other. With only one of them changed, the two would disagree about where the
    // source is.
    windows.windows[w].frame = f;
    // Removes the old entry first, or the pointer could still hit the window at its former place.
    std::erase_if(fake.tops, [w](const auto& t) { return t.window == w; });
    fake.tops.push_back({w, f, tool});
  }
  std::vector<std::uint32_t> registered() {
    std::vector<std::uint32_t> out;
    // Asks the registry for a token for all five windows, also those a test never touched, so that
    // TearDown can release them without knowing which were used. A window that gets no token is
    // skipped.
    for (auto w : {kApp, kOther, kTool, kOwnMain, kOwnView})
      if (auto t = capture::capture_targets().register_window(w, 100)) out.push_back(*t);
    return out;
  }
  void point(std::int32_t x, std::int32_t y) { fake.pointer = {{x, y}}; }
  std::size_t count(std::string_view name) { return events.named(name).size(); }

  FakeTabWindows windows;
  FakeTrackerWindows fake;
  test::RecordingEvents events;
  TabEnv env{windows};
  TrackerHooks hooks;
  std::vector<std::uint64_t> hides;
  bool in_room = true;
  bool menu = false;
};

TEST_F(Tracker, ARestingPointerPresentsOnceAndAMoveOrResizePresentsAgain) {
  HoverTracker t(env, fake, hooks);
  point(300, 200);
  // The first tick presents and the other four find nothing changed. 16 milliseconds is the pace
  // while the tracker is following the pointer.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.tick(), std::chrono::milliseconds(16));
  ASSERT_EQ(count("hover-tab-update"), 1u);
  auto first = events.named("hover-tab-update")[0].payload;
  EXPECT_EQ(first["frame"]["x"], 200);
  EXPECT_EQ(first["side"], "right");
  EXPECT_EQ(first["sourceOwnerPid"], 100);
  ASSERT_TRUE(attachment_snapshot());
  EXPECT_EQ(attachment_snapshot()->source_window, kApp);

  // The app moves by 20 and grows by 20 between two ticks, with the pointer still over it. It is
  // presented again under a newer generation, with no hide in between.
  set_frame(kApp, {220, 100, 400, 320});
  t.tick();
  ASSERT_EQ(count("hover-tab-update"), 2u);
  auto second = events.named("hover-tab-update")[1].payload;
  EXPECT_EQ(second["frame"]["height"], 320);
  EXPECT_GT(second["presentationGeneration"].get<std::uint64_t>(),
            first["presentationGeneration"].get<std::uint64_t>());
  EXPECT_EQ(count("hover-tab-hide"), 0u);
}

TEST_F(Tracker, AShareStartingOrStoppingUnderARestingPointerUpdatesTheStoredPresentation) {
  std::optional<std::uint32_t> shared_token;
  // The token is not known until the first update carries it. Until then the optional is empty and
  // equals no id, so nothing counts as shared.
  env.is_shared = [&](std::uint32_t id) { return shared_token == id; };
  HoverTracker t(env, fake, hooks);
  point(300, 200);
  t.tick();
  ASSERT_EQ(count("hover-tab-update"), 1u);
  const auto first = events.named("hover-tab-update")[0].payload;
  const auto token = first["windowId"].get<std::uint32_t>();
  EXPECT_EQ(first["shared"], false);

  shared_token = token;
  t.tick();
  t.tick();
  ASSERT_EQ(count("hover-tab-update"), 2u) << "one update for the change, none while it holds";
  const auto second = events.named("hover-tab-update")[1].payload;
  EXPECT_EQ(second["shared"], true);
  EXPECT_EQ(second["presentationGeneration"], first["presentationGeneration"]) << "the same presentation";
  ASSERT_TRUE(current_presentation());
  EXPECT_TRUE(current_presentation()->shared) << "what a page mounting now reads";

  shared_token.reset();
  t.tick();
  ASSERT_EQ(count("hover-tab-update"), 3u);
  EXPECT_EQ(events.named("hover-tab-update")[2].payload["shared"], false);
  EXPECT_FALSE(current_presentation()->shared);
}

TEST_F(Tracker, TheGapToTheTabKeepsItForEightTicksThenItHides) {
  HoverTracker t(env, fake, hooks);
  point(300, 200);
  t.tick();
  test::LogCapture logs;
  // The app ends at x = 600, so 605 is 5 pixels past it. At 16 milliseconds a tick, eight ticks
  // give the pointer about 128 milliseconds to reach the tab, and the ninth one hides it.
  point(605, 250);  // right of the window, in the gap by the tab
  for (int i = 0; i < 8; ++i) t.tick();
  EXPECT_EQ(count("hover-tab-hide"), 0u);
  EXPECT_TRUE(t.tracking());
  t.tick();
  EXPECT_EQ(count("hover-tab-hide"), 1u);
  EXPECT_EQ(logs.count("windows_hover: cursor left window -- hiding tab"), 1u);
  EXPECT_FALSE(current_presentation());
  EXPECT_FALSE(attachment_snapshot());
  ASSERT_EQ(hides.size(), 1u);
  // The hide advances the generation before it calls the hook. A call that carried the older
  // number would look out of date to whoever compares it with the current one.
  EXPECT_EQ(hides[0], generation()) << "the GUI-thread hide carries the newest generation";
  for (int i = 0; i < 5; ++i) t.tick();
  EXPECT_EQ(count("hover-tab-hide"), 1u) << "nothing presented, nothing hidden again";
}

TEST_F(Tracker, WhatCannotBeFollowedHidesAtOnce) {
  struct Row {
    std::string name;
    std::function<void(Tracker&)> go;
  };
  const std::vector<Row> rows = {
      {"a tool window", [](Tracker& f) { f.point(1100, 700); }},
      {"the bare desktop far away", [](Tracker& f) { f.point(1800, 1000); }},
      {"no pointer", [](Tracker& f) { f.fake.pointer.reset(); }},
      // Our own windows are not followed: the main window is never offered,
      // and a view is offered for a region share, not for the tab, also
      // where the catalogue has no record of it under the pointer.
      {"our own main window",
       [](Tracker& f) {
         // The point 260, 160 lies inside the app as well, so the tab would stay if the tracker
         // looked past the topmost window. The four values after the window are its frame and the
         // tool and own marks.
         f.fake.tops.insert(f.fake.tops.begin(), {kOwnMain, {250, 150, 100, 100}, false, true});
         f.point(260, 160);
       }},
      {"our own view that the catalogue misses",
       [](Tracker& f) {
         f.fake.tops.insert(f.fake.tops.begin(), {kOwnView, {250, 150, 100, 100}, false, false, true});
         f.point(260, 160);
       }},
      {"a catalogued view",
       [](Tracker& f) {
         // No window is added in this row. The topmost one at the pointer is still the app, so the
         // catalogue record alone has to end the tracking.
         capture::TargetRecord r;
         r.token = 4242;
         r.frame = {250, 150, 50, 50};
         capture::target_catalog().upsert(r);
         f.point(260, 160);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    events.clear();
    HoverTracker t(env, fake, hooks);
    point(300, 200);
    t.tick();
    ASSERT_EQ(count("hover-tab-update"), 1u);
    row.go(*this);
    // A single tick is enough to hide in these rows. The grace of eight ticks is for the gap by
    // the tab and must not apply here.
    t.tick();
    EXPECT_EQ(count("hover-tab-hide"), 1u);
    EXPECT_FALSE(current_presentation());
    t.tick();
    t.tick();
    EXPECT_EQ(count("hover-tab-hide"), 1u);
    EXPECT_EQ(count("hover-tab-update"), 1u) << "nothing else presented";
    capture::target_catalog().remove(4242);
    // The next row starts with the pointer at 300, 200, which is inside the 250 to 350 by 150 to
    // 250 of these windows. Left in place, they would cover the app and nothing would be
    // presented.
    std::erase_if(fake.tops, [](const auto& top) { return top.window == kOwnMain || top.window == kOwnView; });
  }
}

TEST_F(Tracker, ThePointerOnTheTabKeepsItAndADragOrTheMenuFreezesEverything) {
  HoverTracker t(env, fake, hooks);
  point(300, 200);
  t.tick();
  fake.tops.insert(fake.tops.begin(), {FakeTabWindows::kTab, {600, 230, 40, 40}});
  point(610, 240);
  // Twenty ticks are far more than the grace of eight, so the tab is kept because the pointer is
  // on it and not because time is left.
  for (int i = 0; i < 20; ++i) t.tick();
  EXPECT_EQ(count("hover-tab-hide"), 0u) << "the tab is our own window: kept, no grace used up";
  EXPECT_EQ(count("hover-tab-update"), 1u);

  menu = true;
  // This spot hides the tab at once when nothing holds it, so only the open menu, and after it the
  // drag, can be what keeps it.
  point(1800, 1000);
  for (int i = 0; i < 20; ++i) t.tick();
  EXPECT_EQ(count("hover-tab-hide"), 0u);
  menu = false;
  // Set before the next tick, so there is no tick between the menu and the drag in which the hide
  // could happen.
  set_drag_in_progress(true);
  for (int i = 0; i < 20; ++i) t.tick();
  EXPECT_EQ(count("hover-tab-hide"), 0u);
  set_drag_in_progress(false);
  // The freeze only puts the hide off. The pointer is still far away, so the first tick after the
  // drag hides the tab.
  t.tick();
  EXPECT_EQ(count("hover-tab-hide"), 1u);
}

TEST_F(Tracker, OutsideARoomItHidesOnceAndOnlyWaits) {
  HoverTracker t(env, fake, hooks);
  point(300, 200);
  t.tick();
  test::LogCapture logs;
  in_room = false;
  // Outside a room the tracker slows down from 16 to 64 milliseconds. Four ticks give one hide and
  // one log line of each kind, as only the change is acted on.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(t.tick(), std::chrono::milliseconds(64));
  EXPECT_EQ(count("hover-tab-hide"), 1u);
  EXPECT_EQ(logs.count("windows_hover: suppressed -- not in a room (pill only appears while in a meeting)"), 1u);
  EXPECT_EQ(logs.count("windows_hover: not in a room -- hiding tab"), 1u);
  in_room = true;
  t.tick();
  EXPECT_EQ(logs.count("windows_hover: in a room -- pill tracking active"), 1u);
  // The pointer has not moved, and the first tick back in a room still presents the window again:
  // leaving had cleared the presentation.
  EXPECT_EQ(count("hover-tab-update"), 2u);
}

TEST_F(Tracker, AReissuedTokenIsRepublishedAndAStaleOneHides) {
  HoverTracker t(env, fake, hooks);
  point(300, 200);
  t.tick();
  const auto old = *t.current_token();
  auto [moved, fresh] = capture::capture_targets().reissue(old);
  ASSERT_TRUE(moved);
  // The window stays the same and only its token changes, so the tab is carried over in one tick:
  // the attachment, the update and the generation all move to the new token without a hide.
  t.tick();
  ASSERT_EQ(count("hover-tab-update"), 2u);
  auto u = events.named("hover-tab-update")[1].payload;
  EXPECT_EQ(u["windowId"], fresh);
  EXPECT_EQ(u["shared"], false);
  EXPECT_EQ(u["presentationGeneration"], generation());
  EXPECT_EQ(attachment_snapshot()->window_id, fresh);
  EXPECT_EQ(count("hover-tab-hide"), 0u);

  test::LogCapture logs;
  // Released without a reissue, the token has no successor to follow. The same tick then hides the
  // tab, registers the window again and presents it, which makes the third update.
  capture::capture_targets().release(fresh);
  t.tick();
  EXPECT_EQ(logs.count("windows_hover: cached target token is stale -- reacquiring"), 1u);
  EXPECT_EQ(count("hover-tab-hide"), 1u);
  EXPECT_EQ(count("hover-tab-update"), 3u) << "picked up again under a fresh token";
  EXPECT_NE(*t.current_token(), fresh);
}

TEST_F(Tracker, AStoredPresentationOfAnotherIdIsPresentedAfreshThoughTheWindowStaysPut) {
  // As left by a follow to a reissued id whose publish lost to a newer
  // generation: the window has not moved, so only the id tells them apart.
  HoverTracker t(env, fake, hooks);
  point(300, 200);
  t.tick();
  const auto token = *t.current_token();
  auto stale = current_presentation();
  ASSERT_TRUE(stale);
  stale->window_id = token + 1000;
  // Differs from what `is_shared` would say, so the check below shows that the whole presentation
  // was replaced and not just its id.
  stale->shared = true;
  set_presentation(stale);
  t.tick();
  ASSERT_TRUE(current_presentation());
  EXPECT_EQ(current_presentation()->window_id, token);
  EXPECT_EQ(current_presentation()->shared, false);
  // Putting the stale presentation in place emits nothing, so the second update can only come from
  // the tick.
  ASSERT_EQ(count("hover-tab-update"), 2u);
  EXPECT_EQ(events.named("hover-tab-update")[1].payload["windowId"], token);
  EXPECT_EQ(count("hover-tab-hide"), 0u);
  t.tick();
  EXPECT_EQ(count("hover-tab-update"), 2u) << "presented once, then left alone";
}

TEST_F(Tracker, AFailingTickHidesTheTabBeforeTheTrackerStops) {
  HoverTracker t(env, fake, hooks);
  point(300, 200);
  t.tick();
  ASSERT_TRUE(current_presentation());
  test::LogCapture logs;
  fake.throw_on_describe = true;
  // The width goes from 400 to 401, so the failing tick also has a change of the window in front
  // of it.
  set_frame(kApp, {200, 100, 401, 300});
  std::atomic<bool> running{true};
  int sleeps = 0;
  // The error must not leave `run`. It is caught and logged, the tab is hidden, `running` is
  // cleared and the loop ends before its first sleep. Without the hide, the tab would stay on
  // screen with no tracker left to remove it.
  t.run(running, [&](std::chrono::milliseconds) { ++sleeps; });
  EXPECT_FALSE(running.load());
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(logs.count("windows_hover: tracker iteration panicked: the window system went away -- stopping tracker"),
            1u);
  EXPECT_EQ(count("hover-tab-hide"), 1u);
  ASSERT_EQ(hides.size(), 1u);
  EXPECT_FALSE(current_presentation());
  EXPECT_FALSE(attachment_snapshot());
}

}  // namespace
}  // namespace tavix::hover_tab_test
