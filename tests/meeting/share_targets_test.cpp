// The session's share-target lookups over a registry, a catalog and a
// desktop of the test's own: the live rectangle of each kind of share, the
// content rectangle of a window share from its capture's last frame size,
// the four answers of the visible target, and the lookups for replay and
// for the owner process; a replaced or stale share resolves to nothing.
// Also the joined room's stores and takes that a late start relies on, and
// the changes a thread that cannot wait posts to the state's strand.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "session/state/session_state.hpp"
#include "share/capture/capture_session.hpp"
#include "share/capture/desktop.hpp"
#include "share/capture/target_catalog.hpp"
#include "tavix_test/state_steps.hpp"

namespace tavix::session {
namespace {

class TestDesktop final : public capture::Desktop {
 public:
  std::vector<capture::Monitor> monitors() override { return monitor_list; }
  std::optional<capture::Rect> window_rect(capture::NativeHandle) override { return client; }
  bool window_exists(capture::NativeHandle) override { return shown != Shown::gone; }
  std::optional<capture::Rect> window_frame(capture::NativeHandle) override { return frame; }
  Shown window_shown(capture::NativeHandle) override { return shown; }

  std::vector<capture::Monitor> monitor_list;
  std::optional<capture::Rect> client;
  std::optional<capture::Rect> frame;
  Shown shown = Shown::shown;
};

class ShareTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    session.share_target_sources = {&registry, &catalog, &desktop};
    test::state_step(session, session.set_joined({}));
  }
  // A share of a new target, put in the list on the state's strand; its
  // token is its window id. The copy shares its cells with the list's.
  ShareEntry share(publisher::ShareKind kind, ScreenRect stored, std::string instance = "i-1") {
    auto token = kind == publisher::ShareKind::display ? registry.register_display(0x77)
                                                       : registry.register_window(0x4000 + ++windows, 4242);
    ShareEntry entry;
    entry.window_id = token.value();
    entry.kind = kind;
    entry.share_instance = std::move(instance);
    entry.screen_rect->set(stored);
    entry.cells.status = std::make_shared<capture::CaptureStatus>();
    test::change_joined(session, [&](auto* joined) { joined->shares.push_back(entry); });
    return entry;
  }
  // Changes the share last put in the list.
  template <class F>
  void change_last_share(F f) {
    test::change_joined(session, [&](JoinedRoom* joined) { f(joined->shares.back()); });
  }

  capture::CaptureTargetRegistry registry;
  capture::TargetCatalog catalog;
  TestDesktop desktop;
  SessionState session{process_runtime().executor()};
  std::uint32_t windows = 0;
};

TEST_F(ShareTargets, WithoutARoomNothingIsShared) {
  (void)test::state_step(session, session.take_joined());
  EXPECT_EQ(session.visible_share_target(1).kind, VisibleShareTarget::Kind::not_shared);
  EXPECT_EQ(session.share_target_for_window(1), std::nullopt);
  EXPECT_EQ(session.share_target_for_replay(1), std::nullopt);
  EXPECT_EQ(session.resolve_share_target(1), std::nullopt);
  EXPECT_EQ(session.shared_window_title(1), std::nullopt);
  EXPECT_EQ(session.resolve_share_target_entry(1, "i-1"), std::nullopt);
}

