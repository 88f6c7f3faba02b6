// The sharer overlays' placement on a small fake window system: the decision
// table, the record after each action, the fallback to the capture's own
// border, and the failure paths.

#include <gtest/gtest.h>

#include "overlays/registry/placement.hpp"
#include "tavix_test/log_capture.hpp"

namespace tavix::overlays::registry {
namespace {

// The two handles are arbitrary but distinct, and they come back as overlay_hwnd=500 and
// source_hwnd=70 in the expected log lines.
constexpr NativeWindow kOverlay = 500;
constexpr NativeWindow kSource = 70;
const Frame kFrame{100, 100, 400, 300};

// Stands in for the window system: the flags give the answers to its queries, and each requested
// action is recorded as text. It holds one overlay and ignores the handles it is given.
class FakeWindows final : public OverlayWindows {
 public:
  bool overlay_exists = true;
  bool overlay_visible = false;
  bool above_source = true;
  bool in_top_band = true;
  bool iconic = false;
  bool fail_runs = false;
  // Fails hides alone, while fail_runs fails every action.
  bool fail_hides = false;
  std::vector<std::string> runs;
  int fallback_requests = 0;

  bool exists(NativeWindow) override { return overlay_exists; }
  // A destroyed overlay is never visible, whatever its flag says.
  bool visible(NativeWindow) override { return overlay_exists && overlay_visible; }
  bool owned_by(NativeWindow, NativeWindow) override { return above_source; }
  bool topmost(NativeWindow) override { return in_top_band; }
  bool source_iconic(NativeWindow) override { return iconic; }
  Result<void> run(NativeWindow, bool topmost, const StackingAction& a) override {
    // Recorded before the failure check, so an attempt that fails is in the list as well.
    runs.push_back(action_text(a) + (topmost ? " topmost" : ""));
    if (fail_runs || (fail_hides && a.kind == ActionKind::hide)) return fail("BadWindow");
    // Only an action that succeeds changes the visibility, and the next pass sees that change as
    // it would with a real window.
    if (a.kind == ActionKind::show) overlay_visible = true;
    if (a.kind == ActionKind::hide) overlay_visible = false;
    return {};
  }
  // The first request is reported as queued and later ones as not, which is where queued=true and
  // queued=false in the logs come from.
  bool request_system_indicator_fallback(std::uint32_t) override { return ++fallback_requests == 1; }
};

StackingAction act(ActionKind k, std::optional<Frame> f = std::nullopt) { return {k, f}; }

TEST(OverlayPlacement, DecisionTable) {
  // The fields are the source's frame, whether the overlay can be placed and whether its stacking
  // is as it should be.
  const PlacementProbe placeable{kFrame, true, true};
  const PlacementProbe unplaceable{kFrame, false, true};
  const PlacementProbe frameless{std::nullopt, false, true};
  const PlacementProbe out_of_band{kFrame, true, false};
  const AppliedPlacement shown{kFrame, true};
  // The first keeps the size and the second the corner. The third changes both: it grows by 10 up
  // and to the left while the right and bottom edges stay at 500 and 400.
  const Frame moved{150, 90, 400, 300}, resized{100, 100, 500, 300}, both{90, 90, 410, 310};
  struct Case {
    const char* what;
    PlacementProbe probe;
    std::optional<AppliedPlacement> record;
    bool visible;
    bool display;
    std::optional<StackingAction> want;
  };
  // An overlay that can't be placed is hidden only if it is visible now; the record alone isn't
  // enough. One without a record is shown even if it is already visible. Otherwise the frame is
  // compared with the recorded one and the narrowest action that covers the difference is chosen.
  // Only displays get an action for their stacking.
  const Case cases[] = {
      {"minimised while shown", unplaceable, shown, true, false, act(ActionKind::hide)},
      {"no frame while shown", frameless, shown, true, false, act(ActionKind::hide)},
      {"not placeable, not shown", unplaceable, shown, false, false, std::nullopt},
      {"never applied", placeable, std::nullopt, true, false, act(ActionKind::show, kFrame)},
      {"restored", placeable, AppliedPlacement{kFrame, false}, false, false, act(ActionKind::show, kFrame)},
      {"unchanged", placeable, shown, true, false, std::nullopt},
      {"dragged", PlacementProbe{moved, true, true}, shown, true, false, act(ActionKind::move_only, moved)},
      {"resized at the right edge", PlacementProbe{resized, true, true}, shown, true, false,
       act(ActionKind::resize_only, resized)},
      {"resized at the top-left corner", PlacementProbe{both, true, true}, shown, true, false,
       act(ActionKind::geometry_only, both)},
      {"display out of the band", out_of_band, shown, true, true, act(ActionKind::display_topmost_only)},
      {"display out of the band, moved", PlacementProbe{moved, true, false}, shown, true, true,
       act(ActionKind::display_frame_and_topmost, moved)},
      {"display in the band, moved", PlacementProbe{moved, true, true}, shown, true, true,
       act(ActionKind::move_only, moved)},
      {"window out of its place: no z-order action", out_of_band, shown, true, false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(c.probe, c.record, c.visible, c.display), c.want) << c.what;
}

TEST(OverlayPlacement, RecordAfterEachAction) {
  const PlacementProbe probe{kFrame, true, true};
  const Frame other{1, 2, 3, 4};
  EXPECT_EQ(updated_record(std::nullopt, act(ActionKind::show, other), probe), (AppliedPlacement{other, true}));
  // Placing the overlay marks it as shown, even if the record before said otherwise.
  EXPECT_EQ(updated_record(AppliedPlacement{kFrame, false}, act(ActionKind::move_only, other), probe),
            (AppliedPlacement{other, true}));
  // Raising alone doesn't move the overlay, so the recorded frame stays and the probe's is used
  // only when there is no record.
  EXPECT_EQ(updated_record(AppliedPlacement{other, true}, act(ActionKind::display_topmost_only), probe),
            (AppliedPlacement{other, true}));
  EXPECT_EQ(updated_record(std::nullopt, act(ActionKind::display_topmost_only), probe),
            (AppliedPlacement{kFrame, true}));
  // A hide keeps the last frame and just clears the shown mark.
  EXPECT_EQ(updated_record(AppliedPlacement{other, true}, act(ActionKind::hide), probe),
            (AppliedPlacement{other, false}));
  EXPECT_EQ(updated_record(std::nullopt, act(ActionKind::hide), PlacementProbe{}), (AppliedPlacement{}));
  EXPECT_EQ(action_text(act(ActionKind::move_only, Frame{1, -2, 3, 4})),
            "MoveOnly { frame: WindowFrame { x: 1, y: -2, width: 3, height: 4 } }");
  EXPECT_EQ(action_text(act(ActionKind::hide)), "Hide");
}

TEST(OverlayPlacement, ProbeOfWindowsDisplaysAndPassiveOverlays) {
  FakeWindows w;
  w.overlay_visible = true;
  auto p = probe_placement(w, kOverlay, kSource, false, false, kFrame);
  // An ordinary overlay has proven stacking when it is owned by its source. A passive one isn't
  // asked for that, and a display's overlay must be in the topmost band instead.
  EXPECT_TRUE(p.placeable);
  EXPECT_TRUE(p.stacking_proven);
  w.above_source = false;
  EXPECT_FALSE(probe_placement(w, kOverlay, kSource, false, false, kFrame).stacking_proven);
  EXPECT_TRUE(probe_placement(w, kOverlay, kSource, false, true, kFrame).stacking_proven);  // passive
  w.in_top_band = false;
  EXPECT_FALSE(probe_placement(w, kOverlay, 0, true, false, kFrame).stacking_proven);
  w.iconic = true;
  p = probe_placement(w, kOverlay, kSource, false, false, kFrame);
  EXPECT_FALSE(p.placeable);
  // The overlay still isn't owned by its source here, but a minimised source skips that check, so
  // minimising can't look like lost stacking.
  EXPECT_TRUE(p.stacking_proven);
  EXPECT_TRUE(probe_placement(w, kOverlay, 0, true, false, kFrame).placeable);  // a display is never iconic
  w.iconic = false;
  // A frame one pixel wide is too small to carry an overlay.
  EXPECT_FALSE(probe_placement(w, kOverlay, kSource, false, false, Frame{0, 0, 1, 300}).placeable);
  EXPECT_FALSE(probe_placement(w, kOverlay, kSource, false, false, std::nullopt).placeable);
}

// Each test acts on window 7 in the shared registry, which is cleared before and after it.
class Placement : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_for_testing();
    set_handle(7, kOverlay);
    set_label(7, overlay_label(7));
  }
  void TearDown() override { clear_for_testing(); }
  // What presentation leaves: the overlay shown at its source's frame.
  void present(bool custom) {
    // The last flag says that the overlay draws the border itself; it is the one that makes a
    // failure ask for the capture's border.
    set_readiness(7, {true, true, custom});
    // Record and fake window have to agree, or the first pass would find a difference and act on
    // it.
    set_applied_placement(7, {kFrame, true});
    w.overlay_visible = true;
  }
  // One pass: probe the current state, then act on it. Tests change the fake or the frame and call
  // this again.
  void place(bool display = false, bool passive = false) {
    auto probe = probe_placement(w, kOverlay, kSource, display, passive, frame);
    apply_placement(w, 7, kOverlay, kSource, display, passive, probe);
  }
  FakeWindows w;
  std::optional<Frame> frame = kFrame;
  test::LogCapture logs;
};

TEST_F(Placement, AnOverlayFollowsItsSourceThroughMinimiseAndRestore) {
  present(true);
  place();  // unchanged: no call at all
  frame = Frame{130, 100, 400, 300};
  place();
  w.iconic = true;
  place();
  // A second pass while minimised does nothing more, since the overlay is already hidden; the list
  // below has a single Hide.
  place();
  w.iconic = false;
  place();
  EXPECT_EQ(w.runs, (std::vector<std::string>{
                        "MoveOnly { frame: WindowFrame { x: 130, y: 100, width: 400, height: 300 } }",
                        "Hide",
                        "Show { frame: WindowFrame { x: 130, y: 100, width: 400, height: 300 } }",
                    }));
  EXPECT_EQ(applied_placement(7), (AppliedPlacement{Frame{130, 100, 400, 300}, true}));
  EXPECT_EQ(w.fallback_requests, 0);  // a minimised source is no reason to distrust the overlay
  EXPECT_EQ(logs.count("windows share overlay: placement state window=7 action=Hide"), 1u);
}

TEST_F(Placement, ABorderOverlayThatCanNoLongerBeTrustedAsksForTheCapturesBorderEachPass) {
  present(true);
  w.overlay_exists = false;  // someone else closed it
  place();
  place();
  // The request is repeated on each pass for as long as the finding lasts, even when it is no
  // longer queued.
  EXPECT_EQ(w.fallback_requests, 2);
  EXPECT_EQ(logs.count("windows share overlay: ordinary sharer overlay HWND was destroyed window=7 source_hwnd=70 "
                       "overlay_hwnd=500"),
            2u);
  EXPECT_EQ(logs.count("requested system indicator fallback window=7 queued=true reason="), 1u);
  EXPECT_EQ(logs.count("requested system indicator fallback window=7 queued=false reason="), 1u);
  EXPECT_TRUE(w.runs.empty());  // nothing placed while distrusted

  struct Case {
    bool exists, visible, above;
    const char* reason;
  };
  // The overlay exists in both rows, and each breaks one other condition.
  const Case cases[] = {{true, true, false, "ordinary sharer overlay lost its source owner"},
                        {true, false, true, "ordinary sharer overlay became hidden"}};
  for (const auto& c : cases) {
    w.overlay_exists = c.exists;
    w.overlay_visible = c.visible;
    w.above_source = c.above;
    logs.clear();
    place();
    EXPECT_EQ(logs.count(c.reason), 2u) << c.reason;  // the finding and the request
  }

  // While drawing mode is being switched a brief hide is no reason.
  set_draw_applying(7, true);
  // The last row left the overlay hidden, which would lead to a request on the next pass if
  // drawing mode weren't being switched.
  const int before = w.fallback_requests;
  place();
  EXPECT_EQ(w.fallback_requests, before);
  set_draw_applying(7, false);

  // Without the border nothing is asked.
  set_readiness(7, {true, true, false});
  place();
  EXPECT_EQ(w.fallback_requests, before);
}

TEST_F(Placement, FailedActions) {
  // A border overlay asks for the capture's border.
  present(true);
  // Only the height differs from the recorded frame, so the pass picks a resize, and that is the
  // action named in the failure log.
  frame = Frame{100, 100, 400, 310};
  w.fail_runs = true;
  place();
  EXPECT_EQ(w.fallback_requests, 1);
  // The record keeps the old frame after a failure, so a later pass finds the same difference and
  // tries again.
  EXPECT_EQ(applied_placement(7), (AppliedPlacement{kFrame, true}));  // untouched
  EXPECT_EQ(logs.count("windows share overlay: native placement action failed window=7 source_hwnd=70 "
                       "overlay_hwnd=500 action=ResizeOnly { frame: WindowFrame { x: 100, y: 100, width: 400, "
                       "height: 310 } }: BadWindow"),
            1u);
  // A passive one is hidden and retired.
  set_readiness(7, {true, true, false});
  // The resize fails first and then the hide that follows it, so both the failure mark and the log
  // about the hide are there.
  place(false, true);
  EXPECT_TRUE(passive_failure(7));
  EXPECT_EQ(w.runs.back(), "Hide");
  EXPECT_EQ(logs.count("passive telepointer could not be hidden window=7 overlay_hwnd=500: BadWindow"), 1u);
  // An ordinary one simply tries again next pass.
  w.fail_runs = false;
  place();
  EXPECT_EQ(applied_placement(7), (AppliedPlacement{Frame{100, 100, 400, 310}, true}));
}

TEST_F(Placement, SwitchingTheBorderOffHidesOnceAndNeverAsksAgain) {
  present(true);
  set_draw_active(7, true);
  // The hide has to fail for this to mean anything: with a border overlay, a failed action would
  // otherwise lead to a request.
  w.fail_hides = true;  // even a failing hide must not ask for the fallback again
  disable_custom_indicator(w, 7);
  EXPECT_EQ(w.runs.back(), "Hide");
  EXPECT_EQ(w.fallback_requests, 0);
  // The border flag, the switched-off mark and the drawing mode change even though the hide
  // failed.
  EXPECT_FALSE(readiness(7)->custom);
  EXPECT_TRUE(indicator_off(7));
  EXPECT_FALSE(draw_active(7));
  EXPECT_EQ(logs.count("custom indicator disabled for window 7; using the WGC system indicator"), 1u);

  w.fail_hides = false;
  // The failed hide left the overlay visible, so a second call tries again.
  disable_custom_indicator(w, 7);
  EXPECT_EQ(w.runs.back(), "Hide");
  disable_custom_indicator(w, 7);  // now hidden: nothing more
  // One failed hide and one that worked; the third call adds none.
  EXPECT_EQ(std::count(w.runs.begin(), w.runs.end(), "Hide"), 2);
}

}  // namespace
}  // namespace tavix::overlays::registry
