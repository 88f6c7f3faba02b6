#pragma once
// The log line format and its parser.
//
// A line is "<UTC time> [<LEVEL>] [<target>] <message>", the time as
// "%Y-%m-%d %H:%M:%S%.3f" (23 characters, milliseconds truncated). Only the
// name of the day's file follows the local date. The message passes
// `redact_links` first. A message that holds line breaks continues on
// indented lines (a tab after each line feed), so no part of a message can
// pose as a line of its own to a reader of the file.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "logging/log.hpp"

namespace tavix::logging {

inline constexpr std::size_t kLineTimestampSize = 23;

// "YYYY-MM-DD HH:MM:SS.mmm" in UTC; instants before 1970 give the epoch.
std::string line_timestamp(WallTime t);
// "YYYYMMDD-HHMMSSmmm" in UTC: the rotation stamp, fixed width.
std::string rotation_stamp(WallTime t);
// "YYYY-MM-DD HH:MM:SS UTC".
std::string utc_stamp(WallTime t);
// "YYYY-MM-DD".
std::string date_text(LocalDate date);
std::optional<LocalDate> parse_date_text(std::string_view text);  // a real calendar date

// The line for `record` formatted at `now`, without the final "\n".
std::string format_line(const Record& record, WallTime now);

// Parses the first 23 bytes of a line as its UTC time.
std::optional<WallTime> parse_line_time(std::string_view line);

// A line read back: the parts of the format.
struct ParsedLine {
  WallTime time;
  std::string_view level;   // the bracketed word, "" when absent
  std::string_view target;  // "unknown" when absent
  std::string_view message;
};
std::optional<ParsedLine> split_log_line(std::string_view line);

// A crash-report breadcrumb as the client stores it. `data` is kept as
// key/value text pairs.
enum class BreadcrumbLevel { debug, info, warning, error };
struct Breadcrumb {
  WallTime timestamp{};
  std::string type = "default";
  std::string category;
  BreadcrumbLevel level = BreadcrumbLevel::info;
  std::optional<std::string> message;
  std::vector<std::pair<std::string, std::string>> data;
};

// A line of a previous session's log as a breadcrumb: none for DEBUG and
// TRACE lines and for lines without a timestamp.
std::optional<Breadcrumb> parse_log_line(std::string_view line);
std::vector<Breadcrumb> parse_log_lines(const std::vector<std::string>& lines);

}  // namespace tavix::logging
