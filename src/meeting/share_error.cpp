/*
 * Gives a share failure its forms for code and people: a fixed kind name, a readable sentence and
 * a JSON object, which is also what the share-error event carries.
 */
#include "meeting/share_error.hpp"

#include "meeting/meeting.hpp"

namespace tavix::meeting {

std::string_view ShareError::kind_name() const {
  switch (kind) {
    case Kind::not_in_room: return "notInRoom";
    case Kind::window_not_found: return "windowNotFound";
    case Kind::capture: return "capture";
    case Kind::too_many_shares: return "tooManyShares";
    case Kind::unknown: return "unknown";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can still
  // warn about a newly added kind that is not handled.
  return "unknown";
}

std::string ShareError::display() const {
  switch (kind) {
    case Kind::not_in_room: return "not in a room";
    case Kind::window_not_found: return "shared window " + message + " not found";
    case Kind::capture: return "capture failed: " + message;
    case Kind::too_many_shares: return "too many simultaneous shares (max 4)";
    case Kind::unknown: return "unknown share error: " + message;
  }
  return "unknown share error: " + message;
}

json::OrderedJson ShareError::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["kind"] = std::string(kind_name());
  // This is the bare message, not the sentence from display(): window_not_found(42) gives "42"
  // here.
  if (kind == Kind::window_not_found || kind == Kind::capture || kind == Kind::unknown) out["message"] = message;
  return out;
}

void emit_share_error(const MeetingApp& app, std::uint32_t window_id, bool was_starting, const ShareError& error) {
  json::OrderedJson payload = json::OrderedJson::object();
  payload["windowId"] = window_id;
  payload["wasStarting"] = was_starting;
  payload["error"] = error.to_json();
  app.emit("share-error", payload);
}

}  // namespace tavix::meeting
