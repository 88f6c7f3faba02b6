/*
 * Settles how a starting share is marked as being captured. choose_indicator gathers three results
 * in order: the access answer, the exclusion of a region's window from capture, and the overlay's
 * reply. pick_indicator_mode then turns them into a mode without side effects. The access answer
 * is process-wide state behind one mutex, while everything else travels in the returned
 * IndicatorChoice.
 */
#include "meeting/share_indicator.hpp"

#include <mutex>

#include "logging/log.hpp"

namespace tavix::meeting {
namespace {

constexpr std::string_view kCaptureTarget = "desktop_lib::windows_screen_capture";

std::mutex& access_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a bare reference, so callers must hold access_mutex() for as long as they read or
// write through it.
std::uint8_t& access_answer() {
  static std::uint8_t a = 2;
  return a;
}

}  // namespace

std::string_view indicator_mode_name(ShareIndicatorMode mode) {
  return mode == ShareIndicatorMode::Tavix ? "Tavix" : "System";
}

std::uint8_t borderless_capture_access() {
  // Share starts are serialised by the share's turn, so this lock never waits
  // for long; the request itself cannot be made on X11.
  std::lock_guard lock(access_mutex());
  // The test and the store below share one lock hold, so two first callers cannot both log the
  // warning.
  if (access_answer() != 2) return access_answer();
  TAVIX_WARN(kCaptureTarget,
             "windows screen capture: borderless capture access status=unsupported-or-unavailable; using system "
             "indicator");
  access_answer() = 1;
  return 1;
}

void reset_borderless_access_for_testing() {
  std::lock_guard lock(access_mutex());
  access_answer() = 2;
}

// Tavix needs access 0 plus proof for the kind. A display with access 0 whose overlay is shown and
// custom but not excluded still gets System.
ShareIndicatorMode pick_indicator_mode(publisher::ShareKind kind, std::uint8_t access, bool region_excluded,
                                       const std::optional<OverlayShown>& overlay) {
  switch (kind) {
    case publisher::ShareKind::display:
      return access == 0 && overlay && overlay->shown && overlay->custom && overlay->excluded
                 ? ShareIndicatorMode::Tavix
                 : ShareIndicatorMode::System;
    case publisher::ShareKind::display_region:
      return access == 0 && region_excluded ? ShareIndicatorMode::Tavix : ShareIndicatorMode::System;
    default: return ShareIndicatorMode::System;
  }
}

IndicatorChoice choose_indicator(const MeetingApp& app, std::uint32_t window_id, publisher::ShareKind kind,
                                 const std::string& identity, const std::optional<std::string>& color) {
  const auto& hooks = app.hooks.share;
  IndicatorChoice choice;
  // Window shares keep this 1 without asking, so they neither use up the one-time question nor log
  // its warning.
  std::uint8_t access = 1;
  if (kind != publisher::ShareKind::window) access = borderless_capture_access();
  choice.use_system_indicator = access != 0;
  if (kind == publisher::ShareKind::display_region) {
    capture::ExclusionHost host;
    host.x_id_of = hooks.region_window_x_id;
    host.catalog = hooks.environment.capture.catalog;
    host.exclusions = hooks.environment.capture.exclusions;
    if (host.x_id_of) {
      // With no guard, region_restore stays null, which is passed on below as region_excluded
      // false.
      if (auto guard = capture::exclude_selector_from_capture(host, window_id))
        choice.region_restore = std::make_shared<capture::SelectorAffinityGuard>(std::move(*guard));
    }
  }
  OverlayRequest request{window_id,
                         identity,
                         kind == publisher::ShareKind::display,
                         !choice.use_system_indicator,
                         kind == publisher::ShareKind::display_region,
                         color};
  // A missing hook becomes an error value and so takes the same path as an overlay that failed.
  expected<OverlayShown, std::string> overlay = hooks.present_overlay
                                                    ? hooks.present_overlay(request)
                                                    : expected<OverlayShown, std::string>(
                                                          unexpected(std::string("share overlay is not available")));
  choice.mode = pick_indicator_mode(kind, access, choice.region_restore != nullptr,
                                    overlay ? std::optional<OverlayShown>(*overlay) : std::nullopt);
  // An overlay error does not stop the share. It forces System for a display, but a region's mode
  // ignores the overlay.
  if (!overlay) {
    TAVIX_WARN(kSessionTarget, "windows session: share token={} overlay unavailable; using indicator mode={}: {}",
               window_id, indicator_mode_name(choice.mode), overlay.error());
  } else {
    TAVIX_INFO(kSessionTarget, "windows session: share token={} indicator mode={} region={}", window_id,
               indicator_mode_name(choice.mode), kind == publisher::ShareKind::display_region);
  }
  return choice;
}

}  // namespace tavix::meeting
