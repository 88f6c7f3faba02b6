#pragma once
// Remote-control latency telemetry, one role on each end of a control
// session: the host (the sharer, active while a grant is) and the controller
// (active while a control session is tracked). Each role runs one session at
// a time with fixed histograms per stage, one stall counter and a few
// dimensions; at most once a minute, and once more when the role falls idle,
// the session turns into a summary that goes to the log as one line and to
// usage analytics as one event.
//
// Recording never waits: a sample that meets a busy lock is dropped, so the
// replay shards and the receive path never stall on the summary.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "telemetry/analytics/product_event.hpp"

namespace tavix::rc_latency_telemetry {

enum class TelemetryRole : std::uint8_t { host, controller };
std::string_view role_text(TelemetryRole role);  // "host", "controller"

inline constexpr std::size_t kStageCount = 18;
inline constexpr std::size_t kBucketCount = 176;
inline constexpr std::size_t kCounterCount = 1;
inline constexpr std::size_t kDimensionCount = 7;
inline constexpr std::uint32_t kMaxSummaries = 120;
inline constexpr double kMaxSampleMs = 5000.0;

// The stages that have a recorder here.
inline constexpr std::size_t kInputRttMs = 1;
inline constexpr std::size_t kInputExcessDelayMs = 2;
inline constexpr std::size_t kReplayInjectMs = 3;
inline constexpr std::size_t kReplayCompleteMs = 4;
// The one dimension this system sets.
inline constexpr std::size_t kWindowCodec = 5;

std::string_view stage_name(std::size_t stage);         // "input_leg_ms", ...
std::string_view dimension_key(std::size_t dimension);  // "lk_region", ...
// Exact, case-sensitive checks of each dimension's value list.
bool dimension_value_valid(std::size_t dimension, std::string_view value);

// 175 geometric bounds from 1 ms by a factor 1.05, then 5000 ms.
const std::array<double, kBucketCount>& latency_bucket_bounds();

struct StageHistogram {
  std::array<std::uint32_t, kBucketCount> buckets{};
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  std::uint32_t n = 0;

  // A valid sample (finite, not negative), clamped to 5000 ms; others are
  // ignored.
  void add(double ms);
  void reset() { *this = StageHistogram{}; }
};

struct StageEntry {
  std::uint8_t stage = 0;
  std::uint32_t p50 = 0;
  std::uint32_t p95 = 0;
  std::uint32_t max = 0;
  std::uint32_t n = 0;
  bool operator==(const StageEntry&) const = default;
};

using Stages = std::array<StageHistogram, kStageCount>;
using Counters = std::array<std::uint64_t, kCounterCount>;

struct TelemetrySession {
  std::string rc_session_id;  // 32 lower-case hex digits
  Stages stages;
  Counters counters{};
  std::array<std::optional<std::string>, kDimensionCount> dimensions;
  MonoTime last_emit;
  std::uint32_t summaries_emitted = 0;
};

struct LatencySummary {
  std::string rc_session_id;
  TelemetryRole role = TelemetryRole::host;
  std::uint64_t interval_s = 0;
  bool final = false;
  std::vector<StageEntry> stages;
  std::vector<std::uint64_t> counters;
  std::vector<std::pair<std::size_t, std::string>> dimensions;
};

// The bucket estimate at quantile q, clamped into the samples' range; none
// for an empty histogram.
std::optional<std::uint32_t> histogram_quantile(const StageHistogram& h, double q);
inline std::optional<std::uint32_t> quantile(const StageHistogram& h, double q) { return histogram_quantile(h, q); }
// (p50, p95, max, n) of each listed stage that has samples, in list order.
std::vector<StageEntry> quantiles(std::span<const std::uint8_t> stage_list, const Stages& stages);
// Every stage of a session, in index order.
std::vector<StageEntry> quantiles(const TelemetrySession& session);
// The stall counter when it is not zero.
std::vector<std::uint64_t> nonzero_counters(const Counters& counters);

// One summary attempt: empties the session's interval whatever comes of it;
// nothing for an empty interval or past the 120th summary.
std::optional<LatencySummary> take_summary(TelemetrySession& session, TelemetryRole role, MonoTime now, bool final);
// The (key, value) list the log line and the analytics event carry.
analytics::Properties summary_properties(const LatencySummary& summary);
// "remote-control-latency-summary: role=host rc_session_id=... ..."
std::string summary_line(const LatencySummary& summary);

// One role's state behind its own lock.
class RoleTelemetry {
 public:
  explicit RoleTelemetry(TelemetryRole role) : role_(role) {}

  // Starts, summarises and ends the role's session; returns the summary
  // the tick produced (the caller emits it, outside the lock).
  std::optional<LatencySummary> tick(bool active, MonoTime now);
  void record_sample(std::size_t stage, double ms);
  void add_counter(std::uint64_t amount);
  bool set_dimension(std::size_t dimension, std::string_view value);

  TelemetryRole role() const { return role_; }
  // For tests and benchmarks: the running session's id and one stage's count.
  std::optional<std::string> session_id() const;
  std::uint32_t sample_count(std::size_t stage) const;

 private:
  const TelemetryRole role_;
  mutable std::mutex mutex_;
  std::optional<TelemetrySession> session_;
};

// The two process-wide roles.
RoleTelemetry& role_state(TelemetryRole role);

// Logs the summary line at INFO and hands the summary to analytics.
void emit_summary(const LatencySummary& summary);

void tick(TelemetryRole role, bool active, MonoTime now);
inline void tick(TelemetryRole role, bool active) { tick(role, active, std::chrono::steady_clock::now()); }
void record_sample(TelemetryRole role, std::size_t stage, double ms);
void add_counter(TelemetryRole role, std::uint64_t amount);
bool set_dimension(TelemetryRole role, std::size_t dimension, std::string_view value);

}  // namespace tavix::rc_latency_telemetry
