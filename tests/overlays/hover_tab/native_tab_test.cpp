// The hover tab's native rules on a small fake window system: the validity
// of an attachment, the placement beside and right above the source with
// its read-back, the fail-closed hides, and the drag along the edge.

#include "overlays/hover_tab/native_tab.hpp"

#include <gtest/gtest.h>

#include "fake_tab_windows.hpp"
#include "share/capture/capture_target.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/recording_events.hpp"

namespace tavix::hover_tab_test {
namespace {

using namespace hover_tab;

// The literal 501 is repeated in the expected log text "source_hwnd=501" below, so the two have to
// change together.
constexpr NativeWindow kSource = 501;

// The hover tab's generation, presentation, drag and attachment are reached through free functions
// and outlive a test, so the fixture resets them on both sides of it. The fakes are plain members
// and start fresh with each test.
class NativeTab : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_for_testing();
    reset_native_tab_for_testing();
    windows.windows[kSource] = FakeWindow{};
    // The owner registered here, 100, is what an attachment is later checked against. A fake
    // window that reports another pid, such as 333, no longer counts as the registered source.
    token = capture::capture_targets().register_window(kSource, 100).value();
  }
  void TearDown() override {
    // The capture registry is not covered by the two resets, so the token has to be handed back
    // here or the registration would stay behind for the next test.
    capture::capture_targets().release(token);
    reset_native_tab_for_testing();
    reset_for_testing();
  }

  // Builds a new environment on each call, but the fakes behind it are the fixture's own. A test
  // can therefore change `windows`, `store` or `shared_id` between two calls and the next call
  // sees it.
  TabEnv env() {
    TabEnv e{windows};
    e.events = &events;
    e.is_shared = [this](std::uint32_t id) { return id == shared_id; };
    e.wake_overlay_tracker = [this] { ++wakes; };
    e.perimeter = [this] { return store.current; };
    e.set_perimeter = [this](double p) { return store.set(p); };
    e.save_perimeter = [this](double p) { return store.save(p); };
    return e;
  }

  // What the hover tracker does when the pointer rests on the source.
  std::uint64_t present() {
    auto e = env();
    // One generation is used for both the attachment and the published update. Publishing is
    // refused once the counter has moved on, and a reconciliation needs the two to agree. Nothing
    // is emitted here: the first "hover-tab-update" event comes from the reconciliation, which
    // also adds the tab's position and the shared flag.
    const auto g = next_generation();
    EXPECT_TRUE(attach_native_tab(e, token, kSource, g));
    HoverTabUpdate u;
    u.window_id = token;
    u.frame = {200, 100, 400, 300};
    u.source_owner_pid = 100;
    EXPECT_TRUE(publish_if_current(u, g));
    return g;
  }
  // The default frame is the one that `present` publishes. An empty frame stands for a source
  // whose frame could not be read, which is a reason to hide.
  bool reconcile(std::optional<WindowFrame> frame = WindowFrame{200, 100, 400, 300}) {
    auto e = env();
    return reconcile_native_tab(e, kSource, frame);
  }
  Result<double> drag(HoverTabDragPhase phase, std::optional<std::uint64_t> t, double p) {
    auto e = env();
    return drag_hover_tab(e, phase, token, t, p);
  }
  // Uses the same placement function as the code under test, so the tests check that its result is
  // applied and read back, not its arithmetic. The work area of 1920 by 1080 and the scale of 1.0
  // have to agree with what the fake source reports.
  WindowFrame expected_rect(double p, WindowFrame source = {200, 100, 400, 300}) {
    auto placed = physical_tab_placement(source, {0, 0, 1920, 1080}, 1.0, p).value();
    return {placed.x, placed.y, placed.width, placed.height};
  }

  FakeTabWindows windows;
  test::RecordingEvents events;
  FakePerimeterStore store;
  std::uint32_t token = 0;
  std::uint32_t shared_id = 0;
  int wakes = 0;
};

