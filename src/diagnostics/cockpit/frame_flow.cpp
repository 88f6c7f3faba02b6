/*
 * Completes one poll's track records from the tables that the state keeps under its lock.
 * display_enqueue_watchdog runs the receiver, sender capture and display passes in that order,
 * then writes the log lines they left. join_remote_reports adds what the other ends reported and,
 * for lifecycles, relies on the epochs stored by bind_share_epoch. Functions given the whole state
 * lock it themselves; sender_capture_pass gets only the data and expects the lock to be held. The
 * receiver pass and the join copy tables out, so their matching runs without the lock.
 */
#include "diagnostics/cockpit/frame_flow.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "diagnostics/cockpit/stall.hpp"
#include "diagnostics/records/types.hpp"
#include "logging/log.hpp"

namespace tavix::diagnostics {

namespace {

// Both values are unsigned, so a time ahead of now would wrap to a huge age; it counts as 0
// instead. With now 1000, at 400 gives 600 and at 1500 gives 0.
std::uint64_t age_ms(std::uint64_t now, std::uint64_t at) { return now > at ? now - at : 0; }

}  // namespace

std::string provisional_epoch(std::string_view publication_sid) {
  return "provisional:" + std::string(publication_sid);
}

// Works on copies taken under one short lock, so changes made to the tables meanwhile do not show
// in this pass. Records other than received video pass through untouched.
void receiver_pass(DiagnosticsState& state, std::vector<records::TrackDiagnostics>& tracks,
                   std::optional<double> peer_rtt_ms) {
  const std::uint64_t now = state.wall_ms();
  std::map<std::string, VideoStreamState> stream_states;
  std::map<std::string, GlassToGlassSample> g2g;
  std::map<std::string, ClockSyncPeer> clock_sync;
  std::map<std::string, std::uint32_t> freezes;
  {
    auto lock = state.lock();
    auto& t = state.data().tables;
    // Erasing before the copy means that a peer found in the copy has an entry at most 10 seconds
    // old; the status choice below tests only for presence.
    std::erase_if(t.clock_sync_peers, [&](const auto& kv) { return age_ms(now, kv.second.at_ms) > 10'000; });
    stream_states = t.video_stream_states;
    g2g = t.glass_to_glass_samples;
    clock_sync = t.clock_sync_peers;
    freezes = t.receiver_freeze_counts;
  }

  for (auto& r : tracks) {
    if (r.direction != "recv" || r.kind != "video") continue;
    if (auto it = stream_states.find(r.stream_key); it != stream_states.end()) {
      // A state from livekit-js-stream-state replaces whatever the record holds; other sources
      // only fill in an unknown one.
      if (it->second.source == "livekit-js-stream-state" || r.stream_state == "unknown")
        r.stream_state = it->second.state;
      // Must come before the freeze summary, which reads quality_limitation: for a stream that is
      // not active, the source text becomes the freeze reason.
      if (r.stream_state != "active") r.quality_limitation = it->second.source;
    }
    records::ReceiverFreeze freeze;
    std::string_view reason = trim_white_space(r.quality_limitation);
    if (!reason.empty() && reason != "none") freeze.quality_limitation_reason = std::string(reason);
    if (auto it = freezes.find(r.stream_key); it != freezes.end()) freeze.freeze_count = it->second;
    freeze.frames_dropped = r.frames_dropped;
    r.receiver_freeze = freeze;

    // A measured sample up to and including 3000 ms old wins, and the continue skips the estimate.
    if (auto it = g2g.find(r.stream_key); it != g2g.end() && age_ms(now, it->second.at_ms) <= 3000) {
      r.glass_to_glass_ms = it->second.latency_ms;
      r.glass_to_glass_status = "calibrated";
      continue;
    }
    if (!r.owner_identity) r.glass_to_glass_status.clear();
    else if (clock_sync.count(*r.owner_identity)) r.glass_to_glass_status = "calibrated";
    else r.glass_to_glass_status = "clock-sync-pending";

    if (peer_rtt_ms) {
      // Half the round trip, a fixed 8 ms and, when known, the jitter buffer: a round trip of 40
      // ms with 30 ms buffered gives 20 + 8 + 30 = 58 ms.
      double estimate = *peer_rtt_ms * 0.5 + 8.0;
      if (r.jitter_buffer_ms) estimate += *r.jitter_buffer_ms;
      r.glass_to_glass_estimate_ms = estimate;
    } else if (r.jitter_buffer_ms) {
      r.glass_to_glass_estimate_ms = 8.0 + *r.jitter_buffer_ms;
    }
  }
}

void sender_capture_pass(DiagnosticsData& data, std::vector<records::TrackDiagnostics>& tracks, std::uint64_t now_ms) {
  auto& t = data.tables;
  for (auto& r : tracks) {
    if (r.direction != "send" || r.kind != "video" || !r.window_id) continue;
    auto sample_it = t.capture_samples.find(*r.window_id);
    if (sample_it == t.capture_samples.end()) continue;
    const CaptureSample& sample = sample_it->second;

    // Copied out before the table entry is overwritten, since the rate needs the old counter and
    // time. On a window's first sample there is none and fps stays empty, which differs from a
    // measured 0.
    std::optional<CaptureFrameCounter> previous;
    if (auto it = t.capture_frame_counters.find(*r.window_id); it != t.capture_frame_counters.end())
      previous = it->second;
    t.capture_frame_counters[*r.window_id] = CaptureFrameCounter{sample.frame_counter, now_ms};

    std::optional<double> fps;
    if (previous) {
      // Gives 0 when the clock has not advanced or the counter went back; otherwise the division
      // could hit zero or the unsigned difference wrap. Going from 300 to 360 frames in 2000 ms
      // gives 60 * 1000 / 2000 = 30 fps.
      if (now_ms <= previous->at_ms || sample.frame_counter < previous->counter) fps = 0.0;
      else
        fps = static_cast<double>(sample.frame_counter - previous->counter) * 1000.0 /
              static_cast<double>(now_ms - previous->at_ms);
    }
    records::StageMetrics grabbed;
    grabbed.fps = fps;
    grabbed.width = sample.width;
    grabbed.height = sample.height;
    r.grabbed = grabbed;
    records::CaptureState cs = sample.state;
    // A wedged capture keeps the fps that came with its sample.
    if (cs.state != records::CaptureRunState::Wedged) cs.fps = fps;
    r.capture_state = cs;
  }
}

void display_enqueue_watchdog(DiagnosticsState& state, std::vector<records::TrackDiagnostics>& tracks,
                              std::optional<double> peer_rtt_ms) {
  // This pass takes the lock on its own, so it has to finish before the block below takes it for
  // the other two.
  receiver_pass(state, tracks, peer_rtt_ms);
  const std::uint64_t now_ms = state.wall_ms();
  const MonoTime mono = state.clocks().mono_now();
  std::vector<std::pair<logging::Level, std::string>> lines;
  {
    auto lock = state.lock();
    sender_capture_pass(state.data(), tracks, now_ms);
    display_watchdog_pass(state.data(), tracks, mono, lines);
  }
  // Written after the lock is released, so that no log sink runs under it.
  for (const auto& [level, text] : lines) TAVIX_LOG(level, records::kLogTarget, "{}", text);
}

void bind_share_epoch(DiagnosticsState& state, const std::string& owner_identity, std::uint32_t window_id,
                      const std::optional<std::string>& publication_sid, const std::optional<std::string>& share_epoch,
                      std::uint64_t seq) {
  if (!publication_sid || trim_white_space(*publication_sid).empty()) return;
  if (trim_white_space(owner_identity).empty() || window_id == 0) return;
  if (!share_epoch || share_epoch->empty()) return;

  auto lock = state.lock();
  auto& t = state.data().tables;
  SenderSeqKey seq_key{owner_identity, window_id, *publication_sid};
  // A sequence number equal to or below the stored one is dropped before anything changes: after
  // 7, another 7 or a 6 does nothing, while 8 binds again.
  if (auto it = t.sender_report_seqs.find(seq_key); it != t.sender_report_seqs.end() && it->second >= seq) return;
  t.share_epochs[ShareEpochKey{owner_identity, *publication_sid, window_id}] = *share_epoch;
  t.sender_report_seqs[seq_key] = seq;

  const std::string provisional = provisional_epoch(*publication_sid);
  // Map keys cannot be changed in place, so entries are erased, given the new key and put back
  // after the loop, which keeps the iteration from meeting them again.
  std::vector<std::pair<RemoteReportKey, RemoteLifecycleEntry>> moved;
  for (auto it = t.remote_lifecycle_reports.begin(); it != t.remote_lifecycle_reports.end();) {
    const RemoteReportKey& k = it->first;
    if (k.owner == owner_identity && k.window_id == window_id && k.publication_sid == publication_sid &&
        k.epoch == provisional) {
      RemoteReportKey nk = k;
      nk.epoch = *share_epoch;
      moved.emplace_back(std::move(nk), it->second);
      it = t.remote_lifecycle_reports.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [k, v] : moved) t.remote_lifecycle_reports[k] = v;
}

namespace {

// A report that names no publication fits every publication of that owner and window.
bool matches(const RemoteReportKey& k, const std::string& owner, std::uint32_t window_id, const std::string& sid) {
  return k.owner == owner && k.window_id == window_id && (!k.publication_sid || *k.publication_sid == sid);
}

// Returns a pointer into the table passed in, or null when nothing is accepted, so the table must
// outlive the result. On equal receive times the first in table order stays.
template <class Map, class KeyOf, class Accept>
auto newest(const Map& table, KeyOf key_of, Accept accept) -> const typename Map::value_type* {
  const typename Map::value_type* best = nullptr;
  for (const auto& kv : table) {
    if (!accept(key_of(kv.first), kv)) continue;
    if (!best || kv.second.received_at_ms > best->second.received_at_ms) best = &kv;
  }
  return best;
}

}  // namespace

void join_remote_reports(DiagnosticsState& state, std::vector<records::TrackDiagnostics>& tracks) {
  const std::uint64_t now = state.wall_ms();
  std::string local;
  decltype(RoomTables::remote_stage_reports) stages;
  decltype(RoomTables::remote_capture_reports) captures;
  decltype(RoomTables::remote_freeze_reports) freezes;
  decltype(RoomTables::remote_lifecycle_reports) lifecycles;
  decltype(RoomTables::share_epochs) epochs;
  {
    auto lock = state.lock();
    auto& d = state.data();
    auto& t = d.tables;
    // Age is measured from received_at_ms, not sent_at_ms; a report aged exactly 5000 ms is kept.
    auto old = [&](const auto& kv) { return age_ms(now, kv.second.received_at_ms) > 5000; };
    std::erase_if(t.remote_stage_reports, old);
    std::erase_if(t.remote_capture_reports, old);
    std::erase_if(t.remote_freeze_reports, old);
    std::erase_if(t.remote_lifecycle_reports, old);
    local = d.local_identity.value_or("");
    stages = t.remote_stage_reports;
    captures = t.remote_capture_reports;
    freezes = t.remote_freeze_reports;
    lifecycles = t.remote_lifecycle_reports;
    epochs = t.share_epochs;
  }
  // Without the local identity, this end's own reports cannot be told from those of others.
  if (local.empty()) return;
  if (stages.empty() && captures.empty() && freezes.empty() && lifecycles.empty()) return;

  auto plain_key = [](const RemoteReportKey& k) -> const RemoteReportKey& { return k; };
  auto stage_key = [](const RemoteStageKey& k) -> const RemoteReportKey& { return k.report; };

  for (auto& r : tracks) {
    if (r.kind != "video" || !r.window_id) continue;
    const std::uint32_t wid = *r.window_id;
    std::string owner;
    bool sender_side;
    if (r.direction == "send") {
      owner = local;
      sender_side = true;
    } else if (r.direction == "recv" && r.owner_identity) {
      owner = *r.owner_identity;
      sender_side = false;
    } else {
      continue;
    }
    auto reporter_ok = [&](const RemoteReportKey& k) {
      // For a share sent from here any reporter but this end counts; for a received one only its
      // owner does.
      return sender_side ? k.reporter != local : k.reporter == owner;
    };
    auto base_ok = [&](const RemoteReportKey& k) { return matches(k, owner, wid, r.sid) && reporter_ok(k); };

    auto stage_report = [&](std::uint8_t stage) -> std::optional<records::RemoteStageReport> {
      auto* best = newest(stages, stage_key, [&](const RemoteReportKey& k, const auto& kv) {
        return base_ok(k) && kv.first.stage == stage;
      });
      if (!best) return std::nullopt;
      return records::RemoteStageReport{best->first.report.reporter, best->second.sent_at_ms,
                                        best->second.received_at_ms, best->second.metrics};
    };

    std::optional<std::string> bound_epoch;
    if (auto it = epochs.find(ShareEpochKey{owner, r.sid, wid}); it != epochs.end()) bound_epoch = it->second;
    auto* life = newest(lifecycles, plain_key, [&](const RemoteReportKey& k, const auto& kv) {
      if (!base_ok(k)) return false;
      // With a bound epoch only that epoch's reports count, even one that says the share ended.
      // Without one, Unpublished and TerminalFailure are left out, because no binding ties them to
      // the current share.
      if (bound_epoch) return k.epoch == *bound_epoch;
      return kv.second.lifecycle != records::ShareLifecycle::Unpublished &&
             kv.second.lifecycle != records::ShareLifecycle::TerminalFailure;
    });
    r.remote_lifecycle.reset();
    if (life)
      r.remote_lifecycle = records::RemoteLifecycleReport{life->first.reporter, life->second.lifecycle,
                                                          life->second.received_at_ms};

    // Stages 2 and 3 are read for a share sent from here, 0 and 1 for a received one.
    if (sender_side) {
      r.remote_received = stage_report(2);
      r.remote_decoded = stage_report(3);
      if (auto* f = newest(freezes, plain_key, [&](const RemoteReportKey& k, const auto&) { return base_ok(k); }))
        r.remote_receiver_freeze = records::RemoteFreezeReport{f->first.reporter, f->second.sent_at_ms,
                                                               f->second.received_at_ms, f->second.metrics};
    } else {
      r.remote_grabbed = stage_report(0);
      r.remote_encoded_sent = stage_report(1);
      if (auto* c = newest(captures, plain_key, [&](const RemoteReportKey& k, const auto&) { return base_ok(k); }))
        r.remote_capture_state = records::RemoteCaptureReport{c->first.reporter, c->second.sent_at_ms,
                                                              c->second.received_at_ms, c->second.state};
    }
  }
}

}  // namespace tavix::diagnostics
