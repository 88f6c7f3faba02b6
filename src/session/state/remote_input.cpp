/*
 * Keeps one deadline per window in a process-wide table under its mutex. The clock-reading
 * functions pass the steady clock's time to the `_at` versions, which do the work.
 */
#include "session/state/remote_input.hpp"

#include <map>
#include <mutex>

namespace tavix::session {
namespace {

struct DeadlineTable {
  std::mutex mutex;
  std::map<std::uint32_t, MonoTime> deadlines;
};

DeadlineTable& deadline_table() {
  static DeadlineTable table;
  return table;
}

}  // namespace

void set_remote_input_deadline_at(std::uint32_t window_id, MonoTime deadline) {
  auto& table = deadline_table();
  std::lock_guard lock(table.mutex);
  table.deadlines[window_id] = deadline;
}

bool remote_input_deadline_active_at(std::uint32_t window_id, MonoTime now) {
  auto& table = deadline_table();
  std::lock_guard lock(table.mutex);
  // Must come before the lookup, which tests only that an entry exists. A deadline equal to `now`
  // counts as passed: one set at 1000 ms for 750 ms is active at 1749 and gone at 1750.
  std::erase_if(table.deadlines, [now](const auto& entry) { return entry.second <= now; });
  return table.deadlines.contains(window_id);
}

void set_remote_input_deadline(std::uint32_t window_id, std::chrono::steady_clock::duration duration) {
  set_remote_input_deadline_at(window_id, std::chrono::steady_clock::now() + duration);
}

bool remote_input_deadline_active(std::uint32_t window_id) {
  return remote_input_deadline_active_at(window_id, std::chrono::steady_clock::now());
}

}  // namespace tavix::session
