#pragma once
// Joining a room end to end, under the join's turn from the first step to the
// last: remember the room, answer a rejoin at once, close the current room
// ("room_switch"), register the display name, get a token, connect, start
// the per-room services, publish the identity colour, commit, start the
// compositor feed, the room-loss task and the diagnostics, then the
// microphone and speakers, and a final check that the room is still up.
// Everything up to the commit runs under one limit (`JoinLimits::whole`);
// a join that passes it gives up, closing what it had connected. A join
// that comes through ends the rejoin after a lost connection: the shares
// that loss stopped start again when it was this room.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "meeting/media_start.hpp"
#include "meeting/meeting.hpp"
#include "meeting/session_events.hpp"
#include "services/rooms/rooms.hpp"

namespace tavix::meeting {

struct JoinRequest {
  std::string room_name;
  std::string identity;
  std::string display_name;
  bool remote_control_allowed = false;
  std::optional<session::RemoteControlPolicy> remote_control_policy;
  std::optional<std::uint8_t> identity_palette_index;
};

struct JoinLimits {
  // The whole join up to the commit of the room, the wait for the join's turn
  // included: inside the meeting page's limit on one rejoin attempt (45 s),
  // so that once the page's limit has passed the core has either joined the
  // room or given it up, and what the page then reads of it is the end.
  std::chrono::milliseconds whole{40000};
  std::chrono::milliseconds registration{8000};
  int connect_attempts = 3;
  std::chrono::milliseconds connect_attempt{10000};
  std::chrono::milliseconds pauses[2] = {std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)};
  MediaLimits media;
};

using JoinResult = expected<rooms::RoomRecord, SessionError>;

Task<JoinResult> join_room(MeetingApp app, std::shared_ptr<rooms::RoomsState> rooms,
                           std::shared_ptr<SessionState> session, JoinRequest request, JoinLimits limits = {});

expected<rooms::RoomRecord, SessionError> persist_joined_record(rooms::RoomsState& rooms, std::string_view room_name);

// The record with the room's metadata "displayName" learned, unless the
// record already has a display name; unchanged when nothing is learned.
rooms::RoomRecord persist_learned_display_name(rooms::RoomsState& rooms, rooms::RoomRecord record,
                                               std::string_view metadata);

// The join's policy: the given one, else "ask" when allowed, else "off".
session::RemoteControlPolicy join_policy(bool allowed, std::optional<session::RemoteControlPolicy> policy);

}  // namespace tavix::meeting
