#include "meeting/room_loss.hpp"

#include <map>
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

// The shares each session's last lost connection stopped, by the room's
// record id. Kept beside the session state rather than in it: only the
// room loss and the join read it.
struct LostShares {
  std::string room_id;
  std::vector<LostShare> shares;
};
std::mutex& lost_shares_mutex() {
  static std::mutex m;
  return m;
}
std::map<const SessionState*, LostShares>& lost_shares() {
  static std::map<const SessionState*, LostShares> kept;
  return kept;
}

}  // namespace

void keep_lost_shares(const SessionState& session, std::string room_id, std::vector<LostShare> shares) {
  std::lock_guard lock(lost_shares_mutex());
  if (shares.empty()) lost_shares().erase(&session);
  else lost_shares()[&session] = LostShares{std::move(room_id), std::move(shares)};
}

std::vector<LostShare> take_lost_shares(const SessionState& session, std::string_view room_id) {
  std::lock_guard lock(lost_shares_mutex());
  auto it = lost_shares().find(&session);
  if (it == lost_shares().end()) return {};
  auto kept = std::move(it->second);
  lost_shares().erase(it);
  if (kept.room_id != room_id) return {};
  return std::move(kept.shares);
}

Task<void> restart_lost_shares(std::shared_ptr<const MeetingApp> app, std::shared_ptr<SessionState> session,
                               Generation generation, std::uint64_t join_generation, std::vector<LostShare> shares) {
  auto* registry = app->hooks.share.environment.capture.registry;
  if (!registry) co_return;
  for (const auto& lost : shares) {
    auto guard = co_await session->share_lock.lock();
    if (generation->load() != join_generation) co_return;
    const auto& key = lost.target.key;
    auto token = lost.target.kind == capture::TargetKind::Display
                     ? registry->register_display(key.handle)
                     : registry->register_window(key.handle, key.owner_pid);
    if (!token) {
      TAVIX_WARN(kSessionTarget, "windows session: a share not started again after the lost connection: {}",
                 token.error().text());
      continue;
    }
    if (session->is_window_shared(*token)) continue;
    ShareStartRequest request{*token, share_border_color(std::nullopt), lost.full_control};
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
    if (auto* disconnected = std::get_if<room_model::room_event::Disconnected>(&*next)) {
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
    if (std::holds_alternative<room_model::room_event::Reconnecting>(*next)) {
      if (std::exchange(reconnecting, true)) continue;
      TAVIX_INFO(kFeedTarget, "meeting: the connection is being restored; telling the pages");
      payload["kind"] = "reconnecting";
    } else if (std::holds_alternative<room_model::room_event::Reconnected>(*next)) {
      // The room says Reconnected after every resume, also one it never
      // announced; the pages hear of it only after a "reconnecting".
      if (!std::exchange(reconnecting, false)) continue;
      TAVIX_INFO(kFeedTarget, "meeting: the connection is back; telling the pages");
      payload["kind"] = "reconnected";
      payload["message"] = "Reconnected";
    } else if (std::holds_alternative<room_model::room_event::Disconnected>(*next)) {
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
  auto guard = co_await session->join_lock.lock();
  if (!session->is_joined_connection(connection.get())) co_return;
  // The user's shares come back with the next join of this room, unless the
  // room itself, or the user's place in it, was ended.
  std::string room_id;
  struct Running {
    std::uint32_t window_id;
    std::uint8_t kind;
    std::uint8_t full_control;
  };
  std::vector<Running> shares;
  std::vector<LostShare> stopped;
  {
    std::lock_guard lock(session->mutex);
    if (session->joined) {
      room_id = session->joined->record.id;
      if (lost)
        for (const auto& share : session->joined->shares)
          shares.push_back({share.window_id, share.kind, share.full_control});
    }
  }
  // A region's window closes with the room, so its share does not come back.
  auto* registry = app.hooks.share.environment.capture.registry;
  for (const auto& share : shares)
    if (registry && share.kind != 2)
      if (auto target = registry->resolve(share.window_id)) stopped.push_back({*target, share.full_control != 0});
  keep_lost_shares(*session, std::move(room_id), std::move(stopped));
  // A second session under the same identity took this one's place: the
  // meeting itself goes on, and the page says so rather than that it ended.
  const bool replaced = static_cast<int>(*reason) == 2;  // DuplicateIdentity
  const CloseReason forced{"forced_disconnect", false, lost, false, replaced ? "duplicateIdentity" : ""};
  co_await close_room(app, *session, forced);
}

}  // namespace tavix::meeting
