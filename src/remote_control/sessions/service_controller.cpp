// The service's controller branch: a host's statuses and results are
// believed only for a remote window the compositor shows for that owner, an
// `active` only on the share it shows, a result only for an input sent under
// the current grant; the control overlay follows what was believed.

#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "remote_control/sessions/controller_grants.hpp"
#include "remote_control/sessions/controller_send.hpp"
#include "remote_control/sessions/latency_probes.hpp"
#include "remote_control/sessions/service.hpp"
#include "share/capture/target_catalog.hpp"

namespace tavix::remote_control::sessions {

std::vector<RemoteControlCapability> host_capabilities(std::uint32_t window_id, RemoteControlTargetKind kind,
                                                       const capture::CaptureTargetRegistry& registry,
                                                       const capture::TargetCatalog& catalog) {
  using C = RemoteControlCapability;
  auto target = registry.resolve(window_id);
  if (!target) return {};
  using Kind = platform::input::TargetKind;
  const auto asked = remote_control::protocol::target_kind_of(kind);
  if (asked == Kind::window && target->kind == Kind::window)
    return {C::discretePointerV1, C::discreteScrollV1, C::globalKeyboard, C::unicodeText};
  if (asked == Kind::display && (target->kind == Kind::display || catalog.get(window_id).has_value()))
    return {C::discretePointerV1, C::globalKeyboard, C::unicodeText, C::discreteScrollV1};
  return {};
}

std::vector<RemoteControlCapability> host_capabilities(std::uint32_t window_id, RemoteControlTargetKind kind) {
  return host_capabilities(window_id, kind, capture::capture_targets(), capture::target_catalog());
}

bool Service::is_remote_window_shown(std::uint32_t window_id, std::string_view owner) {
  const auto windows = remote_windows();
  if (!windows.share_target) return false;
  const auto share = windows.share_target(window_id, std::string(owner));
  return share && share->owner_identity == owner;
}

bool Service::record_active_status(const RemoteControlMessage& status) {
  const auto windows = remote_windows();
  std::optional<WindowShareTarget> shown;
  if (windows.share_target)
    if (auto share = windows.share_target(status.window_id, status.controller_id))
      shown = WindowShareTarget{share->is_display ? RemoteControlTargetKind::display : RemoteControlTargetKind::window,
                                share->share_instance_id};
  const auto text = status.status.value_or("");
  if (!apply_status(core_, remote_control::protocol::ControllerOperations::instance(), status, text, shown))
    return false;
  rc_latency_telemetry::update_controller_session(status, status_class(text), clocks_.mono_now());
  return true;
}

void Service::set_control_overlay(std::uint32_t window_id, std::string_view owner, bool active) {
  const auto windows = remote_windows();
  if (!windows.set_overlay) return;
  if (auto set = windows.set_overlay(window_id, std::string(owner), active); !set)
    TAVIX_WARN("desktop_lib::remote_control", "remote-control: control overlay for window {} ('{}') not switched: {}",
               window_id, logging::neutralize(owner), set.error());
}

bool Service::match_result(const RemoteControlMessage& result) {
  if (!accept_result(core_, remote_control::protocol::ControllerOperations::instance(), result, clocks_.mono_now()))
    return false;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clocks_.wall_now().time_since_epoch()).count();
  rc_latency_telemetry::record_controller_result(result, ms < 0 ? 0 : static_cast<std::uint64_t>(ms),
                                                 clocks_.mono_now());
  return true;
}

}  // namespace tavix::remote_control::sessions
