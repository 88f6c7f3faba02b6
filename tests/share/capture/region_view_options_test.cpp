// The region toolbar's state and its events: what the pages receive, keyed by
// the region window's label, from readers that stand in for the owners.

#include "share/capture/region_view_options.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "share/capture/target_catalog.hpp"
#include "tavix_test/recording_events.hpp"

namespace tavix::test {
namespace {

constexpr std::uint32_t kRegion = 7700001;   // the record of "region-window-7"
constexpr std::uint32_t kWindow = 7700002;   // an ordinary window: no record
constexpr std::uint32_t kUnnamed = 7700003;  // a record whose title names no window

// The owners' state, as plain fields the readers look at.
struct World {
  std::set<std::uint32_t> shared;
  std::map<std::uint32_t, std::vector<std::string>> grants;
  std::map<std::string, std::string> names;
  std::optional<std::uint32_t> ai_window;
  int ai_stops = 0;
  std::vector<std::pair<std::uint32_t, bool>> draws;
  std::optional<std::string> draw_error;

  capture::RegionViewSources sources() {
    capture::RegionViewSources s;
    s.is_shared = [this](std::uint32_t t) { return shared.count(t) > 0; };
    s.default_priority = [] { return std::optional<std::string>("sharpText"); };
    s.draw_active = [this](std::uint32_t t) { return !draws.empty() && draws.back() == std::pair{t, true}; };
    s.apply_draw_active = [this](std::uint32_t t, bool on) -> Result<void> {
      if (draw_error) return fail(*draw_error);
      draws.emplace_back(t, on);
      return {};
    };
    s.ai_chat_enabled = [] { return std::optional<bool>(true); };
    s.ai_chat_active_window = [this] { return ai_window; };
    s.ai_chat_stop = [this] {
      ++ai_stops;
      ai_window.reset();
    };
    s.controllers = [this](std::uint32_t t) { return grants[t]; };
    s.participant_display_name = [this](std::string_view id) -> std::optional<std::string> {
      auto it = names.find(std::string(id));
      if (it == names.end()) return std::nullopt;
      return it->second;
    };
    s.share_audio_state = [](std::uint32_t) { return capture::ShareAudioState{false, true, "no loopback"}; };
    return s;
  }
};

class RegionViewOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [token, title] : {std::pair{kRegion, "Tavix View: Ann #7"}, std::pair{kUnnamed, "Tavix View: Ann"}}) {
      capture::TargetRecord r;
      r.token = token;
      r.title = title;
      capture::target_catalog().upsert(r);
    }
  }
  void TearDown() override {
    capture::target_catalog().remove(kRegion);
    capture::target_catalog().remove(kUnnamed);
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& e : events_.events()) out.push_back(e.name + " " + e.text());
    return out;
  }

  World world_;
  RecordingEvents events_;
};

TEST_F(RegionViewOptions, ShareStartAndStopSendTheShareStateThenTheOptions) {
  auto s = world_.sources();
  world_.shared.insert(kRegion);
  capture::emit_share_state(events_, s, kRegion, true);
  world_.shared.clear();
  capture::emit_share_state(events_, s, kRegion, false);
  const std::string id = std::to_string(kRegion);
  auto options = [](bool shared) {
    return std::string(R"({"selectorLabel":"region-window-7","state":{"shareActive":)") + (shared ? "true" : "false") +
           R"(,"priority":"sharpText","drawActive":false,"aiChatEnabled":true,"aiChatActive":false,)"
           R"("controllerName":null,"audioEnabled":false,"audioAvailable":true,"audioError":"no loopback"}})";
  };
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{
          R"(region-share-state-changed {"active":true,"selectorLabel":"region-window-7","windowId":)" + id + "}",
          "region-view-options-changed " + options(true),
          R"(region-share-state-changed {"active":false,"selectorLabel":"region-window-7","windowId":)" + id + "}",
          "region-view-options-changed " + options(false),
      }));
}

