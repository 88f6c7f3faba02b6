#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"
#include "tavix_test/failing_random.hpp"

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

// A name as the views draw it: what steers direction or draws nothing is
// gone, what shapes a neighbour stays, and white space is one space.
TEST(Unicode, ADrawnNameKeepsWhatIsSeenAndNothingThatTurnsOrHidesText) {
  const struct {
    const char* what;
    std::string name;
    std::string drawn;
  } cases[] = {
      {"a right-to-left override", "\u202enniA", "nniA"},
      {"isolates and marks", "\u2067Ann\u2069\u200f", "Ann"},
      {"zero-width space and word joiner", "A\u200bn\u2060n", "Ann"},
      {"a Hangul filler for a blank name", "\u3164", ""},
      {"line breaks and tabs among spaces", "  Ann\n\t Lee\u2028 ", "Ann Lee"},
      {"an emoji's joiner and selector", "Ann \U0001F469\u200d\U0001F4BB\u2764\ufe0f",
       "Ann \U0001F469\u200d\U0001F4BB\u2764\ufe0f"},
      {"a Persian non-joiner", "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645",
       "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645"},
      {"accents and other scripts as they are", "Jos\u00e9 \u0531\u0578\u0578", "Jos\u00e9 \u0531\u0578\u0578"},
      {"an invalid byte", "A\xffn", "A\ufffdn"},
  };
  for (const auto& c : cases) EXPECT_EQ(drawn_name(c.name), c.drawn) << c.what;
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

TEST(RandomIds, AFailingSourceIsAnErrorForTheTryFormsAndTheClockStandsIn) {
  {
    test::FailingRandomSource failing;
    unsigned char b[4];
    const auto got = try_random_bytes(b, sizeof b);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), test::FailingRandomSource::kError);
    EXPECT_FALSE(try_random_hex_id(8));
  }
  EXPECT_EQ(try_random_hex_id(8)->size(), 16u) << "the kernel's source is back";
  // Nanoseconds since the epoch, least significant byte first; 0 before it.
  const auto at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(0x0102030405060708));
  EXPECT_EQ(clock_hex_id(8, at), "0807060504030201");
  EXPECT_EQ(clock_hex_id(16, at), "08070605040302010000000000000000");
  EXPECT_EQ(clock_hex_id(8, std::chrono::system_clock::time_point(-std::chrono::seconds(1))), "0000000000000000");
}

TEST(RandomIdsDeathTest, WhatMustBeRandomStopsTheProcessWithItsReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        test::FailingRandomSource failing;
        (void)random_hex_id(16, "OS CSPRNG unavailable for a test token");
      },
      "OS CSPRNG unavailable for a test token");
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
