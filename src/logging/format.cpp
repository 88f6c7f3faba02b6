/*
 * Writes log lines and reads them back, with a fixed-width UTC timestamp on both sides. Writing
 * goes through civil_utc and line_timestamp into format_line; reading goes through parse_line_time
 * and split_log_line into parse_log_line, which makes a breadcrumb. The two directions share one
 * layout, so a change to one needs the same change in the other.
 */
#include "logging/format.hpp"

#include <fmt/format.h>

#include "logging/redact.hpp"

namespace tavix::logging {
namespace {

struct Civil {
  int year;
  unsigned month, day, hour, minute, second, milli;
};

Civil civil_utc(WallTime t) {
  using namespace std::chrono;
  // Negative counts would leave negative remainders below, which wrap when cast to unsigned.
  if (t < WallTime{}) t = WallTime{};
  auto ms = floor<milliseconds>(t).time_since_epoch().count();
  // For example 90,061,234 ms is day 1 with 3,661,234 ms left, which gives 1970-01-02
  // 01:01:01.234.
  auto day_count = ms / 86'400'000;
  auto in_day = ms % 86'400'000;
  year_month_day ymd{sys_days{days{day_count}}};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(in_day / 3'600'000),
               static_cast<unsigned>(in_day / 60'000 % 60),
               static_cast<unsigned>(in_day / 1000 % 60),
               static_cast<unsigned>(in_day % 1000)};
}

// Does no bounds check: callers must make sure that from + n lies within s. On failure value may
// hold a partial number.
bool digits(std::string_view s, std::size_t from, std::size_t n, unsigned& value) {
  value = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

}  // namespace

std::string line_timestamp(WallTime t) {
  Civil c = civil_utc(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     c.milli);
}

std::string rotation_stamp(WallTime t) {
  Civil c = civil_utc(t);
  // The largest unit comes first, so stamps sort as text in time order: 2024-03-05 07:08:09.012
  // gives 20240305-070809012.
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}{:03}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     c.milli);
}

std::string utc_stamp(WallTime t) {
  Civil c = civil_utc(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string date_text(LocalDate date) { return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day); }

std::optional<LocalDate> parse_date_text(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  unsigned y, m, d;
  if (!digits(text, 0, 4, y) || !digits(text, 5, 2, m) || !digits(text, 8, 2, d)) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)), std::chrono::month(m), std::chrono::day(d)};
  // Checks the day against month and leap year: 2024-02-29 passes, 2023-02-29 does not.
  if (!ymd.ok()) return std::nullopt;
  return LocalDate{static_cast<int>(y), m, d};
}

std::string format_line(const Record& record, WallTime now) {
  std::string message = redact_links(record.message);
  std::string line = line_timestamp(now);
  line.reserve(line.size() + record.target.size() + message.size() + 16);
  line.append(" [");
  line.append(level_name(record.level));
  line.append("] [");
  line.append(record.target);
  line.append("] ");
  for (std::size_t i = 0; i < message.size(); ++i) {
    line.push_back(message[i]);
    // A line feed at the very end gets no tab, since no text follows it.
    if (message[i] == '\n' && i + 1 < message.size()) line.push_back('\t');
  }
  return line;
}

std::optional<WallTime> parse_line_time(std::string_view line) {
  if (line.size() < kLineTimestampSize) return std::nullopt;
  // A UTF-8 continuation byte here means that the 23-byte cut would fall inside a character.
  if (line.size() > kLineTimestampSize && (static_cast<unsigned char>(line[kLineTimestampSize]) & 0xC0) == 0x80)
    return std::nullopt;
  std::string_view s = line.substr(0, kLineTimestampSize);
  if (s[10] != ' ' || s[13] != ':' || s[16] != ':' || s[19] != '.') return std::nullopt;
  auto date = parse_date_text(s.substr(0, 10));
  if (!date) return std::nullopt;
  unsigned h, mi, se, ms;
  if (!digits(s, 11, 2, h) || !digits(s, 14, 2, mi) || !digits(s, 17, 2, se) || !digits(s, 20, 3, ms))
    return std::nullopt;
  // Second 60 is accepted for leap seconds and carries over in the sum: 23:59:60.000 becomes
  // midnight of the next day.
  if (h > 23 || mi > 59 || se > 60) return std::nullopt;
  using namespace std::chrono;
  sys_days day{year_month_day{year(date->year), month(date->month), std::chrono::day(date->day)}};
  return WallTime{duration_cast<WallTime::duration>(day.time_since_epoch() + hours(h) + minutes(mi) + seconds(se) +
                                                    milliseconds(ms))};
}

// The views in the result point into line, so the caller must keep its text alive while using
// them.
std::optional<ParsedLine> split_log_line(std::string_view line) {
  auto time = parse_line_time(line);
  if (!time) return std::nullopt;
  std::string_view rest = line.substr(kLineTimestampSize);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r' ||
                           rest.front() == '\n' || rest.front() == '\v' || rest.front() == '\f'))
    rest.remove_prefix(1);
  ParsedLine parsed{*time, {}, "unknown", {}};
  // Brackets are read by position: the first pair is the level even if it holds something else, so
  // "[net] hi" gives level "net" and target "unknown". Without a closing "] " the text stays in
  // the message.
  if (!rest.empty() && rest.front() == '[') {
    std::size_t close = rest.find("] ");
    if (close != std::string_view::npos) {
      parsed.level = rest.substr(1, close - 1);
      rest.remove_prefix(close + 2);
    }
  }
  if (!rest.empty() && rest.front() == '[') {
    std::size_t close = rest.find("] ");
    if (close != std::string_view::npos) {
      parsed.target = rest.substr(1, close - 1);
      rest.remove_prefix(close + 2);
    }
  }
  parsed.message = rest;
  return parsed;
}

// Continuation lines start with a tab and so have no timestamp; only the first line of a
// multi-line message becomes a breadcrumb.
std::optional<Breadcrumb> parse_log_line(std::string_view line) {
  auto parsed = split_log_line(line);
  if (!parsed) return std::nullopt;
  Breadcrumb crumb;
  crumb.timestamp = parsed->time;
  crumb.type = "default";
  if (parsed->level == "WARN") {
    crumb.level = BreadcrumbLevel::warning;
  } else if (parsed->level == "ERROR") {
    crumb.level = BreadcrumbLevel::error;
  } else if (parsed->level == "DEBUG" || parsed->level == "TRACE") {
    return std::nullopt;
  } else {
    // Also taken for a missing or unfamiliar level, so such lines are kept.
    crumb.level = BreadcrumbLevel::info;
  }
  crumb.category = "previous-session:" + std::string(parsed->target);
  crumb.message = std::string(parsed->message);
  return crumb;
}

std::vector<Breadcrumb> parse_log_lines(const std::vector<std::string>& lines) {
  std::vector<Breadcrumb> out;
  for (const auto& line : lines) {
    if (auto crumb = parse_log_line(line)) out.push_back(std::move(*crumb));
  }
  return out;
}

}  // namespace tavix::logging
