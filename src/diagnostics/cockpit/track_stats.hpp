#pragma once
// Track statistics collection: once per poll, the statistics of every local
// published track and every subscribed remote track become one
// `TrackDiagnostics` record each, with per-second rates from the change since
// the previous poll, and the room-wide figures become one `NetworkSample`.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "diagnostics/cockpit/host.hpp"
#include "diagnostics/records/stats_records.hpp"
#include "diagnostics/records/types.hpp"
#include "rtc/room/room.hpp"

namespace tavix::diagnostics {

// Last cumulative counters, by SID + ":send", ":frames_encoded", ":recv",
// ":frames_decoded". Owned by one poller.
using RateCounters = std::map<std::string, std::uint64_t>;

struct CollectedStats {
  records::NetworkSample sample;
  std::vector<records::TrackDiagnostics> tracks;  // local tracks first, then remote ones
};

// Byte rate in kbit/s; 0 without a rate. Stores `current` under `key`.
double byte_rate_kbps(RateCounters& counters, const std::string& key, std::uint64_t current,
                      std::optional<std::uint64_t> elapsed_ms);
// Frame rate in frames per second; absent without a rate. Stores `current`.
std::optional<double> frame_rate(RateCounters& counters, const std::string& key, std::uint64_t current,
                                 std::optional<std::uint64_t> elapsed_ms);

// Applies one inbound-rtp entry to a remote track's record. `seen` and
// `best_area` carry one track's pass and start at false and 0.
void apply_inbound_rtp(records::TrackDiagnostics& record, const records::InboundRtpStats& entry, bool& seen,
                       std::uint64_t& best_area);

// One record from a local sender's report (the collector's local pass).
records::TrackDiagnostics local_track_record(const records::LocalPublicationInfo& publication,
                                             const records::StatsReport& report, RateCounters& counters,
                                             std::optional<std::uint64_t> elapsed_ms, std::vector<double>& rtt_samples,
                                             std::vector<double>& jitter_samples, std::vector<double>& loss_samples);

// One record from a remote receiver's report (the collector's remote pass).
records::TrackDiagnostics remote_track_record(const records::RemotePublicationInfo& publication,
                                              const records::StatsReport& report, RateCounters& counters,
                                              std::optional<std::uint64_t> elapsed_ms,
                                              std::vector<double>& jitter_samples);

// Snapshots of the room's publications: the local participant's, then every
// remote participant's.
std::vector<records::LocalPublicationInfo> local_publications(const room::RoomView& room);
std::vector<records::RemotePublicationInfo> remote_publications(const room::RoomView& room);

// Asks for each track's statistics, one request after the other. A track
// whose statistics cannot be had is left out. Never fails.
Task<CollectedStats> collect_track_stats(std::optional<std::uint64_t> elapsed_ms, room::RoomView& room,
                                         RateCounters& counters, MemoryProbe* memory, Clocks& clocks);

}  // namespace tavix::diagnostics
