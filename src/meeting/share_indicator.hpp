#pragma once
// How the sharer sees that a target is being captured. X11 has neither a
// system capture border nor a request for borderless capture, so the access
// answer is "use the system indicator" (asked once per process, for the
// first display or region share, and logged as unsupported then), and every
// share runs in System mode: the capture draws its own border ring, which
// stands in for the system's.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "meeting/meeting.hpp"
#include "share/capture/exclusion.hpp"
#include "share/publisher/share_kind.hpp"

namespace tavix::meeting {

enum class ShareIndicatorMode : std::uint8_t { System = 0, Tavix = 1 };
std::string_view indicator_mode_name(ShareIndicatorMode mode);  // "System", "Tavix"

struct IndicatorChoice {
  bool use_system_indicator = true;
  std::shared_ptr<capture::SelectorAffinityGuard> region_restore;  // regions whose window was excluded
  ShareIndicatorMode mode = ShareIndicatorMode::System;
};

// The cached borderless-capture access answer: 2 not asked, 0 allowed, 1 use
// the system indicator. The first call asks (here: cannot ask) and stores 1.
std::uint8_t borderless_capture_access();
void reset_borderless_access_for_testing();

// The mode from the access answer and what the exclusion and overlay did.
ShareIndicatorMode pick_indicator_mode(publisher::ShareKind kind, std::uint8_t access, bool region_excluded,
                                       const std::optional<OverlayShown>& overlay);

// Step 4 of the share start: the access check (displays and regions), the
// region's exclusion, the overlay, the mode and its log line.
IndicatorChoice choose_indicator(const MeetingApp& app, std::uint32_t window_id, publisher::ShareKind kind,
                                 const std::string& identity, const std::optional<std::string>& color);

}  // namespace tavix::meeting
