// The hover tab's pure parts: the perimeter placement, the page payloads and
// the shared state's generation, drag registry and border colour.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "overlays/hover_tab/geometry.hpp"
#include "overlays/hover_tab/hover_core.hpp"
#include "overlays/hover_tab/payloads.hpp"
#include "overlays/hover_tab/perimeter.hpp"
#include "tavix_test/log_capture.hpp"

namespace tavix::hover_tab {
namespace {

// The edges lie at left 100, top 100, right 500 and bottom 400, and the expected numbers in the
// placement tests come from these.
const WindowFrame kFrame{100, 100, 400, 300};
// Bounds hold left, top, right and bottom, not a size. These lie too far out to move a tab, so the
// results show the perimeter rule alone.
const Bounds kFar{-10000, -10000, 10000, 10000};

// A position is a fraction of the way round, clockwise from the top left, with a quarter for each
// side however long it is. With a 40 wide tab and a margin of 4 the top runs from x 104 to 456, so
// 0.125 gives 104 + 0.5 * 352 = 280. The bottom runs right to left and the left side upwards, so
// 0.5 sits at x 456 and 0.75 at y 356.
TEST(HoverPerimeter, PositionsRoundTheWindow) {
  struct Case {
    double p;
    HoverTabSide side;
    double x, y;
  };
  // Positions outside 0 to 1 wrap: 1.0 equals 0 and -0.25 equals 0.75. NaN lands where 0.375 does,
  // half way down the right side.
  const Case cases[] = {
      {0, HoverTabSide::top, 104, 60},
      {0.125, HoverTabSide::top, 280, 60},
      {0.25, HoverTabSide::right, 500, 104},
      {0.375, HoverTabSide::right, 500, 230},
      {0.5, HoverTabSide::bottom, 456, 400},
      {0.75, HoverTabSide::left, 60, 356},
      {1.0, HoverTabSide::top, 104, 60},
      {-0.25, HoverTabSide::left, 60, 356},
      {std::nan(""), HoverTabSide::right, 500, 230},
      {0.25 - 1e-11, HoverTabSide::top, 456, 60},  // snapped to the corner
  };
  for (const auto& c : cases) {
    auto r = clamp_tab_position(7, kFrame, kFar, c.p, 40, 40);
    EXPECT_EQ(r.side, c.side) << c.p;
    // The tolerance has to stay this tight to show the corner snap: without it 0.25 - 1e-11 would
    // fall only about 1.4e-8 short of 456.
    EXPECT_NEAR(r.x, c.x, 1e-9) << c.p;
    EXPECT_NEAR(r.y, c.y, 1e-9) << c.p;
    EXPECT_EQ(r.attachment, HoverTabAttachment::outside) << c.p;
    EXPECT_EQ(r.window_id, 7u);
    EXPECT_EQ(r.width, 40);
  }
}

TEST(HoverPerimeter, BoundsPushTheTabInsetOnlyAcrossItsEdge) {
  // Outside, the tab's top would be at 60, above the bound of 80, so it moves inside and takes the
  // window's own top edge.
  auto r = clamp_tab_position(0, kFrame, {-10000, 80, 10000, 10000}, 0.125, 40, 40);
  EXPECT_EQ(r.attachment, HoverTabAttachment::inset);
  EXPECT_EQ(r.y, 100);
  EXPECT_EQ(r.x, 280);
  // The left bound only slides the tab from 104 to 200 along its edge. Its distance from the
  // window is unaffected, so the attachment doesn't change.
  r = clamp_tab_position(0, kFrame, {200, -10000, 10000, 10000}, 0, 40, 40);  // along the top: still outside
  EXPECT_EQ(r.attachment, HoverTabAttachment::outside);
  EXPECT_EQ(r.x, 200);
  EXPECT_EQ(r.y, 60);
  // The tab would end at 500 + 40 = 540, past the bound at 520, so it goes inside at 500 - 40 =
  // 460.
  r = clamp_tab_position(0, kFrame, {-10000, -10000, 520, 10000}, 0.375, 40, 40);  // no room right of it
  EXPECT_EQ(r.attachment, HoverTabAttachment::inset);
  EXPECT_EQ(r.x, 460);
  // A window narrower than the tab and its margins: every top position at L + m.
  for (double p : {0.0, 0.1, 0.2}) EXPECT_EQ(clamp_tab_position(0, {100, 100, 30, 300}, kFar, p, 40, 40).x, 104);
  // An unusable tab size counts as 40.
  for (double w : {0.0, -5.0, std::nan(""), double(INFINITY)})
    EXPECT_EQ(clamp_tab_position(0, kFrame, kFar, 0, w, w).width, 40);
}

TEST(HoverPerimeter, PhysicalPlacementAndSideOffset) {
  // Scale 1.5 turns the 40 wide tab into 60 and the margin of 4 into 6, hence x = 100 + 6 and y =
  // 100 - 60.
  auto p = physical_tab_placement(kFrame, {0, 0, 1920, 1080}, 1.5, 0).value();
  EXPECT_EQ(p.width, 60);
  EXPECT_EQ(p.height, 60);
  EXPECT_EQ(p.x, 106);  // margin 6
  EXPECT_EQ(p.y, 40);
  // A monitor 39 high can't hold a tab of 40, and the result is empty instead of a smaller tab. An
  // unusable scale or an empty window gives the same answer.
  EXPECT_FALSE(physical_tab_placement(kFrame, {0, 0, 1920, 39}, 1, 0));
  EXPECT_FALSE(physical_tab_placement(kFrame, {0, 0, 1920, 1080}, 0, 0));
  EXPECT_FALSE(physical_tab_placement(kFrame, {0, 0, 1920, 1080}, std::nan(""), 0));
  EXPECT_FALSE(physical_tab_placement({100, 100, 0, 300}, {0, 0, 1920, 1080}, 1, 0));

  struct Case {
    double p;
    HoverTabSide side;
    double offset;
  };
  // The offset is the share of the side counted from its left or top end, whichever way the
  // perimeter runs. So 0.8 is (0.8 - 0.75) * 4 = 0.2 along the left side from the bottom, which
  // reads as 0.8 from the top. No corner snap happens here: the last row keeps its 4e-11.
  const Case cases[] = {{0.625, HoverTabSide::bottom, 0.5},
                        {0.8, HoverTabSide::left, 0.8},
                        {0.3, HoverTabSide::right, 0.2},
                        {0.25 - 1e-11, HoverTabSide::top, 1 - 4e-11}};
  for (const auto& c : cases) {
    auto [side, offset] = side_offset(c.p);
    EXPECT_EQ(side, c.side) << c.p;
    EXPECT_NEAR(offset, c.offset, 1e-12) << c.p;
  }
}

TEST(HoverPayloads, UpdateForm) {
  HoverTabUpdate u;
  u.window_id = 7;
  u.frame = {1, 2, 3, 4};
  u.tab_x = std::nan("");
  u.tab_y = 2.5;
  u.perimeter_position = 0.5;
  u.side = HoverTabSide::bottom;
  u.attachment = HoverTabAttachment::inset;
  u.vertical_offset = 1;
  // The largest 64-bit value shows that the writer keeps the number whole; passing it through a
  // double would round it.
  u.presentation_generation = 18446744073709551615ull;
  // Absent and NaN values both come out as null with their keys kept, and a whole-numbered double
  // keeps its point, as in 1.0.
  EXPECT_EQ(json::dump(to_json(u)),
            R"({"windowId":7,"frame":{"x":1,"y":2,"width":3,"height":4},"sourceOwnerPid":null,"tabX":null,)"
            R"("tabY":2.5,"perimeterPosition":0.5,"side":"bottom","attachment":"inset","verticalOffset":1.0,)"
            R"("shared":false,"displayLike":false,"presentationGeneration":18446744073709551615})");
  EXPECT_EQ(describe(u.frame), "WindowFrame { x: 1, y: 2, width: 3, height: 4 }");

  auto other = u;
  // Equality leaves the generation out, so two updates that place the tab alike match even when
  // their generations differ. NaN is unequal to itself, which makes an update with a NaN
  // coordinate count as changed.
  other.presentation_generation = 1;
  EXPECT_FALSE(hover_placement_eq(u, other));  // tabX is NaN
  u.tab_x = other.tab_x = 3;
  EXPECT_TRUE(hover_placement_eq(u, other));
  other.source_owner_pid = 5;
  EXPECT_FALSE(hover_placement_eq(u, other));
}

TEST(HoverPayloads, ArgumentReaders) {
  auto frame = [](const char* text) { return decode_window_frame(json::parse_strict(text).value()); };
  // A frame may be a list of four in the order x, y, width, height, or an object with its keys in
  // any order and unknown ones ignored. The numbers must be whole and fit 32 signed bits, but a
  // size of zero passes.
  EXPECT_EQ(frame("[1,2,3,4]").value(), (WindowFrame{1, 2, 3, 4}));
  EXPECT_EQ(frame(R"({"height":4,"width":3,"y":2,"x":1,"other":"x"})").value(), (WindowFrame{1, 2, 3, 4}));
  EXPECT_EQ(frame("[-2147483648,0,2147483647,0]").value(), (WindowFrame{-2147483648, 0, 2147483647, 0}));
  const char* refused[] = {
      "[1,2,3]",   "[1,2,3,4,5]",   "[1.5,2,3,4]", "[2147483648,0,0,0]", R"({"x":1,"y":2,"width":3})",
      "\"frame\"", R"([1,2,3,"4"])"};
  for (const char* text : refused) EXPECT_FALSE(frame(text).has_value()) << text;
  // Too few and too many elements have different texts, so the two wrong counts are checked apart.
  EXPECT_NE(frame("[1,2,3]").error().find("struct WindowFrame with 4 elements"), std::string::npos);
  EXPECT_NE(frame("[1,2,3,4,5]").error().find("fewer elements in array"), std::string::npos);
  EXPECT_NE(frame("true").error().find("struct WindowFrame"), std::string::npos);

  auto phase = [](const char* text) { return decode_phase(json::parse_strict(text).value()); };
  // The phase is matched by its exact lower-case name; neither another case nor a number is taken.
  EXPECT_EQ(phase("\"commit\"").value(), HoverTabDragPhase::commit);
  EXPECT_FALSE(phase("\"Commit\""));
  EXPECT_FALSE(phase("2"));

  auto position = [](const char* text) { return decode_perimeter_position(json::parse_strict(text).value()); };
  // Whole numbers count as positions too, and the reader sets no range: -3 passes here, and
  // wrapping is left to the placement code.
  EXPECT_EQ(position("1").value(), 1.0);
  EXPECT_EQ(position("-3").value(), -3.0);
  EXPECT_EQ(position("0.25").value(), 0.25);
  EXPECT_FALSE(position("\"0.5\""));
  EXPECT_FALSE(position("null"));
}

class HoverCore : public ::testing::Test {
 protected:
  // The state under test belongs to free functions and outlives each test, so it is cleared on
  // both sides; the expected generations count up from 0.
  void SetUp() override { reset_for_testing(); }
  void TearDown() override { reset_for_testing(); }
  static HoverTabUpdate presented(std::uint32_t window_id) {
    HoverTabUpdate u;
    u.window_id = window_id;
    u.tab_x = 11;
    u.tab_y = 12;
    u.perimeter_position = 0.3;
    u.side = HoverTabSide::right;
    return u;
  }
  // Passed to begin_drag as the source of the start position, which the drag then carries as
  // start_perimeter_position.
  static double saved() { return 0.375; }
};

TEST_F(HoverCore, AStalePresentationNeverOverwritesALaterOne) {
  // The generation works as a ticket: a publish holds only while its number is still the newest,
  // so whoever takes the next one cancels the publishes before it.
  const auto g = next_generation();
  EXPECT_TRUE(publish_if_current(presented(7), g));
  auto geometry = tab_geometry().value();
  EXPECT_EQ(geometry.x, 11);
  // The width isn't part of what was presented; the geometry supplies 40 itself.
  EXPECT_EQ(geometry.width, 40);
  EXPECT_EQ(geometry.side, HoverTabSide::right);
  next_generation();  // a hide, say
  EXPECT_FALSE(publish_if_current(presented(8), g));
  EXPECT_EQ(current_presentation()->window_id, 7u);
  EXPECT_EQ(tab_geometry()->window_id, 7u);
  // Setting the presentation directly needs no generation, and clearing it takes the tab geometry
  // away with it.
  set_presentation(std::nullopt);
  EXPECT_FALSE(current_presentation());
  EXPECT_FALSE(tab_geometry());
}

TEST_F(HoverCore, DragRegistry) {
  test::LogCapture logs;
  // With no drag running, the target is checked first: something must be presented, and it must be
  // the same window. Neither refusal uses up a generation, as the 0 below shows.
  EXPECT_EQ(begin_drag(7, 1, 1, 42, saved).error(), "hover-tab target is no longer presented");
  set_presentation(presented(7));
  EXPECT_EQ(begin_drag(8, 1, 1, 42, saved).error(), "hover-tab target changed before drag began");
  EXPECT_EQ(generation(), 0u);

  auto first = begin_drag(7, 1, 1, 42, saved).value();
  // The fields are token, window, the two values passed after the token, start position and
  // generation.
  EXPECT_EQ(first, (HoverTabDrag{1, 7, 1, 42, 0.375, 1}));
  EXPECT_EQ(begin_drag(7, 1, 1, 42, saved).value(), first);  // a repeat is harmless
  EXPECT_EQ(generation(), 1u);
  // Once a drag runs, that is reported before any mismatch with the presented window, so window 8
  // gets a different text here than above.
  EXPECT_EQ(begin_drag(8, 2, 1, 42, saved).error(), "another hover-tab drag is already active");

  // A new token for the same window supersedes the orphan and keeps its start.
  auto second = begin_drag(7, 2, 1, 42, [] { return 0.9; }).value();
  EXPECT_EQ(second.start_perimeter_position, 0.375);
  EXPECT_EQ(second.generation, 2u);
  EXPECT_EQ(logs.count("hover_core: superseding orphaned hover-tab drag window=7 old_token=1 new_token=2"), 1u);

  // With a drag on window 7, a wrong or missing token for that window is stale. For window 8 the
  // answer depends on whether a token was given: with one, that drag is gone; without one, another
  // drag is in the way.
  EXPECT_EQ(check_drag(7, 2).value(), second);
  EXPECT_EQ(check_drag(7, 1).error(), "hover-tab drag token is stale");
  EXPECT_EQ(check_drag(7, std::nullopt).error(), "hover-tab drag token is stale");
  EXPECT_EQ(check_drag(8, 2).error(), "hover-tab drag is no longer active");
  EXPECT_EQ(check_drag(8, std::nullopt).error(), "another hover-tab drag is already active");
  EXPECT_FALSE(find_drag(7, 1));
  // Ending with an old token changes nothing, so a superseded caller can't stop the drag that
  // replaced it.
  EXPECT_FALSE(end_drag(7, 1));
  EXPECT_TRUE(drag_active());
  EXPECT_EQ(end_drag(7, 2), second);
  EXPECT_FALSE(drag_active());
  // With no drag running, a caller without a token passes and gets an empty value, while one that
  // names a token is refused.
  EXPECT_EQ(check_drag(7, std::nullopt).value(), std::nullopt);
  EXPECT_EQ(check_drag(7, 5).error(), "hover-tab drag is no longer active");
}

TEST_F(HoverCore, TheSessionResetEndsTheDragAndPutsItsStartBack) {
  // Static so that the lambda can reach it without a capture.
  static double restored = -1;
  auto restore = [](double p) { restored = p; };
  set_presentation(presented(7));
  ASSERT_TRUE(begin_drag(7, 1, 1, 42, [] { return 0.6; }));
  // This flag is set apart from the drag registry, and the reset has to clear both.
  set_drag_in_progress(true);
  const auto before = generation();
  auto removed = reset_hover_tab(restore);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->drag_token, 1u);
  EXPECT_EQ(restored, 0.6);
  EXPECT_EQ(generation(), before + 1);
  EXPECT_FALSE(drag_active());
  EXPECT_FALSE(drag_in_progress());
  // A drag begun before the reset can no longer publish.
  EXPECT_FALSE(publish_if_current(presented(7), removed->generation));

