#pragma once
// The background tasks around a published video track: the statistics poll
// with its wedged-encoder detector and the top-rung step, the encoder
// confirmation with its classifier, the bitrate-floor holder, and the
// lower-rung health table the diagnostics poller reads.
//
// Every task watches the publication's cancellation token at each of its
// waits; unpublishing cancels it first. The decisions are plain state
// machines (`detect_wedged_encoder`, `watch_top_rung`, `FloorHolder`), fed
// samples by the tasks and tested on their own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "share/publisher/publish_options.hpp"
#include "share/publisher/video_sender.hpp"

namespace tavix::publisher {

// ---- wedged encoder ---------------------------------------------------------------------------

// Built by the meeting core: the callback only starts step 0 (recreate the
// encoder) or step 1 (software H.264) and returns at once.
struct WedgedEncoderRecovery {
  std::function<void(std::uint32_t step)> callback;
  std::uint32_t steps_taken = 0;
};

struct EncoderSample {
  std::uint64_t frames_pushed = 0;
  std::uint64_t frames_encoded = 0;
  double target_bitrate = 0;  // bps
  double encode_fps = 0;
};

struct WedgeDetectorState {
  std::uint32_t consecutive = 0;
  std::uint32_t steps_taken = 0;
  bool exhausted_reported = false;
  bool recovery_unavailable = false;
};
WedgeDetectorState new_wedge_detector(const std::optional<WedgedEncoderRecovery>& recovery);

bool invoke_wedge_recovery(const std::optional<WedgedEncoderRecovery>& recovery, std::uint32_t step);
void detect_wedged_encoder(WedgeDetectorState& state, const EncoderSample& sample,
                           const std::optional<WedgedEncoderRecovery>& recovery);

// ---- transport figures ------------------------------------------------------------------------

struct TransportFigures {
  double available_outgoing_bitrate = 0;  // bps
  double round_trip_ms = 0;
  std::uint64_t responses_received = 0;  // connectivity checks answered so far
  std::uint64_t bytes_sent = 0;          // on the pair so far, headers included
  std::int64_t at_us = 0;                // when the report read it (µs since the Unix epoch)
};
std::optional<TransportFigures> candidate_pair_stats(const rtc::StatsReport& report);
// The engine's send-side bandwidth estimate in bit/s, from the candidate
// pair that carries it in any check state; none without one.
std::optional<double> engine_estimate_bps(const rtc::StatsReport& report);

// ---- top rung and lower-rung health -----------------------------------------------------------

struct RungStats {
  std::string rid;
  double target_bitrate = 0;
  double frames_per_second = 0;
};

enum class DegradedClass : std::uint8_t { Healthy = 0, Unfunded = 1, Funded = 2 };
enum class ThrottleState : std::uint8_t { Normal = 0, Throttled = 1, Probing = 2, GaveUp = 3 };

struct TopRungWatchdog {
  std::optional<std::string> top_rid;
  std::uint32_t starve_count = 0;
  std::uint32_t probe_attempts = 0;
  std::uint32_t degraded_count = 0;
  bool starved_reported = false;
  DegradedClass degraded_class = DegradedClass::Healthy;
  ThrottleState throttle_state = ThrottleState::Normal;
};

// Sets one encoding's ceiling; answers the outcome in its debug form
// ("Ok(())" or "Err(...)").
using CeilingSetter = std::function<std::string(const std::string& rid, std::uint64_t max_bitrate, double max_fps)>;
CeilingSetter sender_ceiling_setter(std::shared_ptr<VideoSender> sender);

void watch_top_rung(TopRungWatchdog& watchdog, const std::vector<RungStats>& rungs,
                    const std::optional<RidEncoding>& expected_top, const CeilingSetter& set_ceiling);

struct LowerRungHealth {
  bool lower_rungs_funded = false;
  bool lower_rungs_delivering = false;
  MonoTime updated_at{};
};

// Where the statistics poll writes each sample's lower-rung health.
class LowerRungHealthSink {
 public:
  virtual ~LowerRungHealthSink() = default;
  virtual void remember(const std::string& sid, bool funded, bool delivering) = 0;
  virtual void forget(const std::string& sid) = 0;
};

// An in-memory table: per published track sid, at most 200 entries; an
// entry older than 11 s reads as absent.
class LowerRungHealthTable final : public LowerRungHealthSink {
 public:
  explicit LowerRungHealthTable(Clocks& clocks) : clocks_(clocks) {}
  void remember(const std::string& sid, bool funded, bool delivering) override;
  void forget(const std::string& sid) override;
  std::optional<LowerRungHealth> read(const std::string& sid) const;
  std::size_t size() const;

