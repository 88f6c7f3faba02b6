#pragma once
// Room loss: the room's compositor feed forwards the room's Disconnected
// reason once; the room-loss task of that room then tears it down, but only
// when this very connection is still the joined room. A lost connection
// (not a room that was ended) starts the session's rejoin with what it
// stopped of the user's shares; the rejoin's successful join of the same
// room starts them again (see `session::PendingRejoin` for its end).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "meeting/meeting.hpp"
#include "rtc/rtc_engine/events.hpp"
#include "share/capture/capture_target.hpp"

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

using session::LostShare;

// What of `share` a lost connection keeps for the rejoin: its target as the
// registry resolves it now and every choice made for it (the frame rate and
// pointer choice are read from the share's id in `choices` before its stop
// forgets them). None for a region, whose window closes with the room, and
// for a target that no longer resolves.
std::optional<LostShare> keep_for_rejoin(const session::ShareEntry& share, capture::CaptureTargetRegistry& registry,
                                         const share_priority::CaptureChoices& choices);

// Starts `shares` again in the room of `join_generation`, one after the
// other under the share's turn as the share toggle starts one, each under the
// id its target has now with the choices it had (control mode, its remote
// control lock, border colour, frame rate, pointer), skipping a target that
// is shared already or gone; ends once the generation moves on. A start
// that fails tells the pages as the toggle's does.
Task<void> restart_lost_shares(std::shared_ptr<const MeetingApp> app, std::shared_ptr<SessionState> session,
                               Generation generation, std::uint64_t join_generation, std::vector<LostShare> shares);

// The room-loss task. Ends quietly when `reasons` closes without a reason.
Task<void> handle_room_disconnect(MeetingApp app, std::shared_ptr<SessionState> session, Generation generation,
                                  std::uint64_t join_generation,
                                  std::shared_ptr<room_connection::RoomConnection> connection, ReasonChannel reasons);

}  // namespace tavix::meeting
