/*
 * Drives the periodic work of one joined room. Each poll collects track records, lets the watchdog
 * and the remote reports add to them, judges the remote video streams, and only then moves the
 * records into the shared state. A poller belongs to one generation: it ends at the first poll
 * that finds the state's counter has moved on, and a poll overtaken midway discards its sample.
 * Rate counters, starvation counts and the previous poll time live in the poller, so a new room
 * starts with fresh ones.
 */
#include "diagnostics/cockpit/poller.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "base/unicode.hpp"
#include "diagnostics/cockpit/analysis.hpp"
#include "diagnostics/cockpit/frame_flow.hpp"
#include "diagnostics/cockpit/journal.hpp"
#include "diagnostics/cockpit/stall.hpp"
#include "diagnostics/pipeline_stats/pipeline_stats.hpp"
#include "diagnostics/records/snapshot_json.hpp"
#include "diagnostics/records/types.hpp"
#include "logging/log.hpp"

namespace tavix::diagnostics {

namespace {

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string fixed_or_na(std::optional<double> v, int decimals) {
  // NaN and infinity become "n/a" as well, so the log text holds no "nan" or "inf".
  if (!v || !std::isfinite(*v)) return "n/a";
  return fixed(*v, decimals);
}

std::optional<double> stage_fps(const std::optional<records::StageMetrics>& s) {
  if (!s) return std::nullopt;
  return s->fps;
}

}  // namespace

std::optional<std::string> frame_flow_state(StarvationCounts& starvation, const std::string& stream_key,
                                            const std::string& stream_state, std::optional<double> decoder_fps) {
  if (stream_state != "stalled") {
    starvation.erase(stream_key);
    return stream_state;
  }
  // A missing decoder rate ends the streak just as a positive one does. None means there is no
  // verdict, which differs from "active": the caller then leaves the stored state alone.
  if (!decoder_fps || *decoder_fps > 0) {
    starvation.erase(stream_key);
    return std::nullopt;
  }
  auto& count = starvation[stream_key];
  // Stops at the largest value; wrapping to 0 would make a long stall look like a new one.
  if (count < std::numeric_limits<std::uint32_t>::max()) count += 1;
  // Starving polls 1 to 4 give none, while poll 5 and later ones give "stalled". The repeats cause
  // no further notices, because video_stall_notices drops an unchanged state.
  if (count > 4) return std::string("stalled");
  return std::nullopt;
}

std::string frame_flow_detail(const records::TrackDiagnostics& r) {
  std::string sender = "n/a";
  if (r.remote_capture_state) {
    const records::CaptureState& c = r.remote_capture_state->state;
    // A full sender part reads like "<state>,fps=29.97,dirty=4,occlusion=12%", with "n/a" for each
    // value that is absent.
    sender = std::string(records::capture_run_state_name(c.state)) + ",fps=" + fixed_or_na(c.fps, 2) +
             ",dirty=" + (c.dirty_rect_count ? std::to_string(*c.dirty_rect_count) : std::string("n/a")) +
             ",occlusion=" +
             (c.occlusion_pct && std::isfinite(*c.occlusion_pct) ? fixed(*c.occlusion_pct, 0) + "%"
                                                                 : std::string("n/a"));
  }
  return "decoder_fps=" + fixed_or_na(stage_fps(r.decoded), 2) + " sdk_smoothed_fps=" + fixed_or_na(r.fps, 2) +
         " display_enqueued_fps=" + fixed_or_na(stage_fps(r.display_enqueued), 2) +
         " frames_decoded=" + std::to_string(r.frames_decoded) + " sender_capture=" + sender;
}

void memory_curve(MemoryProbe* memory) {
  if (!logging::level_enabled(logging::Level::info)) return;
  std::string mb = "unknown";
  std::string fds = "unknown";
  if (memory) {
    auto info = memory->cached_memory_info();
    // Bytes to MiB with no decimals: 157286400 / 1048576 is written as "150".
    if (info.private_bytes) mb = fixed(static_cast<double>(*info.private_bytes) / 1048576.0, 0);
    if (auto n = memory->open_handle_count()) fds = std::to_string(*n);
  }
  TAVIX_INFO(records::kLogTarget, "{}",
             "diagnostics: memory curve -- phys_footprint_mb=" + mb +
                 " live_pixel_buffers=n/a os_pressure_level=unknown fd_open=" + fds + " fd_soft_limit=unknown");
}

StatsPoller::StatsPoller(DiagnosticsApp app, std::shared_ptr<DiagnosticsState> state, std::uint64_t generation,
                         std::shared_ptr<room::RoomView> room, std::string local_identity)
    : app_(std::move(app)),
      state_(std::move(state)),
      generation_(generation),
      room_(std::move(room)),
      local_identity_(std::move(local_identity)) {}

Task<bool> StatsPoller::poll_once() {
  DiagnosticsState& st = *state_;
  // start_for_room raises the counter for every join, so a poller from an earlier room finds a
  // mismatch here and ends before it touches any statistics.
  if (st.diagnostics_generation.load() != generation_) {
    TAVIX_INFO(records::kLogTarget, "{}",
               "diagnostics: stats poller stopped (generation " + std::to_string(generation_) + ")");
    co_return false;
  }

  MonoTime now = st.clocks().mono_now();
  std::optional<std::uint64_t> elapsed;
  // The first poll has no predecessor, so elapsed stays empty rather than 0.
  if (previous_poll_) {
    auto d = now - *previous_poll_;
    elapsed = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  previous_poll_ = now;

  poll_count_ += 1;
  // The count is raised first, so the line is written at polls 60, 120 and so on, not at the very
  // first poll.
  if (poll_count_ % 60 == 0) memory_curve(app_.memory.get());

  CollectedStats collected = co_await collect_track_stats(elapsed, *room_, counters_, app_.memory.get(), st.clocks());
  auto& tracks = collected.tracks;

  display_enqueue_watchdog(st, tracks, collected.sample.rtt_ms);

  // With a blank local identity no reports are built or sent; the rest of the poll still runs.
  if (!trim_white_space(local_identity_).empty()) {
    auto reports = pipeline_stats::build_reports(tracks, local_identity_, st.wall_ms());
    for (const auto& report : reports) {
      // For the local user's own shares the epoch is bound in the state before the report goes out
      // to the room.
      if (report.role == pipeline_stats::PipelineRole::Sender)
        bind_share_epoch(st, report.owner_identity, report.window_id, report.publication_sid, report.share_epoch,
                         report.seq);
      co_await pipeline_stats::publish_report(*room_, report);
    }
  }

  join_remote_reports(st, tracks);

  for (const auto& r : tracks) {
    if (r.direction != "send" || r.kind != "video" || !r.software_encoder) continue;
    // exchange sets the flag and returns its old value, so one poll gets through. start_for_room
    // does not reset the flag, so joining another room does not repeat the notice.
    if (!st.software_encoder_noticed.exchange(true)) {
      TAVIX_WARN(records::kLogTarget, "{}",
                 "diagnostics: software encoder detected for " + r.name + " (encoder_implementation='" + r.codec_impl +
                     "'); reduced performance mode recommended until Intel quality step-down is measured");
      journal_append(st, app_, "media",
                     "Reduced performance mode: hardware encoder unavailable for " + track_label(r.name));
    }
    // Ends at the first matching track, whether or not a notice was written.
    break;
  }

  for (const auto& r : tracks) {
    if (r.direction != "recv" || r.kind != "video") continue;
    auto verdict = frame_flow_state(starvation_, r.stream_key, r.stream_state, stage_fps(r.decoded));
    if (!verdict) continue;
    // The source text matters later: "stats-frame-starvation" is one of the markers that make
    // video_stall_notices send an analytics event.
    std::string source = *verdict == "stalled" ? "stats-frame-starvation" : "stats-frame-flow";
    video_stall_notices(st, app_, r.stream_key, r.name, *verdict, std::move(source), frame_flow_detail(r));
  }

  const bool cockpit = st.cockpit_open.load();
  bool stored = false;
  {
    auto lock = st.lock();
    // A poll that was under way when its room went away (or a newer join
    // started) must not put the old room's tracks back into the state.
    if (st.diagnostics_generation.load() == generation_) {
      auto& d = st.data();
      while (d.history.size() >= kHistoryCapacity) d.history.pop_front();
      d.history.push_back(collected.sample);
      // The records are moved out here, so tracks must not be read after this point.
      d.tracks = std::move(tracks);
      stored = true;
    }
  }
  // Runs after the locked block has ended. An overtaken poll emits nothing but still returns true;
  // the generation check of the next poll ends the loop.
  if (stored && cockpit) app_.emit("network-stats", to_json(analyze_network(st)));
  co_return true;
}

Task<void> StatsPoller::run() {
  auto sleeper = app_.sleeper ? app_.sleeper : runtime_sleeper();
  while (true) {
    // Sleeping comes first, so the first poll runs one interval after the start. The time a poll
    // takes adds to the interval, which is why elapsed time is measured and not assumed.
    co_await sleeper->sleep_for(kPollInterval);
    if (!co_await poll_once()) co_return;
  }
}

Task<void> stats_poller(DiagnosticsApp app, std::shared_ptr<DiagnosticsState> state, std::uint64_t generation,
                        std::shared_ptr<room::RoomView> room, std::string local_identity) {
  // The poller lives in this coroutine's frame and so outlasts run(), which works on its members
  // across every suspension.
  StatsPoller poller(std::move(app), std::move(state), generation, std::move(room), std::move(local_identity));
  co_await poller.run();
}

}  // namespace tavix::diagnostics
