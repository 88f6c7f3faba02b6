// The remote clipboard's bookkeeping: the text checks in their order, the
// operation-id form, one copy grant at a time with its expiry and matching,
// served operation ids kept 10 s and bounded, and the access lock that is
// only ever tried.

#include <gtest/gtest.h>

#include <vector>

#include "remote_control/sessions/clipboard_state.hpp"

namespace tavix::remote_control::sessions {
namespace {

using namespace std::chrono_literals;

TEST(ClipboardText, TheFirstFailingCheckDecides) {
  const std::string mib(kClipboardTextLimit, 'a');
  struct Row {
    const char* name;
    ClipboardContent content;
    const char* error;  // null: the text passes
  };
  const auto text = [](std::string t, bool files = false) { return ClipboardContent{std::move(t), files}; };
  const std::vector<Row> rows{
      {"files and text", text("hi", true), "clipboard contains a file transfer"},
      {"no text", ClipboardContent{}, "clipboard has no plain text"},
      {"empty", text(""), "clipboard text is empty"},
      {"exactly 1 MiB", text(mib), nullptr},
      {"one byte more", text(mib + "a"), "clipboard text exceeds the remote limit"},
      {"invalid UTF-8 before NUL", text(std::string("a\xff\0b", 4)), "clipboard text is not valid UTF-8"},
      {"NUL inside", text(std::string("a\0b", 3)), "clipboard text contains NUL"},
      {"ordinary", text("grüß 🎉"), nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto checked = check_text(row.content);
    if (row.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), row.error);
    } else {
      ASSERT_TRUE(checked);
      EXPECT_EQ(*checked, *row.content.text);
    }
  }
}

TEST(ClipboardText, OperationIdsAre32LowerCaseHexDigits) {
  EXPECT_TRUE(is_operation_id("0123456789abcdef0123456789abcdef"));
  for (const char* bad : {"0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
                          "0123456789abcdef0123456789abcdef0", "0123456789abcdef0123456789abcdeg", ""})
    EXPECT_FALSE(is_operation_id(bad)) << bad;
}

TEST(ClipboardGrantCache, OneGrantAtATimeTakenOnlyByItsResponseAndOnlyInTime) {
  RemoteClipboardState state;
  const MonoTime t0{std::chrono::hours(1)};
  const auto grant = [&](std::string op, std::uint32_t window = 7) {
    return ClipboardGrant{std::move(op), "host", "tok", t0 + kClipboardOperationLife, 5, window};
  };
  state.grant_cache_store(grant("first"));
  state.grant_cache_store(grant("second"));
  EXPECT_FALSE(state.grant_cache_take("first", "host", 7, t0)) << "a newer request replaced it";
  EXPECT_FALSE(state.grant_cache_take("second", "someone", 7, t0));
  EXPECT_FALSE(state.grant_cache_take("second", "host", 8, t0));
  EXPECT_EQ(state.grant_cache_take("second", "host", 7, t0), grant("second"));
  EXPECT_FALSE(state.grant_cache_get(t0));

  state.grant_cache_store(grant("late"));
  EXPECT_TRUE(state.grant_cache_get(t0 + 10s - 1ns));
  EXPECT_FALSE(state.grant_cache_get(t0 + 10s)) << "expired at its instant";
  EXPECT_FALSE(state.grant_cache_take("late", "host", 7, t0));

  // The removals by window (and owner), owner and operation.
  const struct {
    void (*remove)(RemoteClipboardState&);
    bool stays;
  } rows[] = {
      {[](RemoteClipboardState& s) { s.grant_cache_remove(8); }, true},
      {[](RemoteClipboardState& s) { s.grant_cache_remove(7, "other"); }, true},
      {[](RemoteClipboardState& s) { s.grant_cache_remove(7, "host"); }, false},
      {[](RemoteClipboardState& s) { s.grant_cache_remove(7); }, false},
      {[](RemoteClipboardState& s) { s.grant_cache_remove_owner("host"); }, false},
      {[](RemoteClipboardState& s) { s.grant_cache_remove_operation("x"); }, true},
      {[](RemoteClipboardState& s) { s.grant_cache_remove_operation("op"); }, false},
      {[](RemoteClipboardState& s) { s.grant_cache_clear(); }, false},
  };
  for (const auto& row : rows) {
    state.grant_cache_store(grant("op"));
    row.remove(state);
    EXPECT_EQ(state.grant_cache_get(t0).has_value(), row.stays);
  }
}

TEST(SeenOperations, EachIdIsServedOnceIn10SecondsAndTheSetsStayBounded) {
  RemoteClipboardState state;
  const MonoTime t0{std::chrono::hours(1)};
  EXPECT_TRUE(state.remember_copy_operation("ctl", "op", t0));
  EXPECT_FALSE(state.remember_copy_operation("ctl", "op", t0 + 10s)) << "exactly 10 s still counts";
  EXPECT_TRUE(state.remember_paste_operation("ctl", "op", t0)) << "pastes are a set of their own";
  EXPECT_TRUE(state.remember_copy_operation("other", "op", t0));
  EXPECT_TRUE(state.remember_copy_operation("ctl", "op", t0 + 10s + 1ns));

  // A flood of fresh ids keeps at most 1,024, the oldest going first.
  RemoteClipboardState flood;
  for (int i = 0; i < 5000; ++i)
    ASSERT_TRUE(flood.remember_paste_operation("ctl", std::to_string(i), t0 + std::chrono::microseconds(i)));
  EXPECT_EQ(flood.seen_sizes().second, kSeenOperationsCap);
  EXPECT_TRUE(flood.remember_paste_operation("ctl", "0", t0 + 1s)) << "the oldest was evicted";
  EXPECT_FALSE(flood.remember_paste_operation("ctl", "4999", t0 + 1s));
  flood.forget_controller_pastes("ctl");
  EXPECT_EQ(flood.seen_sizes().second, 0u);
  flood.remember_copy_operation("ctl", "a", t0);
  flood.prune_seen_operations(t0 + 11s);
  EXPECT_EQ(flood.seen_sizes().first, 0u);
}

TEST(ClipboardAccessLock, ASecondHolderGivesUpAtOnce) {
  RemoteClipboardState state;
  auto held = state.try_lock_clipboard();
  ASSERT_TRUE(held);
  EXPECT_FALSE(state.try_lock_clipboard());
  held.reset();
  EXPECT_TRUE(state.try_lock_clipboard());
}

}  // namespace
}  // namespace tavix::remote_control::sessions