TEST_F(RegionViewOptions, TokensOfNoRegionWindowEmitNothing) {
  auto s = world_.sources();
  world_.grants[kWindow] = {"bob"};
  for (auto token : {kWindow, kUnnamed}) {
    world_.shared.insert(token);
    capture::emit_share_state(events_, s, token, true);
    capture::emit_view_options(events_, s, token);
    capture::emit_control_state(events_, s, {"active", token, "bob"});
  }
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(RegionViewOptions, WithoutTheOwnersTheOptionsAreNeutralAndTheSessionlessShareStateStandsAlone) {
  capture::RegionViewSources none;
  EXPECT_EQ(
      capture::view_options_json(capture::view_options(none, kRegion)),
      R"({"shareActive":false,"priority":"automatic","drawActive":false,"aiChatEnabled":false,)"
      R"("aiChatActive":false,"controllerName":null,"audioEnabled":false,"audioAvailable":false,"audioError":null})");
  // Owners set up but saying "not yet": the same neutral values.
  none.default_priority = [] { return std::optional<std::string>(); };
  none.ai_chat_enabled = [] { return std::optional<bool>(); };
  auto o = capture::view_options(none, kRegion);
  EXPECT_EQ(o.priority, "automatic");
  EXPECT_FALSE(o.ai_chat_enabled);
  // No session state: the share state goes out without the options.
  capture::emit_share_state(events_, none, kRegion, true);
  ASSERT_EQ(events_.events().size(), 1u);
  EXPECT_EQ(events_.events()[0].name, "region-share-state-changed");
}

TEST_F(RegionViewOptions, ControlStatesFollowTheGrantsThatRemain) {
  world_.names = {{"ann", "Ann"}, {"bob", "Bob"}};
  const struct {
    const char* status;
    std::vector<std::string> grants;  // after the change
    std::optional<std::string> controller;
    const char* payload;  // null: nothing emitted
  } cases[] = {
      {"active",
       {"bob"},
       "bob",
       R"({"selectorLabel":"region-window-7","active":true,"controllerName":"Bob","controllerIdentity":"bob"})"},
      {"active",
       {"ann", "bob"},
       "bob",
       R"({"selectorLabel":"region-window-7","active":true,"controllerName":"Multiple participants","controllerIdentity":null})"},
      // The grant table does not hold the new controller yet: the event's.
      {"active",
       {},
       "ann",
       R"({"selectorLabel":"region-window-7","active":true,"controllerName":"Ann","controllerIdentity":"ann"})"},
      {"active",
       {},
       "carol",
       R"({"selectorLabel":"region-window-7","active":true,"controllerName":null,"controllerIdentity":null})"},
      {"active",
       {"carol"},
       "carol",
       R"({"selectorLabel":"region-window-7","active":true,"controllerName":null,"controllerIdentity":null})"},
      // One of two stopped: the other still controls.
      {"stopped",
       {"ann"},
       "bob",
       R"({"selectorLabel":"region-window-7","active":true,"controllerName":"Ann","controllerIdentity":"ann"})"},
      {"stopped",
       {},
       "bob",
       R"({"selectorLabel":"region-window-7","active":false,"controllerName":null,"controllerIdentity":null})"},
      {"disabled",
       {},
       std::nullopt,
       R"({"selectorLabel":"region-window-7","active":false,"controllerName":null,"controllerIdentity":null})"},
      {"disabled",
       {"ann", "bob"},
       std::nullopt,
       R"({"selectorLabel":"region-window-7","active":true,"controllerName":"Multiple participants","controllerIdentity":null})"},
      {"requested", {"bob"}, "bob", nullptr},
      {"denied", {}, "bob", nullptr},
      {"", {}, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    RecordingEvents events;
    world_.grants[kRegion] = c.grants;
    capture::emit_control_state(events, world_.sources(), {c.status, kRegion, c.controller});
    auto got = events.named("region-control-state-changed");
    if (!c.payload) {
      EXPECT_TRUE(events.events().empty()) << c.status;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.status;
    EXPECT_EQ(got[0].text(), c.payload) << c.status << " " << c.grants.size();
  }
  // The same identity granted twice is one controller.
  world_.grants[kRegion] = {"ann", "ann"};
  EXPECT_EQ(capture::controller_name(world_.sources(), kRegion), "Ann");
}

TEST_F(RegionViewOptions, DrawingNeedsAShareAndReportsTheOverlaysRefusal) {
  auto s = world_.sources();
  auto refused = capture::set_draw_active(events_, s, kRegion, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Tavix View must be actively shared before Draw can change");
  EXPECT_TRUE(world_.draws.empty());
  EXPECT_TRUE(events_.events().empty());

  world_.shared.insert(kRegion);
  auto on = capture::set_draw_active(events_, s, kRegion, true);
  ASSERT_TRUE(on);
  EXPECT_TRUE(*on);
  auto sent = events_.named("region-view-options-changed");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].payload["state"]["drawActive"].get<bool>());

  world_.draw_error = "the share has no overlay";
  auto failed = capture::set_draw_active(events_, s, kRegion, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the share has no overlay");
  EXPECT_EQ(events_.named("region-view-options-changed").size(), 1u);

  // No overlay owner at all: a clear refusal, not a silent success.
  capture::RegionViewSources bare;
  bare.is_shared = [](std::uint32_t) { return true; };
  EXPECT_FALSE(capture::set_draw_active(events_, bare, kRegion, true));
}

TEST_F(RegionViewOptions, StoppingTheAssistantActsOnlyOnItsSharedRegion) {
  const struct {
    bool shared;
    std::optional<std::uint32_t> on;
    bool stops;
  } cases[] = {
      {true, kRegion, true},
      {true, kWindow, false},
      {true, std::nullopt, false},
      {false, kRegion, false},
  };
  for (const auto& c : cases) {
    World world;
    RecordingEvents events;
    if (c.shared) world.shared.insert(kRegion);
    world.ai_window = c.on;
    EXPECT_FALSE(capture::ai_chat_stop(events, world.sources(), kRegion));
    EXPECT_EQ(world.ai_stops, c.stops ? 1 : 0) << c.shared;
    auto sent = events.named("region-view-options-changed");
    ASSERT_EQ(sent.size(), c.stops ? 1u : 0u);
    if (c.stops) {
      EXPECT_FALSE(sent[0].payload["state"]["aiChatActive"].get<bool>());
    }
  }
}

}  // namespace
}  // namespace tavix::test
