#pragma once
// Injectable clocks. Code that waits, times out or stamps records takes a
// `Clocks&` so tests can move time by hand instead of sleeping.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace tavix {

using MonoTime = std::chrono::steady_clock::time_point;  // never moves back
using WallTime = std::chrono::system_clock::time_point;  // UTC

struct LocalDate {
  int year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  friend bool operator==(const LocalDate&, const LocalDate&) = default;
};

class Clocks {
 public:
  virtual ~Clocks() = default;
  virtual MonoTime mono_now() = 0;
  virtual WallTime wall_now() = 0;
  // The calendar date in the user's time zone for a wall-clock instant.
  virtual LocalDate local_date(WallTime t) = 0;
  // Offset of local time from UTC at `t`, in seconds east of UTC.
  virtual std::int64_t utc_offset_seconds(WallTime t) = 0;
};

// The process's real clocks (steady_clock, system_clock, localtime_r).
Clocks& system_clocks();

// Clocks that move only when told; thread-safe. Local time is UTC plus a
// fixed offset.
class ManualClocks final : public Clocks {
 public:
  explicit ManualClocks(WallTime wall_start = WallTime{std::chrono::hours(24 * 365 * 50)},
                        std::int64_t utc_offset_seconds = 0);
  MonoTime mono_now() override;
  WallTime wall_now() override;
  LocalDate local_date(WallTime t) override;
  std::int64_t utc_offset_seconds(WallTime t) override;

  // Moves both the monotonic and the wall clock forward.
  void advance(std::chrono::nanoseconds d);
  // Moves only the wall clock (the user changed the system time).
  void set_wall(WallTime t);

 private:
  std::mutex mutex_;
  MonoTime mono_{};
  WallTime wall_;
  std::int64_t offset_;
};

// Local calendar date of a UTC instant given an offset east of UTC.
LocalDate date_at_offset(WallTime t, std::int64_t utc_offset_seconds);

}  // namespace tavix
