/*
 * Takes the session out of its room, in a fixed order, under the join's turn. Leaving takes that
 * turn and calls the close, which first invalidates work in flight, then stops camera, screen
 * sound and shares, closes windows, drops the audio, closes the connection if the reason asks for
 * it, and announces the end last. Hooks that are not set are skipped.
 */
#include "meeting/close.hpp"

#include <algorithm>

#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "meeting/session_events.hpp"
#include "meeting/share_stop.hpp"
#include "telemetry/analytics/analytics.hpp"

namespace tavix::meeting {

// Keeps the input's order; a label equal to the bare prefix counts, a shorter one does not.
std::vector<std::string> region_window_labels(const std::vector<std::string>& all_labels) {
  constexpr std::string_view kPrefix = "region-window-";
  std::vector<std::string> out;
  for (const auto& label : all_labels)
    if (label.size() >= kPrefix.size() && std::string_view(label).substr(0, kPrefix.size()) == kPrefix)
      out.push_back(label);
  return out;
}

Task<void> close_room(const MeetingApp& app, SessionState& session, const session::Turn& join,
                      const CloseReason& reason) {
  const auto& hooks = app.hooks;
  if (hooks.reset_hover_tab) hooks.reset_hover_tab();
  // Raised before the first wait, so a camera start in flight notices the close at its next check
  // and undoes its own work.
  session.room_generation->fetch_add(1);
  // Still joined here, so controllers are told over the room.
  if (hooks.revoke_all_remote_control) hooks.revoke_all_remote_control();
  app.back().clear_room_credential();
  if (hooks.hide_window_picker) hooks.hide_window_picker();
  session.camera_wanted.exchange(false);
  if (hooks.stop_camera) co_await hooks.stop_camera(join);

  // Held only until the screen sound has stopped; the shares below are stopped without it.
  auto share_audio = co_await join.then(session::Operation::share_audio);
  std::optional<session::JoinedRoom> joined = co_await session.take_joined();
  // With no room to leave, nothing is announced, though the generation and the camera intent have
  // already changed.
  if (!joined) co_return;
  if (auto stop = std::move(joined->device_watch_stop)) stop->stop();
  auto shares = std::move(joined->shares);
  if (hooks.stop_screen_audio) {
    auto publications = std::move(joined->screen_audio_publications);
    auto stopping = hooks.stop_screen_audio(std::move(publications));
    co_await std::move(stopping);
  }
  share_audio.release();

  const std::uint64_t stopped = shares.size();
  for (auto& share : shares) {
    // Copied first, because the share is moved away on the next line and the event still needs its
    // id.
    const std::uint32_t window_id = share.window_id;
    co_await stop_share(app, session, std::move(share), joined->room);
    emit_share_state(app, window_id, false);
  }
  if (hooks.remove_all_windows) co_await hooks.remove_all_windows();
  if (hooks.window_labels && hooks.close_region_window) {
    auto labels = region_window_labels(hooks.window_labels());
    // Sorting makes the closing order independent of the window listing. A failed close is logged
    // and the remaining windows are still closed.
    std::stable_sort(labels.begin(), labels.end());
    for (auto& label : labels) {
      auto closing = hooks.close_region_window(label);
      auto closed = co_await std::move(closing);
      if (!closed)
        TAVIX_WARN("desktop_lib::region_window", "region window: meeting-exit close failed: {}", closed.error());
    }
  }
  joined->microphone.reset();
  joined->playout.reset();
  if (reason.close_connection && joined->room) {
    room::Room room = joined->room->room();
    auto closed = co_await room.close();
    if (!closed)
      TAVIX_WARN(kSessionTarget, "windows session: error closing room during {}: {}", reason.text,
                 closed.error().display());
  }
  RoomLeftPayload payload{joined->record.name, reason.connection_lost, reason.user_leave, stopped,
                          reason.disconnect_reason};
  // Sent after the teardown, even if closing the connection failed.
  app.emit("room-left", payload.serialize());
  TAVIX_INFO(kSessionTarget, "windows session: left '{}' via {}", logging::neutralize_quotes(joined->record.name),
             reason.text);
  // Ends the in-meeting marker of the join, for a leave and a loss alike.
  TAVIX_INFO(kCoreTarget, "session: left room '{}' via {}", logging::neutralize_quotes(joined->record.name),
             reason.text);
  analytics::capture_meeting_left();
}

Task<void> leave_room(const MeetingApp& app, SessionState& session, std::optional<std::string> only_room) {
  // Left on purpose: what a lost connection stopped is not shared again. At
  // once, before the join's turn: a join that holds it finds nothing to start.
  co_await session.forget_rejoin();
  auto guard = co_await session.turn(session::Operation::join);
  if (only_room) {
    // Compared under the join's turn, so the room checked is the room closed; a request for
    // another room changes nothing here.
    const auto current = session.current_room_name();
    if (!current || *current != *only_room) co_return;
  }
  // Named locals throughout: this compiler destroys a temporary made inside
  // a co_await expression twice.
  const CloseReason reason = leave_reason();
  co_await close_room(app, session, guard, reason);
}

}  // namespace tavix::meeting
