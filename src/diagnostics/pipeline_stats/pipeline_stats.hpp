#pragma once
// The pipeline-statistics report: each participant tells the others how
// every shared window travels through its part of the pipeline. A sharer
// reports what it captured and encoded (to everyone); a viewer reports what it
// received and decoded (to the window's owner only). Sent reliably on the
// data channel under the topic "tavix.pipeline-stats".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "diagnostics/records/types.hpp"
#include "rtc/room/room.hpp"

namespace tavix::pipeline_stats {

inline constexpr std::string_view kTopic = "tavix.pipeline-stats";

enum class PipelineRole { Sender, Receiver };

struct LowerRungs {
  bool funded = false;
  bool delivering = false;
  friend bool operator==(const LowerRungs&, const LowerRungs&) = default;
};

struct PipelineStatsMessage {
  std::uint32_t v = 1;
  PipelineRole role = PipelineRole::Sender;
  std::string reporter_id;
  std::string owner_identity;
  std::uint32_t window_id = 0;
  std::uint64_t seq = 0;
  std::uint64_t sent_at_ms = 0;
  std::optional<diagnostics::records::StageMetrics> grabbed;
  std::optional<diagnostics::records::StageMetrics> encoded_sent;
  std::optional<diagnostics::records::StageMetrics> received;
  std::optional<diagnostics::records::StageMetrics> decoded;
  std::optional<diagnostics::records::CaptureState> capture_state;
  std::optional<diagnostics::records::ReceiverFreeze> receiver_freeze;
  // The keys below are left out of the JSON when absent.
  std::optional<std::string> publication_sid;
  std::optional<std::string> share_epoch;
  std::optional<diagnostics::records::ShareLifecycle> lifecycle;
  std::optional<LowerRungs> lower_rungs;
};

json::OrderedJson to_json(const PipelineStatsMessage& message);
Result<std::string> serialize(const PipelineStatsMessage& message);

// Who receives the report: everyone for a sender report; the window's owner
// for a receiver report, unless the owner is the reporter itself.
std::vector<std::string> destinations(const PipelineStatsMessage& message);

// One report for a window-share video record, or none. Uses up a sequence
// number for every window-share video record it examines.
std::optional<PipelineStatsMessage> build_report(std::string_view local_identity,
                                                 const diagnostics::records::TrackDiagnostics& record,
                                                 std::uint64_t sent_at_ms);
std::vector<PipelineStatsMessage> build_reports(const std::vector<diagnostics::records::TrackDiagnostics>& records,
                                                std::string_view local_identity, std::uint64_t sent_at_ms);

// "e1", "e2", ...: one epoch per publication SID while its entry lasts (at
// most 200 are kept). None for a blank SID.
std::optional<std::string> share_epoch(std::string_view publication_sid);

// The publisher's lower-rung record of a SID when it is at most 11 s old.
std::optional<LowerRungs> lower_rungs_for(std::string_view publication_sid, MonoTime now);
std::optional<LowerRungs> lower_rungs_for(std::string_view publication_sid);

// The table the publisher's encoder-statistics loop writes.
void record_lower_rungs(std::string_view publication_sid, LowerRungs rungs, MonoTime at);
void remove_lower_rungs(std::string_view publication_sid);

// Serialises and publishes one report; failures are logged at DEBUG and
// skipped.
Task<void> publish_report(room::RoomView& room, const PipelineStatsMessage& message);

namespace testing {
// Puts the process-wide counters and tables back to their first state.
void reset_process_state();
}  // namespace testing

}  // namespace tavix::pipeline_stats
