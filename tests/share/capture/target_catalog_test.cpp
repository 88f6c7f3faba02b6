#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "share/capture/target_catalog.hpp"

namespace tavix::capture {
namespace {

TargetRecord record(std::uint32_t token, std::string title, RegionFrame frame = {10, 20, 300, 200}) {
  TargetRecord r;
  r.token = token;
  r.title = std::move(title);
  r.frame = frame;
  r.owner_pid = 42;
  return r;
}

TEST(SelectorLabel, TitlesAndTheLabelsTheyName) {
  const struct {
    const char* title;
    std::optional<std::string> label;
  } cases[] = {
      {"Tavix View: Ann #12", "region-window-12"},
      {"Tavix View: Ann # 12", "region-window-12"},
      {"Tavix View: Ann #+012", "region-window-12"},
      {"Tavix View: Ann #12 \t", "region-window-12"},
      {"Tavix View: A#1 #7", "region-window-7"},
      {"Tavix View: #4294967295", "region-window-4294967295"},
      {"Tavix View: #4294967296", std::nullopt},
      {"Tavix View: #Ann", std::nullopt},
      {"Tavix View: Ann", std::nullopt},
      {"Tavix View: Ann #-3", std::nullopt},
      {"Tavix View: Ann #+", std::nullopt},
      {"Tavix View: Ann #", std::nullopt},
      {"Tavix View: Ann #1 2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(label_for_selector(c.title), c.label) << c.title;
}

TEST(TargetCatalog, UpsertReplacesTheSameSelectorAndKeepsPlacementAndFlags) {
  TargetCatalog cat;
  EXPECT_FALSE(cat.get(5));
  cat.upsert(record(5, "Tavix View: Ann #3"));
  cat.upsert(record(6, "Tavix View: Bob #4"));
  cat.upsert(record(7, "Tavix View: Ann #3"));
  EXPECT_FALSE(cat.get(5)) << "the selector registered again under a new token";
  EXPECT_TRUE(cat.get(6));
  EXPECT_EQ(cat.find_by_selector_label("region-window-3"), (std::pair<bool, std::uint32_t>{true, 7}));
  EXPECT_FALSE(cat.find_by_selector_label("region-window-9").first);

  const DisplayPlacement p{0, 0, 1920, 1080, 1.0, 99};
  ASSERT_TRUE(cat.update_placement(7, p));
  EXPECT_EQ(cat.get(7)->generation, 2u) << "absent to present";
  ASSERT_TRUE(cat.update_placement(7, p));
  EXPECT_EQ(cat.get(7)->generation, 2u) << "the same placement again";
  cat.set_share_flags(7, true);

  auto again = record(7, "Tavix View: Ann #3");
  again.placement.reset();
  again.shared = false;
  again.off_display = true;
  again.generation = 50;
  cat.upsert(again);
  auto got = cat.get(7);
  EXPECT_EQ(got->generation, 2u) << "unchanged frame";
  EXPECT_EQ(got->placement, p);
  EXPECT_TRUE(got->shared);
  EXPECT_FALSE(got->off_display);

  again.frame.height = 201;
  cat.upsert(again);
  EXPECT_EQ(cat.get(7)->generation, 3u) << "height alone changed: one bump";
  EXPECT_EQ(cat.remove(7)->token, 7u);
  EXPECT_FALSE(cat.remove(7));
  EXPECT_FALSE(cat.update_frame(7, {}));
  EXPECT_FALSE(cat.update_placement(7, p));
  EXPECT_FALSE(cat.set_share_flags(7, true));
}

TEST(TargetCatalog, OffDisplayFlagReportsOnlyChanges) {
  TargetCatalog cat;
  cat.upsert(record(1, "Tavix View #1"));
  EXPECT_EQ(cat.set_off_display(1, true), true);
  EXPECT_EQ(cat.set_off_display(1, true), std::nullopt);
  EXPECT_EQ(cat.set_off_display(1, false), false);
  EXPECT_EQ(cat.set_off_display(2, true), std::nullopt);
}

TEST(TargetCatalog, HitTestIsHalfOpenAndNaNFramesNeverHit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    RegionFrame frame;
    double x, y;
    bool hit;
  } cases[] = {
      {{10, 20, 300, 200}, 10, 20, true},
      {{10, 20, 300, 200}, 309.5, 219.5, true},
      {{10, 20, 300, 200}, 310, 100, false},
      {{10, 20, 300, 200}, 100, 220, false},
      {{10, 20, 0, 200}, 10, 20, false},
      {{nan, 20, 300, 200}, 10, 20, false},
      {{10, 20, std::numeric_limits<double>::infinity(), 200}, 10, 20, false},
  };
  for (const auto& c : cases) {
    TargetCatalog cat;
    cat.upsert(record(1, "Tavix View #1", c.frame));
    EXPECT_EQ(cat.hit_test(c.x, c.y), c.hit) << c.frame.x << "," << c.frame.width << " at " << c.x << "," << c.y;
  }
}

TEST(TargetCatalog, EveryUpdateOfANaNFrameBumpsTheGeneration) {
  TargetCatalog cat;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  cat.upsert(record(1, "Tavix View #1", {nan, 0, 10, 10}));
  cat.update_frame(1, {nan, 0, 10, 10});
  cat.update_frame(1, {nan, 0, 10, 10});
  EXPECT_EQ(cat.get(1)->generation, 3u);
}

}  // namespace
}  // namespace tavix::capture
