#pragma once
// Stall notices for remote video, and the display-enqueue watchdog.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "diagnostics/cockpit/host.hpp"
#include "diagnostics/cockpit/state.hpp"
#include "logging/log.hpp"

namespace tavix::diagnostics {

// The body of the page command: records a stream state the page saw.
void record_video_stream_state(const DiagnosticsApp& app, std::string participant_identity, std::string track_name,
                               std::string state, std::string source);

// Stores the stream's state and, when it changed, writes the notice to the
// log, the journal and (for stalls) analytics.
void video_stall_notices(DiagnosticsState& state, const DiagnosticsApp& app, std::string stream_key, std::string label,
                         std::string stream_state, std::string source, std::optional<std::string> detail);

// Third pass of `display_enqueue_watchdog`, with the state's lock held. The
// log lines it would write are returned in `lines` for the caller to write
// once the lock is released.
void display_watchdog_pass(DiagnosticsData& data, std::vector<records::TrackDiagnostics>& tracks, MonoTime now,
                           std::vector<std::pair<logging::Level, std::string>>& lines);

// Analytics `source` of a stall: "stats", "gallery" or "native".
std::string stall_analytics_source(std::string_view source);

}  // namespace tavix::diagnostics
