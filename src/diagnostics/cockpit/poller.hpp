#pragma once
// The per-room statistics poller: once a second it collects every track's
// statistics, completes and judges the records, publishes the
// pipeline-statistics reports, records a history sample and, while the
// cockpit is open, sends the snapshot to the pages as "network-stats". Every
// sixtieth poll it writes the memory-curve line.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "diagnostics/cockpit/host.hpp"
#include "diagnostics/cockpit/state.hpp"
#include "diagnostics/cockpit/track_stats.hpp"
#include "rtc/room/room.hpp"

namespace tavix::diagnostics {

inline constexpr std::chrono::milliseconds kPollInterval{1000};

// streamKey -> consecutive polls judged "stalled" with a decoder rate of 0.
using StarvationCounts = std::map<std::string, std::uint32_t>;

// The state to hand to the stall notices for one remote video stream, or
// none: "stalled" only from the fifth consecutive starving poll on.
std::optional<std::string> frame_flow_state(StarvationCounts& starvation, const std::string& stream_key,
                                            const std::string& stream_state, std::optional<double> decoder_fps);

// The detail text of a frame-flow judgement.
std::string frame_flow_detail(const records::TrackDiagnostics& record);

// Writes the memory-curve INFO line (reads nothing when INFO is off).
void memory_curve(MemoryProbe* memory);

class StatsPoller {
 public:
  StatsPoller(DiagnosticsApp app, std::shared_ptr<DiagnosticsState> state, std::uint64_t generation,
              std::shared_ptr<room::RoomView> room, std::string local_identity);

  // One poll after its sleep (the generation check first). False when the
  // generation is stale: the stop line is written and the poller must end.
  Task<bool> poll_once();

  // Sleep, poll, repeat until the generation is stale.
  Task<void> run();

  std::uint32_t poll_count() const { return poll_count_; }

 private:
  DiagnosticsApp app_;
  std::shared_ptr<DiagnosticsState> state_;
  std::uint64_t generation_;
  std::shared_ptr<room::RoomView> room_;
  std::string local_identity_;
  RateCounters counters_;
  StarvationCounts starvation_;
  std::optional<MonoTime> previous_poll_;
  std::uint32_t poll_count_ = 0;
};

Task<void> stats_poller(DiagnosticsApp app, std::shared_ptr<DiagnosticsState> state, std::uint64_t generation,
                        std::shared_ptr<room::RoomView> room, std::string local_identity);

}  // namespace tavix::diagnostics
