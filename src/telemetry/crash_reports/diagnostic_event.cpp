/*
 * Builds typed diagnostic events from fixed tables of keys and values and limits how often each
 * kind is sent. make_diagnostic_event and diagnostic_event_from check the given pairs against the
 * tables of the kind and fill in what is missing. emit_diagnostic_event passes the result to one
 * shared DiagnosticEmitter, which lets a kind out at most once in 60 seconds, together with a
 * bucket for how many were held back. On capture, build_diagnostic_event expands the event to the
 * full tag set and derives message and fingerprint from those tags. The last part finds the
 * operating system version that the tags carry.
 */
#include "telemetry/crash_reports/diagnostic_event.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cmath>

#include "base/check.hpp"
#include "telemetry/crash_reports/crash_report.hpp"
#include "telemetry/settings/build_settings.hpp"

namespace tavix::crash_reports {

namespace {

using Values = std::vector<std::string_view>;

// Indexed by the numeric value of DiagnosticKind, so the order here has to match the enumerators.
// A name inserted at another position than its enumerator would mislabel the kinds in between, and
// a list that is too short would still compile and leave empty names at its end.
constexpr std::array<std::string_view, kDiagnosticKindCount> kNames = {
    "capture-layout-invalid",
    "camera-health",
    "camera-size-mismatch-recovery",
    "playout-device-repointed",
    "republish-storm",
    "publish-drop-streak",
    "watchdog-repeat-storm",
    "update-install-failed",
    "share-overlay-cursor-capture-cleared",
    "winsrv-port-dead",
    "previous-session-vanished",
    "window-server-restart-detected",
    "memory-pressure",
    "decoder-allocation-failed",
    "browser-url-extraction-failed",
    "descriptor-pressure",
    "pointer-release-not-injected",
    "wgc-border-request-failed",
    "remote-video-stalled",
    "capture-raw-stalled",
    "encoder-wedged",
    "encoder-wedge-exhausted",
    "degenerate-frame-skipped",
};

// Allowed values of every key except event_name, build_version and
// os_version, which are checked by rule.
const std::map<std::string_view, Values>& value_lists() {
  // Built on first use and only read afterwards; the language runs this initialisation once even
  // when several threads arrive together. The views point at string literals, which live as long
  // as the process.
  static const std::map<std::string_view, Values> lists = [] {
    std::map<std::string_view, Values> m;
    // These three lists are shared: a value added to one becomes allowed for each key that uses
    // it. small_count alone serves four keys.
    const Values geometry = {"tiny", "small", "medium", "large", "very_large", "unknown", "not_applicable"};
    const Values cadence = {"healthy", "reduced", "severe", "stalled", "unknown", "not_applicable"};
    const Values small_count = {"0", "1", "2", "3_plus", "not_applicable"};
    // schema_version, architecture and dedup_count_bucket are the lists without "not_applicable",
    // because diagnostic_tags gives these keys a real value on each event. The "1" is written
    // there a second time, so both places have to change together.
    m["schema_version"] = {"1"};
    m["architecture"] = {"x86_64", "arm64", "other"};
    m["session_role"] = {"sharer", "receiver", "both", "not_applicable"};
    m["source_selection"] = {"window", "display", "system_picker", "unknown", "not_applicable"};
    m["capture_geometry"] = geometry;
    m["configured_geometry"] = geometry;
    m["pixel_format"] = {"bgra", "nv12", "other_supported", "unknown", "not_applicable"};
    m["scale_bucket"] = {"1x", "2x", "fractional", "other", "unknown", "not_applicable"};
    m["encoder_implementation"] = {"hardware", "software", "unknown", "not_applicable"};
    m["stage_code"] = {"validation", "reconfiguration", "first_frame", "publish", "unknown", "not_applicable"};
    m["camera_direction"] = {"publish", "receive", "not_applicable"};
    m["capture_cadence"] = cadence;
    m["encode_cadence"] = cadence;
    m["queue_backpressure"] = {"none", "low", "high", "saturated", "unknown", "not_applicable"};
    m["decoder_render_health"] = {"healthy",       "decoder_degraded", "render_degraded",
                                  "both_degraded", "unknown",          "not_applicable"};
    m["stall_cause"] = {"stream_paused", "decode_stale", "decode_zero", "not_applicable"};
    m["recovery_action"] = {"reanchor",  "letterbox", "republish",     "software_encoder",
                            "not_wired", "exhausted", "not_applicable"};
    m["playout_transition"] = {"repointed", "unavailable", "not_applicable"};
    m["storm_scope"] = {"window_share", "camera", "remote_window", "unknown", "not_applicable"};
    m["install_failure_stage"] = {"resolve", "stage",    "extract",    "backup",
                                  "promote", "rollback", "privileged", "not_applicable"};
    m["install_failure_kind"] = {"cross_device", "permission_denied", "read_only", "no_space", "not_found",
                                 "other",        "not_applicable"};
    m["install_volume_boundary"] = {"same_volume", "cross_volume", "unknown", "not_applicable"};
    m["install_destination_class"] = {"applications",  "user_applications", "disk_image",
                                      "translocated",  "removable_volume",  "other",
                                      "not_applicable"};
    m["overlay_clear_reason"] = {"no_publication", "retired", "hide_pending", "not_applicable"};
    m["crash_report_status"] = {"found", "not_found", "unverified", "not_applicable"};
    m["pressure_level"] = {"warn", "critical", "not_applicable"};
    m["browser_url_extraction_cause"] = {"denied",     "timeout",        "ambiguous", "no-match", "process-gone",
                                         "no-windows", "title-mismatch", "spawn",     "failed",   "not_applicable"};
    m["descriptor_pressure_stage"] = {"high_water", "exhausted", "not_applicable"};
    m["pointer_button"] = {"primary", "right", "middle", "not_applicable"};
    m["pointer_release_failure_cause"] = {"ax_error",          "routes_exhausted", "sink_error", "injection_cancelled",
                                          "injection_timeout", "not_applicable"};
    m["memory_top_owner"] = {"untagged",   "malloc",        "stack",        "dylib",         "iosurface",
                             "iokit",      "ioaccelerator", "coregraphics", "coreanimation", "coremedia",
                             "javascript", "network",       "audio",        "other",         "not_applicable"};
    m["wgc_border_failure"] = {"show_no_interface", "show_other", "hide_no_interface", "hide_other", "not_applicable"};
    m["sharer_kind"] = {"native", "web", "not_applicable"};
    m["remote_video_hold_reason"] = {"no_frame_watchdog", "not_held", "not_applicable"};
    m["probe_failure_bucket"] = {"at_cap", "cap_plus_1", "cap_plus_2_or_more", "not_applicable"};
    m["since_last_frame_bucket"] = {"under_1m", "1_5m", "5_15m", "over_15m", "not_applicable"};
    m["raw_capture_action"] = {"restart", "hold_on_pulls", "not_applicable"};
    m["raw_silence_cause"] = {"no_callbacks",          "idle_samples_only", "layout_deferred", "layout_rejected",
                              "pixel_format_rejected", "region_dropped",    "unclassified",    "not_applicable"};
    m["snapshot_content"] = {"changing", "static", "no_pulls", "not_applicable"};
    m["stream_updates_since_frame"] = small_count;
    m["held_native_surfaces"] = small_count;
    m["recovery_burst"] = small_count;
    m["concurrent_shares"] = small_count;
    m["degenerate_axis"] = {"width", "height", "both", "not_applicable"};
    m["previous_build"] = {"same", "different", "unknown", "not_applicable"};
    m["capture_occlusion"] = {"none", "partial", "mostly", "full", "unknown", "not_applicable"};
    m["occluded_by_tavix"] = {"yes", "no", "unknown", "not_applicable"};
    m["dedup_count_bucket"] = {"1", "2_9", "10_99", "100_plus"};
    return m;
  }();
  return lists;
}

// The rules for one kind. dimensions are the keys a caller may give, fixed are tags whose value
// the kind itself decides, and message_keys are the keys spelled out in the message, in that
// order.
struct KindSpec {
  std::vector<std::string_view> dimensions;
  std::vector<std::pair<std::string_view, std::string_view>> fixed;
  std::vector<std::string_view> message_keys;
  // Narrower value lists of this kind, by key.
  std::map<std::string_view, Values> narrowed;
};

const std::array<KindSpec, kDiagnosticKindCount>& kind_specs() {
  static const std::array<KindSpec, kDiagnosticKindCount> specs = [] {
    std::array<KindSpec, kDiagnosticKindCount> s;
    // An entry that is not filled in below has no dimensions, so build_checked would refuse any
    // pair given for that kind.
    auto at = [&](DiagnosticKind k) -> KindSpec& { return s[static_cast<std::size_t>(k)]; };
    const std::vector<std::string_view> role_scope = {"session_role", "storm_scope"};
    // Has no "not_applicable", which makes recovery_action mandatory for the two encoder wedge
    // kinds: build_checked fills in a missing key only where the narrowed list permits that value.
    const Values wedge_actions = {"republish", "software_encoder", "not_wired", "exhausted"};
    at(DiagnosticKind::capture_layout_invalid).dimensions = {
        "session_role", "source_selection", "capture_geometry",       "configured_geometry",
        "pixel_format", "scale_bucket",     "encoder_implementation", "stage_code"};
    at(DiagnosticKind::camera_health).dimensions = {"session_role",   "camera_direction",   "capture_cadence",
                                                    "encode_cadence", "queue_backpressure", "decoder_render_health",
                                                    "stall_cause"};
    // Without "not_applicable" here, a camera-health event that names no direction is refused.
    // diagnostic_fingerprint uses the direction to keep the two sides apart.
    at(DiagnosticKind::camera_health).narrowed["camera_direction"] = {"publish", "receive"};
    at(DiagnosticKind::camera_size_mismatch_recovery).dimensions = {
        "session_role", "capture_geometry", "configured_geometry", "camera_direction", "recovery_action"};
    // The same five keys as the dimensions, listed again only to give the message a different
    // order.
    at(DiagnosticKind::camera_size_mismatch_recovery).message_keys = {
        "session_role", "camera_direction", "recovery_action", "capture_geometry", "configured_geometry"};
    // Shorter than the general list, which also allows values such as "republish" and "exhausted".
    // "not_applicable" is kept, so this key may be left out.
    at(DiagnosticKind::camera_size_mismatch_recovery).narrowed["recovery_action"] = {"reanchor", "letterbox",
                                                                                     "not_applicable"};
    at(DiagnosticKind::playout_device_repointed).dimensions = {"session_role", "playout_transition"};
    at(DiagnosticKind::republish_storm).dimensions = role_scope;
    at(DiagnosticKind::publish_drop_streak).dimensions = role_scope;
    at(DiagnosticKind::watchdog_repeat_storm).dimensions = role_scope;
    at(DiagnosticKind::update_install_failed).dimensions = {"install_failure_stage", "install_failure_kind",
                                                            "install_volume_boundary", "install_destination_class"};
    at(DiagnosticKind::share_overlay_cursor_capture_cleared).dimensions = {"session_role", "overlay_clear_reason"};
    at(DiagnosticKind::winsrv_port_dead).dimensions = {"session_role"};
    at(DiagnosticKind::previous_session_vanished).dimensions = {"crash_report_status", "previous_build"};
    // previous_build is still sent as a tag but stays out of the message text.
    at(DiagnosticKind::previous_session_vanished).message_keys = {"crash_report_status"};
    at(DiagnosticKind::window_server_restart_detected).dimensions = {"session_role"};
    at(DiagnosticKind::memory_pressure).dimensions = {"pressure_level", "memory_top_owner"};
    at(DiagnosticKind::decoder_allocation_failed).dimensions = {"session_role"};
    at(DiagnosticKind::browser_url_extraction_failed).dimensions = {"browser_url_extraction_cause"};
    at(DiagnosticKind::descriptor_pressure).dimensions = {"descriptor_pressure_stage"};
    at(DiagnosticKind::pointer_release_not_injected).dimensions = {"pointer_button", "pointer_release_failure_cause"};
    // session_role is not among the dimensions of this kind, so a caller who passes it gets an
    // error and cannot override the fixed value.
    at(DiagnosticKind::pointer_release_not_injected).fixed = {{"session_role", "sharer"}};
    at(DiagnosticKind::wgc_border_request_failed).dimensions = {"wgc_border_failure"};
    at(DiagnosticKind::wgc_border_request_failed).fixed = {{"session_role", "sharer"}};
    at(DiagnosticKind::remote_video_stalled).dimensions = {"sharer_kind", "remote_video_hold_reason",
                                                           "probe_failure_bucket", "since_last_frame_bucket"};
    at(DiagnosticKind::remote_video_stalled).fixed = {{"session_role", "receiver"}};
    at(DiagnosticKind::capture_raw_stalled).dimensions = {
        "source_selection",  "since_last_frame_bucket",    "raw_capture_action",   "raw_silence_cause",
        "snapshot_content",  "stream_updates_since_frame", "held_native_surfaces", "recovery_burst",
        "concurrent_shares", "capture_occlusion",          "occluded_by_tavix"};
    at(DiagnosticKind::capture_raw_stalled).fixed = {{"session_role", "sharer"}};
    // Seven of the eleven dimensions. source_selection, since_last_frame_bucket, recovery_burst
    // and concurrent_shares travel as tags only.
    at(DiagnosticKind::capture_raw_stalled).message_keys = {
        "raw_capture_action",   "raw_silence_cause", "snapshot_content", "stream_updates_since_frame",
        "held_native_surfaces", "capture_occlusion", "occluded_by_tavix"};
    for (auto k : {DiagnosticKind::encoder_wedged, DiagnosticKind::encoder_wedge_exhausted}) {
      at(k).dimensions = {"recovery_action"};
      at(k).fixed = {{"session_role", "sharer"}};
      // session_role can be named here although it is no dimension, because the message is made
      // from the finished tags, which include the fixed ones.
      at(k).message_keys = {"session_role", "recovery_action"};
      at(k).narrowed["recovery_action"] = wedge_actions;
    }
    at(DiagnosticKind::degenerate_frame_skipped).dimensions = {"capture_geometry", "configured_geometry",
                                                               "degenerate_axis"};
    at(DiagnosticKind::degenerate_frame_skipped).fixed = {{"session_role", "sharer"}};
    at(DiagnosticKind::degenerate_frame_skipped).message_keys = {"session_role", "capture_geometry",
                                                                 "configured_geometry", "degenerate_axis"};
    // Has to run after the assignments above: a kind without message_keys of its own takes its
    // dimensions, in their order.
    for (auto& k : s)
      if (k.message_keys.empty()) k.message_keys = k.dimensions;
    return s;
  }();
  return specs;
}

// There is no bounds check, so kind has to be a real enumerator. Names that arrive as text go
// through diagnostic_kind_from_name first.
const KindSpec& spec(DiagnosticKind kind) { return kind_specs()[static_cast<std::size_t>(kind)]; }

bool contains(const Values& list, std::string_view v) { return std::find(list.begin(), list.end(), v) != list.end(); }

// Allows "unknown" or 1 to 16 digits and dots: "6.8.0" passes, "6.8.0-45" fails on the dash. Where
// the dots stand is not checked here.
bool os_version_allowed(std::string_view v) {
  if (v == "unknown") return true;
  if (v.empty() || v.size() > 16) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

// The full tag set: diagnostic_tags gives each of these keys a value on each event, whatever its
// kind. A new key also needs a list in value_lists, or sanitize_properties refuses its values, and
// the size in the type has to grow with it.
const std::array<std::string_view, 51> DIAGNOSTIC_KEYS = {
    "event_name",
    "schema_version",
    "build_version",
    "os_version",
    "architecture",
    "session_role",
    "source_selection",
    "capture_geometry",
    "configured_geometry",
    "pixel_format",
    "scale_bucket",
    "encoder_implementation",
    "stage_code",
    "camera_direction",
    "capture_cadence",
    "encode_cadence",
    "queue_backpressure",
    "decoder_render_health",
    "stall_cause",
    "recovery_action",
    "playout_transition",
    "storm_scope",
    "install_failure_stage",
    "install_failure_kind",
    "install_volume_boundary",
    "install_destination_class",
    "overlay_clear_reason",
    "crash_report_status",
    "pressure_level",
    "browser_url_extraction_cause",
    "descriptor_pressure_stage",
    "pointer_button",
    "pointer_release_failure_cause",
    "memory_top_owner",
    "wgc_border_failure",
    "sharer_kind",
    "remote_video_hold_reason",
    "probe_failure_bucket",
    "since_last_frame_bucket",
    "raw_capture_action",
    "raw_silence_cause",
    "snapshot_content",
    "stream_updates_since_frame",
    "held_native_surfaces",
    "recovery_burst",
    "concurrent_shares",
    "degenerate_axis",
    "previous_build",
    "capture_occlusion",
    "occluded_by_tavix",
    "dedup_count_bucket",
};

std::string_view diagnostic_event_name(DiagnosticKind kind) { return kNames[static_cast<std::size_t>(kind)]; }

// The reverse of diagnostic_event_name: an exact match whose position in kNames is the enumerator.
std::optional<DiagnosticKind> diagnostic_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<DiagnosticKind>(i);
  return std::nullopt;
}

// Changes nothing; it answers whether value may stand under key. An unknown key gives false, and
// build_version accepts only the version of the running build.
bool sanitize_properties(std::string_view key, std::string_view value) {
  if (key == "event_name") return diagnostic_kind_from_name(value).has_value();
  if (key == "build_version") return value == telemetry::settings::build_version();
  if (key == "os_version") return os_version_allowed(value);
  const auto& lists = value_lists();
  auto it = lists.find(key);
  return it != lists.end() && contains(it->second, value);
}

namespace {

// Shared by both entry points, a template because one passes pairs of string views and the other
// pairs of strings. It stops at the first bad pair, and the error names the key or value and the
// event.
template <class Pairs>
Result<DiagnosticEvent> build_checked(DiagnosticKind kind, const Pairs& values) {
  const KindSpec& s = spec(kind);
  const std::string name(diagnostic_event_name(kind));
  DiagnosticEvent e;
  e.kind = kind;
  for (const auto& [key, value] : values) {
    if (!contains(s.dimensions, key)) return fail(std::string(key) + " is not a dimension of " + name);
    auto narrowed = s.narrowed.find(key);
    // A narrowed list replaces the general one. For encoder-wedged, recovery_action "letterbox" is
    // refused here although sanitize_properties would accept it.
    bool allowed = narrowed != s.narrowed.end() ? contains(narrowed->second, value) : sanitize_properties(key, value);
    if (!allowed) return fail(std::string(value) + " is not a value of " + std::string(key) + " for " + name);
    // A key given twice keeps its last value.
    e.dimensions[std::string(key)] = std::string(value);
  }
  // Completes the event, so that on success each dimension of the kind is present. For
  // memory-pressure with only pressure_level "warn", memory_top_owner becomes "not_applicable".
  for (std::string_view key : s.dimensions) {
    if (e.dimensions.count(key)) continue;
    auto narrowed = s.narrowed.find(key);
    // A narrowed list that lacks "not_applicable" marks a required key, so leaving it out is an
    // error.
    if (narrowed != s.narrowed.end() && !contains(narrowed->second, "not_applicable"))
      return fail(std::string(key) + " must be given for " + name);
    e.dimensions[std::string(key)] = "not_applicable";
  }
  return e;
}

}  // namespace

DiagnosticEvent make_diagnostic_event(DiagnosticKind kind,
                                      std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  auto e = build_checked(kind, values);
  // A bad pair counts as a broken invariant here, whereas diagnostic_event_from hands the same
  // error back to its caller.
  TAVIX_CHECK_MSG(e.has_value(), e ? std::string() : e.error());
  return std::move(*e);
}

Result<DiagnosticEvent> diagnostic_event_from(std::string_view event_name,
                                              const std::vector<std::pair<std::string, std::string>>& values) {
  // The name is resolved first, because the allowed keys and values depend on the kind.
  auto kind = diagnostic_kind_from_name(event_name);
  if (!kind) return fail("unknown diagnostic event " + std::string(event_name));
  return build_checked(*kind, values);
}

// Buckets by pixel count, not by shape, and each limit belongs to the larger bucket: 1280 x 720 is
// 921600 pixels and gives "medium", 1920 x 1080 is 2073600 and gives "large".
std::string_view geometry_bucket(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return "unknown";
  // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and come out as "tiny".
  std::uint64_t px = static_cast<std::uint64_t>(width) * height;
  if (px < 76800) return "tiny";
  if (px < 921600) return "small";
  if (px < 2073600) return "medium";
  if (px < 8294400) return "large";
  return "very_large";
}

std::string_view cadence_bucket(double fps) {
  // Tested first, since positive infinity would otherwise pass the next comparison and count as
  // "healthy".
  if (std::isinf(fps)) return "unknown";
  if (fps >= 24) return "healthy";
  if (fps >= 10) return "reduced";
  if (fps > 0) return "severe";
  return "stalled";
}

// The limits are inclusive: 2 is still "low", 10 is still "high", and 11 is "saturated".
std::string_view backpressure_bucket(std::uint64_t n) {
  if (n == 0) return "none";
  if (n <= 2) return "low";
  if (n <= 10) return "high";
  return "saturated";
}

// held counts the events kept back since the last one sent, and the bucket also counts the one
// being sent now. So 0 held gives "1", 8 held make 9 and give "2_9", and 98 held make 99 and give
// "10_99".
std::string_view dedup_count_bucket(std::uint32_t held) {
  if (held == 0) return "1";
  if (held <= 8) return "2_9";
  if (held <= 98) return "10_99";
  return "100_plus";
}

// Fills the tags in layers, and the order matters: general values first, then "not_applicable" for
// the remaining keys, then the fixed values of the kind, then the dimensions of the event, and the
// dedup bucket last.
TagMap diagnostic_tags(const DiagnosticEvent& event, std::string_view dedup_bucket) {
  TagMap tags;
  tags["event_name"] = std::string(diagnostic_event_name(event.kind));
  tags["schema_version"] = "1";
  tags["build_version"] = std::string(telemetry::settings::build_version());
  tags["os_version"] = telemetry::os_version();
  tags["architecture"] = std::string(telemetry::settings::architecture());
  // emplace leaves a key that is already there alone, so the five values set above survive. The
  // assignments below use [] because they have to replace the placeholder.
  for (std::string_view key : DIAGNOSTIC_KEYS) tags.emplace(std::string(key), "not_applicable");
  for (const auto& [k, v] : spec(event.kind).fixed) tags[std::string(k)] = std::string(v);
  for (const auto& [k, v] : event.dimensions) tags[k] = v;
  tags["dedup_count_bucket"] = std::string(dedup_bucket);
  return tags;
}

// Works from the tags alone, so the same text can be made again from an event's tags. With
// pressure_level "warn" and memory_top_owner "malloc" it gives "diagnostic: memory-pressure
// pressure_level=warn memory_top_owner=malloc".
std::optional<std::string> diagnostic_message(const TagMap& tags) {
  auto name = tags.find("event_name");
  if (name == tags.end()) return std::nullopt;
  auto kind = diagnostic_kind_from_name(name->second);
  if (!kind) return std::nullopt;
  std::string text = "diagnostic: " + name->second;
  for (std::string_view key : spec(*kind).message_keys) {
    auto it = tags.find(std::string(key));
    // A missing key gives no message at all, not a shortened one. Tags from diagnostic_tags
    // contain each message key.
    if (it == tags.end()) return std::nullopt;
    text += " ";
    text += key;
    text += "=";
    text += it->second;
  }
  return text;
}

// The event name alone is the fingerprint, so differing dimensions do not split a kind. The
// exception is camera-health, which adds its direction, for example {"camera-health", "publish"}.
std::vector<std::string> diagnostic_fingerprint(const TagMap& tags) {
  auto name = tags.find("event_name");
  if (name == tags.end()) return {};
  std::vector<std::string> fp = {name->second};
  if (name->second == "camera-health") {
    auto dir = tags.find("camera_direction");
    if (dir != tags.end()) fp.push_back(dir->second);
  }
  return fp;
}

crash_reports::Event build_diagnostic_event(const DiagnosticEvent& event, std::string_view dedup_bucket,
                                            Clocks& clocks) {
  crash_reports::Event e = crash_reports::new_event(clocks);
  // Tags come first because message and fingerprint are both read from them.
  e.tags = diagnostic_tags(event, dedup_bucket);
  e.message = diagnostic_message(e.tags);
  e.fingerprint = diagnostic_fingerprint(e.tags);
  return e;
}

DiagnosticEmitter::DiagnosticEmitter(Clocks& clocks, Active active, Capture capture)
    : clocks_(clocks), active_(std::move(active)), capture_(std::move(capture)) {}

// Returns true when the event was handed to the capture function, and false when reporting is
// inactive or the event was held back.
bool DiagnosticEmitter::emit(const DiagnosticEvent& event) {
  // Asked before the slot is touched, so an event raised while reporting is off neither starts the
  // 60 seconds nor adds to the count.
  if (!active_()) return false;
  std::string_view bucket;
  {
    std::lock_guard lock(mutex_);
    MonoTime now = clocks_.mono_now();
    // One slot per kind: two events of the same kind with different dimensions share the limit,
    // and the later one is only counted.
    Slot& slot = slots_[static_cast<std::size_t>(event.kind)];
    // The time runs from the last event sent, not from the last attempt, so a steady stream still
    // gets one through per window. Sent at 0 s, held at 10 s and 20 s, the next one at 60 s goes
    // out with bucket "2_9".
    if (slot.last_sent && now - *slot.last_sent < std::chrono::seconds(60)) {
      // Stops at the maximum instead of wrapping to 0, which would report a long burst as "1".
      if (slot.held_back != UINT32_MAX) ++slot.held_back;
      return false;
    }
    slot.last_sent = now;
    bucket = dedup_count_bucket(slot.held_back);
    slot.held_back = 0;
  }
  // Called after the mutex is released, so a slow capture does not block other threads, and a
  // diagnostic event raised during capture does not deadlock. The slot is already marked as sent,
  // so such an event of the same kind is held back.
  capture_(event, bucket);
  return true;
}

bool emit_diagnostic_event(const DiagnosticEvent& event) {
  // The static emitter makes the limits apply to the whole process. Client and switch are looked
  // up at each emit, so a later init or opt-out takes effect at once.
  static DiagnosticEmitter emitter(
      system_clocks(), [] { return crash_reports::client() != nullptr && crash_reports::sentry_enabled(); },
      [](const DiagnosticEvent& e, std::string_view bucket) { crash_reports::capture_event(e, bucket); });
  return emitter.emit(event);
}

}  // namespace tavix::crash_reports

namespace tavix::telemetry {

// Keeps the leading digits and dots of a kernel release: "6.8.0-45-generic" becomes "6.8.0".
std::string os_version_from_release(std::string_view release) {
  std::size_t n = 0;
  while (n < release.size() && ((release[n] >= '0' && release[n] <= '9') || release[n] == '.')) ++n;
  // Dots left at the end by the cut are then removed, so "6.8.-rc1" becomes "6.8".
  std::string_view v = release.substr(0, n);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  // A number without a dot, such as "6", is not taken as a version.
  if (v.empty() || v.find('.') == std::string_view::npos) return "unknown";
  // The same rule that the tag is checked by, so a result longer than 16 characters becomes
  // "unknown".
  if (!crash_reports::sanitize_properties("os_version", v)) return "unknown";
  return std::string(v);
}

// Asks the system once and keeps the answer for the life of the process, which lets it return a
// reference. A failed uname is kept as "unknown" and not tried again.
const std::string& os_version() {
  static const std::string version = [] {
    struct utsname u {};
    if (uname(&u) != 0) return std::string("unknown");
    return os_version_from_release(u.release);
  }();
  return version;
}

}  // namespace tavix::telemetry
