#pragma once
// Typed diagnostic events: anonymous reports of known media-pipeline
// conditions, sent as error-level crash-report events that carry nothing but
// a fixed set of 51 tags. Every value comes from a closed list (or, for the OS
// version, a fixed pattern); a key that an event kind does not fill holds
// "not_applicable".
//
// Components raise them with `crash_reports::emit_diagnostic_event`, which sends
// nothing unless crash reporting runs and is switched on, and sends each event
// name at most once per 60 s, counting what it held back.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/expected.hpp"
#include "telemetry/crash_reports/event.hpp"

namespace tavix::crash_reports {

enum class DiagnosticKind : std::uint8_t {
  capture_layout_invalid,
  camera_health,
  camera_size_mismatch_recovery,
  playout_device_repointed,
  republish_storm,
  publish_drop_streak,
  watchdog_repeat_storm,
  update_install_failed,
  share_overlay_cursor_capture_cleared,
  winsrv_port_dead,
  previous_session_vanished,
  window_server_restart_detected,
  memory_pressure,
  decoder_allocation_failed,
  browser_url_extraction_failed,
  descriptor_pressure,
  pointer_release_not_injected,
  wgc_border_request_failed,
  remote_video_stalled,
  capture_raw_stalled,
  encoder_wedged,
  encoder_wedge_exhausted,
  degenerate_frame_skipped,
};
inline constexpr std::size_t kDiagnosticKindCount = 23;

std::string_view diagnostic_event_name(DiagnosticKind kind);  // "camera-health", ...
std::optional<DiagnosticKind> diagnostic_kind_from_name(std::string_view name);

// The 51 tag keys in canonical order.
extern const std::array<std::string_view, 51> DIAGNOSTIC_KEYS;

// One event: its kind and the dimension values it fills. Build it with
// `make_diagnostic_event`; keys the kind does not fill stay out.
struct DiagnosticEvent {
  DiagnosticKind kind{};
  std::map<std::string, std::string, std::less<>> dimensions;
};

// Checks every pair against the kind's dimensions and value lists; a key the
// kind does not carry or a value outside its list is a programming error
// (TAVIX_CHECK). Dimensions not given hold "not_applicable", except those
// whose list for this kind has no such value, which must be given.
DiagnosticEvent make_diagnostic_event(DiagnosticKind kind,
                                      std::initializer_list<std::pair<std::string_view, std::string_view>> values = {});

// The same checks for an event named by text (a request from another
// module): an error instead of a failed check.
Result<DiagnosticEvent> diagnostic_event_from(std::string_view event_name,
                                              const std::vector<std::pair<std::string, std::string>>& values);

// Buckets the components use to fill dimensions.
std::string_view geometry_bucket(std::uint32_t width, std::uint32_t height);
std::string_view cadence_bucket(double frames_per_second);  // "unknown" when infinite
std::string_view backpressure_bucket(std::uint64_t dropped_or_overwritten);
std::string_view dedup_count_bucket(std::uint32_t held_back_since_last_send);

using TagMap = std::map<std::string, std::string>;

// The 51 tags, message and fingerprint of the crash-report event.
crash_reports::Event build_diagnostic_event(const DiagnosticEvent& event, std::string_view dedup_bucket,
                                            Clocks& clocks = system_clocks());
TagMap diagnostic_tags(const DiagnosticEvent& event, std::string_view dedup_bucket);
std::optional<std::string> diagnostic_message(const TagMap& tags);
std::vector<std::string> diagnostic_fingerprint(const TagMap& tags);
bool sanitize_properties(std::string_view key, std::string_view value);

// The rate gate: one slot per event name, 60 s between sends.
class DiagnosticEmitter {
 public:
  using Active = std::function<bool()>;
  using Capture = std::function<void(const DiagnosticEvent& event, std::string_view dedup_bucket)>;

  DiagnosticEmitter(Clocks& clocks, Active active, Capture capture);
  // True when the event was handed on.
  bool emit(const DiagnosticEvent& event);

 private:
  struct Slot {
    std::optional<MonoTime> last_sent;
    std::uint32_t held_back = 0;
  };
  Clocks& clocks_;
  Active active_;
  Capture capture_;
  std::mutex mutex_;
  std::array<Slot, kDiagnosticKindCount> slots_{};
};

// The process emitter: active while the crash-reporting client is kept and
// switched on; captures through `crash_reports::capture_event`. Any thread.
bool emit_diagnostic_event(const DiagnosticEvent& event);

}  // namespace tavix::crash_reports

namespace tavix::telemetry {

// The kernel release reduced to its leading digits and dots ("6.1.0" from
// "6.1.0-18-amd64"), or "unknown" when that is empty or fails the allow-list.
// Computed once per process.
const std::string& os_version();
std::string os_version_from_release(std::string_view release);

}  // namespace tavix::telemetry
