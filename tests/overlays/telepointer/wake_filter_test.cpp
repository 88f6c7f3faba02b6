// Which window changes wake the sharer overlays' tracker, and that a burst
// of wake-ups before the tracker takes the pending one costs one pass.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "overlays/registry/registry.hpp"
#include "overlays/registry/wake_filter.hpp"

namespace tavix::overlays::registry {
namespace {

// Each handle is different, so a row of the table matches one role at most: overlay, watched
// source, the tab, the tab's source, or a foreign window.
constexpr NativeWindow kOverlay = 500, kSource = 70, kSourceFrame = 71, kForeign = 90, kTab = 600, kTabSource = 80,
                       kTabSourceFrame = 81;

TEST(TrackerWakeFilter, DecisionTable) {
  const WatchList watch{{kOverlay, kSource, kSourceFrame}};
  // The aggregate is filled by position: the tab itself, then its source's client, then that
  // source's frame.
  const HoverTabWindows tab{kTab, kTabSource, kTabSourceFrame};
  using C = WindowChange;
  struct Row {
    const char* what;
    C change;
    NativeWindow window;
    bool tab_attached;
    bool wake;
  } rows[] = {
      {"the tab's own move, tab attached", C::moved, kTab, true, false},
      {"the tab's own reorder", C::reordered, kTab, true, false},
      {"the tab becoming foreground", C::foreground, kTab, true, false},
      {"a watched source's frame moves", C::moved, kSourceFrame, false, true},
      {"a watched client is hidden", C::hidden, kSource, false, true},
      {"an overlay is destroyed", C::destroyed, kOverlay, false, true},
      {"a foreign window moves", C::moved, kForeign, false, false},
      {"a foreign window moves, tab attached", C::moved, kForeign, true, false},
      {"the tab's source frame moves", C::moved, kTabSourceFrame, true, true},
      {"the tab's source client is shown", C::shown, kTabSource, true, true},
      {"the tab's source without a tab", C::moved, kTabSource, false, false},
      {"foreground anywhere, tab attached", C::foreground, kForeign, true, true},
      {"foreground to nothing, tab attached", C::foreground, 0, true, true},
      {"foreground to a foreign window", C::foreground, kForeign, false, false},
      {"foreground to a watched source", C::foreground, kSource, false, true},
      {"a foreign reorder, tab attached", C::reordered, kForeign, true, true},
      {"a foreign reorder without a tab", C::reordered, kForeign, false, false},
      {"a watched reorder", C::reordered, kSource, false, true},
      {"a change of no window", C::moved, 0, true, false},
  };
  // A row without a tab passes nullopt, so the tab's handles are then unknown windows. That is why
  // a move of kTabSource must not wake there.
  for (const auto& r : rows)
    EXPECT_EQ(should_wake({r.change, r.window}, r.tab_attached ? std::optional(tab) : std::nullopt, watch), r.wake)
        << r.what;
  // The same move of kSource would wake with the list above; with an empty list and no tab there
  // is nothing it could matter to.
  EXPECT_FALSE(should_wake({C::moved, kSource}, std::nullopt, WatchList{})) << "nothing watched";
}

TEST(TrackerWakeFilter, WakeUpsBeforeThePassIsTakenCostOnePost) {
  // Both are static because the waker below captures nothing, so it can reach only variables with
  // static storage.
  static int posts = 0;
  static bool fail_next = false;
  // Statics outlive one run of the test, so the count is put back to zero for a repeated run in
  // the same process.
  posts = 0;
  set_tracker_waker(
      [](void*) {
        ++posts;
        // The exchange clears the flag as it reads it, so setting fail_next makes one post fail
        // and the next succeed.
        return !std::exchange(fail_next, false);
      },
      nullptr);
  for (int i = 0; i < 50; ++i) wake_tracker();
  EXPECT_EQ(posts, 1);
  EXPECT_TRUE(wake_pending());
  // Taking the wake clears the pending mark; without it the next request would be folded into the
  // first post.
  take_wake();
  wake_tracker();
  EXPECT_EQ(posts, 2);
  take_wake();
  // A failed post leaves nothing pending, so the next request posts again.
  fail_next = true;
  wake_tracker();
  EXPECT_FALSE(wake_pending());
  wake_tracker();
  // One post for the burst, one after take_wake, the failed one (counted before its result is
  // known) and the retry make 4.
  EXPECT_EQ(posts, 4);
  take_wake();
  // The waker is process-wide, so it is removed here and later tests do not call into this one.
  set_tracker_waker(nullptr, nullptr);
}

}  // namespace
}  // namespace tavix::overlays::registry
