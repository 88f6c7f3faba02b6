#pragma once
// The cockpit snapshot with its findings: each finding names a likely
// bottleneck, the measured value behind it and what the user can do.

#include <deque>
#include <vector>

#include "diagnostics/cockpit/state.hpp"
#include "diagnostics/records/types.hpp"

namespace tavix::diagnostics {

// The findings of one state, in rule order.
std::vector<records::NetworkFinding> network_findings(const std::deque<records::NetworkSample>& history,
                                                      std::uint32_t reconnects,
                                                      const std::vector<records::ParticipantQuality>& qualities,
                                                      const std::vector<records::TrackDiagnostics>& tracks);

// Reads the whole snapshot under the state's lock (held for the whole call).
// Must not be called with the lock held.
records::NetworkSnapshot analyze_network(DiagnosticsState& state);

}  // namespace tavix::diagnostics
