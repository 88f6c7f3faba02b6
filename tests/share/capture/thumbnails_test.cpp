// Thumbnails: scaling, the 8 s cache, the prewarm, and real captures of the
// test X client.

#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "share/capture/thumbnails.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"

namespace tavix::capture {
namespace {

using namespace std::chrono_literals;
using test::XTestClient;

// A packed BGRA frame whose pixel (x, y) holds x in blue/green and y in red.
CapturedFrame ramp(std::uint32_t w, std::uint32_t h) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  f.stride = w * 4;
  f.bytes.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = f.bytes.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(x >> 8);
      p[2] = static_cast<std::uint8_t>(y);
      p[3] = static_cast<std::uint8_t>(y >> 8);
    }
  return f;
}

TEST(ScaleToEdge, LongerEdgeAtMostTheLimitByNearestNeighbour) {
  const struct {
    std::uint32_t w, h, nw, nh;
  } cases[] = {
      {1920, 1080, 320, 180}, {300, 200, 300, 200}, {2000, 3, 320, 1},
      {320, 320, 320, 320},   {321, 100, 320, 100}, {1080, 1920, 180, 320},
  };
  for (const auto& c : cases) {
    const auto src = ramp(c.w, c.h);
    const auto out = scale_to_edge(src, 320);
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    ASSERT_EQ(out.width, c.nw);
    ASSERT_EQ(out.height, c.nh);
    EXPECT_EQ(out.stride, c.nw * 4);
    ASSERT_EQ(out.bytes.size(), static_cast<std::size_t>(c.nw) * c.nh * 4);
    // Row i takes source row h*i/nh, column j source column w*j/nw.
    for (std::uint32_t i : {0u, c.nh / 2, c.nh - 1})
      for (std::uint32_t j : {0u, c.nw / 2, c.nw - 1}) {
        const auto* p = out.bytes.data() + (static_cast<std::size_t>(i) * c.nw + j) * 4;
        EXPECT_EQ(p[0] | (p[1] << 8), static_cast<int>(std::uint64_t{c.w} * j / c.nw));
        EXPECT_EQ(p[2] | (p[3] << 8), static_cast<int>(std::uint64_t{c.h} * i / c.nh));
      }
  }
}

TEST(ThumbnailCache, FreshForEightSecondsAndEvictedByLaterStores) {
  const MonoTime t0{std::chrono::hours(1000)};
  cache_thumbnail(101, "a", t0);
  EXPECT_EQ(cached_thumbnail(101, t0 + 7900ms), "a");
  EXPECT_EQ(cached_thumbnail(101, t0 + 8s), "a");
  EXPECT_FALSE(cached_thumbnail(101, t0 + 8s + 1ns));
  EXPECT_FALSE(cached_thumbnail(102, t0));
  // A lookup removes nothing; a store drops entries over 8 s older than it.
  cache_thumbnail(102, "b", t0 + 5s);
  EXPECT_EQ(cached_thumbnail(101, t0 + 1s), "a");
  cache_thumbnail(103, "c", t0 + 8100ms);
  EXPECT_FALSE(cached_thumbnail(101, t0 + 1s));
  EXPECT_EQ(cached_thumbnail(102, t0 + 5s), "b");
  // Entries stamped later than the new one stay.
  cache_thumbnail(104, "d", t0);
  EXPECT_EQ(cached_thumbnail(103, t0 + 8100ms), "c");
}

struct Png {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

std::optional<Png> decode(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Png out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) return std::nullopt;
  return out;
}

class ThumbnailTest : public test::XvfbTest {
 protected:
  // The Full HD window must lie wholly on the screen: redirecting a window
  // gives the parts off the screen no content until its client repaints
  // them, which a one-shot read does not wait for.
  static void SetUpTestSuite() { start_server(2000, 1200); }
  CaptureEnvironment env() {
    CaptureEnvironment e;
    e.registry = &registry;
    e.catalog = &catalog;
    e.clocks = &clocks;
    return e;
  }
  CaptureTargetRegistry registry;
  TargetCatalog catalog;
  ManualClocks clocks;
};

TEST_F(ThumbnailTest, AFullHdWindowGivesAnOpaque320By180Png) {
  XTestClient client(1920, 1080, 0, 0);
  ASSERT_TRUE(client.ok());
  const auto token = registry.register_window(client.window(), static_cast<std::uint32_t>(client.pid())).value();
  const auto before = thumbnail_capture_count();
  auto png = capture_thumbnail(token, kThumbnailEdge, env());
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(thumbnail_capture_count(), before + 1);
  auto image = decode(*png);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 320u);
  EXPECT_EQ(image->height, 180u);
  bool opaque = true;
  for (std::size_t i = 3; i < image->rgba.size(); i += 4) opaque = opaque && image->rgba[i] == 255;
  EXPECT_TRUE(opaque);
  // The quadrants survive the scaling (the check reads BGRA).
  std::vector<std::uint8_t> bgra(image->rgba);
  for (std::size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  EXPECT_TRUE(test::check_quadrants(bgra.data(), 320, 180, XTestClient::kQuadrants, 8).matches);
}