TEST_F(NativeTab, AttachingChecksTheRegistryAndTheWindowAndReadsTheSourcesUser) {
  auto e = env();
  EXPECT_FALSE(attach_native_tab(e, token, kSource + 1, 1)) << "the token names another window";
  EXPECT_FALSE(attach_native_tab(e, token + 1000, kSource, 1)) << "unknown token";
  windows.tab_exists = false;
  EXPECT_FALSE(attach_native_tab(e, token, kSource, 1)) << "no tab window";
  windows.tab_exists = true;
  windows.windows[kSource].viewable = false;
  EXPECT_FALSE(attach_native_tab(e, token, kSource, 1)) << "minimised source";
  // The four refusals must leave no trace: no attachment is stored and the overlay tracker is not
  // woken.
  EXPECT_FALSE(attachment_snapshot());
  EXPECT_EQ(wakes, 0);

  windows.windows[kSource].viewable = true;
  auto a = attach_native_tab(e, token, kSource, 7).value();
  // The fields are the source, the tab window, the generation, the token, the owner's pid and the
  // elevated flag. The flag is false here because the source belongs to the same user.
  EXPECT_EQ(a, (NativeAttachment{kSource, FakeTabWindows::kTab, 7, token, 100, false}));
  EXPECT_EQ(attachment_snapshot(), a);
  EXPECT_EQ(wakes, 1) << "the sharer overlay tracker is asked for a pass";

  windows.windows[kSource].foreign = true;
  EXPECT_TRUE(attach_native_tab(e, token, kSource, 8)->elevated);
  test::LogCapture logs;
  // An unknown user is handled like a foreign one: the attachment is marked elevated, so the tab
  // will go on top of everything, and the guess is logged once.
  windows.windows[kSource].foreign = std::nullopt;
  EXPECT_TRUE(attach_native_tab(e, token, kSource, 9)->elevated);
  EXPECT_EQ(logs.count("source integrity unavailable; using topmost fallback token=" + std::to_string(token) +
                       " source_hwnd=501"),
            1u);

  EXPECT_EQ(detach_native_tab(e)->generation, 9u);
  EXPECT_FALSE(attachment_snapshot());
  // The attachments above were given 7, 8 and 9 by hand, which does not touch the counter. The
  // detach is the first thing in this test to advance it, from 0 to 1.
  EXPECT_EQ(generation(), 1u) << "a detach advances the generation";
  EXPECT_FALSE(detach_native_tab(e));
}

TEST_F(NativeTab, AnAttachmentHoldsOnlyWhileItsWindowDoes) {
  // Each row breaks one condition; the next reconciliation hides the tab.
  const std::vector<std::pair<std::string, std::function<void(FakeTabWindows&)>>> rows = {
      {"source closed", [](FakeTabWindows& w) { w.windows[kSource].exists = false; }},
      {"source minimised", [](FakeTabWindows& w) { w.windows[kSource].viewable = false; }},
      {"handle reused by another process", [](FakeTabWindows& w) { w.windows[kSource].pid = 333; }},
      {"owner unknown", [](FakeTabWindows& w) { w.windows[kSource].pid = std::nullopt; }},
      {"no frame", [](FakeTabWindows& w) { w.windows[kSource].frame = std::nullopt; }},
      {"scale below one", [](FakeTabWindows& w) { w.windows[kSource].scale = 0.5; }},
      {"no work area", [](FakeTabWindows& w) { w.windows[kSource].work_area = std::nullopt; }},
      {"tab window gone", [](FakeTabWindows& w) { w.tab_exists = false; }},
  };
  for (const auto& [name, breakit] : rows) {
    SCOPED_TRACE(name);
    // Each row starts from a whole source and a new attachment, so a condition broken by an
    // earlier row cannot be what makes this one fail.
    windows.windows[kSource] = FakeWindow{};
    windows.tab_exists = true;
    present();
    ASSERT_TRUE(reconcile());
    ASSERT_TRUE(windows.tab_visible);
    auto a = *attachment_snapshot();
    auto e = env();
    // Checked before and after the break on the same snapshot, so the change in the window alone
    // turns the answer.
    EXPECT_TRUE(is_valid(e, a));
    breakit(windows);
    EXPECT_FALSE(is_valid(e, a));
    const int places = windows.places;
    // The frame passed in is still the good default one, also in the row where the window has lost
    // its frame. The refusal therefore comes from checking the attachment again and not from the
    // argument.
    reconcile();
    EXPECT_EQ(windows.places, places) << "nothing is placed";
    // When the tab window itself is gone there is nothing left to hide, so its visibility is not
    // checked in that row.
    if (windows.tab_exists) {
      EXPECT_FALSE(windows.tab_visible);
    }
  }
}

