#include "remote_control/sessions/latency_telemetry.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "base/random.hpp"
#include "logging/log.hpp"
#include "telemetry/analytics/analytics.hpp"

namespace tavix::rc_latency_telemetry {

namespace {

constexpr std::string_view kTarget = "desktop_lib::rc_latency_telemetry";

constexpr std::array<std::string_view, kStageCount> kStageNames = {"input_leg_ms",
                                                                   "input_rtt_ms",
                                                                   "input_excess_delay_ms",
                                                                   "replay_inject_ms",
                                                                   "replay_complete_ms",
                                                                   "inject_to_capture_ms",
                                                                   "capture_interval_ms",
                                                                   "capture_to_encoded_ms",
                                                                   "encoded_to_packetized_ms",
                                                                   "pub_rtt_ms",
                                                                   "sub_rtt_ms",
                                                                   "video_net_ms",
                                                                   "jb_delay_ms",
                                                                   "jb_target_ms",
                                                                   "decode_ms",
                                                                   "processing_ms",
                                                                   "receive_to_present_ms",
                                                                   "photon_ms"};

constexpr std::array<std::string_view, kDimensionCount> kDimensionKeys = {
    "lk_region",    "same_edge",    "self_hosted_sfu", "ice_candidate_type",
    "ice_protocol", "window_codec", "content_change"};

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

bool one_of(std::string_view value, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Half away from zero, then into 0..u32 max.
std::uint32_t rounded_u32(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  if (r >= static_cast<double>(kU32Max)) return kU32Max;
  return static_cast<std::uint32_t>(r);
}

template <typename T>
T saturating_add(T a, T b) {
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : a + b;
}

std::size_t bucket_index(double ms) {
  const auto& b = latency_bucket_bounds();
  const auto at_or_below = static_cast<std::size_t>(std::upper_bound(b.begin(), b.end(), ms) - b.begin());
  return std::min(at_or_below, kBucketCount - 1);
}

}  // namespace

std::string_view role_text(TelemetryRole role) { return role == TelemetryRole::host ? "host" : "controller"; }

std::string_view stage_name(std::size_t stage) {
  assert(stage < kStageCount);
  return kStageNames.at(stage);
}

std::string_view dimension_key(std::size_t dimension) { return kDimensionKeys.at(dimension); }

bool dimension_value_valid(std::size_t dimension, std::string_view v) {
  switch (dimension) {
    case 0:
      return !v.empty() && v.size() <= 32 && std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      });
    case 1:
    case 2: return one_of(v, {"true", "false", "unknown"});
    case 3: return one_of(v, {"host", "srflx", "prflx", "relay", "unknown"});
    case 4: return one_of(v, {"udp", "tcp", "unknown"});
    case 5: return one_of(v, {"h264", "h265", "vp8", "vp9", "av1", "unknown"});
    case 6: return one_of(v, {"detected", "unknown"});
    default: return false;
  }
}

const std::array<double, kBucketCount>& latency_bucket_bounds() {
  static const std::array<double, kBucketCount> bounds = [] {
    std::array<double, kBucketCount> out{};
    std::size_t i = 0;
    for (double b = 1.0; b < kMaxSampleMs && i + 1 < kBucketCount; b *= 1.05) out[i++] = b;
    out[i++] = kMaxSampleMs;
    assert(i == kBucketCount);
    return out;
  }();
  return bounds;
}

void StageHistogram::add(double ms) {
  if (!std::isfinite(ms) || ms < 0) return;  // -0.0 is not below 0
  ms = std::min(ms, kMaxSampleMs);
  auto& bucket = buckets[bucket_index(ms)];
  bucket = saturating_add(bucket, 1u);
  n = saturating_add(n, 1u);
  min = std::min(min, ms);
  max = std::max(max, ms);
}

std::optional<std::uint32_t> histogram_quantile(const StageHistogram& h, double q) {
  if (h.n == 0) return std::nullopt;
  const double t = std::ceil(q * static_cast<double>(h.n)) - 1.0;
  const std::uint64_t target = t < 0 ? 0 : static_cast<std::uint64_t>(t);
  std::uint64_t running = 0;
  const auto& b = latency_bucket_bounds();
  for (std::size_t i = 0; i < kBucketCount; ++i) {
    running += h.buckets[i];
    if (running > target) {
      const double estimate = i == 0 ? 0.5 : std::sqrt(b[i - 1] * b[i]);
      return rounded_u32(std::clamp(estimate, h.min, h.max));
    }
  }
  return rounded_u32(h.max);
}

std::vector<StageEntry> quantiles(std::span<const std::uint8_t> stage_list, const Stages& stages) {
  std::vector<StageEntry> out;
  for (const auto stage : stage_list) {
    const auto& h = stages.at(stage);
    const auto p50 = histogram_quantile(h, 0.5);
    const auto p95 = histogram_quantile(h, 0.95);
    if (!p50 || !p95 || h.n == 0) continue;
    out.push_back(StageEntry{stage, *p50, *p95, rounded_u32(h.max), h.n});
  }
  return out;
}

std::vector<StageEntry> quantiles(const TelemetrySession& session) {
  static const auto all = [] {
    std::array<std::uint8_t, kStageCount> a{};
    for (std::size_t i = 0; i < kStageCount; ++i) a[i] = static_cast<std::uint8_t>(i);
    return a;
  }();
  return quantiles(all, session.stages);
}

