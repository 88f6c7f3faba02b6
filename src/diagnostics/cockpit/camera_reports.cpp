/*
 * Decodes camera receiver reports from JSON and renders each as a single log line of key=value
 * pairs. Decoding checks the overall shape first, then reads the fields one by one and stops at
 * the first error. Formatting passes text through a filter that bounds its length and drops
 * control characters, so a reported string cannot break the line, and it writes absent values as
 * "unknown". The record functions join these steps to the logger and add the wall-clock time; no
 * report is stored.
 */
#include "diagnostics/cockpit/camera_reports.hpp"

#include <cmath>
#include <cstdio>

#include "base/clock.hpp"
#include "base/unicode.hpp"
#include "diagnostics/cockpit/state.hpp"
#include "diagnostics/records/types.hpp"
#include "logging/log.hpp"

namespace tavix::diagnostics {

namespace {

using json::Json;

// Reads fields one after the other, by key from an object or by position
// from an array.
class FieldReader {
 public:
  // Keeps a reference only, so the JSON value must outlive the reader.
  explicit FieldReader(const Json& value) : value_(value) {}

  template <class T>
  Result<T> next(std::string_view key) {
    // In the array form the key is ignored and each call consumes the next position. Calls must
    // therefore follow the declared field order exactly; one misplaced read would shift the
    // meaning of the values after it. The length has to be checked beforehand, since nothing here
    // compares the index with the size.
    if (value_.is_array()) return json::decode<T>(value_.at(index_++));
    return json::field<T>(value_, key);
  }

 private:
  const Json& value_;
  std::size_t index_ = 0;
};

// Accepts an object or an array of exactly `fields` elements. An array of 52 for a 53-field struct
// fails with "invalid length 52, expected struct CameraReceiverInterval with 53 elements". For an
// object only the type is checked here; its keys are dealt with as each field is read.
Result<void> check_shape(const Json& value, std::string_view name, std::size_t fields) {
  std::string expected = "struct " + std::string(name) + " with " + std::to_string(fields) + " elements";
  if (value.is_array()) {
    if (value.size() != fields)
      return fail("invalid length " + std::to_string(value.size()) + ", expected " + expected);
    return {};
  }
  if (!value.is_object()) return fail(json::invalid_type(value, "struct " + std::string(name)));
  return {};
}

// Expects locals named `rd` and `out`, and returns from the enclosing function on the first field
// that fails. The target type comes from the struct member, so changing a member's type also
// changes how it is decoded. The do/while wrapper makes each use a single statement.
#define TAVIX_READ(field, key)                   \
  do {                                           \
    auto v_ = rd.next<decltype(out.field)>(key); \
    if (!v_) return fail(v_.error());            \
    out.field = std::move(*v_);                  \
  } while (false)

std::string plain(std::uint64_t v) { return std::to_string(v); }

// Keeps a reported zero apart from a missing value: 0 prints as "0", an empty optional as
// "unknown".
template <class T>
std::string count(const std::optional<T>& v) {
  return v ? std::to_string(*v) : std::string("unknown");
}

// NaN and infinities are treated like a missing value, so the log holds either a plain decimal
// number or "unknown". With 2 decimals, 29.966 becomes "29.97".
std::string fixed(const std::optional<double>& v, int decimals) {
  if (!v || !std::isfinite(*v)) return "unknown";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, *v);
  return buf;
}

std::string flag(const std::optional<bool>& v) {
  if (!v) return "unknown";
  return *v ? "true" : "false";
}

// The result points into the given string, so it must be used while that string is still alive. An
// absent string stays absent and is not turned into an empty view.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Covers the C0 controls, which include line breaks and tabs, then DEL and the C1 range.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Builds the line by appending. Each pair brings its own leading space, so the caller sets the
// opening text first and needs no separator handling.
struct Line {
  std::string text;
  void add(std::string_view key, const std::string& value) {
    text += ' ';
    text += key;
    text += '=';
    text += value;
  }
};

}  // namespace

