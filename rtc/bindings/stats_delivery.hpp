#pragma once
// How a read statistics report reaches the task that asked for it.

#include <string_view>
#include <vector>

#include "rtc/bindings/completion.hpp"
#include "rtc/bindings/rtp_sender.hpp"
#include "rtc/bindings/stats.hpp"

namespace tavix::rtc {

// Logs the values that the reader could not use, then sends the report.
// Runs on the engine's signalling thread; never waits.
void deliver_stats(ResultSender<StatsResult>& sender, std::string_view request, StatsReport report,
                   const std::vector<StatsFault>& faults);

// One DEBUG line per report that had any: how many, and the first. Reports
// arrive every poll, so a louder level would flood the log with one engine
// quirk.
void log_stats_faults(std::string_view request, const std::vector<StatsFault>& faults);

}  // namespace tavix::rtc
