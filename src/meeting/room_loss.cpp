#include "meeting/room_loss.hpp"

#include <mutex>
#include <utility>

#include "logging/log.hpp"
#include "meeting/close.hpp"
#include "meeting/share_error.hpp"
#include "meeting/share_start.hpp"
#include "meeting/share_toggle.hpp"
#include "shell/ui_events.hpp"

namespace tavix::meeting {
namespace {

constexpr std::string_view kFeedTarget = "desktop_lib::transport::subscriber";

}  // namespace

std::optional<LostShare> keep_for_rejoin(const session::ShareEntry& share, capture::CaptureTargetRegistry& registry,
                                         const share_priority::CaptureChoices& choices) {
  if (share.kind == publisher::ShareKind::display_region) return std::nullopt;
  auto target = registry.resolve(share.window_id);
  if (!target) return std::nullopt;
  LostShare kept;
  kept.target = *target;
  kept.kind = share.kind;
  kept.full_control = share.full_control != 0;
  kept.remote_control_allowed = share.remote_control_allowed && share.remote_control_allowed->load() != 0;
  kept.border_color = share.border_color;
  kept.fps = choices.fps(share.window_id);
  kept.cursor_in_video = choices.cursor_in_video(share.window_id);
  return kept;
}

Task<void> restart_lost_shares(std::shared_ptr<const MeetingApp> app, std::shared_ptr<SessionState> session,
                               Generation generation, std::uint64_t join_generation, std::vector<LostShare> shares) {
  auto* registry = app->hooks.share.environment.capture.registry;
  if (!registry) co_return;
  for (const auto& lost : shares) {
    auto guard = co_await session->turn(session::Operation::share);
    if (generation->load() != join_generation) co_return;
    const auto& key = lost.target.key;
    auto token = lost.kind == publisher::ShareKind::display ? registry->register_display(key.handle)
                                                            : registry->register_window(key.handle, key.owner_pid);
    if (!token) {
      TAVIX_WARN(kSessionTarget, "windows session: a share not started again after the lost connection: {}",
                 token.error().text());
      continue;
    }
    if (session->is_window_shared(*token)) continue;
    // The choices a share reads from its id at the start, under the new id.
    session->capture_choices.restore(*token, lost.fps, lost.cursor_in_video);
    ShareStartRequest request{*token, lost.border_color, lost.full_control, !lost.remote_control_allowed};
    auto started = co_await start_share(app, session, std::move(request));
    if (started) {
      TAVIX_INFO(kSessionTarget, "windows session: share {} started again after the lost connection", *token);
    } else {
      TAVIX_WARN(kSessionTarget, "windows session: share {} not started again after the lost connection: {}", *token,
                 started.error().display());
      emit_share_error(*app, *token, true, started.error());
    }
  }
}

bool connection_lost(DisconnectReason reason) {
  switch (static_cast<int>(reason)) {
    case 1:   // ClientInitiated
    case 2:   // DuplicateIdentity
    case 4:   // ParticipantRemoved
    case 5:   // RoomDeleted
    case 10:  // RoomClosed
    case 11:  // UserUnavailable
    case 12:  // UserRejected
    case 13:  // SipTrunkFailure
    case 16:  // AgentError
      return false;
    default: return true;
  }
}

Task<void> run_compositor_feed(MeetingApp app, room_connection::EventReceiver events, Generation generation,
                               std::uint64_t join_generation, ReasonChannel reasons) {
  struct CloseOnExit {
    ReasonChannel& channel;
    ~CloseOnExit() { channel->close(); }
  } close_on_exit{reasons};
  // The generation is looked at on each event; a closed room ends the
  // events and so the feed.
  while (auto next = co_await events->receive()) {
    if (generation->load() != join_generation) {
      TAVIX_DEBUG(kFeedTarget, "windows compositor feed: exiting for stale room generation");
      co_return;
    }
    if (auto* disconnected = std::get_if<room::room_event::Disconnected>(&*next)) {
      TAVIX_WARN(kFeedTarget, "windows compositor feed: room disconnected ({}); removing all compositor windows",
                 rtc_engine::disconnect_reason_name(disconnected->reason));
      if (app.hooks.remove_all_windows) co_await app.hooks.remove_all_windows();
      reasons->send(disconnected->reason);
      co_return;
    }
  }
}

Task<void> run_connection_notices(MeetingApp app, room_connection::EventReceiver events, Generation generation,
                                  std::uint64_t join_generation) {
  bool reconnecting = false;
  while (auto next = co_await events->receive()) {
    if (generation->load() != join_generation) co_return;
    if (!app.events) continue;
    json::OrderedJson payload;
    if (std::holds_alternative<room::room_event::Reconnecting>(*next)) {
      if (std::exchange(reconnecting, true)) continue;
      TAVIX_INFO(kFeedTarget, "meeting: the connection is being restored; telling the pages");
      payload["kind"] = "reconnecting";
    } else if (std::holds_alternative<room::room_event::Reconnected>(*next)) {
      // The room says Reconnected after every resume, also one it never
      // announced; the pages hear of it only after a "reconnecting".
      if (!std::exchange(reconnecting, false)) continue;
      TAVIX_INFO(kFeedTarget, "meeting: the connection is back; telling the pages");
      payload["kind"] = "reconnected";
      payload["message"] = "Reconnected";
    } else if (std::holds_alternative<room::room_event::Disconnected>(*next)) {
      co_return;
    } else {
      continue;
    }
    app.events->emit_all("resilience-event", payload);
  }
}

Task<void> handle_room_disconnect(MeetingApp app, std::shared_ptr<SessionState> session, Generation generation,
                                  std::uint64_t join_generation,
                                  std::shared_ptr<room_connection::RoomConnection> connection, ReasonChannel reasons) {
  auto reason = co_await reasons->receive();
  if (!reason) co_return;
  const bool lost = connection_lost(*reason);
  if (!session) co_return;
  std::uint64_t expected = join_generation;
  generation->compare_exchange_strong(expected, join_generation + 1);
  auto guard = co_await session->turn(session::Operation::join);
  if (!session->is_joined_connection(connection.get())) co_return;
  // The user's shares come back with the rejoin's join of this room, unless
  // the room itself, or the user's place in it, was ended. What each share
  // had is read before the close stops it and forgets its choices.
  session::PendingRejoin rejoin;
  std::vector<session::ShareEntry> running;  // copies, read without the state mutex
  session->read_joined([&](const session::JoinedRoom* joined) {
    if (!joined) return;
    rejoin.room_id = joined->record.id;
    if (lost) running = joined->shares;
  });
  if (auto* registry = app.hooks.share.environment.capture.registry)
    for (const auto& share : running)
      if (auto kept = keep_for_rejoin(share, *registry, session->capture_choices))
        rejoin.shares.push_back(std::move(*kept));
  running.clear();
  co_await session->begin_rejoin(std::move(rejoin));
  // A second session under the same identity took this one's place: the
  // meeting itself goes on, and the page says so rather than that it ended.
  const bool replaced = *reason == livekit::DUPLICATE_IDENTITY;
  const CloseReason forced{"forced_disconnect", false, lost, false, replaced ? "duplicateIdentity" : ""};
  co_await close_room(app, *session, guard, forced);
}

}  // namespace tavix::meeting
