#pragma once
// The host's replay summary: every 30 s the housekeeping condenses what the
// replay shards measured since the last one (successful durations, counts of
// successes and failures) into one log line, with the two drop counters of
// the high-rate paths, which count from process start and are never reset.

#include <cstdint>
#include <optional>
#include <string>

#include "remote_control/sessions/replay.hpp"

namespace tavix::remote_control::sessions {

// 120 housekeeping ticks of 250 ms.
inline constexpr std::uint32_t kSummaryEveryTicks = 120;

struct ReplaySummary {
  std::uint64_t elapsed_ms_p50 = 0;
  std::uint64_t elapsed_ms_p95 = 0;
  std::uint64_t elapsed_ms_max = 0;
  std::uint64_t success_count = 0;
  std::uint64_t failure_count = 0;
  bool operator==(const ReplaySummary&) const = default;
};

// None for a period without any job. The figures are taken by index
// round(q x (n - 1)) of the sorted durations; 0 when only failures ran.
std::optional<ReplaySummary> replay_summary(const ReplayStatsSnapshot& stats);

// "remote-control-summary: elapsed_ms_p50=... resolve_high_rate_drops=..."
std::string replay_summary_line(const ReplaySummary& summary, std::uint64_t replay_high_rate_drops,
                                std::uint64_t resolve_high_rate_drops);

}  // namespace tavix::remote_control::sessions
