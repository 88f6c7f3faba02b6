#include <gtest/gtest.h>

#include "share/capture/capture_target.hpp"

namespace tavix::capture {
namespace {

TEST(CaptureTargetRegistry, TokensCountUpAndKeysAreWindowAndOwnerTogether) {
  CaptureTargetRegistry r;
  EXPECT_EQ(r.register_window(0x400001, 100).value(), 1u);
  EXPECT_EQ(r.register_window(0x400001, 100).value(), 1u) << "same window, same token";
  EXPECT_EQ(r.register_window(0x400001, 200).value(), 2u) << "a reused id of another process is another target";
  auto null = r.register_window(0, 100);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().text(), "native window handle must not be null");
  EXPECT_EQ(r.register_display(0).error().text(), "native window handle must not be null");

  const auto d1 = r.register_display(0x10).value();
  const auto d2 = r.register_display(0x11).value();
  EXPECT_EQ(r.register_display(0x10).value(), d1);
  EXPECT_EQ(r.resolve(d1)->display_ordinal, 1u);
  EXPECT_EQ(r.resolve(d2)->display_ordinal, 2u);
  EXPECT_EQ(r.resolve(d1)->kind, platform::input::TargetKind::display);
  EXPECT_EQ(r.resolve(d1)->key.owner_pid, 0u);

  // Released tokens are stale, and the same window comes back with a higher one.
  EXPECT_TRUE(r.release(1));
  EXPECT_FALSE(r.release(1));
  EXPECT_FALSE(r.release(77));
  EXPECT_EQ(r.resolve(1).error().text(), "capture target token 1 is unknown or stale");
  EXPECT_GT(r.register_window(0x400001, 100).value(), 1u);
  EXPECT_EQ(r.resolve(2)->key.owner_pid, 200u) << "release touched nothing else";
}

TEST(CaptureTargetRegistry, CounterWrapsPastZeroAndSkipsLiveTokens) {
  CaptureTargetRegistry r;
  r.set_next_token_for_testing(0xFFFFFFFFu);
  EXPECT_EQ(r.register_window(1, 1).value(), 0xFFFFFFFFu);
  EXPECT_EQ(r.register_window(2, 1).value(), 1u);
  // 2 is taken next time round: the counter steps past it.
  r.set_next_token_for_testing(1);
  EXPECT_EQ(r.register_window(3, 1).value(), 2u);
  r.set_next_token_for_testing(0);
  EXPECT_EQ(r.register_window(4, 1).value(), 3u) << "0 is never a token";

  r.set_next_display_ordinal_for_testing(0);
  auto exhausted = r.register_display(9);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().text(), "capture target token space is exhausted");
  EXPECT_FALSE(r.register_display(9)) << "nothing was recorded";
}

TEST(CaptureTargetRegistry, ReissueMovesAWindowAndLeavesOneNotice) {
  CaptureTargetRegistry r;
  const auto w = r.register_window(0x500000, 7).value();
  const auto other = r.register_window(0x500001, 7).value();
  const auto d = r.register_display(0x20).value();

  EXPECT_EQ(r.reissue(d), (std::pair<bool, std::uint32_t>{false, 0}));
  EXPECT_TRUE(r.resolve(d)) << "a display keeps its token";
  EXPECT_FALSE(r.reissue(999).first);

  auto [ok, fresh] = r.reissue(w);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(r.resolve(w));
  EXPECT_EQ(r.resolve(fresh)->key.handle, 0x500000u);
  EXPECT_EQ(r.register_window(0x500000, 7).value(), fresh);
  EXPECT_FALSE(r.reissue(other).first) << "refused while the first notice is untaken";

  EXPECT_EQ(r.take_reissue_notice(w), (std::pair<bool, std::uint32_t>{true, fresh}));
  EXPECT_FALSE(r.take_reissue_notice(w).first);

  ASSERT_TRUE(r.reissue(other).first);
  EXPECT_FALSE(r.take_reissue_notice(w).first) << "another token's notice";
  EXPECT_FALSE(r.take_reissue_notice(other).first) << "...is gone all the same";
}

}  // namespace
}  // namespace tavix::capture
