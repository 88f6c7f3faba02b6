/*
 * Provides the process's real clocks and a set that moves only by hand. The manual ones keep their
 * times under a mutex and derive local dates from a fixed offset, while the real ones ask the
 * system's time zone rules for each instant.
 */
#include "base/clock.hpp"

#include <ctime>

namespace tavix {
namespace {

class SystemClocks final : public Clocks {
 public:
  MonoTime mono_now() override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() override { return std::chrono::system_clock::now(); }
  LocalDate local_date(WallTime t) override {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    // `tm` counts years from 1900 and months from 0.
    return {tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
  }
  std::int64_t utc_offset_seconds(WallTime t) override {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    return tm.tm_gmtoff;
  }
};

}  // namespace

Clocks& system_clocks() {
  static SystemClocks clocks;
  return clocks;
}

LocalDate date_at_offset(WallTime t, std::int64_t utc_offset_seconds) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps instants before 1970 on the right day: one second before
  // the epoch at offset 0 is 1969-12-31. At offset 3600, 23:30 UTC falls on the next day.
  auto local = floor<days>(t + seconds(utc_offset_seconds));
  year_month_day ymd{sys_days{local.time_since_epoch()}};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

ManualClocks::ManualClocks(WallTime wall_start, std::int64_t utc_offset_seconds)
    : mono_(MonoTime{} + std::chrono::hours(1)), wall_(wall_start), offset_(utc_offset_seconds) {}

MonoTime ManualClocks::mono_now() {
  std::lock_guard lock(mutex_);
  return mono_;
}
WallTime ManualClocks::wall_now() {
  std::lock_guard lock(mutex_);
  return wall_;
}
LocalDate ManualClocks::local_date(WallTime t) {
  std::lock_guard lock(mutex_);
  return date_at_offset(t, offset_);
}
std::int64_t ManualClocks::utc_offset_seconds(WallTime) {
  std::lock_guard lock(mutex_);
  return offset_;
}
void ManualClocks::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  mono_ += d;
  // The wall clock's tick may be coarser than a nanosecond; the cast then drops the remainder.
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}
void ManualClocks::set_wall(WallTime t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

}  // namespace tavix