TEST_F(NativeTab, ReconcilingPlacesTheTabRightAboveItsSourceOnceAndFollowsAMove) {
  // Set before the first reconciliation, since the shared flag in the emitted update is taken from
  // `is_shared`.
  shared_id = token;
  const auto g = present();
  EXPECT_TRUE(reconcile());
  EXPECT_EQ(windows.tab_rect_now, expected_rect(0.375));
  EXPECT_EQ(windows.stacked_above, std::optional<NativeWindow>(kSource));
  auto updates = events.named("hover-tab-update");
  ASSERT_EQ(updates.size(), 1u);
  const auto& u = updates[0].payload;
  EXPECT_EQ(u["windowId"], token);
  EXPECT_EQ(u["frame"]["x"], 200);
  EXPECT_EQ(u["sourceOwnerPid"], 100);
  EXPECT_EQ(u["side"], "right");
  EXPECT_EQ(u["shared"], true);
  EXPECT_EQ(u["presentationGeneration"], g);
  EXPECT_EQ(u["tabX"], double(expected_rect(0.375).x));

  EXPECT_TRUE(reconcile());
  EXPECT_EQ(events.named("hover-tab-update").size(), 1u) << "an unchanged placement emits nothing";

  // The fake window and the frame passed in are moved together, as they would be for a real move
  // of the source.
  windows.windows[kSource].frame = WindowFrame{300, 150, 400, 300};
  EXPECT_TRUE(reconcile(WindowFrame{300, 150, 400, 300}));
  EXPECT_EQ(windows.tab_rect_now, expected_rect(0.375, {300, 150, 400, 300}));
  ASSERT_EQ(events.named("hover-tab-update").size(), 2u);
  EXPECT_EQ(events.named("hover-tab-update")[1].payload["frame"]["x"], 300);
}

TEST_F(NativeTab, ASourceOfAnotherUserPutsTheTabOnTopOfEverything) {
  // Has to come before `present`, because the user is read when the tab is attached and kept in
  // the attachment.
  windows.windows[kSource].foreign = true;
  present();
  EXPECT_TRUE(reconcile());
  // There are two levels of optional here. An empty outer one means that nothing was placed, and
  // an empty inner one means placed with no window to sit above, which is the topmost case.
  ASSERT_TRUE(windows.stacked_above);
  EXPECT_FALSE(*windows.stacked_above) << "on top of all, not beside the source";
}

TEST_F(NativeTab, ReconcilingWithAnOldGenerationOrAnotherSourceDoesNothing) {
  present();
  next_generation();  // a hide or a newer attachment meanwhile
  // The attachment is still there and its window is still good, so only the generation can cause
  // this refusal.
  EXPECT_FALSE(reconcile());
  auto e = env();
  EXPECT_FALSE(reconcile_native_tab(e, kSource + 1, WindowFrame{1, 1, 10, 10}));
  EXPECT_EQ(windows.places, 0);
  EXPECT_TRUE(events.events().empty());
}