TEST_F(ThumbnailTest, CachedUnlessForcedAndAFailureKeepsTheOlderPicture) {
  XTestClient client(300, 200, 100, 100);
  ASSERT_TRUE(client.ok());
  const auto token = registry.register_window(client.window(), static_cast<std::uint32_t>(client.pid())).value();
  clocks.advance(60s);  // past any thumbnail an earlier test cached for the same token
  auto first = thumbnail(token, false, env());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(decode(*first)->width, 300u) << "smaller windows keep their size";
  const auto captures = thumbnail_capture_count();
  clocks.advance(7900ms);
  EXPECT_EQ(thumbnail(token, false, env()).value(), *first);
  EXPECT_EQ(thumbnail_capture_count(), captures) << "served from the cache";
  EXPECT_TRUE(thumbnail(token, true, env()));
  EXPECT_EQ(thumbnail_capture_count(), captures + 1) << "forced: captured anew";
  clocks.advance(8100ms);
  EXPECT_TRUE(thumbnail(token, false, env()));
  EXPECT_EQ(thumbnail_capture_count(), captures + 2) << "8.1 s old: captured anew";

  const auto kept = cached_thumbnail(token, clocks.mono_now());
  ASSERT_TRUE(kept);
  client.send("destroy");
  registry.release(token);
  auto failed = thumbnail(token, true, env());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "capture target is unknown or stale");
  EXPECT_EQ(cached_thumbnail(token, clocks.mono_now()), kept);
}

// A desktop whose window lookups wait until the test opens the gate: holds
// a prewarm thread inside its first capture.
class GatedDesktop final : public Desktop {
 public:
  std::vector<Monitor> monitors() override { return {}; }
  std::optional<Rect> window_rect(NativeHandle) override { return std::nullopt; }
  bool window_exists(NativeHandle) override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    return false;
  }
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

TEST_F(ThumbnailTest, PrewarmCoversTheFirstEightSourcesOnceAtATime) {
  test::LogCapture logs;
  GatedDesktop gated;
  auto e = env();
  e.desktop = &gated;
  // Two displays and ten windows. The first is a window that the gated
  // desktop holds; the rest are unknown to the registry. Every capture
  // fails, which the prewarm logs and goes past.
  std::vector<PrewarmSource> sources;
  const auto held = registry.register_window(0x600000, 1).value();
  // Far past any thumbnail an earlier test of this process cached for the
  // same token (their clocks start where this one does).
  clocks.advance(std::chrono::hours(10));
  sources.push_back({held, true});
  for (std::uint32_t t = 9002; t <= 9012; ++t) sources.push_back({t, t <= 9002});
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  start_thumbnail_prewarm(sources, true, e, [&] {
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  });
  if (!gated.wait_entered()) {
    gated.open();
    FAIL() << "the prewarm never reached its first capture";
  }
  EXPECT_TRUE(thumbnail_prewarm_running());
  // A second list while the first prewarm runs starts nothing.
  start_thumbnail_prewarm(sources, true, e);
  EXPECT_TRUE(logs.contains("prewarm=skipped_in_flight"));
  gated.open();
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done; }));
  }
  EXPECT_FALSE(thumbnail_prewarm_running());
  EXPECT_EQ(logs.count("window_source: thumbnail prewarm failed for window " + std::to_string(held) +
                       ": window no longer exists"),
            1u);
  for (std::uint32_t t = 9002; t <= 9012; ++t)
    EXPECT_EQ(logs.count("window_source: thumbnail prewarm failed for window " + std::to_string(t) +
                         ": capture target is unknown or stale"),
              t <= 9008 ? 1u : 0u)
        << t;
  EXPECT_EQ(logs.count("stage=prewarm_done"), 2u);
  EXPECT_EQ(logs.count("sources=2d/10w thumbnail_captures="), 2u);
  EXPECT_TRUE(logs.contains("prewarm=completed vm_walk=unavailable"));
  start_thumbnail_prewarm({}, true, env());
  EXPECT_TRUE(logs.contains("sources=0d/0w thumbnail_captures="));
  EXPECT_TRUE(logs.contains("prewarm=no_sources"));
}

}  // namespace
}  // namespace tavix::capture
