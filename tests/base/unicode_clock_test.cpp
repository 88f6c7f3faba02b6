#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"

namespace tavix {
namespace {

TEST(Unicode, TrimsUnicodeWhiteSpaceNotOtherMarks) {
  EXPECT_EQ(trim_white_space("  \t hello \n"), "hello");
  EXPECT_EQ(trim_white_space("\u00a0\u3000room\u2028"), "room");
  EXPECT_EQ(trim_white_space("\u200bx\u200b"), "\u200bx\u200b");  // zero-width space is not White_Space
  EXPECT_EQ(trim_white_space(" a b "), "a b");
  EXPECT_EQ(trim_white_space("\u2003\u2003"), "");
}

TEST(Unicode, CountsAndCutsOnCharacterBoundaries) {
  std::string text = "a\u00e9\u4e2d\U0001F600";  // 1 + 2 + 3 + 4 bytes
  EXPECT_EQ(count_scalars(text), 4u);
  EXPECT_EQ(truncate_bytes(text, 10), text);
  EXPECT_EQ(truncate_bytes(text, 9), "a\u00e9\u4e2d");
  EXPECT_EQ(truncate_bytes(text, 5), "a\u00e9");
  EXPECT_EQ(truncate_bytes(text, 2), "a");
  EXPECT_EQ(truncate_scalars(text, 2), "a\u00e9");
  EXPECT_EQ(truncate_scalars(text, 99), text);
}

TEST(Unicode, ValidationRefusesOverlongsSurrogatesAndTruncation) {
  EXPECT_TRUE(is_valid_utf8("plain \u00e9 \U0010FFFF"));
  const char* bad[] = {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe4\xb8", "\x80", "\xff"};
  for (const char* b : bad) EXPECT_FALSE(is_valid_utf8(b)) << b;
  EXPECT_EQ(to_valid_utf8("a\xffz"), "a\ufffdz");
}

TEST(RandomIds, FormAndUniqueness) {
  auto a = random_id_128();
  auto b = random_id_128();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(random_id_64().size(), 16u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto uuid = random_uuid_v4();
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
}

TEST(Clocks, ManualClocksMoveOnlyWhenTold) {
  using namespace std::chrono;
  ManualClocks clocks(sys_days{year{2026} / 12 / 19} + 23h + 30min, 3600);
  auto m0 = clocks.mono_now();
  EXPECT_EQ(clocks.mono_now(), m0);
  EXPECT_EQ(clocks.local_date(clocks.wall_now()), (LocalDate{2026, 12, 20}));  // 00:30 local
  clocks.advance(2s);
  EXPECT_EQ(clocks.mono_now() - m0, 2s);
  clocks.set_wall(sys_days{year{2020} / 1 / 1});
  EXPECT_GT(clocks.mono_now(), m0);  // the wall clock going back does not move the monotonic one
  EXPECT_EQ(date_at_offset(sys_days{year{2027} / 1 / 1}, -60), (LocalDate{2026, 12, 31}));
}

}  // namespace
}  // namespace tavix