TEST_F(NativeTab, EveryPlacementFailureHidesTheTabAndLogsWhy) {
  // The hide itself fails in each row, so the reason shows in its warning.
  struct Row {
    std::string reason;
    std::function<void(FakeTabWindows&)> breakit;
    std::optional<WindowFrame> frame = WindowFrame{200, 100, 400, 300};
  };
  const std::vector<Row> rows = {
      {"source frame unavailable", [](FakeTabWindows&) {}, std::nullopt},
      {"no safe work-area placement",
       [](FakeTabWindows& w) {
         w.windows[kSource].work_area = WindowFrame{0, 0, 30, 30};
       }},
      {"native placement verification failed", [](FakeTabWindows& w) { w.adjust = 1; }},
      {"source z-order anchor unavailable", [](FakeTabWindows& w) { w.windows[kSource].anchor_known = false; }},
      {"source-relative placement failed", [](FakeTabWindows& w) { w.fail_place = true; }},
      {"native attachment identity is stale", [](FakeTabWindows& w) { w.windows[kSource].pid = 7; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    // Clears the switches of the row before, `fail_hide` among them. The new attachment is made
    // while the source is still whole, and the break follows it, because a source with the wrong
    // pid could not be attached at all.
    windows = FakeTabWindows{};
    windows.windows[kSource] = FakeWindow{};
    present();
    windows.tab_visible = true;  // shown before
    windows.fail_hide = true;
    row.breakit(windows);
    test::LogCapture logs;
    EXPECT_FALSE(reconcile(row.frame));
    EXPECT_EQ(logs.count("fail-closed native tab hide failed token=" + std::to_string(token) + " reason=" + row.reason +
                         ": BadWindow"),
              1u);
    // The events are not cleared between rows, so this covers the rows run so far and not just the
    // current one.
    EXPECT_TRUE(events.named("hover-tab-update").empty());
  }
}

TEST_F(NativeTab, AHideDuringThePlacementPublishesNothing) {
  present();
  // The attachment's lock is held across the placement, so a detach waits;
  // a hide's new generation does not.
  windows.during_place = [] { next_generation(); };
  // The tab has been placed by the time the generation moves on, but the publish that follows is
  // for the old generation and is refused, so the whole reconciliation reports failure.
  EXPECT_FALSE(reconcile());
  EXPECT_TRUE(events.named("hover-tab-update").empty());
}

TEST_F(NativeTab, RetargetingMovesTheAttachmentToTheReissuedTokenOfTheSameWindow) {
  present();
  auto e = env();
  const auto before = generation();
  auto [moved, fresh] = capture::capture_targets().reissue(token);
  ASSERT_TRUE(moved);
  (void)capture::capture_targets().take_reissue_notice(token);
  EXPECT_FALSE(retarget_attachment(e, token + 12345, fresh)) << "the slot does not follow that token";
  auto rebound = retarget_attachment(e, token, fresh).value();
  EXPECT_EQ(rebound.window_id, fresh);
  // The rebound attachment gets a generation of its own, so work begun for the old token can no
  // longer publish.
  EXPECT_EQ(rebound.generation, before + 1);
  EXPECT_EQ(attachment_snapshot(), rebound);

  const auto other = capture::capture_targets().register_window(777, 100).value();
  // The other window exists in the fake too, so the refusal is about its being a different window
  // from the attached 501 and not about a missing one.
  windows.windows[777] = FakeWindow{};
  EXPECT_FALSE(retarget_attachment(e, fresh, other)) << "another window";
  EXPECT_EQ(attachment_snapshot(), rebound);
  // The fixture releases only the first token, so the tokens made in this test are released by
  // hand.
  capture::capture_targets().release(other);
  capture::capture_targets().release(fresh);
}

// ---- The drag ----

TEST_F(NativeTab, ADragMovesTheTabAlongTheEdgeAndSavesOnlyOnCommit) {
  present();
  ASSERT_TRUE(reconcile());
  // A begin answers with the stored position and ignores the one passed in: 0 is given and 0.375
  // comes back.
  EXPECT_EQ(drag(HoverTabDragPhase::begin, 5, 0).value(), 0.375);
  EXPECT_TRUE(drag_in_progress());
  EXPECT_EQ(drag(HoverTabDragPhase::update, 5, 0.125).value(), 0.125);
  EXPECT_EQ(windows.tab_rect_now, expected_rect(0.125));
  EXPECT_EQ(store.current, 0.125);
  EXPECT_EQ(store.saved, 0.375) << "an update saves nothing";
  auto last = events.named("hover-tab-update").back().payload;
  EXPECT_EQ(last["side"], "top");
  EXPECT_EQ(last["presentationGeneration"], generation());

  // A reconciliation of the sharer overlay tracker moves nothing meanwhile.
  const int places = windows.places;
  EXPECT_FALSE(reconcile());
  EXPECT_EQ(windows.places, places);

  // Positions wrap round the perimeter, where 1 is a full turn. -0.25 becomes 0.75, and the 1.5 of
  // the commit below becomes 0.5.
  EXPECT_EQ(drag(HoverTabDragPhase::update, 5, -0.25).value(), 0.75);
  EXPECT_EQ(drag(HoverTabDragPhase::commit, 5, 1.5).value(), 0.5);
  EXPECT_EQ(store.saved, 0.5);
  EXPECT_EQ(windows.tab_rect_now, expected_rect(0.5));
  // Both marks have to be cleared when a drag ends. While a drag is in progress the hover tracker
  // is frozen, so a mark left set would keep the tab on screen.
  EXPECT_FALSE(drag_in_progress());
  EXPECT_FALSE(drag_active());
}

TEST_F(NativeTab, DragReplies) {
  present();
  ASSERT_TRUE(reconcile());
  EXPECT_EQ(drag(HoverTabDragPhase::begin, std::nullopt, 0).error(), "hover-tab drag token is missing");
  EXPECT_EQ(drag(HoverTabDragPhase::update, std::nullopt, 0).error(), "hover-tab drag token is missing");
  EXPECT_EQ(drag(HoverTabDragPhase::update, 5, 0).error(), "hover-tab drag is no longer active");
  // Moves the stored position away from 0.375, so that the results below can tell the start of the
  // drag from the default.
  store.current = 0.625;
  EXPECT_EQ(drag(HoverTabDragPhase::cancel, std::nullopt, 0.1).value(), 0.625) << "a query of the stored position";
  EXPECT_EQ(windows.places, 1) << "and nothing moves";

  ASSERT_TRUE(drag(HoverTabDragPhase::begin, 5, 0));
  EXPECT_EQ(drag(HoverTabDragPhase::update, 6, 0.2).error(), "hover-tab drag token is stale");
  EXPECT_TRUE(find_drag(token, 5)) << "the drag is left as it was";
  // A position that is not a number falls back to 0.375. It cannot be the start of this drag,
  // which is 0.625.
  EXPECT_EQ(drag(HoverTabDragPhase::update, 5, std::numeric_limits<double>::quiet_NaN()).value(), 0.375);
  EXPECT_EQ(drag(HoverTabDragPhase::update, 5, 0.9).value(), 0.9);
  // The 0 passed in is ignored: a cancel answers with the start, 0.625, and places the tab there
  // again.
  EXPECT_EQ(drag(HoverTabDragPhase::cancel, 5, 0).value(), 0.625);
  EXPECT_EQ(store.current, 0.625) << "a cancel puts the start back";
  EXPECT_EQ(windows.tab_rect_now, expected_rect(0.625));
  EXPECT_FALSE(drag_in_progress());

  // Without a token or a drag, a commit is a plain move that is saved.
  EXPECT_EQ(drag(HoverTabDragPhase::commit, std::nullopt, 0.25).value(), 0.25);
  EXPECT_EQ(store.saved, 0.25);
}

TEST_F(NativeTab, ADragWhoseTargetGoesOrWhoseSaveFailsPutsTheStartBack) {
  present();
  ASSERT_TRUE(reconcile());
  ASSERT_TRUE(drag(HoverTabDragPhase::begin, 5, 0));
  ASSERT_TRUE(drag(HoverTabDragPhase::update, 5, 0.1));
  store.fail_save = true;
  // The write error is passed on as it is, but only after the position and the tab have gone back
  // to where the drag began.
  EXPECT_EQ(drag(HoverTabDragPhase::commit, 5, 0.1).error(),
            "writing share-preferences.json.tmp: No space left on device");
  EXPECT_EQ(store.current, 0.375);
  EXPECT_EQ(windows.tab_rect_now, expected_rect(0.375)) << "the tab is back at the start";
  EXPECT_FALSE(drag_active());
  EXPECT_FALSE(drag_in_progress());

  store.fail_save = false;
  // A new drag under another token can begin at once, which shows that the failed commit left
  // nothing behind.
  ASSERT_TRUE(drag(HoverTabDragPhase::begin, 8, 0));
  ASSERT_TRUE(drag(HoverTabDragPhase::update, 8, 0.2));
  windows.windows[kSource].exists = false;  // the source is closed
  EXPECT_EQ(drag(HoverTabDragPhase::commit, 8, 0.2).error(), "hover-tab target is stale");
  // The position goes back to the start, from 0.2 to 0.375, although there is no source left to
  // place the tab beside.
  EXPECT_EQ(store.current, 0.375);
  EXPECT_FALSE(drag_active());
  EXPECT_FALSE(drag_in_progress());
  EXPECT_EQ(drag(HoverTabDragPhase::begin, 9, 0).error(), "hover-tab target is stale");
}

TEST_F(NativeTab, AFailedStepHidesTheTabAndEndsTheDrag) {
  present();
  ASSERT_TRUE(reconcile());
  ASSERT_TRUE(drag(HoverTabDragPhase::begin, 5, 0));
  windows.adjust = 3;  // the window system puts the tab elsewhere
  EXPECT_EQ(drag(HoverTabDragPhase::update, 5, 0.2).error(), "hover-tab native placement failed");
  // Unlike a failed save, a failed placement does not move the tab back: where it stands is not
  // confirmed, so it is hidden. The stored position still returns to the start.
  EXPECT_FALSE(windows.tab_visible);
  EXPECT_FALSE(drag_active());
  EXPECT_FALSE(drag_in_progress());
  EXPECT_EQ(store.current, 0.375);
}

}  // namespace
}  // namespace tavix::hover_tab_test
