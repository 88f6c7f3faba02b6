/*
 * Pins down the text form of a log line in both directions: format_line and the stamp functions
 * write it, parse_line_time and parse_log_line read it back. The two sides must agree, since lines
 * of a previous session are turned into breadcrumbs from their text alone.
 */
#include <gtest/gtest.h>

#include "logging/format.hpp"

namespace tavix::logging {
namespace {

using namespace std::chrono;

// Builds the time from UTC calendar fields, so expected strings do not depend on the machine's
// time zone.
WallTime at(int y, unsigned m, unsigned d, int h, int mi, int s, int ms) {
  return WallTime{
      duration_cast<WallTime::duration>(sys_days{year_month_day{year(y), month(m), day(d)}}.time_since_epoch() +
                                        hours(h) + minutes(mi) + seconds(s) + milliseconds(ms))};
}

TEST(LineFormat, TimestampLevelTargetMessage) {
  Record r{Level::info, "desktop_lib::logging", "M", {}, {}, 0};
  EXPECT_EQ(format_line(r, at(2025, 3, 7, 14, 5, 9, 42)), "2025-03-07 14:05:09.042 [INFO] [desktop_lib::logging] M");
  r.level = Level::warn;
  // The extra 999 microseconds are cut off; rounding up would carry the line into the year 2000.
  EXPECT_EQ(format_line(r, at(1999, 12, 31, 23, 59, 59, 999) + microseconds(999)),
            "1999-12-31 23:59:59.999 [WARN] [desktop_lib::logging] M");
  // Times before 1970 are held at the epoch.
  EXPECT_EQ(line_timestamp(WallTime{} - hours(5)), "1970-01-01 00:00:00.000");
  EXPECT_EQ(rotation_stamp(at(2025, 3, 7, 14, 5, 9, 42)), "20250307-140509042");
  EXPECT_EQ(utc_stamp(at(2025, 3, 7, 14, 5, 9, 42)), "2025-03-07 14:05:09 UTC");
}

TEST(LineFormat, LinksAreRedactedAndContinuationLinesIndented) {
  Record r{Level::error,
           "t",
           "joining tavix://join/abc123 now\n2025-01-01 00:00:00.000 [INFO] [desktop_lib::quit] quit: app exit",
           {},
           {},
           0};
  std::string line = format_line(r, at(2025, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(line.find("abc123"), std::string::npos);
  EXPECT_NE(line.find("tavix://join/<redacted:"), std::string::npos);
  // The forged second line cannot parse as a line of its own.
  auto second = line.substr(line.find('\n') + 1);
  // The tab is what stops the valid timestamp after it from being read as a new entry.
  EXPECT_EQ(second.front(), '\t');
  EXPECT_FALSE(parse_line_time(second));
}

TEST(LineParse, Breadcrumbs) {
  // The target ends at the first closing bracket; a later one belongs to the message.
  auto crumb = parse_log_line("2025-03-07 14:05:09.042 [WARN] [desktop_lib::x] hello] world");
  ASSERT_TRUE(crumb);
  EXPECT_EQ(crumb->level, BreadcrumbLevel::warning);
  EXPECT_EQ(crumb->category, "previous-session:desktop_lib::x");
  EXPECT_EQ(*crumb->message, "hello] world");
  EXPECT_EQ(crumb->timestamp, at(2025, 3, 7, 14, 5, 9, 42));

  EXPECT_FALSE(parse_log_line("2025-03-07 14:05:09.042 [DEBUG] [x] m"));
  EXPECT_FALSE(parse_log_line("2025-03-07 14:05:09.042 [TRACE] [x] m"));
  // Cut short, with two millisecond digits instead of three.
  EXPECT_FALSE(parse_log_line("2025-03-07 14:05:09.04"));
  // Well formed, but February has no 30th day.
  EXPECT_FALSE(parse_log_line("2025-02-30 14:05:09.042 [INFO] [x] m"));
  // Without level and target the line still counts, as info from "unknown".
  auto bare = parse_log_line("2025-03-07 14:05:09.042 word");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->level, BreadcrumbLevel::info);
  EXPECT_EQ(bare->category, "previous-session:unknown");
  EXPECT_EQ(*bare->message, "word");
  EXPECT_EQ(parse_log_line("2025-03-07 14:05:09.042 [ERROR] [x] m")->level, BreadcrumbLevel::error);
}

}  // namespace
}  // namespace tavix::logging
