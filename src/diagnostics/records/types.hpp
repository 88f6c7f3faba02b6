#pragma once
// The records of the network cockpit: what one poll learns about each track,
// the history samples, the journal entries and the findings. They are plain
// values; `snapshot_json.hpp` writes them in their one JSON form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::diagnostics::records {

// The target of the diagnostics' log lines.
inline constexpr std::string_view kLogTarget = "desktop_lib::diagnostics";

// One stage of a shared window's frame flow (grabbed, encoded and sent,
// received, decoded, handed to the display).
struct StageMetrics {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<double> fps;
  std::optional<double> kbps;
  friend bool operator==(const StageMetrics&, const StageMetrics&) = default;
};

enum class CaptureRunState { Live, Idle, Occluded, Wedged };
const char* capture_run_state_name(CaptureRunState s);  // "live", "idle", ...

struct CpuTimings {
  std::optional<double> lock_copy_ms;
  std::optional<double> convert_ms;
  std::optional<double> capture_frame_return_ms;
  friend bool operator==(const CpuTimings&, const CpuTimings&) = default;
};

struct CaptureState {
  CaptureRunState state = CaptureRunState::Live;
  std::optional<double> fps;
  std::optional<std::uint32_t> dirty_rect_count;
  std::optional<std::uint64_t> dirty_area_px;
  std::optional<double> occlusion_pct;
  CpuTimings cpu;
  friend bool operator==(const CaptureState&, const CaptureState&) = default;
};

struct ReceiverFreeze {
  std::uint32_t freeze_count = 0;
  std::uint32_t frames_dropped = 0;
  std::optional<std::string> quality_limitation_reason;
  friend bool operator==(const ReceiverFreeze&, const ReceiverFreeze&) = default;
};

// The stages of one share's life, in order.
enum class ShareLifecycle {
  CaptureReady,
  Published,
  Subscribed,
  FirstDecoded,
  FirstPresented,
  Unsubscribed,
  Unpublished,
  TerminalFailure,
};
// "CaptureReady", "Published", ... (the form of the remote lifecycle report).
const char* share_lifecycle_name(ShareLifecycle s);
// "captureReady", "published", ... (the form on the pipeline-statistics wire).
const char* share_lifecycle_wire_name(ShareLifecycle s);

struct RemoteStageReport {
  std::string reporter_id;
  std::uint64_t sent_at_ms = 0;
  std::uint64_t received_at_ms = 0;
  StageMetrics metrics;
};

struct RemoteCaptureReport {
  std::string reporter_id;
  std::uint64_t sent_at_ms = 0;
  std::uint64_t received_at_ms = 0;
  CaptureState state;
};

struct RemoteFreezeReport {
  std::string reporter_id;
  std::uint64_t sent_at_ms = 0;
  std::uint64_t received_at_ms = 0;
  ReceiverFreeze metrics;
};

struct RemoteLifecycleReport {
  std::string reporter_id;
  ShareLifecycle lifecycle = ShareLifecycle::Published;
  std::uint64_t received_at_ms = 0;
};

// One local published track or one subscribed remote track, as the latest
// poll saw it.
struct TrackDiagnostics {
  // Owner identity, U+001F, track name for a remote track; empty for a local
  // one. The key of the per-stream tables; never written to JSON.
  std::string stream_key;

