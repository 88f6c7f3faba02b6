#pragma once
// The statistics records diagnostics reads (the W3C webrtc-stats fields it
// uses, out of the engine's typed report) and its snapshots of the room's
// publications.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rtc/native/stats_records.hpp"

namespace tavix::diagnostics::records {

// --- Statistics records (W3C webrtc-stats, the fields diagnostics reads) ---
// A field the engine leaves out reads as zero, false or empty text.

// One simulcast layer of a local sender.
struct OutboundRtpStats {
  std::string kind;  // "audio" or "video"
  std::uint64_t bytes_sent = 0;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  double frames_per_second = 0.0;
  std::string encoder_implementation;
  std::optional<bool> power_efficient_encoder;  // absent when the engine does not report it
  bool active = false;
  std::optional<rtc::QualityLimitationReason> quality_limitation_reason;
  double target_bitrate = 0.0;  // bits per second
  std::uint32_t frames_encoded = 0;
  std::uint32_t key_frames_encoded = 0;
  std::uint32_t nack_count = 0;
  std::uint32_t fir_count = 0;
  std::uint32_t pli_count = 0;
};

// The far end's receiver report about a local sender.
struct RemoteInboundRtpStats {
  double round_trip_time = 0.0;  // seconds
  double jitter = 0.0;           // seconds
  double fraction_lost = 0.0;    // 0..1
  std::int64_t packets_lost = 0;
};

// The receiver of a remote track.
struct InboundRtpStats {
  std::string kind;
  std::uint64_t bytes_received = 0;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  double frames_per_second = 0.0;
  std::string decoder_implementation;
  std::int64_t packets_lost = 0;
  std::uint32_t frames_decoded = 0;
  std::uint32_t key_frames_decoded = 0;
  std::uint32_t frames_dropped = 0;
  std::uint32_t nack_count = 0;
  std::uint32_t fir_count = 0;
  std::uint32_t pli_count = 0;
  double jitter = 0.0;                       // seconds
  double jitter_buffer_delay = 0.0;          // seconds, cumulative
  double jitter_buffer_target_delay = 0.0;   // seconds, cumulative
  double jitter_buffer_minimum_delay = 0.0;  // seconds, cumulative
  std::uint64_t jitter_buffer_emitted_count = 0;
};

// An entry of another stats type: kept only so a report keeps its order.
struct OtherStats {};

using StatsEntry = std::variant<OtherStats, OutboundRtpStats, RemoteInboundRtpStats, InboundRtpStats>;
using StatsReport = std::vector<StatsEntry>;

// --- Publications ---

struct LocalPublicationInfo {
  std::string sid;
  std::string name;
  bool has_track = false;
  bool muted = false;
};

struct RemotePublicationInfo {
  std::string owner_identity;
  std::string sid;
  std::string name;
  std::string track_kind;  // "audio", "video" or empty, from the track's type
  bool desired = false;
  bool subscribed = false;
  bool has_track = false;
  bool muted = false;
};

// The entries of a track's report that diagnostics reads, in the report's
// order; every other entry stays as `OtherStats`. The typed report cannot
// tell an encoder the engine called not power-efficient from one it said
// nothing about, so only a "true" is kept; the limitation reason is kept for
// video senders, where the engine reports one.
StatsReport read_stats_report(const rtc::StatsReport& report);

}  // namespace tavix::diagnostics::records
