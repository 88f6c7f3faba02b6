#pragma once
// The capture watchdog of a running share: twice a second it looks at the
// share's capture status, and when the capture thread has recorded that it
// failed for good, it ends the share the way a user's stop does and tells
// the pages why ("share-state-changed" false, then "share-error" with the
// capture's own text).
//
// The share stop does not end the watchdog: it keeps reading the status of
// its stopped share until the room generation moves, and a failure found
// then finds no share entry and is dropped without an event.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "meeting/meeting.hpp"
#include "meeting/share_hooks.hpp"
#include "share/capture/capture_session.hpp"

namespace tavix::meeting {

// The capture's failure text, copied under its lock and left in place.
std::optional<std::string> share_capture_failure(const capture::CaptureStatus& status);

// "share-error" for a running share whose capture failed: {windowId,
// wasStarting false, error {kind "capture", message}}.
json::OrderedJson capture_failure_payload(std::uint32_t window_id, const std::string& failure);

struct ShareCaptureWatchdogInputs {
  std::uint32_t window_id = 0;
  std::shared_ptr<capture::CaptureStatus> status;
  Generation generation;
  std::uint64_t start_generation = 0;
  std::shared_ptr<SessionState> session;
  std::shared_ptr<room_connection::RoomConnection> room;
  // Cancelled only when the share start undoes itself.
  CancellationToken cancel;
  std::chrono::steady_clock::duration interval = std::chrono::milliseconds(500);
  // The share stop; `meeting::stop_share` when empty.
  std::function<Task<void>(session::ShareEntry)> stop;
};

// The task. The stop is awaited under the share's turn; then "share_stopped"
// with reason "capture_failed" is recorded and the two events are emitted.
// `app` must outlive it.
Task<void> watch_share_capture(const MeetingApp& app, ShareCaptureWatchdogInputs inputs);

// Starts the watchdog of a share on the app's runtime. Returns at once.
void spawn_share_capture_watchdog(WatchdogArgs args);

}  // namespace tavix::meeting