  std::string sid;
  std::string name;
  std::optional<std::string> raw_track_name;
  std::optional<std::string> owner_identity;
  std::optional<std::uint32_t> window_id;
  std::string kind;       // "audio", "video" or empty while unknown
  std::string direction;  // "send" or "recv"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0.0;
  std::string codec_impl;
  std::string quality_limitation;
  bool software_encoder = false;
  double target_kbps = 0.0;
  double actual_kbps = 0.0;
  std::int64_t packets_lost = 0;
  std::uint32_t frames_encoded = 0;
  std::uint32_t key_frames_encoded = 0;
  std::uint32_t frames_decoded = 0;
  std::uint32_t key_frames_decoded = 0;
  std::uint32_t frames_dropped = 0;
  std::uint32_t nack_count = 0;
  std::uint32_t fir_count = 0;
  std::uint32_t pli_count = 0;
  std::optional<double> jitter_buffer_ms;
  std::optional<double> jitter_buffer_target_ms;
  std::optional<double> jitter_buffer_minimum_ms;
  std::optional<double> glass_to_glass_ms;
  std::optional<double> glass_to_glass_estimate_ms;
  std::string glass_to_glass_status;  // "calibrated", "clock-sync-pending" or empty
  std::string stream_state = "unknown";
  std::optional<StageMetrics> grabbed;
  std::optional<StageMetrics> encoded_sent;
  std::optional<StageMetrics> received;
  std::optional<StageMetrics> decoded;
  std::optional<StageMetrics> display_enqueued;
  std::uint64_t frames_received = 0;
  std::uint64_t frames_display_enqueued = 0;
  std::optional<double> display_drop_pct;
  bool display_drop_flag = false;
  std::uint64_t software_decode_fallbacks = 0;
  std::optional<CaptureState> capture_state;
  std::optional<ReceiverFreeze> receiver_freeze;
  std::optional<RemoteStageReport> remote_grabbed;
  std::optional<RemoteStageReport> remote_encoded_sent;
  std::optional<RemoteStageReport> remote_received;
  std::optional<RemoteStageReport> remote_decoded;
  std::optional<RemoteCaptureReport> remote_capture_state;
  std::optional<RemoteFreezeReport> remote_receiver_freeze;
  std::optional<RemoteLifecycleReport> remote_lifecycle;
};

// One history entry: the room-wide figures of one poll.
struct NetworkSample {
  std::uint64_t t_ms = 0;
  std::optional<double> rtt_ms;
  std::optional<double> jitter_ms;
  std::optional<double> loss_pct;
  double send_kbps = 0.0;
  double recv_kbps = 0.0;
  std::optional<std::uint32_t> phys_footprint_mb;
  std::optional<std::uint32_t> live_pixel_buffers;  // always absent on this platform
};

struct ParticipantQuality {
  std::string identity;
  std::string quality;  // "excellent", "good", "poor", "lost"
  friend bool operator==(const ParticipantQuality&, const ParticipantQuality&) = default;
};

struct JournalEntry {
  std::string category;
  std::string message;
  std::uint64_t t_ms = 0;
  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

struct NetworkFinding {
  std::string severity;  // "warn" or "info"
  std::string title;
  std::string evidence;
  std::string recommendation;
  friend bool operator==(const NetworkFinding&, const NetworkFinding&) = default;
};

struct NativeStartupStage {
  std::string stage;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> fps;
  std::optional<std::string> resolution;
  std::optional<std::string> capture_path;
  std::optional<std::string> detail;
};

struct NativeStartupReport {
  std::uint32_t window_id = 0;
  std::optional<std::uint64_t> started_seq;
  std::optional<std::uint64_t> restart_generation;
  std::string capture_path;
  std::optional<std::uint32_t> requested_fps;
  std::optional<std::string> requested_resolution;
  std::optional<std::string> publication_sid;
  std::string outcome = "in-progress";  // "in-progress", "published", "publish-failed", "capture-failed"
  std::vector<NativeStartupStage> stages;
};

struct NetworkSnapshot {
  bool connected = false;
  std::optional<std::string> room_name;
  std::optional<std::string> server_host;
  std::optional<std::string> local_identity;
  std::uint32_t reconnect_count = 0;
  std::vector<ParticipantQuality> quality;
  std::optional<double> peer_rtt_ms;
  std::vector<NetworkSample> history;
  std::vector<TrackDiagnostics> tracks;
  std::vector<NativeStartupReport> native_startup;
  std::vector<NetworkFinding> analysis;
};

// The separator inside a stream key.
inline constexpr char kStreamKeySeparator = '\x1f';
std::string make_stream_key(std::string_view owner_identity, std::string_view track_name);

}  // namespace tavix::diagnostics::records
