/*
 * Converts wall-clock times to milliseconds and provides the reset and copy operations on the
 * shared diagnostics data.
 */
#include "diagnostics/cockpit/state.hpp"

#include <limits>

namespace tavix::diagnostics {

std::uint64_t wall_ms_of(WallTime t) {
  auto since = t.time_since_epoch();
  // A negative count cast to unsigned would become a huge time.
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  auto s = static_cast<std::uint64_t>(secs.count());
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Checked before multiplying, since s * 1000 could wrap.
  if (s > max / 1000) return max;
  std::uint64_t ms = s * 1000;
  // Whole milliseconds only: 1.2345 seconds gives 1000 + 234 = 1234.
  auto extra = static_cast<std::uint64_t>(nanos) / 1'000'000;
  if (ms > max - extra) return max;
  return ms + extra;
}

std::uint64_t DiagnosticsState::wall_ms() { return wall_ms_of(clocks_.wall_now()); }

void clear_room_tables(DiagnosticsData& data) { data.tables = RoomTables{}; }

// Copies under the lock, so the caller can use the result without holding it.
std::vector<records::JournalEntry> event_journal(DiagnosticsState& state) {
  auto lock = state.lock();
  const auto& j = state.data().journal;
  return std::vector<records::JournalEntry>(j.begin(), j.end());
}

}  // namespace tavix::diagnostics
