/*
 * Turns each track's statistics report into one record and the whole poll into one network sample.
 * The collector snapshots the publications, awaits one report per track and hands it to the local
 * or remote record builder, which picks one entry for the picture fields and sums bytes over the
 * matching entries. Rates come from a counter map that the caller keeps between polls: a rate call
 * compares with the stored value and replaces it, so a key must be used once per poll. RTT, jitter
 * and loss gather in vectors, and the largest value goes into the sample.
 */
#include "diagnostics/cockpit/track_stats.hpp"

#include <algorithm>
#include <cmath>

#include "diagnostics/cockpit/state.hpp"
#include "diagnostics/cockpit/track_names.hpp"

namespace tavix::diagnostics {

namespace {

// The first sighting of a key only stores a baseline and yields nothing. Later calls read the old
// value before overwriting it, whether or not the caller can form a rate from it.
std::optional<std::uint64_t> take_previous(RateCounters& counters, const std::string& key, std::uint64_t current) {
  auto [it, inserted] = counters.try_emplace(key, current);
  if (inserted) return std::nullopt;
  std::uint64_t previous = it->second;
  it->second = current;
  return previous;
}

// Nonzero elapsed time keeps the division valid, and the order test keeps the unsigned subtraction
// from wrapping. A counter that falls from 900 to 100 gives no rate this time; 100 is already
// stored, so the next poll can.
bool rate_exists(std::optional<std::uint64_t> previous, std::uint64_t current, std::optional<std::uint64_t> elapsed) {
  return previous && elapsed && *elapsed != 0 && current >= *previous;
}

std::optional<std::uint32_t> nonzero(std::uint32_t v) {
  if (v == 0) return std::nullopt;
  return v;
}

std::optional<double> max_of(const std::vector<double>& v) {
  if (v.empty()) return std::nullopt;
  return *std::max_element(v.begin(), v.end());
}

// Runs again whenever local_track_record finds a better entry, so these fields are assigned and
// not summed.
void take_outbound(records::TrackDiagnostics& r, const records::OutboundRtpStats& e) {
  r.kind = e.kind;
  r.width = e.frame_width;
  r.height = e.frame_height;
  r.fps = e.frames_per_second;
  r.codec_impl = e.encoder_implementation;
  r.target_kbps = e.target_bitrate / 1000.0;
  r.frames_encoded = e.frames_encoded;
  r.key_frames_encoded = e.key_frames_encoded;
  r.nack_count = e.nack_count;
  r.fir_count = e.fir_count;
  r.pli_count = e.pli_count;
  if (e.kind == "video") {
    records::StageMetrics m;
    m.width = nonzero(e.frame_width);
    m.height = nonzero(e.frame_height);
    r.encoded_sent = m;
    if (e.quality_limitation_reason)
      r.quality_limitation = rtc::kQualityLimitationReasonNames[static_cast<std::size_t>(*e.quality_limitation_reason)];
    r.software_encoder = classify_encoder_implementation(e.encoder_implementation, e.power_efficient_encoder);
  }
}

}  // namespace

// 100,000 to 350,000 bytes in 2000 ms is 125,000 bytes per second, so 1000 kbit/s.
double byte_rate_kbps(RateCounters& counters, const std::string& key, std::uint64_t current,
                      std::optional<std::uint64_t> elapsed_ms) {
  auto previous = take_previous(counters, key, current);
  if (!rate_exists(previous, current, elapsed_ms)) return 0.0;
  double delta = static_cast<double>(current - *previous);
  return (delta * 1000.0 / static_cast<double>(*elapsed_ms)) * 8.0 / 1000.0;
}

// 300 to 360 frames in 2000 ms gives 60 * 1000 / 2000 = 30. Unlike with the byte rate, a missing
// rate stays distinct from a rate of 0.
std::optional<double> frame_rate(RateCounters& counters, const std::string& key, std::uint64_t current,
                                 std::optional<std::uint64_t> elapsed_ms) {
  auto previous = take_previous(counters, key, current);
  if (!rate_exists(previous, current, elapsed_ms)) return std::nullopt;
  std::uint64_t product = (current - *previous) * 1000;  // 64-bit integers
  return static_cast<double>(product) / static_cast<double>(*elapsed_ms);
}

void apply_inbound_rtp(records::TrackDiagnostics& r, const records::InboundRtpStats& e, bool& seen,
                       std::uint64_t& best_area) {
  std::uint64_t area = static_cast<std::uint64_t>(e.frame_width) * e.frame_height;
  // The first entry is taken even with no size; a later one must be strictly larger. 640x360
  // (230,400) gives way to 1280x720 (921,600), while an equal area keeps the earlier entry.
  if (seen && area <= best_area) return;
  seen = true;
  best_area = area;
  // An entry without a kind leaves the one set from the publication.
  if (!e.kind.empty()) r.kind = e.kind;
  r.width = e.frame_width;
  r.height = e.frame_height;
  r.fps = e.frames_per_second;
  r.codec_impl = e.decoder_implementation;
  r.packets_lost = e.packets_lost;
  records::StageMetrics received;
  if (std::isfinite(e.frames_per_second)) received.fps = e.frames_per_second;
  received.width = nonzero(e.frame_width);
  received.height = nonzero(e.frame_height);
  r.received = received;
  records::StageMetrics decoded;
  decoded.width = nonzero(e.frame_width);
  decoded.height = nonzero(e.frame_height);
  r.decoded = decoded;
  r.frames_decoded = e.frames_decoded;
  r.key_frames_decoded = e.key_frames_decoded;
  r.frames_dropped = e.frames_dropped;
  r.nack_count = e.nack_count;
  r.fir_count = e.fir_count;
  r.pli_count = e.pli_count;
  // The delays are running sums in seconds over what the buffer emitted, so dividing gives an
  // average over the stream so far: 12 s over 400 is 30 ms. A count of 0 would divide by zero, so
  // the fields then stay as they were.
  if (e.jitter_buffer_emitted_count != 0) {
    double n = static_cast<double>(e.jitter_buffer_emitted_count);
    r.jitter_buffer_ms = e.jitter_buffer_delay / n * 1000.0;
    r.jitter_buffer_target_ms = e.jitter_buffer_target_delay / n * 1000.0;
    r.jitter_buffer_minimum_ms = e.jitter_buffer_minimum_delay / n * 1000.0;
  }
}

records::TrackDiagnostics local_track_record(const records::LocalPublicationInfo& publication,
                                             const records::StatsReport& report, RateCounters& counters,
                                             std::optional<std::uint64_t> elapsed_ms, std::vector<double>& rtt_samples,
                                             std::vector<double>& jitter_samples, std::vector<double>& loss_samples) {
  records::TrackDiagnostics r;
  r.sid = publication.sid;
  r.name = publication.name;
  r.raw_track_name = publication.name;
  r.window_id = window_id_from_track_name(publication.name);
  r.direction = "send";
  r.stream_state = "unknown";

  std::uint64_t bytes_total = 0;
  const records::OutboundRtpStats* chosen = nullptr;
  for (const auto& entry : report) {
    if (const auto* out = std::get_if<records::OutboundRtpStats>(&entry)) {
      // Summed before the choice below, so actual_kbps covers every outbound entry and not just
      // the chosen one.
      bytes_total += out->bytes_sent;
      std::uint64_t area = static_cast<std::uint64_t>(out->frame_width) * out->frame_height;
      bool take = false;
      if (!chosen) {
        take = true;
      } else {
        std::uint64_t chosen_area = static_cast<std::uint64_t>(chosen->frame_width) * chosen->frame_height;
        // An active entry beats an inactive one of any size; area decides only between entries of
        // equal activity. Active 640x360 thus replaces inactive 1280x720, and a tie keeps the
        // earlier entry.
        if (out->active && !chosen->active) take = true;
        else if (out->active == chosen->active && area > chosen_area) take = true;
      }
      if (take) {
        chosen = out;
        take_outbound(r, *out);
      }
    } else if (const auto* rin = std::get_if<records::RemoteInboundRtpStats>(&entry)) {
      // A round trip of 0 is no sample; counted alone, it would make rtt_ms read 0 instead of
      // absent. Seconds become ms and the loss fraction a percentage: 0.02 is 2.
      if (rin->round_trip_time > 0) rtt_samples.push_back(rin->round_trip_time * 1000.0);
      jitter_samples.push_back(rin->jitter * 1000.0);
      loss_samples.push_back(rin->fraction_lost * 100.0);
      r.packets_lost += rin->packets_lost;
    }
  }

  std::optional<double> encoded_fps;
  // Taken after the loop, when the chosen entry is final; a second call with this key in the same
  // poll would compare the counter with itself.
  if (r.kind == "video") encoded_fps = frame_rate(counters, r.sid + ":frames_encoded", r.frames_encoded, elapsed_ms);
  r.actual_kbps = byte_rate_kbps(counters, r.sid + ":send", bytes_total, elapsed_ms);
  if (r.encoded_sent) {
    r.encoded_sent->fps = encoded_fps;
    // byte_rate_kbps gives 0 for no rate, so without an elapsed time kbps is left absent.
    if (elapsed_ms) r.encoded_sent->kbps = r.actual_kbps;
  }
  return r;
}

records::TrackDiagnostics remote_track_record(const records::RemotePublicationInfo& publication,
                                              const records::StatsReport& report, RateCounters& counters,
                                              std::optional<std::uint64_t> elapsed_ms,
                                              std::vector<double>& jitter_samples) {
  records::TrackDiagnostics r;
  r.stream_key = records::make_stream_key(publication.owner_identity, publication.name);
  r.sid = publication.sid;
  r.name = publication.name + " (" + publication.owner_identity + ")";
  r.raw_track_name = publication.name;
  r.owner_identity = publication.owner_identity;
  r.window_id = window_id_from_track_name(publication.name);
  r.kind = publication.track_kind;
  r.direction = "recv";
  r.stream_state = "unknown";

  std::uint64_t bytes_total = 0;
  bool seen = false;
  std::uint64_t best_area = 0;
  for (const auto& entry : report) {
    const auto* in = std::get_if<records::InboundRtpStats>(&entry);
    if (!in) continue;
    jitter_samples.push_back(in->jitter * 1000.0);
    bytes_total += in->bytes_received;
    apply_inbound_rtp(r, *in, seen, best_area);
  }

  std::optional<double> decoded_fps;
  if (r.kind == "video") decoded_fps = frame_rate(counters, r.sid + ":frames_decoded", r.frames_decoded, elapsed_ms);
  r.actual_kbps = byte_rate_kbps(counters, r.sid + ":recv", bytes_total, elapsed_ms);
  if (r.received && elapsed_ms) r.received->kbps = r.actual_kbps;
  if (r.decoded) r.decoded->fps = decoded_fps;

  // Without an elapsed time actual_kbps is 0 by default and proves nothing, so elapsed_ms is
  // required. A 1280x720 track at 0.2 fps and 0.4 kbit/s is stalled; one with no size yet counts
  // as active.
  if (r.kind == "video" && r.width != 0 && r.height != 0 && r.fps < 0.5 && r.actual_kbps < 1.0 && elapsed_ms) {
    r.stream_state = "stalled";
  } else if (r.kind == "video") {
    r.stream_state = "active";
  } else if (r.kind == "audio") {
    r.stream_state = publication.muted ? "muted" : "active";
  }
  return r;
}

// The collector walks this list across its waits, so room changes in the meantime cannot
// invalidate its iteration.
std::vector<records::LocalPublicationInfo> local_publications(const room::RoomView& room) {
  std::vector<records::LocalPublicationInfo> out;
  for (const auto& [sid, pub] : room.local_participant().track_publications())
    out.push_back({sid, pub.name(), pub.track().has_value(), pub.is_muted()});
  return out;
}

std::vector<records::RemotePublicationInfo> remote_publications(const room::RoomView& room) {
  std::vector<records::RemotePublicationInfo> out;
  for (const auto& [identity, participant] : room.remote_participants()) {
    for (const auto& [sid, pub] : participant.track_publications()) {
      auto track = pub.track();
      std::string kind;
      if (track) kind = track->kind() == room::MediaKind::Audio ? "audio" : "video";
      out.push_back(
          {identity, sid, pub.name(), kind, pub.is_desired(), pub.is_subscribed(), track.has_value(), pub.is_muted()});
    }
  }
  return out;
}

namespace {
// sid is held by reference across the wait, so the caller's string must outlive it; the collector
// awaits at once with its list still alive.
Task<Result<records::StatsReport>> track_report(room::RoomView& room, const std::string& sid) {
  auto report = co_await room.track_stats(sid);
  if (!report) co_return fail(report.error().display());
  co_return records::read_stats_report(*report);
}
}  // namespace

Task<CollectedStats> collect_track_stats(std::optional<std::uint64_t> elapsed_ms, room::RoomView& room,
                                         RateCounters& counters, MemoryProbe* memory, Clocks& clocks) {
  CollectedStats out;
  std::vector<double> rtt, local_jitter, loss, remote_jitter;
  double send_total = 0, recv_total = 0;

  for (const auto& pub : local_publications(room)) {
    if (!pub.has_track) continue;
    auto report = co_await track_report(room, pub.sid);
    if (!report) continue;
    auto record = local_track_record(pub, *report, counters, elapsed_ms, rtt, local_jitter, loss);
    send_total += record.actual_kbps;
    out.tracks.push_back(std::move(record));
  }
  for (const auto& pub : remote_publications(room)) {
    if (!pub.desired || !pub.subscribed || !pub.has_track) continue;
    auto report = co_await track_report(room, pub.sid);
    if (!report) continue;
    auto record = remote_track_record(pub, *report, counters, elapsed_ms, remote_jitter);
    recv_total += record.actual_kbps;
    out.tracks.push_back(std::move(record));
  }

  records::NetworkSample& s = out.sample;
  s.t_ms = wall_ms_of(clocks.wall_now());
  s.rtt_ms = max_of(rtt);
  // Jitter that peers report about sent tracks wins; jitter measured on received tracks fills in
  // only when there is none.
  s.jitter_ms = local_jitter.empty() ? max_of(remote_jitter) : max_of(local_jitter);
  s.loss_pct = max_of(loss);
  s.send_kbps = send_total;
  s.recv_kbps = recv_total;
  if (memory) {
    auto info = memory->cached_memory_info();
    if (info.private_bytes) {
      // Decimal megabytes, 256,000,000 bytes being 256, capped so that the narrowing cast cannot
      // wrap.
      auto mb = *info.private_bytes / 1'000'000;
      s.phys_footprint_mb = static_cast<std::uint32_t>(std::min<std::uint64_t>(mb, 0xFFFFFFFFull));
    }
  }
  co_return out;
}

}  // namespace tavix::diagnostics
