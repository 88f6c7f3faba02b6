/*
 * Reduces one batch of replay measurements to median, 95th percentile and maximum, then formats
 * them with drop counts that the caller supplies.
 */
#include "remote_control/sessions/replay_summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tavix::remote_control::sessions {

std::optional<ReplaySummary> replay_summary(const ReplayStatsSnapshot& stats) {
  if (stats.successes == 0 && stats.failures == 0) return std::nullopt;
  ReplaySummary s;
  s.success_count = stats.successes;
  s.failure_count = stats.failures;
  // Sorting needs a copy, as the snapshot is const and stays in its own order.
  auto values = stats.durations_ms;
  std::sort(values.begin(), values.end());
  if (!values.empty()) {
    const std::size_t last = values.size() - 1;
    const auto at = [&](double q) {
      // Halves round away from zero: for ten durations last is 9, so 0.5 gives 4.5 and index 5,
      // while 0.95 gives 8.55 and index 9, the maximum.
      const auto i = static_cast<std::size_t>(std::round(q * static_cast<double>(last)));
      return values[std::min(last, i)];
    };
    s.elapsed_ms_p50 = at(0.5);
    s.elapsed_ms_p95 = at(0.95);
    s.elapsed_ms_max = values.back();
  }
  return s;
}

std::string replay_summary_line(const ReplaySummary& s, std::uint64_t replay_drops, std::uint64_t resolve_drops) {
  return fmt::format(
      "remote-control-summary: elapsed_ms_p50={} elapsed_ms_p95={} elapsed_ms_max={} success_count={} "
      "failure_count={} replay_high_rate_drops={} resolve_high_rate_drops={}",
      s.elapsed_ms_p50, s.elapsed_ms_p95, s.elapsed_ms_max, s.success_count, s.failure_count, replay_drops,
      resolve_drops);
}

}  // namespace tavix::remote_control::sessions
