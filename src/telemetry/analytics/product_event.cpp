#include "telemetry/analytics/product_event.hpp"

#include <array>

namespace tavix::analytics {

namespace {

template <class E, std::size_t N>
std::string_view pick(E v, const std::array<std::string_view, N>& names) {
  return names[static_cast<std::size_t>(v)];
}

constexpr std::array<std::string_view, 15> kEventNames = {"meeting_joined",
                                                          "meeting_left",
                                                          "join_failed",
                                                          "share_started",
                                                          "share_stopped",
                                                          "remote_audio_silent",
                                                          "remote_video_stalled",
                                                          "capture_restarted",
                                                          "reconnect",
                                                          "permission_denied",
                                                          "remote_control_input",
                                                          "device_changed",
                                                          "annotation_toggled",
                                                          "remote_control_latency_summary",
                                                          "video_encoder_recovery"};

ProductEvent make(ProductEventKind kind, std::initializer_list<std::pair<std::string_view, std::string_view>> props) {
  ProductEvent e;
  e.kind = kind;
  for (const auto& [k, v] : props) e.properties.emplace_back(std::string(k), json::OrderedJson(std::string(v)));
  return e;
}

std::string_view outcome_text(Outcome o) { return pick(o, std::array<std::string_view, 2>{"recovered", "failed"}); }

}  // namespace

std::string_view event_name(ProductEventKind kind) { return pick(kind, kEventNames); }

DurationBucket duration_bucket(std::uint64_t s) {
  if (s < 10) return DurationBucket::under_10s;
  if (s < 30) return DurationBucket::s10_30;
  if (s < 120) return DurationBucket::s30_120;
  return DurationBucket::s120_plus;
}

ReconnectBucket reconnect_bucket(std::uint32_t n) {
  if (n == 0) return ReconnectBucket::zero;
  if (n == 1) return ReconnectBucket::one;
  if (n <= 4) return ReconnectBucket::two_to_four;
  return ReconnectBucket::five_plus;
}

StallSource stall_source_from_text(std::string_view t) {
  if (t.find("stats-frame-starvation") != std::string_view::npos || t.starts_with("stats-")) return StallSource::stats;
  if (t.find("gallery") != std::string_view::npos || t.find("livekit-js") != std::string_view::npos)
    return StallSource::gallery;
  return StallSource::native;
}

std::string_view to_text(DurationBucket v) {
  return pick(v, std::array<std::string_view, 4>{"0_10s", "10_30s", "30_120s", "120s_plus"});
}
std::string_view to_text(ReconnectBucket v) {
  return pick(v, std::array<std::string_view, 4>{"0", "1", "2_4", "5_plus"});
}
std::string_view to_text(InjectionRoute v) {
  return pick(v, std::array<std::string_view, 10>{"ax_pressable", "ax_text", "ax_scroll", "ax_shortcut", "session_tap",
                                                  "skylight", "pid_post", "send_input", "post_message", "uia"});
}

namespace product_event {

ProductEvent meeting_joined() { return make(ProductEventKind::meeting_joined, {}); }

ProductEvent meeting_left(DurationBucket d, ReconnectBucket r) {
  return make(ProductEventKind::meeting_left,
              {{"duration_bucket", to_text(d)}, {"reconnect_count_bucket", to_text(r)}});
}

ProductEvent join_failed(JoinFailReason reason) {
  return make(ProductEventKind::join_failed,
              {{"reason", pick(reason, std::array<std::string_view, 4>{"network", "no_backend", "token", "timeout"})}});
}

ProductEvent share_started(ShareSource s) {
  return make(ProductEventKind::share_started,
              {{"source", pick(s, std::array<std::string_view, 3>{"window", "display", "picker"})}});
}

ProductEvent share_stopped(ShareStopReason r) {
  return make(ProductEventKind::share_stopped,
              {{"reason", pick(r, std::array<std::string_view, 3>{"user", "window_gone", "capture_failed"})}});
}

ProductEvent remote_audio_silent(DurationBucket d) {
  return make(ProductEventKind::remote_audio_silent, {{"duration_bucket", to_text(d)}});
}

ProductEvent remote_video_stalled(StallSource s, SharerKind k) {
  return make(ProductEventKind::remote_video_stalled,
              {{"source", pick(s, std::array<std::string_view, 3>{"stats", "gallery", "native"})},
               {"sharer_kind", pick(k, std::array<std::string_view, 3>{"native", "web", "unknown"})}});
}

ProductEvent capture_restarted(Outcome o) {
  return make(ProductEventKind::capture_restarted, {{"outcome", outcome_text(o)}});
}
ProductEvent reconnect(Outcome o) { return make(ProductEventKind::reconnect, {{"outcome", outcome_text(o)}}); }

ProductEvent permission_denied(PermissionKind k) {
  return make(ProductEventKind::permission_denied,
              {{"kind", pick(k, std::array<std::string_view, 3>{"screen", "mic", "camera"})}});
}

ProductEvent remote_control_input(RcInputEventKind kind, FocusMoved focus, std::optional<InjectionRoute> route) {
  ProductEvent e = make(ProductEventKind::remote_control_input,
                        {{"kind", pick(kind, std::array<std::string_view, 4>{"click", "type", "paste", "scroll"})}});
  if (focus != FocusMoved::unknown) e.properties.emplace_back("focus_moved", focus == FocusMoved::yes ? "yes" : "no");
  if (route) e.properties.emplace_back("route", std::string(to_text(*route)));
  return e;
}

ProductEvent device_changed(DeviceKind k, DeviceChange c) {
  return make(
      ProductEventKind::device_changed,
      {{"kind", pick(k, std::array<std::string_view, 3>{"display", "camera", "mic"})},
       {"change", pick(c, std::array<std::string_view, 5>{"switched", "failed", "reconfigured", "sleep", "wake"})}});
}

ProductEvent annotation_toggled(bool on) {
  return make(ProductEventKind::annotation_toggled, {{"state", on ? "on" : "off"}});
}

ProductEvent remote_control_latency_summary(Properties summary) {
  ProductEvent e;
  e.kind = ProductEventKind::remote_control_latency_summary;
  e.properties = std::move(summary);
  return e;
}

ProductEvent video_encoder_recovery(EncoderRecoveryOutcome o, std::string failure_class, std::string count_bucket,
                                    std::string attempt_bucket) {
  ProductEvent e = make(
      ProductEventKind::video_encoder_recovery,
      {{"track_kind", "camera"},
       {"outcome", pick(o, std::array<std::string_view, 4>{"recreated", "recovered", "recreate_failed", "gave_up"})}});
  e.properties.emplace_back("failure_class", std::move(failure_class));
  e.properties.emplace_back("failure_count_bucket", std::move(count_bucket));
  e.properties.emplace_back("attempt_bucket", std::move(attempt_bucket));
  return e;
}

}  // namespace product_event

}  // namespace tavix::analytics
