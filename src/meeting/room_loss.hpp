#pragma once
// Room loss: the room's compositor feed forwards the room's Disconnected
// reason once; the room-loss task of that room then tears it down, but only
// when this very connection is still the joined room.

#include <cstdint>
#include <memory>

#include "base/channel.hpp"
#include "meeting/meeting.hpp"
#include "rtc/rtc_engine/events.hpp"

namespace tavix::meeting {

using DisconnectReason = rtc_engine::DisconnectReason;
using ReasonChannel = std::shared_ptr<UnboundedChannel<DisconnectReason>>;

// Whether a reason means the connection was lost (true) or the room, or the
// participant's place in it, was ended (false). Unknown values count as lost.
bool connection_lost(DisconnectReason reason);

// The room's compositor feed: on Disconnected it logs, removes every remote
// window, sends the reason once and ends; it also ends when the room's
// events end or its generation goes stale. Its end closes `reasons`.
Task<void> run_compositor_feed(MeetingApp app, room_connection::EventReceiver events, Generation generation,
                               std::uint64_t join_generation, ReasonChannel reasons);

// Tells every page when the connection under a joined room is being
// resumed or restarted ("resilience-event" {"kind": "reconnecting"}) and
// when it is back ({"kind": "reconnected", "message": "Reconnected"}): the
// room stays joined meanwhile, and without this nothing shows the freeze.
// Ends with the room's events or once its generation goes stale.
Task<void> run_connection_notices(MeetingApp app, room_connection::EventReceiver events, Generation generation,
                                  std::uint64_t join_generation);

// The room-loss task. Ends quietly when `reasons` closes without a reason.
Task<void> handle_room_disconnect(MeetingApp app, std::shared_ptr<SessionState> session, Generation generation,
                                  std::uint64_t join_generation,
                                  std::shared_ptr<room_connection::RoomConnection> connection, ReasonChannel reasons);

}  // namespace tavix::meeting
