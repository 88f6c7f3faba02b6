#pragma once
// Reading the engine's statistics report into typed records, member by
// member, straight from the engine's objects (no JSON in between).
//
// An unset member leaves its field at the default. A member that does not
// fit its field (another value type, out of range, NaN or infinite, an
// enumeration text we do not know, a repeated name) costs that field only:
// it keeps its default, and the fault is listed. An entry of a type we do
// not know is left out and listed. Members we do not know are ignored.

#include <string_view>
#include <vector>

#include "rtc/native/stats_records.hpp"

namespace webrtc {
class RTCStats;
class RTCStatsReport;
}  // namespace webrtc

namespace livekit_ffi {

// One entry; nullopt (with a fault) for a type we do not know. `faults` may
// be null.
std::optional<tavix::rtc::RtcStats> read_stats_entry(const webrtc::RTCStats& stats,
                                                     std::vector<tavix::rtc::StatsFault>* faults);

// The member names that the reader takes for entries of `type`, in reading
// order; empty for "track" and for types it does not know.
std::vector<std::string_view> stats_member_keys(std::string_view type);

// Every entry, in the report's order. A pure function of the report; any
// thread.
tavix::rtc::StatsReport read_stats_report(const webrtc::RTCStatsReport& report,
                                          std::vector<tavix::rtc::StatsFault>* faults);

}  // namespace livekit_ffi