TEST_F(ShareTargets, AWindowShareShowsItsContentFromTheLastFrameSize) {
  const auto entry = share(publisher::ShareKind::window, {108, 80, 1280, 740});
  const auto id = entry.window_id;
  desktop.frame = capture::Rect{100, 50, 1296, 770};
  // No frame yet: the stored rectangle exactly.
  EXPECT_EQ(session.share_target_for_window(id), (ScreenRect{108, 80, 1280, 740}));
  // The stored top lies below the frame's (a title bar): the stored
  // rectangle is the base, and the content is the frame's size.
  entry.cells.status->set_last_size(1280, 720);
  auto target = session.resolve_share_target_entry(id, "i-1");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->rect, (ScreenRect{108, 80, 1280, 720}));
  EXPECT_FALSE(target->non_window);
  EXPECT_EQ(target->target.key.owner_pid, 4242u);
  EXPECT_EQ(target->generation_value, session.room_generation->load());
  const auto visible = session.visible_share_target(id);
  EXPECT_EQ(visible.kind, VisibleShareTarget::Kind::visible);
  EXPECT_EQ(visible.rect, (ScreenRect{108, 80, 1280, 720}));
  EXPECT_EQ(session.share_target_for_replay(id), "i-1");
  EXPECT_EQ(session.resolve_share_target(id), 4242u);

  // Minimised or unmapped: hidden; released token: stale.
  desktop.shown = capture::Desktop::Shown::hidden;
  EXPECT_EQ(session.visible_share_target(id).kind, VisibleShareTarget::Kind::hidden);
  desktop.shown = capture::Desktop::Shown::gone;
  EXPECT_EQ(session.visible_share_target(id).kind, VisibleShareTarget::Kind::hidden);
  registry.release(id);
  EXPECT_EQ(session.visible_share_target(id).kind, VisibleShareTarget::Kind::stale);
  EXPECT_EQ(session.share_target_for_window(id), std::nullopt);
  EXPECT_EQ(session.share_target_for_replay(id), std::nullopt);
  EXPECT_EQ(session.resolve_share_target(id), std::nullopt);
}

TEST_F(ShareTargets, AReplacedShareNoLongerResolvesForItsOldInstance) {
  const auto id = share(publisher::ShareKind::window, {0, 0, 640, 480}, "first").window_id;
  ASSERT_TRUE(session.resolve_share_target_entry(id, "first"));
  change_last_share([](ShareEntry& entry) { entry.share_instance = "second"; });
  EXPECT_EQ(session.resolve_share_target_entry(id, "first"), std::nullopt);
  EXPECT_TRUE(session.resolve_share_target_entry(id, "second"));
  EXPECT_EQ(session.resolve_share_target_entry(id, "secon"), std::nullopt) << "compared byte for byte";
}

TEST_F(ShareTargets, ADisplayShareIsItsMonitorAndAlwaysVisible) {
  const auto id = share(publisher::ShareKind::display, {5, 6, 7, 8}).window_id;
  desktop.shown = capture::Desktop::Shown::gone;  // no window to ask about
  // The monitor query fails: the stored rectangle.
  EXPECT_EQ(session.visible_share_target(id).rect, (ScreenRect{5, 6, 7, 8}));
  desktop.monitor_list = {{0x77, "M", {1920, 0, 2560, 1440}, false}};
  const auto visible = session.visible_share_target(id);
  EXPECT_EQ(visible.kind, VisibleShareTarget::Kind::visible);
  EXPECT_EQ(visible.rect, (ScreenRect{1920, 0, 2560, 1440}));
  EXPECT_TRUE(session.resolve_share_target_entry(id, "i-1")->non_window);
  EXPECT_EQ(session.share_target_for_replay(id), std::nullopt) << "only window shares replay";
  EXPECT_EQ(session.resolve_share_target(id), std::nullopt) << "a display has no owner process";
}

TEST_F(ShareTargets, ARegionIsItsCataloguedFrameRounded) {
  const auto id = share(publisher::ShareKind::display_region, {1, 2, 3, 4}).window_id;
  desktop.client = capture::Rect{40, 50, 60, 70};
  // No record: the region window's own rectangle.
  EXPECT_EQ(session.share_target_for_window(id), (ScreenRect{40, 50, 60, 70}));
  capture::TargetRecord record;
  record.token = id;
  record.title = "Tavix View: Ann #1";
  record.frame = {10.5, -2.5, std::nan(""), 1e12};
  catalog.upsert(record);
  const auto visible = session.visible_share_target(id);
  EXPECT_EQ(visible.kind, VisibleShareTarget::Kind::visible);
  EXPECT_EQ(visible.rect, (ScreenRect{11, -3, 0, std::numeric_limits<std::int32_t>::max()}));
  EXPECT_EQ(session.share_target_for_replay(id), std::nullopt);
  // A region resolves to its window: a registry that turned it into a
  // display, or a display share whose token names a window, is stale.
  share(publisher::ShareKind::display, {0, 0, 1, 1});
  change_last_share([&](ShareEntry& wrong) {
    wrong.window_id = id;
    wrong.share_instance = "i-2";
  });
  EXPECT_EQ(session.resolve_share_target_entry(id, "i-2"), std::nullopt);
}

