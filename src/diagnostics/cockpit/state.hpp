#pragma once
// `DiagnosticsState`: the one process-wide record behind the network cockpit
// and the diagnostics events. Three flags are atomics read without the lock;
// everything else sits behind one mutex, held only for short copies and
// updates, never across a wait and never while a journal line is appended.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.hpp"
#include "diagnostics/records/types.hpp"

namespace tavix::diagnostics {

inline constexpr std::size_t kJournalCapacity = 500;
inline constexpr std::size_t kHistoryCapacity = 120;

struct VideoStreamState {
  std::string state;
  std::string source;
};

struct GlassToGlassSample {
  double latency_ms = 0;
  std::uint64_t at_ms = 0;
};

struct ClockSyncPeer {
  std::uint64_t at_ms = 0;
};

// What a capture probe keeps for one shared window.
struct CaptureSample {
  records::CaptureState state;
  std::uint64_t frame_counter = 0;  // cumulative captured frames
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct CaptureFrameCounter {
  std::uint64_t counter = 0;
  std::uint64_t at_ms = 0;
};

struct DisplayEnqueueWindow {
  double drop_rate_pct = 0;
  std::uint64_t window_seq = 0;
};

struct DisplayEnqueueBackoff {
  std::optional<std::uint64_t> last_window_seq;
  std::optional<MonoTime> paused_at;
  std::uint32_t high_windows = 0;
  std::uint32_t cooldown_windows = 0;
  bool paused = false;
};

// Key of a report that another participant sent about one share.
struct RemoteReportKey {
  std::string owner;
  std::string reporter;
  std::string epoch;  // "provisional:<sid>" until the sharer named its epoch
  std::optional<std::string> publication_sid;
  std::uint32_t window_id = 0;
  auto operator<=>(const RemoteReportKey&) const = default;
};

struct RemoteStageKey {
  RemoteReportKey report;
  std::uint8_t stage = 0;  // 0 grabbed, 1 encodedSent, 2 received, 3 decoded
  auto operator<=>(const RemoteStageKey&) const = default;
};

struct RemoteStageEntry {
  records::StageMetrics metrics;
  std::uint64_t sent_at_ms = 0;
  std::uint64_t received_at_ms = 0;
};

struct RemoteCaptureEntry {
  records::CaptureState state;
  std::uint64_t sent_at_ms = 0;
  std::uint64_t received_at_ms = 0;
};

struct RemoteFreezeEntry {
  records::ReceiverFreeze metrics;
  std::uint64_t sent_at_ms = 0;
  std::uint64_t received_at_ms = 0;
};

struct RemoteLifecycleEntry {
  records::ShareLifecycle lifecycle = records::ShareLifecycle::Published;
  std::uint64_t received_at_ms = 0;
};

// (owner identity, publication SID, window id)
using ShareEpochKey = std::tuple<std::string, std::string, std::uint32_t>;
// (owner identity, window id, publication SID)
using SenderSeqKey = std::tuple<std::string, std::uint32_t, std::string>;

// The tables of one room; all emptied at room start and at disconnect.
struct RoomTables {
  std::map<std::string, VideoStreamState> video_stream_states;
  std::map<std::string, GlassToGlassSample> glass_to_glass_samples;
  std::map<std::string, ClockSyncPeer> clock_sync_peers;
  std::map<std::string, std::uint32_t> receiver_freeze_counts;
  std::map<std::uint32_t, CaptureSample> capture_samples;
  std::map<std::uint32_t, CaptureFrameCounter> capture_frame_counters;
  std::map<std::string, DisplayEnqueueWindow> display_enqueue_windows;
  std::map<std::string, std::uint64_t> decode_fallback_counts;
  std::map<std::string, MonoTime> display_drop_log_times;
  std::map<std::string, DisplayEnqueueBackoff> display_enqueue_backoff;
  std::map<RemoteStageKey, RemoteStageEntry> remote_stage_reports;
  std::map<RemoteReportKey, RemoteCaptureEntry> remote_capture_reports;
  std::map<RemoteReportKey, RemoteFreezeEntry> remote_freeze_reports;
  std::map<RemoteReportKey, RemoteLifecycleEntry> remote_lifecycle_reports;
  std::map<ShareEpochKey, std::string> share_epochs;
  std::map<SenderSeqKey, std::uint64_t> sender_report_seqs;
};

// The items behind the mutex.
struct DiagnosticsData {
  bool connected = false;
  std::optional<std::string> room_name;
  std::optional<std::string> server_host;
  std::optional<std::string> local_identity;
  std::uint32_t room_reconnects = 0;
  std::optional<double> peer_rtt_ms;  // nothing in this system gives it a value
  std::vector<records::ParticipantQuality> connection_qualities;
  std::deque<records::NetworkSample> history;  // newest last, at most kHistoryCapacity
  std::vector<records::TrackDiagnostics> tracks;
  std::deque<records::JournalEntry> journal;  // oldest first, at most kJournalCapacity
  RoomTables tables;
  std::vector<records::NativeStartupReport> native_startup_reports;  // kept across rooms
};

class DiagnosticsState {
 public:
  explicit DiagnosticsState(Clocks& clocks = system_clocks()) : clocks_(clocks) {}
  DiagnosticsState(const DiagnosticsState&) = delete;
  DiagnosticsState& operator=(const DiagnosticsState&) = delete;

  std::atomic<std::uint64_t> diagnostics_generation{0};
  std::atomic<bool> cockpit_open{false};
  std::atomic<bool> software_encoder_noticed{false};

  // The lock over `data()`. Hold it briefly; never across a co_await.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
  DiagnosticsData& data() { return data_; }  // only with lock() held

  Clocks& clocks() { return clocks_; }

  // Wall-clock milliseconds since the Unix epoch: 0 before the epoch,
  // saturating at the largest 64-bit value.
  std::uint64_t wall_ms();

 private:
  Clocks& clocks_;
  std::mutex mutex_;
  DiagnosticsData data_;
};

std::uint64_t wall_ms_of(WallTime t);

// Empties the per-room tables (everything but the native start-up reports).
void clear_room_tables(DiagnosticsData& data);

// The diagnostics copy of the journal, oldest first.
std::vector<records::JournalEntry> event_journal(DiagnosticsState& state);

}  // namespace tavix::diagnostics
