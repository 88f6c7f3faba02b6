/*
 * Builds the JSON for a left room, a failed join and a share's state; only the share state is also
 * sent from here, first to the pages and then to the region side.
 */
#include "meeting/session_events.hpp"

#include "share/capture/region_view_options.hpp"

namespace tavix::meeting {

json::OrderedJson RoomLeftPayload::serialize() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["roomName"] = room_name;
  out["connectionLost"] = connection_lost;
  out["userLeave"] = user_leave;
  out["stoppedShareCount"] = stopped_share_count;
  // Without a reason the key is absent rather than an empty string, so a reader has to treat it as
  // optional.
  if (!disconnect_reason.empty()) out["disconnectReason"] = disconnect_reason;
  return out;
}

json::OrderedJson SessionError::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["kind"] = std::string(kind_name());
  out["message"] = message;
  return out;
}

void emit_share_state(const MeetingApp& app, std::uint32_t window_id, bool shared) {
  json::OrderedJson payload = json::OrderedJson::object();
  payload["windowId"] = window_id;
  payload["shared"] = shared;
  app.emit("share-state-changed", payload);
  // A region's own window follows every start and stop, whatever ended it.
  if (app.events) capture::emit_share_state(*app.events, window_id, shared);
}

}  // namespace tavix::meeting