  restored = -1;
  EXPECT_FALSE(reset_hover_tab(restore));  // nothing to put back
  EXPECT_EQ(restored, -1);
  // The reset takes a new generation even when there was no drag to remove, so publishes still
  // under way are cancelled either way.
  EXPECT_EQ(generation(), before + 2);
}

TEST_F(HoverCore, ShareBorderColour) {
  // Exactly a hash and six hex digits are taken, and the letters keep their case.
  EXPECT_EQ(parse_hex_color("#A0b1C2"), "#A0b1C2");
  for (const char* bad : {"#abc", "#abcdef00", "red", "a0b1c2f", "#a0b1c\xc3\xa9", "#ggg000"})
    EXPECT_FALSE(parse_hex_color(bad)) << bad;

  ::setenv("TAVIX_AUTOTEST_SHARE_COLOR", "#123456", 1);
  // The order of these calls matters: the variable can only show through until a good colour has
  // been stored.
  EXPECT_EQ(share_border_color(std::nullopt), "#123456");  // not stored
  // A colour that is given but unusable leads to the built-in one, not to the variable, which is
  // still set at this point.
  EXPECT_EQ(share_border_color(std::string("a0b1c2")), "#f06cc9");
  EXPECT_EQ(share_border_color(std::string("#A0b1C2")), "#A0b1C2");
  EXPECT_EQ(share_border_color(std::nullopt), "#A0b1C2");  // the stored one wins over the variable
  ::unsetenv("TAVIX_AUTOTEST_SHARE_COLOR");
}

}  // namespace
}  // namespace tavix::hover_tab