 private:
  Clocks& clocks_;
  mutable std::mutex mutex_;
  std::map<std::string, LowerRungHealth> entries_;
};
// The process's sink: the lower-rung table of the pipeline statistics,
// which the diagnostics poller reads (a blank sid is not written).
LowerRungHealthSink& lower_rung_health();

// ---- the window-share poll --------------------------------------------------------------------

struct OutboundTotals {
  std::optional<MonoTime> sampled_at;
  std::uint64_t packets_sent = 0, bytes_sent = 0, frames_sent = 0, frames_encoded = 0, key_frames_encoded = 0,
                qp_sum = 0, pli_count = 0, nack_count = 0;
  double total_packet_send_delay = 0;
  std::uint64_t frames_pushed = 0;
};

// The track quality as the meeting core keeps it beside the publication.
struct SharedTrackQuality {
  std::mutex mutex;
  TrackQuality quality = TrackQuality::Full;
};

struct WindowSharePollInputs {
  std::shared_ptr<VideoSender> sender;
  std::shared_ptr<std::atomic<std::uint64_t>> pushed_frames;
  std::function<std::pair<std::uint32_t, std::uint32_t>()> published_size;
  std::shared_ptr<SharedTrackQuality> quality;
  ShareLadder ladder = ShareLadder::HighOnly;
  CancellationToken token;
  std::optional<WedgedEncoderRecovery> recovery;
  // Test seams: the time between samples and the clock the throttles read.
  std::chrono::steady_clock::duration interval = std::chrono::seconds(5);
  Clocks* clocks = nullptr;
  LowerRungHealthSink* health = nullptr;  // the process sink when null
};

// The per-sample work of the poll, apart from its waits.
class WindowShareSampler {
 public:
  explicit WindowShareSampler(WindowSharePollInputs inputs);
  void handle(const rtc::StatsReport& report);
  // A failed read: logged at most once a minute.
  void failed(const std::string& error);
  // The poll ended: the table entry it wrote goes.
  void finish();
  const WedgeDetectorState& detector() const { return detector_; }
  const TopRungWatchdog& watchdog() const { return watchdog_; }

 private:
  WindowSharePollInputs in_;
  Clocks& clocks_;
  LowerRungHealthSink& health_;
  OutboundTotals totals_;
  WedgeDetectorState detector_;
  std::optional<MonoTime> failure_logged_at_;
  bool encodings_read_ = false;
  bool top_known_ = false;
  TopRungWatchdog watchdog_;
  std::optional<std::string> remembered_sid_;
};

Task<void> poll_window_share_encoder_stats(WindowSharePollInputs inputs);
Task<void> poll_camera_encoder_stats(std::shared_ptr<VideoSender> sender, CancellationToken token,
                                     std::chrono::steady_clock::duration interval = std::chrono::seconds(5),
                                     Clocks* clocks = nullptr);

// ---- confirmation and floor -------------------------------------------------------------------

bool classify_encoder_implementation(std::string_view name, bool power_efficient);

struct DelayedRepublish {
  std::chrono::steady_clock::duration delay{};
  std::function<Task<void>()> action;
};

struct ConfirmedEncoder {
  std::string implementation;
  bool power_efficient = false;
  std::string profile_level_id = "unknown";
  std::string fmtp_line;
};
// The encoder a report names, if its first video entry names one.
std::optional<ConfirmedEncoder> encoder_from_report(const rtc::StatsReport& report);

struct ConfirmOptions {
  std::chrono::steady_clock::duration attempt_wait = std::chrono::milliseconds(500);
};
Task<std::optional<ConfirmedEncoder>> confirm_encoder_implementation(std::shared_ptr<VideoSender> sender,
                                                                     CancellationToken token, bool post_wake,
                                                                     std::optional<DelayedRepublish> republish,
                                                                     ConfirmOptions options = {});

// The floor's evidence, one statistics poll at a time.
class FloorHolder {
 public:
  enum class Release { None, Retransmissions, RoundTrip };
  explicit FloorHolder(MonoTime started_at) : started_at_(started_at) {}
  Release observe(const rtc::StatsReport& report);
  MonoTime started_at() const { return started_at_; }
  std::uint32_t retransmit_polls() const { return retransmit_polls_; }
  double last_rtt() const { return last_rtt_; }
  double rtt_baseline() const { return rtt_baseline_.value_or(0); }
  // What the path delivered between the last two polls, in bit/s: what the
  // connection sent on its pair, less the share of the video the receiver
  // last reported lost. None before two polls have read the pair.
  std::optional<double> carried_bps() const { return carried_bps_; }

 private:
  MonoTime started_at_;
  std::optional<std::pair<std::uint64_t, std::int64_t>> previous_sent_;  // bytes on the pair, and when
  std::optional<double> carried_bps_;
  std::optional<double> rtt_baseline_;
  double last_rtt_ = 0;
  std::uint32_t rtt_rise_polls_ = 0;
  std::optional<std::uint64_t> previous_responses_;
  std::optional<std::uint64_t> previous_retransmits_;
  std::uint32_t retransmit_polls_ = 0;
};

struct FloorOptions {
  std::chrono::steady_clock::duration poll = std::chrono::seconds(1);
  Clocks* clocks = nullptr;
  // From the floor's clearing to the estimate's restart.
  std::chrono::steady_clock::duration restart_after = std::chrono::milliseconds(250);
};
Task<void> hold_bitrate_floor(std::shared_ptr<VideoSender> sender, CancellationToken token, std::uint64_t floor_bps,
                              FloorOptions options = {});

// Where the send estimate starts again once a floor of `floor_bps` went on
// evidence of a path that carried `carried_bps`, while the engine's own
// estimate is `held_bps`: below what the path carried, as the engine's own
// estimator backs off when it sees a queue build. None unless that is below
// both the floor and what the engine holds: a restart only ever lowers the
// estimate, and an engine that has already backed off further (or whose
// estimate is not known) is left to it.
std::optional<std::uint32_t> restart_estimate_bps(double carried_bps, std::uint64_t floor_bps, double held_bps);

namespace testing {
void reset_software_encoder_warning();
}

}  // namespace tavix::publisher
