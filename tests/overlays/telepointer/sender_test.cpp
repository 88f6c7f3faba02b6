// The telepointer sender's ticks on a small in-memory world: what it sends
// while the pointer rests, enters and leaves, how frames are refreshed, and
// which surface a point hits.

#include <gtest/gtest.h>

#include <set>

#include "overlays/telepointer/sender.hpp"
#include "tavix_test/log_capture.hpp"

namespace tavix::telepointer {
namespace {

class World final : public SenderWorld {
 public:
  std::optional<SessionSnapshot> snapshot = SessionSnapshot{std::string("me"), true, {}};
  std::map<std::uint32_t, ResolvedTarget> targets;
  std::set<std::uint32_t> catalogue;
  std::map<std::uint32_t, std::uint32_t> overlays;
  std::map<std::uint32_t, Frame> rects;  // by native handle
  std::vector<RemoteSurface> remote;
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer;
  std::optional<std::uint32_t> top;
  std::vector<std::vector<std::pair<std::uint32_t, Frame>>> recorded;
  std::vector<PointerMessage> sent;
  int remote_reads = 0;

  std::optional<SessionSnapshot> session_snapshot() override { return snapshot; }
  std::optional<ResolvedTarget> resolve(std::uint32_t id) override {
    auto it = targets.find(id);
    if (it == targets.end()) return std::nullopt;
    return it->second;
  }
  bool catalogued(std::uint32_t id) override { return catalogue.count(id) != 0; }
  std::optional<std::uint32_t> overlay_handle(std::uint32_t id) override {
    auto it = overlays.find(id);
    if (it == overlays.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Frame> window_rect(std::uint32_t handle) override {
    auto it = rects.find(handle);
    if (it == rects.end()) return std::nullopt;
    return it->second;
  }
  std::vector<RemoteSurface> remote_surfaces() override {
    ++remote_reads;
    return remote;
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor() override { return pointer; }
  std::optional<std::uint32_t> top_level_at(std::int32_t, std::int32_t) override { return top; }
  void record_share_frames(const std::vector<std::pair<std::uint32_t, Frame>>& frames) override {
    recorded.push_back(frames);
  }
  void publish(const PointerMessage& m) override { sent.push_back(m); }

  // Window 7 is shared: native window 70 at (100, 100), 200 × 100.
  void share_window() {
    snapshot->shares = {{7, Frame{100, 100, 200, 100}}};
    targets[7] = {false, 70};
    rects[70] = {100, 100, 200, 100};
  }
  std::vector<PointerMessage> take() { return std::exchange(sent, {}); }
};

TEST(TelepointerSender, RestingEnteringAndLeaving) {
  test::LogCapture logs;
  World w;
  w.share_window();
  Sender s;
  w.pointer = {150, 125};
  w.top = 70;
  for (int i = 0; i < 3; ++i) s.tick(w);
  auto sent = w.take();
  ASSERT_EQ(sent.size(), 3u);  // one a tick while it rests
  for (const auto& m : sent) {
    EXPECT_EQ(serialize(m), R"({"windowId":7,"userId":"me","x":0.25,"y":0.25,"visible":true,"surfaceOwnerId":"me"})");
  }
  EXPECT_EQ(logs.count("telepointer: local user 'me' entered local-share window 7"), 1u);

  w.pointer = {50, 50};
  w.top = std::nullopt;
  s.tick(w);
  s.tick(w);
  sent = w.take();
  ASSERT_EQ(sent.size(), 1u);  // one hide, then nothing over no surface
  EXPECT_FALSE(sent[0].visible);
  EXPECT_EQ(sent[0].x, 0);  // positions are clamped into the surface
  EXPECT_EQ(logs.count("telepointer: local user 'me' left local-share window 7"), 1u);

  // An unreadable cursor hides a visible surface at its centre.
  w.pointer = {150, 125};
  w.top = 70;
  s.tick(w);
  w.pointer.reset();
  s.tick(w);
  sent = w.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[1].visible);
  EXPECT_EQ(sent[1].x, 0.5);
  EXPECT_EQ(sent[1].y, 0.5);
}

TEST(TelepointerSender, LeavingTheRoomForgetsWithoutHidesAndAMissingIdentityIsUnknown) {
  test::LogCapture logs;
  World w;
  w.share_window();
  w.snapshot->identity.reset();
  w.pointer = {150, 125};
  w.top = 70;
  Sender s;
  s.tick(w);
  EXPECT_EQ(w.take().at(0).user_id, "unknown");
  w.snapshot->in_room = false;
  s.tick(w);
  EXPECT_TRUE(w.take().empty());
  w.snapshot->in_room = true;
  s.tick(w);
  EXPECT_EQ(w.take().size(), 1u);
  EXPECT_EQ(logs.count("entered local-share window 7"), 2u);

  // A share that goes away gets one hide at the centre.
  w.snapshot->shares.clear();
  s.tick(w);
  auto sent = w.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].visible);
  EXPECT_EQ(sent[0].x, 0.5);
}

TEST(TelepointerSender, FramesChangeOnlyPastThreePixelsAndOnceConfirmed) {
  World w;
  w.share_window();
  Sender s;
  w.rects[70] = {103, 97, 203, 97};  // within 3 px on every side
  for (int i = 0; i < 10; ++i) s.tick(w);
  EXPECT_EQ(s.committed().at(7), (Frame{100, 100, 200, 100}));
  EXPECT_TRUE(w.recorded.empty());

  w.rects[70] = {104, 100, 200, 100};
  for (int i = 0; i < 5; ++i) s.tick(w);  // first refresh that sees it: pending
  EXPECT_EQ(s.committed().at(7), (Frame{100, 100, 200, 100}));
  for (int i = 0; i < 5; ++i) s.tick(w);  // the second: committed and written back
  EXPECT_EQ(s.committed().at(7), (Frame{104, 100, 200, 100}));
  ASSERT_EQ(w.recorded.size(), 1u);
  EXPECT_EQ(w.recorded[0], (std::vector<std::pair<std::uint32_t, Frame>>{{7, Frame{104, 100, 200, 100}}}));

  // A change that does not hold for two refreshes is never committed.
  w.rects[70] = {300, 100, 200, 100};
  for (int i = 0; i < 5; ++i) s.tick(w);
  w.rects[70] = {104, 100, 200, 100};
  for (int i = 0; i < 10; ++i) s.tick(w);
  EXPECT_EQ(s.committed().at(7), (Frame{104, 100, 200, 100}));
  EXPECT_EQ(w.recorded.size(), 1u);
  // The remote surfaces are read on refresh ticks only.
  EXPECT_EQ(w.remote_reads, 7);
}

TEST(TelepointerSender, WhichSurfaceAPointHits) {
  const std::vector<PointerSurface> surfaces = {
      {{"me", 1, false}, {10}, {0, 0, 100, 100}, false},
      {{"me", 2, false}, {20}, {200, 0, 100, 100}, true},  // catalogued or a display
      {{"bob", 3, true}, {30, 31}, {0, 0, 50, 50}, false},
      {{"me", 4, false}, {40}, {400, 0, 0, 10}, false},
  };
  struct Case {
    const char* what;
    std::optional<std::pair<std::int32_t, std::int32_t>> cursor;
    std::optional<std::uint32_t> top;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {"the share itself", std::pair{60, 60}, 10, 0},
      {"covered by another window", std::pair{60, 60}, 99, std::nullopt},
      {"covered, but rect-only", std::pair{250, 50}, 99, 1},
      {"nothing under it at all", std::pair{250, 50}, std::nullopt, 1},
      {"a remote window over the share", std::pair{20, 20}, 31, 2},
      {"outside its handle's rectangle", std::pair{60, 60}, 31, std::nullopt},
      {"zero width: its left column", std::pair{400, 5}, 40, 3},
      {"zero width: one past it", std::pair{401, 5}, 40, std::nullopt},
      {"no cursor", std::nullopt, 10, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hit_test(surfaces, c.cursor, c.top), c.want) << c.what;
}

TEST(TelepointerSender, RemoteWindowsKeepTheirRectangleUntilTheNextRefresh) {
  World w;
  w.remote = {{"bob", 3, {0, 0, 100, 100}, {30}}};
  w.pointer = {50, 50};
  w.top = 30;
  Sender s;
  for (int i = 0; i < 4; ++i) s.tick(w);  // no refresh yet: no remote surfaces
  EXPECT_TRUE(w.take().empty());
  s.tick(w);
  auto sent = w.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(serialize(sent[0]),
            R"({"windowId":3,"userId":"me","x":0.5,"y":0.5,"visible":true,"surfaceOwnerId":"bob"})");
  w.remote[0].rect = {50, 50, 100, 100};  // moved; seen on the 10th tick
  s.tick(w);
  EXPECT_EQ(w.take().at(0).x, 0.5);
  for (int i = 0; i < 4; ++i) s.tick(w);
  EXPECT_EQ(w.take().back().x, 0.0);
}

}  // namespace
}  // namespace tavix::telepointer