TEST(ContentRect, TheFrameSizeCentredAcrossTheBaseOrAtTheLiveCorner) {
  const ScreenRect stored{108, 80, 1280, 740};
  const ScreenRect live{100, 50, 1296, 770};
  struct Case {
    const char* what;
    ScreenRect stored, live;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    ScreenRect expected;
  } cases[] = {
      {"no size", stored, live, std::nullopt, stored},
      {"a zero side", stored, live, std::pair{0u, 720u}, stored},
      {"stored below the live top", stored, live, std::pair{1280u, 720u}, {108, 80, 1280, 720}},
      {"live as the base, centred",
       {100, 50, 1296, 770},
       {100, 60, 1296, 770},
       std::pair{1280u, 720u},
       {108, 60, 1280, 720}},
      {"a pixel narrower still centres", {10, 40, 99, 50}, {0, 0, 200, 100}, std::pair{100u, 50u}, {10, 40, 100, 50}},
      {"much narrower: the live corner", {10, 40, 90, 50}, {5, 6, 200, 100}, std::pair{100u, 50u}, {5, 6, 100, 50}},
  };
  for (const auto& c : cases) EXPECT_EQ(content_rect(c.stored, c.live, c.size), c.expected) << c.what;
}

TEST(SharedWindowTitle, ABlankTitleIsNoneAndAnyOtherComesBackUntrimmed) {
  SessionState session{process_runtime().executor()};
  test::state_step(session, session.set_joined({}));
  for (const auto& [id, title] : {std::pair{1u, std::string(" \t ")}, std::pair{2u, std::string("  Notes  ")}}) {
    ShareEntry e;
    e.window_id = id;
    e.title = title;
    test::change_joined(session, [&](auto* joined) { joined->shares.push_back(e); });
  }
  EXPECT_EQ(session.shared_window_title(1), std::nullopt);
  EXPECT_EQ(session.shared_window_title(2), "  Notes  ");
  EXPECT_EQ(session.shared_window_title(3), std::nullopt);
}

// A start that finishes after another stored its record, or after the
// room went, must keep what is there: the takes and stores answer for the
// room as it is at that moment.
TEST(JoinedRoomStores, AStoreOrATakeActsOnlyOnTheRoomThereIsNow) {
  SessionState session;
  auto first = std::make_shared<CameraPublicationRecord>();
  auto second = std::make_shared<CameraPublicationRecord>();
  EXPECT_FALSE(test::state_step(session, session.set_camera_if_none(first))) << "no room";
  EXPECT_FALSE(test::state_step(session, session.take_share(7)).joined);

  JoinedRoom room;
  ShareEntry entry;
  entry.window_id = 7;
  room.shares.push_back(entry);
  test::state_step(session, session.set_joined(std::move(room)));
  EXPECT_TRUE(test::state_step(session, session.set_camera_if_none(first)));
  EXPECT_FALSE(test::state_step(session, session.set_camera_if_none(second))) << "another start stored one first";
  EXPECT_EQ(test::state_step(session, session.take_camera()), first);
  EXPECT_FALSE(session.has_camera());

  auto unknown = test::state_step(session, session.take_share(8));
  EXPECT_TRUE(unknown.joined);
  EXPECT_FALSE(unknown.entry);
  auto taken = test::state_step(session, session.take_share(7));
  ASSERT_TRUE(taken.entry);
  EXPECT_EQ(taken.entry->window_id, 7u);
  EXPECT_FALSE(test::state_step(session, session.take_share(7)).entry) << "the take removed it from the list";
  EXPECT_TRUE(session.shared_window_ids().empty());
}

