// Leaving a shared region's own window out of captures.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "platform/x11_capture/x11_capture.hpp"
#include "share/capture/capture_session.hpp"
#include "share/capture/exclusion.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"

namespace tavix::capture {
namespace {

using namespace std::chrono_literals;
using test::XTestClient;

struct Host {
  std::map<std::string, std::uint32_t> windows;  // shell label → X id
  TargetCatalog catalog;
  CaptureExclusions exclusions;
  ExclusionHost host() {
    ExclusionHost h;
    h.x_id_of = [this](const std::string& label) -> std::optional<std::uint32_t> {
      auto it = windows.find(label);
      if (it == windows.end()) return std::nullopt;
      return it->second;
    };
    h.catalog = &catalog;
    h.exclusions = &exclusions;
    return h;
  }
  std::uint32_t region(std::uint32_t token, const std::string& title) {
    TargetRecord rec;
    rec.token = token;
    rec.title = title;
    catalog.upsert(rec);
    return token;
  }
  bool excluded(std::uint32_t window) {
    auto w = exclusions.windows();
    return std::find(w.begin(), w.end(), window) != w.end();
  }
};

TEST(SelectorExclusion, OnlyTheNewestGuardRestores) {
  Host h;
  h.windows["region-window-3"] = 0x500001;
  const auto token = h.region(41, "Tavix View: Ann #3");
  auto first = exclude_selector_from_capture(h.host(), token);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->label(), "region-window-3");
  EXPECT_EQ(first->window(), 0x500001u);
  EXPECT_TRUE(h.excluded(0x500001));
  auto second = exclude_selector_from_capture(h.host(), token);
  ASSERT_TRUE(second);
  EXPECT_GT(second->generation(), first->generation());
  first.reset();
  EXPECT_TRUE(h.excluded(0x500001)) << "the older guard's drop changes nothing";
  restore_selector_affinity_now(second);
  EXPECT_FALSE(second);
  EXPECT_FALSE(h.excluded(0x500001));
}

TEST(SelectorExclusion, TokensWithoutARegionWindowGetNoGuard) {
  Host h;
  h.windows["region-window-5"] = 0x500002;
  h.region(51, "Tavix View: no number");
  const struct {
    const char* name;
    std::uint32_t token;
  } cases[] = {{"an ordinary window (no record)", 50}, {"a title naming no label", 51}, {"a label with no window", 52}};
  h.region(52, "Tavix View: Bo #6");
  for (const auto& c : cases) {
    EXPECT_FALSE(exclude_selector_from_capture(h.host(), c.token)) << c.name;
  }
  EXPECT_TRUE(h.exclusions.windows().empty());
}

TEST(SelectorExclusion, AClosedOrReplacedWindowIsDroppedOnRestore) {
  test::LogCapture logs;
  Host h;
  h.windows["region-window-8"] = 0x500003;
  h.windows["region-window-9"] = 0x500004;
  auto closed = exclude_selector_from_capture(h.host(), h.region(81, "Tavix View: Cy #8"));
  auto replaced = exclude_selector_from_capture(h.host(), h.region(91, "Tavix View: Di #9"));
  ASSERT_TRUE(closed && replaced);
  h.windows.erase("region-window-8");
  h.windows["region-window-9"] = 0x500005;
  closed.reset();
  replaced.reset();
  EXPECT_TRUE(h.exclusions.windows().empty());
  EXPECT_TRUE(
      logs.contains("region window: selector 'region-window-8' closed before capture affinity could be restored"));
  EXPECT_TRUE(logs.contains(
      "region window: selector 'region-window-9' HWND changed before capture affinity could be restored"));
}

class ExclusionCaptureTest : public test::XvfbTest {};

TEST_F(ExclusionCaptureTest, ASharedRegionsOwnWindowIsAbsentFromItsFrames) {
  XTestClient below(800, 600, 0, 0, "below");
  ASSERT_TRUE(below.ok());
  // The region window: its frame lies over the region it marks.
  XTestClient frame(300, 200, 100, 100, "Tavix View: Ann #7");
  ASSERT_TRUE(frame.ok());
  CaptureTargetRegistry registry;
  Host h;
  h.windows["region-window-7"] = frame.window();
  const auto token = h.region(registry.register_window(frame.window(), 1).value(), "Tavix View: Ann #7");
  CaptureEnvironment env;
  env.registry = &registry;
  env.catalog = &h.catalog;
  env.exclusions = &h.exclusions;

  auto guard = exclude_selector_from_capture(h.host(), token);
  ASSERT_TRUE(guard);
  auto sink = std::make_unique<FrameSink>();
  auto slot = sink->slot;
  auto handle = start_capture(token, true, std::move(sink), env);
  ASSERT_TRUE(handle) << handle.error();
  auto px = [](const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
    const auto* p = f.bytes.data() + (static_cast<std::size_t>(y) * f.width + x) * 4;
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
  };
  // Beneath the region lies the lower window's red quadrant only.
  auto next = [&](const std::function<bool(const CapturedFrame&)>& want) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto f = slot->take(); f && want(*f)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  EXPECT_TRUE(next([&](const CapturedFrame& f) {
    return f.width == 300 && px(f, 20, 20) == 0xFF0000 && px(f, 280, 180) == 0xFF0000;
  }));
  // Once the share lets go, the region window shows in the frames again.
  guard.reset();
  EXPECT_TRUE(next([&](const CapturedFrame& f) { return px(f, 280, 180) == 0xFFFF00; }));
  EXPECT_FALSE((*handle)->status()->terminal_error());
}

TEST_F(ExclusionCaptureTest, TheSystemBorderRingShowsOnScreenButNotInTheShare) {
  CaptureTargetRegistry registry;
  CaptureExclusions exclusions;
  CaptureEnvironment env;
  env.registry = &registry;
  env.exclusions = &exclusions;
  const auto mons = x11_desktop().monitors();
  ASSERT_FALSE(mons.empty());
  const auto token = registry.register_display(mons[0].handle).value();
  auto sink = std::make_unique<FrameSink>();
  auto slot = sink->slot;
  auto handle = start_capture(token, /*custom_indicator=*/false, std::move(sink), env);
  ASSERT_TRUE(handle) << handle.error();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (exclusions.windows().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(exclusions.windows().size(), 1u) << "the ring is kept out of captures";

  auto screen = platform::x11_capture::X11Capture::open_root();
  ASSERT_TRUE(screen);
  auto edge = [](const std::vector<std::uint8_t>& bytes, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    const auto* p = bytes.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
  };
  const auto& r = mons[0].rect;
  // The ring is listed just before it is first mapped.
  bool shown = false;
  while (!shown && std::chrono::steady_clock::now() < deadline + 5s) {
    auto seen = (*screen)->read_root(r, r.width, r.height, 0, 0, false);
    ASSERT_TRUE(seen);
    shown = edge(seen->bytes, r.width, 1, r.height / 2) == 0xFFD000u;
    if (!shown) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(shown) << "on screen";
  bool clean = false;
  while (!clean && std::chrono::steady_clock::now() < deadline + 5s) {
    if (auto f = slot->take()) clean = edge(f->bytes, f->width, 1, f->height / 2) == 0x000000u;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(clean) << "absent from the share's frames";
  (*handle)->stop();
  EXPECT_TRUE(exclusions.windows().empty());
  auto after = (*screen)->read_root(r, r.width, r.height, 0, 0, false);
  ASSERT_TRUE(after);
  EXPECT_EQ(edge(after->bytes, r.width, 1, r.height / 2), 0x000000u) << "gone with the session";
}

}  // namespace
}  // namespace tavix::capture