std::vector<std::uint64_t> nonzero_counters(const Counters& counters) {
  if (counters.at(0) == 0) return {};
  return {counters[0]};
}

std::optional<LatencySummary> take_summary(TelemetrySession& session, TelemetryRole role, MonoTime now, bool final) {
  auto stages = quantiles(session);
  auto counters = nonzero_counters(session.counters);
  const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(now - session.last_emit).count();
  session.last_emit = now;
  for (auto& h : session.stages) h.reset();
  session.counters.fill(0);
  if ((stages.empty() && counters.empty()) || session.summaries_emitted >= kMaxSummaries) return std::nullopt;
  ++session.summaries_emitted;
  LatencySummary s;
  s.rc_session_id = session.rc_session_id;
  s.role = role;
  s.interval_s = (static_cast<std::uint64_t>(std::max<std::int64_t>(interval, 0)) + 500) / 1000;
  s.final = final;
  s.stages = std::move(stages);
  s.counters = std::move(counters);
  for (std::size_t d = 0; d < kDimensionCount; ++d)
    if (session.dimensions[d]) s.dimensions.emplace_back(d, *session.dimensions[d]);
  return s;
}

analytics::Properties summary_properties(const LatencySummary& s) {
  analytics::Properties p;
  p.emplace_back("role", std::string(role_text(s.role)));
  p.emplace_back("rc_session_id", s.rc_session_id);
  p.emplace_back("interval_s", s.interval_s);
  p.emplace_back("final", s.final);
  for (const auto& e : s.stages) {
    const std::string name(stage_name(e.stage));
    p.emplace_back(name + "_p50", e.p50);
    p.emplace_back(name + "_p95", e.p95);
    p.emplace_back(name + "_max", e.max);
    p.emplace_back(name + "_n", e.n);
  }
  if (!s.counters.empty()) p.emplace_back("input_stall_count", s.counters.front());
  for (const auto& [d, value] : s.dimensions) p.emplace_back(std::string(dimension_key(d)), value);
  return p;
}

std::string summary_line(const LatencySummary& s) {
  std::string line = "remote-control-latency-summary:";
  for (const auto& [key, value] : summary_properties(s)) {
    line += ' ';
    line += key;
    line += '=';
    line += value.is_string() ? value.get<std::string>() : value.dump();
  }
  return line;
}

std::optional<LatencySummary> RoleTelemetry::tick(bool active, MonoTime now) {
  std::lock_guard lock(mutex_);
  if (!session_) {
    if (active) {
      session_.emplace();
      // Only tells one session's summaries from another's: without the
      // random source, the clock's nanoseconds do.
      auto id = try_random_hex_id(16);
      session_->rc_session_id = id ? std::move(*id) : clock_hex_id(16, std::chrono::system_clock::now());
      session_->last_emit = now;
    }
    return std::nullopt;
  }
  if (active) {
    if (std::chrono::duration_cast<std::chrono::seconds>(now - session_->last_emit).count() >= 60)
      return take_summary(*session_, role_, now, false);
    return std::nullopt;
  }
  std::optional<LatencySummary> out;
  const bool worth_a_final = session_->counters[0] != 0 || std::any_of(session_->stages.begin(), session_->stages.end(),
                                                                       [](const auto& h) { return h.n > 4; });
  if (worth_a_final) out = take_summary(*session_, role_, now, true);
  session_.reset();
  return out;
}

void RoleTelemetry::record_sample(std::size_t stage, double ms) {
  assert(stage < kStageCount);
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !session_) return;
  session_->stages.at(stage).add(ms);
}

void RoleTelemetry::add_counter(std::uint64_t amount) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !session_) return;
  session_->counters[0] = saturating_add(session_->counters[0], amount);
}

bool RoleTelemetry::set_dimension(std::size_t dimension, std::string_view value) {
  if (!dimension_value_valid(dimension, value)) return false;
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !session_) return false;
  session_->dimensions.at(dimension) = std::string(value);
  return true;
}

std::optional<std::string> RoleTelemetry::session_id() const {
  std::lock_guard lock(mutex_);
  if (!session_) return std::nullopt;
  return session_->rc_session_id;
}

std::uint32_t RoleTelemetry::sample_count(std::size_t stage) const {
  std::lock_guard lock(mutex_);
  return session_ ? session_->stages.at(stage).n : 0;
}

RoleTelemetry& role_state(TelemetryRole role) {
  static RoleTelemetry host(TelemetryRole::host);
  static RoleTelemetry controller(TelemetryRole::controller);
  return role == TelemetryRole::host ? host : controller;
}

void emit_summary(const LatencySummary& summary) {
  if (logging::level_enabled(logging::Level::info)) TAVIX_INFO(kTarget, "{}", summary_line(summary));
  analytics::capture(analytics::product_event::remote_control_latency_summary(summary_properties(summary)));
}

void tick(TelemetryRole role, bool active, MonoTime now) {
  if (auto summary = role_state(role).tick(active, now)) emit_summary(*summary);
}

void record_sample(TelemetryRole role, std::size_t stage, double ms) { role_state(role).record_sample(stage, ms); }

void add_counter(TelemetryRole role, std::uint64_t amount) { role_state(role).add_counter(amount); }

bool set_dimension(TelemetryRole role, std::size_t dimension, std::string_view value) {
  return role_state(role).set_dimension(dimension, value);
}

}  // namespace tavix::rc_latency_telemetry