// A step runs on the state's strand and its caller goes on off it, on its
// own executor: the caller's next waits and calls hold up no other change of
// the state, and a caller that blocks there waits for nobody's step.
TEST(JoinedRoomStores, AStepRunsOnTheStrandAndItsCallerGoesOnOffIt) {
  Runtime runtime{Runtime::Options{2, 1, "state-test"}};
  SessionState session{runtime.executor()};
  struct Seen {
    bool before = true, inside = false, after_store = true, after_step = true;
    std::string identity;
  };
  auto run = [&]() -> Task<Seen> {
    Seen seen;
    seen.before = session.on_strand();
    JoinedRoom room;
    room.identity = "ann";
    co_await session.set_joined(std::move(room));
    seen.after_store = session.on_strand();
    auto rename = [&](JoinedRoom* joined) {
      seen.inside = session.on_strand();
      joined->identity += "-2";
      return joined->identity;
    };
    seen.identity = co_await session.in_state(std::move(rename));
    seen.after_step = session.on_strand();
    co_return seen;
  };
  const Seen seen = runtime.block_on(run());
  EXPECT_FALSE(seen.before);
  EXPECT_TRUE(seen.inside);
  EXPECT_FALSE(seen.after_store);
  EXPECT_FALSE(seen.after_step);
  EXPECT_EQ(seen.identity, "ann-2");
  EXPECT_EQ(session.joined_identity(), "ann-2");
}

// A thread that cannot wait posts its change and goes on, even while the
// strand is busy with another step. The change runs on the strand, after
// what was posted before it, and every step after it sees it; what it
// answered reaches `then` there too. Once the room is taken, a change
// posted for it finds none.
TEST(JoinedRoomStores, AChangePostedFromAnotherThreadRunsLaterOnTheStrandInOrder) {
  Runtime runtime{Runtime::Options{2, 1, "state-test"}};
  SessionState session{runtime.executor()};
  test::state_step(session, session.set_joined({}));
  // Written on the strand only; read after a step that follows them.
  struct Seen {
    bool held = false, changes_on_strand = true, answers_on_strand = true;
    std::vector<std::size_t> sizes;
  } seen;
  std::promise<void> posted;
  session.post_change([&, done = posted.get_future()](JoinedRoom*) {
    seen.held = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  });
  std::thread poster([&] {
    for (std::uint32_t id : {3u, 1u, 2u}) {
      auto add = [&, id](JoinedRoom* joined) {
        seen.changes_on_strand = seen.changes_on_strand && session.on_strand();
        ShareEntry entry;
        entry.window_id = id;
        joined->shares.push_back(entry);
        return joined->shares.size();
      };
      session.post_change(std::move(add), [&](std::size_t size) {
        seen.answers_on_strand = seen.answers_on_strand && session.on_strand();
        seen.sizes.push_back(size);
      });
    }
    posted.set_value();
  });
  poster.join();
  test::change_joined(session, [](JoinedRoom*) {});
  EXPECT_TRUE(seen.held) << "the posts went in while the strand was held";
  EXPECT_TRUE(seen.changes_on_strand);
  EXPECT_TRUE(seen.answers_on_strand);
  EXPECT_EQ(seen.sizes, (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(session.shared_window_ids(), (std::vector<std::uint32_t>{3, 1, 2}));

  (void)test::state_step(session, session.take_joined());
  std::optional<bool> had_room;
  std::thread([&] { session.post_change([&](JoinedRoom* joined) { had_room = joined != nullptr; }); }).join();
  test::change_joined(session, [](JoinedRoom*) {});
  EXPECT_EQ(had_room, false);
  EXPECT_FALSE(session.is_joined());
}

}  // namespace
}  // namespace tavix::session
