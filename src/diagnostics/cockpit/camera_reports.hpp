/*
 * Declares the two camera receiver reports, their decoding from JSON and their rendering as log
 * text. A report is decoded with from_json and then handed to its record function, which formats
 * it and logs it. The formatters are separate from the logging and take the time as an argument,
 * so their output can be checked without a logger or a clock.
 */
#pragma once
// Camera receiver reports: the meeting page's camera gallery reports its
// receive health, and each report becomes one INFO line in the log. Nothing
// else is kept.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/json.hpp"

namespace tavix::diagnostics {

// Fields in declaration order, which is also the order of the array form.
struct CameraReceiverInterval {
  // Not optional, so an empty struct holds an empty string here; the log line shows blank text as
  // "unknown".
  std::string participant_identity;
  std::string track_name;
  std::string track_sid;
  std::string route;
  std::uint32_t interval_sequence = 0;
  std::uint64_t interval_ms = 0;
  // From here on, an empty optional means that the value was not reported, which the log keeps
  // distinct from a reported zero.
  std::optional<std::uint64_t> frames_decoded;
  std::optional<double> decoded_fps;
  std::optional<std::uint32_t> decoded_width;
  std::optional<std::uint32_t> decoded_height;
  std::optional<std::uint64_t> frames_received;
  std::optional<std::uint64_t> frames_rendered;
  std::optional<std::uint64_t> frames_dropped;
  std::optional<std::uint64_t> freeze_count;
  std::optional<double> total_freezes_duration_ms;
  std::optional<std::uint64_t> bytes_received;
  std::optional<std::uint64_t> packets_received;
  // Signed, unlike the neighbouring counters: RTP loss counts can go below zero when duplicate
  // packets arrive.
  std::optional<std::int64_t> packets_lost;
  std::optional<std::uint64_t> packets_discarded;
  std::optional<std::uint64_t> retransmitted_packets_received;
  std::optional<std::uint64_t> key_frames_decoded;
  std::optional<std::uint64_t> nack_count;
  std::optional<std::uint64_t> pli_count;
  std::optional<std::uint64_t> fir_count;
  std::optional<double> jitter_ms;
  std::optional<double> jitter_buffer_delay_ms;
  std::optional<std::uint64_t> jitter_buffer_emitted_count;
  std::optional<double> total_decode_time_ms;
  std::optional<double> loss_pct;
  std::optional<std::string> decoder_implementation;
  std::optional<std::uint64_t> presented_frames;
  std::optional<double> presented_fps;
  std::optional<std::uint64_t> presentation_probe_starts;
  std::optional<bool> presentation_rvfc_available;
  std::optional<std::uint32_t> presentation_ready_state;
  std::optional<bool> presentation_paused;
  std::optional<bool> presentation_hidden;
  std::optional<bool> presentation_observing;
  std::optional<std::uint64_t> presentation_gap_count_100ms;
  std::optional<std::uint64_t> presentation_gap_count_250ms;
  std::optional<double> presentation_max_gap_ms;
  std::optional<double> presentation_excess_gap_ms;
  std::optional<double> presentation_current_gap_ms;
  std::optional<std::string> path_protocol;
  std::optional<std::string> path_local_candidate_type;
  std::optional<std::string> path_remote_candidate_type;
  std::optional<std::string> path_relay_protocol;
  std::optional<std::uint64_t> path_selected_pair_changes;
  std::optional<double> path_round_trip_time_ms;
  std::optional<double> path_available_incoming_kbps;
  // The last three fields are plain values again. In the array form they still come at the very
  // end, after the path fields.
  std::string stream_state;
  std::string stall_cause;
  std::uint64_t gap_since_last_frame_ms = 0;

  // Accepts an object with camelCase keys or an array with one element per field. The first
  // problem found is returned as the error, and no partly filled report is handed out.
  static Result<CameraReceiverInterval> from_json(const json::Json& value);
};

// One event in a receiver's life rather than a measurement over time. Only the phase is not
// optional; the identifying fields may be absent.
struct CameraReceiverLifecycle {
  std::string phase;
  std::optional<std::string> participant_identity;
  std::optional<std::string> track_name;
  std::optional<std::string> track_sid;
  std::optional<std::string> route;
  std::optional<std::string> detail;
  std::optional<std::uint64_t> bridge_age_ms;

  static Result<CameraReceiverLifecycle> from_json(const json::Json& value);
};

// "unknown" when absent or blank; else at most 160 bytes, without control
// characters, cut to `limit` characters.
std::string log_field_text(std::optional<std::string_view> value, std::size_t limit);

// `t_ms` is printed as given; the record functions pass wall-clock milliseconds.
std::string format_camera_receiver_interval(const CameraReceiverInterval& report, std::uint64_t t_ms);
std::string format_camera_receiver_lifecycle(const CameraReceiverLifecycle& report, std::uint64_t t_ms);

// Write the report's INFO line (nothing is formatted when INFO is off).
void record_camera_receiver_interval(CameraReceiverInterval report);
// Takes the report by value, so callers that are done with it can move it in.
void record_camera_receiver_lifecycle(CameraReceiverLifecycle report);

}  // namespace tavix::diagnostics
