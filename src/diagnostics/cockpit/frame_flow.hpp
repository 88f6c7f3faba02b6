#pragma once
// Frame-flow digestion: completes one poll's track records with what the
// engine does not know (the pages' stream states, freeze summaries,
// glass-to-glass latency, the capture stage of shared windows), binds sender
// reports to their share epoch, and joins the reports the other end of each
// share sent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/cockpit/state.hpp"
#include "diagnostics/records/types.hpp"

namespace tavix::diagnostics {

// First pass of the watchdog: stream state, freeze summary and latency of
// each received video track.
void receiver_pass(DiagnosticsState& state, std::vector<records::TrackDiagnostics>& tracks,
                   std::optional<double> peer_rtt_ms);

// Second pass, with the state's lock held: grabbed stage and capture state
// of each shared window from its capture sample.
void sender_capture_pass(DiagnosticsData& data, std::vector<records::TrackDiagnostics>& tracks, std::uint64_t now_ms);

// The three passes over one poll's records: receiver, sender capture, and
// the display-enqueue watchdog.
void display_enqueue_watchdog(DiagnosticsState& state, std::vector<records::TrackDiagnostics>& tracks,
                              std::optional<double> peer_rtt_ms);

// Binds one outgoing sender report to its share epoch, once per sequence
// number, and moves lifecycle reports filed under the provisional epoch.
void bind_share_epoch(DiagnosticsState& state, const std::string& owner_identity, std::uint32_t window_id,
                      const std::optional<std::string>& publication_sid, const std::optional<std::string>& share_epoch,
                      std::uint64_t seq);

// Fills the remote fields of the records from the other ends' reports.
void join_remote_reports(DiagnosticsState& state, std::vector<records::TrackDiagnostics>& tracks);

std::string provisional_epoch(std::string_view publication_sid);

}  // namespace tavix::diagnostics
