#pragma once
// What the session tells the pages about the end of a room and about local
// shares, and the error a join replies with.

#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "meeting/meeting.hpp"

namespace tavix::meeting {

struct RoomLeftPayload {
  std::string room_name;  // the record's name, as it is
  bool connection_lost = false;
  bool user_leave = false;
  std::uint64_t stopped_share_count = 0;
  std::string disconnect_reason;        // written only when not empty
  json::OrderedJson serialize() const;  // roomName, connectionLost, userLeave, stoppedShareCount, disconnectReason?
};

// A failed join: kind "config" or "roomConnect", always with a message.
struct SessionError {
  enum class Kind { config, room_connect };
  Kind kind = Kind::config;
  std::string message;
  static SessionError config(std::string m) { return {Kind::config, std::move(m)}; }
  static SessionError room_connect(std::string m) { return {Kind::room_connect, std::move(m)}; }
  std::string_view kind_name() const { return kind == Kind::config ? "config" : "roomConnect"; }
  json::OrderedJson to_json() const;
};

// "share-state-changed" with {windowId, shared} to every window, then the
// region window of a region target hears it too.
void emit_share_state(const MeetingApp& app, std::uint32_t window_id, bool shared);

}  // namespace tavix::meeting