Result<CameraReceiverInterval> CameraReceiverInterval::from_json(const Json& value) {
  // The number must equal the count of reads below. A new member needs its read at the same place
  // as in the struct, a higher number here, and a line in the formatter if it is to be logged.
  if (auto shape = check_shape(value, "CameraReceiverInterval", 53); !shape) return fail(shape.error());
  CameraReceiverInterval out;
  FieldReader rd(value);
  TAVIX_READ(participant_identity, "participantIdentity");
  TAVIX_READ(track_name, "trackName");
  TAVIX_READ(track_sid, "trackSid");
  TAVIX_READ(route, "route");
  TAVIX_READ(interval_sequence, "intervalSequence");
  TAVIX_READ(interval_ms, "intervalMs");
  TAVIX_READ(frames_decoded, "framesDecoded");
  TAVIX_READ(decoded_fps, "decodedFps");
  TAVIX_READ(decoded_width, "decodedWidth");
  TAVIX_READ(decoded_height, "decodedHeight");
  TAVIX_READ(frames_received, "framesReceived");
  TAVIX_READ(frames_rendered, "framesRendered");
  TAVIX_READ(frames_dropped, "framesDropped");
  TAVIX_READ(freeze_count, "freezeCount");
  TAVIX_READ(total_freezes_duration_ms, "totalFreezesDurationMs");
  TAVIX_READ(bytes_received, "bytesReceived");
  TAVIX_READ(packets_received, "packetsReceived");
  TAVIX_READ(packets_lost, "packetsLost");
  TAVIX_READ(packets_discarded, "packetsDiscarded");
  TAVIX_READ(retransmitted_packets_received, "retransmittedPacketsReceived");
  TAVIX_READ(key_frames_decoded, "keyFramesDecoded");
  TAVIX_READ(nack_count, "nackCount");
  TAVIX_READ(pli_count, "pliCount");
  TAVIX_READ(fir_count, "firCount");
  TAVIX_READ(jitter_ms, "jitterMs");
  TAVIX_READ(jitter_buffer_delay_ms, "jitterBufferDelayMs");
  TAVIX_READ(jitter_buffer_emitted_count, "jitterBufferEmittedCount");
  TAVIX_READ(total_decode_time_ms, "totalDecodeTimeMs");
  TAVIX_READ(loss_pct, "lossPct");
  TAVIX_READ(decoder_implementation, "decoderImplementation");
  TAVIX_READ(presented_frames, "presentedFrames");
  TAVIX_READ(presented_fps, "presentedFps");
  TAVIX_READ(presentation_probe_starts, "presentationProbeStarts");
  TAVIX_READ(presentation_rvfc_available, "presentationRvfcAvailable");
  TAVIX_READ(presentation_ready_state, "presentationReadyState");
  TAVIX_READ(presentation_paused, "presentationPaused");
  TAVIX_READ(presentation_hidden, "presentationHidden");
  TAVIX_READ(presentation_observing, "presentationObserving");
  TAVIX_READ(presentation_gap_count_100ms, "presentationGapCount100Ms");
  TAVIX_READ(presentation_gap_count_250ms, "presentationGapCount250Ms");
  TAVIX_READ(presentation_max_gap_ms, "presentationMaxGapMs");
  TAVIX_READ(presentation_excess_gap_ms, "presentationExcessGapMs");
  TAVIX_READ(presentation_current_gap_ms, "presentationCurrentGapMs");
  TAVIX_READ(path_protocol, "pathProtocol");
  TAVIX_READ(path_local_candidate_type, "pathLocalCandidateType");
  TAVIX_READ(path_remote_candidate_type, "pathRemoteCandidateType");
  TAVIX_READ(path_relay_protocol, "pathRelayProtocol");
  TAVIX_READ(path_selected_pair_changes, "pathSelectedPairChanges");
  TAVIX_READ(path_round_trip_time_ms, "pathRoundTripTimeMs");
  TAVIX_READ(path_available_incoming_kbps, "pathAvailableIncomingKbps");
  TAVIX_READ(stream_state, "streamState");
  TAVIX_READ(stall_cause, "stallCause");
  TAVIX_READ(gap_since_last_frame_ms, "gapSinceLastFrameMs");
  return out;
}

