#pragma once
// Dates and modification times for the tests of what keeps or prunes files
// by their age.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/clock.hpp"

namespace tavix::test {

// Noon (or hour `h`) UTC of a calendar day.
inline WallTime date_at(int y, unsigned m, unsigned d, int h = 12) {
  using namespace std::chrono;
  return WallTime{duration_cast<WallTime::duration>(
      sys_days{year_month_day{year(y), month(m), day(d)}}.time_since_epoch() + hours(h))};
}

// Gives `p` the access and modification time `t`.
inline void set_mtime(const std::filesystem::path& p, WallTime t) {
  struct timespec times[2];
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

}  // namespace tavix::test
