#include <gtest/gtest.h>

#include <limits>

#include "share/capture/region_view.hpp"
#include "tavix_test/log_capture.hpp"

namespace tavix::capture {
namespace {

TEST(RegionCrop, RegionsOnAndAroundA1080pDisplay) {
  const DisplayRect d{0, 0, 1920, 1080, 1.0};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    DisplayRect display;
    RegionFrame region;
    std::optional<RegionCrop> crop;
  } cases[] = {
      {"inside", d, {100, 100, 640, 400}, RegionCrop{100, 100, 640, 400, 640, 400, 0, 0}},
      {"off the left edge", d, {-100, 100, 640, 400}, RegionCrop{0, 100, 540, 400, 640, 400, 100, 0}},
      {"off the right edge", d, {1800, 100, 640, 400}, RegionCrop{1800, 100, 120, 400, 640, 400, 0, 0}},
      {"odd sizes lose their last pixel", d, {101, 101, 641, 401}, RegionCrop{101, 101, 640, 400, 640, 400, 0, 0}},
      {"half-pixel origin does not fit its canvas", d, {100.5, 100.5, 641, 401}, std::nullopt},
      {"entirely left of the display", d, {-700, 100, 640, 400}, std::nullopt},
      {"one pixel wide", d, {100, 100, 1, 400}, std::nullopt},
      {"scale 0 is taken as 0.01", {0, 0, 1920, 1080, 0.0}, {100, 100, 640, 400}, RegionCrop{1, 1, 6, 4, 6, 4, 0, 0}},
      {"display at an offset",
       {1920, 0, 1280, 1024, 1.0},
       {2000, 50, 200, 100},
       RegionCrop{80, 50, 200, 100, 200, 100, 0, 0}},
      {"NaN origin takes the display's", d, {nan, 0, 640, 400}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(region_crop(c.display, c.region), c.crop) << c.name;
}

// A desktop with fixed monitors and window rectangles.
class FakeDesktop : public Desktop {
 public:
  std::vector<Monitor> monitors_;
  std::map<NativeHandle, Rect> windows_;
  std::vector<Monitor> monitors() override { return monitors_; }
  std::optional<Rect> window_rect(NativeHandle w) override {
    auto it = windows_.find(w);
    return it == windows_.end() ? std::nullopt : std::optional<Rect>(it->second);
  }
  bool window_exists(NativeHandle w) override { return windows_.count(w) != 0; }
};

TEST(ChooseMonitor, MostOverlapElseNearest) {
  const std::vector<Monitor> mons = {{1, "left", {0, 0, 1920, 1080}, true}, {2, "right", {1920, 0, 1920, 1080}, false}};
  const struct {
    Rect frame;
    NativeHandle monitor;
  } cases[] = {
      {{100, 100, 200, 200}, 1},  {{1800, 100, 200, 200}, 1},  // 120 columns left, 80 right
      {{1850, 100, 200, 200}, 2},                              // 70 left, 130 right
      {{1720, 100, 400, 200}, 1},                              // 200 and 200: the first keeps it
      {{-500, 100, 200, 200}, 1},                              // off to the left: nearest
      {{4000, 2000, 10, 10}, 2},
  };
  for (const auto& c : cases) {
    const auto* m = choose_monitor(mons, c.frame);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->handle, c.monitor) << c.frame.x << "," << c.frame.y;
  }
  EXPECT_EQ(choose_monitor({}, Rect{0, 0, 10, 10}), nullptr);
}

TEST(RegisterViewDisplay, FollowsTheSelectorAndLogsLeavingAndReturningOnce) {
  test::LogCapture logs(logging::LevelFilter::info);
  FakeDesktop desktop;
  desktop.monitors_ = {{0x77, "screen", {0, 0, 1920, 1080}, true}};
  desktop.windows_[0x600000] = Rect{100, 100, 640, 400};
  CaptureTargetRegistry registry;
  TargetCatalog catalog;
  const auto token = registry.register_window(0x600000, 42).value();
  const auto target = registry.resolve(token).value();

  // Not a region selector: nothing to crop, and the catalog is untouched.
  auto plain = register_view_display(token, target, std::nullopt, desktop, registry, catalog);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);
  EXPECT_FALSE(catalog.get(token));
  const auto display_token = registry.register_display(0x77).value();
  auto display = register_view_display(display_token, registry.resolve(display_token).value(), std::nullopt, desktop,
                                       registry, catalog);
  ASSERT_TRUE(display);
  EXPECT_FALSE(*display);

  TargetRecord rec;
  rec.token = token;
  rec.title = "Tavix View: Ann #1";
  catalog.upsert(rec);
  auto view = register_view_display(token, target, std::nullopt, desktop, registry, catalog);
  ASSERT_TRUE(view && *view);
  EXPECT_EQ((*view)->crop, (RegionCrop{100, 100, 640, 400, 640, 400, 0, 0}));
  EXPECT_EQ((*view)->monitor, 0x77u);
  EXPECT_EQ(catalog.get(token)->placement->display_token, display_token);
  EXPECT_EQ((*view)->generation, 3u) << "frame and placement each changed once";

  desktop.windows_[0x600000] = Rect{-1000, 100, 640, 400};
  for (int i = 0; i < 2; ++i) {
    auto off = register_view_display(token, target, 0x77, desktop, registry, catalog);
    ASSERT_TRUE(off);
    EXPECT_FALSE(*off);
  }
  EXPECT_TRUE(catalog.get(token)->off_display);
  desktop.windows_[0x600000] = Rect{200, 100, 640, 400};
  for (int i = 0; i < 2; ++i) {
    auto back = register_view_display(token, target, 0x77, desktop, registry, catalog);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->crop.crop_x, 200u);
  }
  EXPECT_FALSE(catalog.get(token)->off_display);
  const auto lines = logs.messages(std::string_view("desktop_lib::windows_screen_capture"));
  const std::vector<std::string> expected = {
      "windows screen capture: Tavix View " + std::to_string(token) +
          " is outside its owning display; holding the last good frame",
      "windows screen capture: Tavix View " + std::to_string(token) + " returned to its owning display"};
  EXPECT_EQ(lines, expected);

  // The monitor the capture started on went away, or there are none at all.
  auto gone = register_view_display(token, target, 0x78, desktop, registry, catalog);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "could not query the Tavix View display bounds");
  desktop.monitors_.clear();
  auto none = register_view_display(token, target, std::nullopt, desktop, registry, catalog);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Tavix View selector has no containing display");
}

}  // namespace
}  // namespace tavix::capture
