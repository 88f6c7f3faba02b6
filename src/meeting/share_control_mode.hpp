#pragma once
// A shared window's control mode, kept in step in two places: the share
// entry, which remote control reads, and the participant metadata
// (`tavixWindowControlModes`). Display and region shares are always in full
// control.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "meeting/meeting.hpp"
#include "meeting/share_error.hpp"
#include "remote_control/protocol/enums.hpp"
#include "share/publisher/share_kind.hpp"

namespace tavix::meeting {

using remote_control::protocol::ShareControlMode;

// "full-control" or "fullControl" after trimming select full control;
// anything else, and no text, cursor-preserving.
ShareControlMode control_mode_from_text(const std::optional<std::string>& text);
// The mode a share of this kind runs in: always full control for a display
// or region (kind 1 or 2).
ShareControlMode effective_control_mode(publisher::ShareKind kind, ShareControlMode requested);
std::string_view control_mode_text(ShareControlMode mode);

// {"controlMode", "windowId"}, in that (sorted) order.
json::OrderedJson control_mode_payload(std::uint32_t window_id, ShareControlMode mode);

// The body of `set_share_control_mode`; serialised with starts and stops by
// the share's turn.
Task<expected<void, ShareError>> change_share_control_mode(std::shared_ptr<const MeetingApp> app,
                                                           std::shared_ptr<session::SessionState> session,
                                                           std::uint32_t window_id, ShareControlMode requested);

}  // namespace tavix::meeting
