#include "meeting/room_loss.hpp"

#include <utility>

#include "logging/log.hpp"
#include "meeting/close.hpp"
#include "shell/ui_events.hpp"

namespace tavix::meeting {
namespace {

constexpr std::string_view kFeedTarget = "desktop_lib::transport::subscriber";

}  // namespace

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
  // A second session under the same identity took this one's place: the
  // meeting itself goes on, and the page says so rather than that it ended.
  const bool replaced = static_cast<int>(*reason) == 2;  // DuplicateIdentity
  const CloseReason forced{"forced_disconnect", false, lost, false, replaced ? "duplicateIdentity" : ""};
  co_await close_room(app, *session, forced);
}

}  // namespace tavix::meeting
