#pragma once
// The catalogue of usage events. Names and property values are enumerations
// and coarse buckets only: no room names, identities, titles, paths or free
// text. A `ProductEvent` is one event before it becomes JSON; build it with
// the functions below, which take only the closed value lists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace tavix::analytics {

enum class ProductEventKind : std::uint8_t {
  meeting_joined,
  meeting_left,
  join_failed,
  share_started,
  share_stopped,
  remote_audio_silent,
  remote_video_stalled,
  capture_restarted,
  reconnect,
  permission_denied,
  remote_control_input,
  device_changed,
  annotation_toggled,
  remote_control_latency_summary,
  video_encoder_recovery,
};

std::string_view event_name(ProductEventKind kind);  // "meeting_joined", ...

using Properties = std::vector<std::pair<std::string, json::OrderedJson>>;

struct ProductEvent {
  ProductEventKind kind{};
  Properties properties;  // kind-specific, in catalogue order
};

enum class DurationBucket { under_10s, s10_30, s30_120, s120_plus };  // "0_10s" "10_30s" "30_120s" "120s_plus"
enum class ReconnectBucket { zero, one, two_to_four, five_plus };     // "0" "1" "2_4" "5_plus"
enum class JoinFailReason { network, no_backend, token, timeout };
enum class ShareSource { window, display, picker };
enum class ShareStopReason { user, window_gone, capture_failed };
enum class StallSource { stats, gallery, native };
enum class SharerKind { native, web, unknown };
enum class Outcome { recovered, failed };
enum class PermissionKind { screen, mic, camera };
enum class RcInputEventKind { click, type, paste, scroll };
enum class FocusMoved { no, yes, unknown };
enum class InjectionRoute {
  ax_pressable,
  ax_text,
  ax_scroll,
  ax_shortcut,
  session_tap,
  skylight,
  pid_post,
  send_input,
  post_message,
  uia,
};
enum class DeviceKind { display, camera, mic };
enum class DeviceChange { switched, failed, reconfigured, sleep, wake };
enum class EncoderRecoveryOutcome { recreated, recovered, recreate_failed, gave_up };

DurationBucket duration_bucket(std::uint64_t whole_seconds);
ReconnectBucket reconnect_bucket(std::uint32_t count);
// "stats" for texts containing "stats-frame-starvation" or starting "stats-",
// else "gallery" for those containing "gallery" or "livekit-js", else "native".
StallSource stall_source_from_text(std::string_view notice);

std::string_view to_text(DurationBucket v);
std::string_view to_text(ReconnectBucket v);
std::string_view to_text(InjectionRoute v);

namespace product_event {
ProductEvent meeting_joined();
ProductEvent meeting_left(DurationBucket duration, ReconnectBucket reconnects);
ProductEvent join_failed(JoinFailReason reason);
ProductEvent share_started(ShareSource source);
ProductEvent share_stopped(ShareStopReason reason);
ProductEvent remote_audio_silent(DurationBucket duration);
ProductEvent remote_video_stalled(StallSource source, SharerKind sharer_kind);
ProductEvent capture_restarted(Outcome outcome);
ProductEvent reconnect(Outcome outcome);
ProductEvent permission_denied(PermissionKind kind);
ProductEvent remote_control_input(RcInputEventKind kind, FocusMoved focus_moved, std::optional<InjectionRoute> route);
ProductEvent device_changed(DeviceKind kind, DeviceChange change);
ProductEvent annotation_toggled(bool on);
// The summary's own (name, value) list, in its order and with its JSON types.
ProductEvent remote_control_latency_summary(Properties summary);
ProductEvent video_encoder_recovery(EncoderRecoveryOutcome outcome, std::string failure_class,
                                    std::string failure_count_bucket, std::string attempt_bucket);
}  // namespace product_event

}  // namespace tavix::analytics
