#pragma once
// Which of a host's results and statuses the controller believes: a result
// only for an input it sent under the window's current grant (the pending
// record is consumed), an `active` status only when it announces a
// version-2 session on the share the compositor shows, and `stopped` or
// `disabled` forget the window's grant and pending inputs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "remote_control/protocol/controller.hpp"
#include "remote_control/protocol/core.hpp"

namespace tavix::remote_control::sessions {

using remote_control::protocol::ControllerOperations;
using remote_control::protocol::RemoteControlCore;
using remote_control::protocol::RemoteControlMessage;
using remote_control::protocol::RemoteControlTargetKind;

// The compositor's record of the remote window's share.
struct WindowShareTarget {
  RemoteControlTargetKind target_kind = RemoteControlTargetKind::window;
  std::optional<std::string> share_instance_id;
};

// `controllerId` is the authenticated sender (the window's owner).
bool accept_result(RemoteControlCore& core, ControllerOperations& operations, const RemoteControlMessage& result,
                   MonoTime now);
// A window that goes takes its grant and the inputs still awaiting their
// results with it: nothing of ours can reach it any more. Another host's
// window of the same id keeps its own.
void forget_window(RemoteControlCore& core, ControllerOperations& operations, std::uint32_t window_id,
                   const std::string& owner);
bool apply_status(RemoteControlCore& core, ControllerOperations& operations, const RemoteControlMessage& status,
                  std::string_view status_text, const std::optional<WindowShareTarget>& shown_share);

}  // namespace tavix::remote_control::sessions
