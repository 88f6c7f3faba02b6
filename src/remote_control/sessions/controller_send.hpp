#pragma once
// The controller's side of remote control, the last steps before its traffic
// leaves for the host: finding the remote window and the room that reaches
// its owner, turning a page's draft into a message (long texts cut into
// pieces), sending one input directly or through the window's redundant
// stream with its paced and trailing copies, and the request time-out the
// page reports. The compositor is reached through `RemoteWindows`, which the
// application installs, so this layer needs none of its parts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "remote_control/protocol/core.hpp"
#include "remote_control/protocol/draft.hpp"
#include "remote_control/sessions/status.hpp"
#include "rtc/room/room.hpp"
#include "session/state/session_state.hpp"
#include "shell/ui_events.hpp"

namespace tavix::remote_control::sessions {

using remote_control::protocol::RemoteControlCore;
using remote_control::protocol::RemoteControlDraft;
using remote_control::protocol::RemoteControlMessage;

inline constexpr std::size_t kTextChunkChars = 1000;
inline constexpr std::uint64_t kControllerRequestBudgetMs = 8000;
inline constexpr std::string_view kRequestTimedOutMessage =
    "Remote control request timed out. Check Accessibility on the shared Mac, then try again.";

// A shown remote window's share as the compositor records it.
struct RemoteShare {
  std::string owner_identity;
  std::optional<std::string> share_instance_id;  // absent when empty
  bool is_display = false;                       // a display or display-region share
};

// What the controller's side asks of the compositor.
struct RemoteWindows {
  // The first shown (not hidden) window of that id and, when given, owner.
  std::function<std::optional<RemoteShare>(std::uint32_t window_id, const std::optional<std::string>& owner)>
      share_target;
  // Whether the registry lists the window at all, a hidden one included.
  std::function<bool(std::uint32_t window_id, std::string_view owner)> listed;
  // Switches the window's control overlay.
  std::function<Result<void>(std::uint32_t window_id, const std::optional<std::string>& owner, bool active)>
      set_overlay;
};
void install_remote_windows(RemoteWindows windows);
// A copy of what was installed; unset functions answer "not open".
RemoteWindows remote_windows();

struct RemoteWindowTarget {
  std::string local_identity;
  std::shared_ptr<room::RoomView> room;
  std::string owner_identity;  // the registry's
};

// "session state is not available", "join a room before using remote
// control", "remote window {} is not open".
Result<RemoteWindowTarget> resolve_remote_window(session::SessionState* session, const RemoteWindows& windows,
                                                 std::uint32_t window_id, const std::optional<std::string>& owner);

// Before a clipboard copy or paste: the window is open for that owner and is
// an application window; its share-instance id.
Result<std::optional<std::string>> resolve_clipboard_target(const RemoteWindows& windows, std::uint32_t window_id,
                                                            const std::string& owner);

// The draft as a message from `local` to the window's `owner`.
RemoteControlMessage message_from_draft(const RemoteControlDraft& draft, const std::string& local,
                                        const std::string& owner);
// Pieces of at most `cap` Unicode scalar values, never inside a character;
// an empty text is one empty piece.
std::vector<std::string> split_text_chunks(std::string_view text, std::size_t cap = kTextChunkChars);
std::size_t char_count(std::string_view text);

// The control messages of the page's requests: a `request` or `release`,
// or with `escalation` a full-control request. `seq` and `sentAtMs` are
// wall-clock milliseconds.
RemoteControlMessage control_message(std::uint32_t window_id, const std::string& owner, const std::string& local,
                                     bool active, bool escalation, WallTime now);
// Stamps an activation or escalation with the window's share; a window the
// compositor lists without a share description (hidden) passes unchanged.
Result<void> apply_overlay_step(const RemoteWindows& windows, RemoteControlMessage& request, std::uint32_t window_id,
                                const std::string& owner);

// Emits "remote-control-status" here only, for the pages.
void emit_status_event(shell::UiEvents& events, const RemoteControlStatusEvent& event);

// The page waited in vain for the host's `active`: the control overlay goes
// off and the page is told `requestFailed`; nothing goes to the host.
Result<void> controller_status_timeout(session::SessionState* session, const RemoteWindows& windows,
                                       shell::UiEvents& events, std::uint32_t window_id,
                                       const std::optional<std::string>& owner);

// One prepared input: directly, or into the window's redundant stream when
// the host opened one. A stream's bundle goes out twice at once and is
// followed by its trailing copies; a held-back input rides in the paced
// bundle. Nothing here waits for the host.
Task<Result<void>> send_draft(Runtime& runtime, RemoteControlCore& core, std::shared_ptr<room::RoomView> room,
                              RemoteControlMessage message);
// The detached bundle tasks the send path starts.
Task<void> paced_bundle_task(Runtime& runtime, RemoteControlCore& core, std::string destination, std::string stream_id,
                             std::chrono::nanoseconds delay, std::shared_ptr<room::RoomView> room,
                             std::uint32_t window_id);
Task<void> trailing_bundle_task(RemoteControlCore& core, std::string stream_id, std::string destination,
                                std::shared_ptr<room::RoomView> room, std::uint64_t bundle_number,
                                std::uint32_t window_id);

}  // namespace tavix::remote_control::sessions