Result<CameraReceiverLifecycle> CameraReceiverLifecycle::from_json(const Json& value) {
  // Follows the same scheme as the interval report, with seven fields; the number and the read
  // order have to change together with the struct.
  if (auto shape = check_shape(value, "CameraReceiverLifecycle", 7); !shape) return fail(shape.error());
  CameraReceiverLifecycle out;
  FieldReader rd(value);
  TAVIX_READ(phase, "phase");
  TAVIX_READ(participant_identity, "participantIdentity");
  TAVIX_READ(track_name, "trackName");
  TAVIX_READ(track_sid, "trackSid");
  TAVIX_READ(route, "route");
  TAVIX_READ(detail, "detail");
  TAVIX_READ(bridge_age_ms, "bridgeAgeMs");
  return out;
}

#undef TAVIX_READ

// Filters and shortens in one pass over decoded characters. With a limit of 4, the text "ab", a
// line break and "cde" gives "abcd": the break is dropped and does not count towards the limit.
std::string log_field_text(std::optional<std::string_view> value, std::size_t limit) {
  if (!value || trim_white_space(*value).empty()) return "unknown";
  // The byte cut applies to the raw input before filtering and bounds the work done on very long
  // strings. Dropped control characters still use up part of these 160 bytes.
  std::string_view prefix = truncate_bytes(*value, 160);
  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < prefix.size() && kept < limit) {
    std::size_t start = pos;
    auto c = decode_utf8(prefix, pos);
    if (!c) {
      // An invalid byte counts as one character of its own.
      out += "\xEF\xBF\xBD";
      // Restarts one byte after the bad one, whatever position the failed decode left behind. That
      // guarantees progress and gives the following byte its own chance to start a valid
      // character.
      pos = start + 1;
      ++kept;
      continue;
    }
    if (is_control(*c)) continue;
    // Copies the original bytes of the character instead of encoding it again.
    out.append(prefix.substr(start, pos - start));
    ++kept;
  }
  return out;
}