namespace tavix::hover_tab {
namespace {

TEST(HoverGeometry, MonitorWorkAreaAndScale) {
  // Two monitors side by side that meet at x 1920, with different scales, so a wrong choice shows
  // in the result.
  const std::vector<MonitorRect> two = {{{0, 0, 1920, 1080}, 1.0}, {{1920, 0, 1280, 1024}, 1.5}};
  struct Case {
    const char* what;
    WindowFrame window;
    std::optional<WindowFrame> work_area;
    std::optional<WindowFrame> want;
  };
  // The first window spans x 1800 to 2200: 120 of it lie on the first monitor and 280 on the
  // second, so the second wins. In the last row the given work area doesn't touch the chosen
  // monitor, and the whole monitor is used instead of an empty overlap.
  const Case cases[] = {
      {"mostly on the second", {1800, 100, 400, 300}, std::nullopt, WindowFrame{1920, 0, 1280, 1024}},
      {"on neither: the nearest", {-500, 100, 100, 100}, std::nullopt, WindowFrame{0, 0, 1920, 1080}},
      {"a panel's work area, cut to the monitor",
       {100, 100, 400, 300},
       WindowFrame{0, 30, 3200, 994},
       WindowFrame{0, 30, 1920, 994}},
      {"a work area off the monitor",
       {2000, 100, 400, 300},
       WindowFrame{0, 0, 1000, 1000},
       WindowFrame{1920, 0, 1280, 1024}},
  };
  for (const auto& c : cases) {
    auto got = monitor_work_area(c.window, two, c.work_area);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, *c.want) << c.what;
  }
  EXPECT_FALSE(monitor_work_area({0, 0, 10, 10}, {}, std::nullopt));

  EXPECT_EQ(scale_factor_at_point(two, std::pair{2000.0, 10.0}), 1.5);
  EXPECT_EQ(scale_factor_at_point(two, std::pair{-1.0, 10.0}), 1.0);  // the primary's
  // A scale below 1 is raised to 1.0, the value that an empty monitor list gives as well.
  EXPECT_EQ(scale_factor_at_point({{{0, 0, 10, 10}, 0.5}}, std::nullopt), 1.0);
  EXPECT_EQ(scale_factor_at_point({}, std::pair{1.0, 1.0}), 1.0);
  EXPECT_EQ(point_coordinate(std::nan("")), 0);
  // Values too large for an int stop at its limits, since converting them directly would be
  // undefined in C++.
  EXPECT_EQ(point_coordinate(1e300), 2147483647);
  // Written as a subtraction because 2147483648 doesn't fit an int.
  EXPECT_EQ(point_coordinate(-1e300), -2147483647 - 1);
}

}  // namespace
}  // namespace tavix::hover_tab