// Produces the whole interval line from its arguments alone, with the time passed in by the
// caller. Fields keep a fixed order, and absent ones are written as "unknown" rather than left
// out, so each line has the same keys.
std::string format_camera_receiver_interval(const CameraReceiverInterval& r, std::uint64_t t_ms) {
  Line l;
  l.text = "diagnostics: camera receiver interval route=" + log_field_text(r.route, 32);
  l.add("t_ms", plain(t_ms));
  // Carries the track sid, so it has the same value as the next field.
  l.add("trial_id", log_field_text(r.track_sid, 64));
  l.add("track_sid", log_field_text(r.track_sid, 64));
  l.add("track_name", log_field_text(r.track_name, 64));
  l.add("participant", log_field_text(r.participant_identity, 64));
  l.add("stream_state", log_field_text(r.stream_state, 16));
  l.add("stall_cause", log_field_text(r.stall_cause, 16));
  l.add("interval_seq", plain(r.interval_sequence));
  l.add("interval_ms", plain(r.interval_ms));
  // Needs both sides: 1280 and 720 give "1280x720", while a width alone gives "unknown". A
  // reported 0 is still printed as a number.
  l.add("decoded_dimensions", r.decoded_width && r.decoded_height
                                  ? std::to_string(*r.decoded_width) + "x" + std::to_string(*r.decoded_height)
                                  : std::string("unknown"));
  l.add("frames_decoded", count(r.frames_decoded));
  l.add("decoded_fps", fixed(r.decoded_fps, 2));
  l.add("frames_received", count(r.frames_received));
  l.add("frames_rendered", count(r.frames_rendered));
  l.add("frames_dropped", count(r.frames_dropped));
  l.add("freeze_count", count(r.freeze_count));
  l.add("freeze_ms", fixed(r.total_freezes_duration_ms, 1));
  l.add("key_frames_decoded", count(r.key_frames_decoded));
  l.add("bytes_received", count(r.bytes_received));
  l.add("packets_received", count(r.packets_received));
  l.add("packets_lost", count(r.packets_lost));
  l.add("packets_discarded", count(r.packets_discarded));
  l.add("retransmitted_packets", count(r.retransmitted_packets_received));
  l.add("nack", count(r.nack_count));
  l.add("pli", count(r.pli_count));
  l.add("fir", count(r.fir_count));
  l.add("jitter_ms", fixed(r.jitter_ms, 2));
  l.add("jitter_buffer_ms", fixed(r.jitter_buffer_delay_ms, 2));
  l.add("jitter_buffer_emitted", count(r.jitter_buffer_emitted_count));
  l.add("decode_ms", fixed(r.total_decode_time_ms, 2));
  l.add("loss_pct", fixed(r.loss_pct, 3));
  l.add("presented_frames", count(r.presented_frames));
  l.add("presented_fps", fixed(r.presented_fps, 2));
  l.add("gap_since_last_frame_ms", plain(r.gap_since_last_frame_ms));
  l.add("decoder", log_field_text(view(r.decoder_implementation), 48));
  // The group is one value that itself holds key=value pairs separated by spaces, so the line
  // reads "presentation=rvfc=true observing=true" and so on. The path group below is built the
  // same way.
  std::string presentation = "rvfc=" + flag(r.presentation_rvfc_available) +
                             " observing=" + flag(r.presentation_observing) + " paused=" + flag(r.presentation_paused) +
                             " hidden=" + flag(r.presentation_hidden) +
                             " ready_state=" + count(r.presentation_ready_state) +
                             " probe_starts=" + count(r.presentation_probe_starts) +
                             " gaps_100ms=" + count(r.presentation_gap_count_100ms) +
                             " gaps_250ms=" + count(r.presentation_gap_count_250ms) +
                             " max_gap_ms=" + fixed(r.presentation_max_gap_ms, 1) +
                             " excess_ms=" + fixed(r.presentation_excess_gap_ms, 1) +
                             " current_gap_ms=" + fixed(r.presentation_current_gap_ms, 1);
  l.add("presentation", presentation);
  std::string path = "protocol=" + log_field_text(view(r.path_protocol), 16) +
                     " local=" + log_field_text(view(r.path_local_candidate_type), 16) +
                     " remote=" + log_field_text(view(r.path_remote_candidate_type), 16) +
                     " relay=" + log_field_text(view(r.path_relay_protocol), 16) +
                     " selected_pair_changes=" + count(r.path_selected_pair_changes) +
                     " rtt_ms=" + fixed(r.path_round_trip_time_ms, 2) +
                     " available_in_kbps=" + fixed(r.path_available_incoming_kbps, 1);
  l.add("path", path);
  // A member of a local object is not moved implicitly on return, so without the explicit move the
  // text would be copied.
  return std::move(l.text);
}

// Same layout as the interval line, but most fields are optional here, so they go through `view`
// before being filtered.
std::string format_camera_receiver_lifecycle(const CameraReceiverLifecycle& r, std::uint64_t t_ms) {
  Line l;
  l.text = "diagnostics: camera receiver lifecycle route=" + log_field_text(view(r.route), 32);
  l.add("t_ms", plain(t_ms));
  l.add("phase", log_field_text(r.phase, 32));
  l.add("participant", log_field_text(view(r.participant_identity), 64));
  l.add("track_sid", log_field_text(view(r.track_sid), 64));
  l.add("track_name", log_field_text(view(r.track_name), 64));
  l.add("bridge_age_ms", count(r.bridge_age_ms));
  l.add("detail", log_field_text(view(r.detail), 96));
  return std::move(l.text);
}

// The level is checked first because building the line takes dozens of string operations. The time
// is read when the report is recorded, not when the page took its measurements.
void record_camera_receiver_interval(CameraReceiverInterval report) {
  if (!logging::level_enabled(logging::Level::info)) return;
  TAVIX_INFO(records::kLogTarget, "{}",
             format_camera_receiver_interval(report, wall_ms_of(system_clocks().wall_now())));
}

void record_camera_receiver_lifecycle(CameraReceiverLifecycle report) {
  if (!logging::level_enabled(logging::Level::info)) return;
  TAVIX_INFO(records::kLogTarget, "{}",
             format_camera_receiver_lifecycle(report, wall_ms_of(system_clocks().wall_now())));
}

}  // namespace tavix::diagnostics
