#pragma once
// Leaving and closing a room. `close_room` is the one teardown of a joined
// room; its callers hold the join's turn while they await it. It never fails:
// each step logs its own failure and the next follows.

#include <optional>
#include <string>
#include <vector>

#include "meeting/meeting.hpp"

namespace tavix::meeting {

struct CloseReason {
  std::string text;  // "leave_room", "room_switch", "join_disconnect", "forced_disconnect"; for the log only
  bool close_connection = false;
  bool connection_lost = false;
  bool user_leave = false;
  // The server's reason, named for the pages when they word it apart; empty
  // for the rest.
  std::string disconnect_reason;
};

inline CloseReason leave_reason() { return {"leave_room", true, false, true}; }
inline CloseReason switch_reason() { return {"room_switch", true, false, false}; }
inline CloseReason join_disconnect_reason() { return {"join_disconnect", false, false, false}; }

// `join` (the join's turn) and `reason` are held by the caller for the
// whole close.
Task<void> close_room(const MeetingApp& app, SessionState& session, const session::Turn& join,
                      const CloseReason& reason);

// Ends the rejoin after a lost connection (its shares are not started
// again), takes the join's turn and closes whatever is joined with
// "leave_room"; with `only_room`, only the room of that name, and nothing
// else when another room or none is joined.
Task<void> leave_room(const MeetingApp& app, SessionState& session,
                      std::optional<std::string> only_room = std::nullopt);

// The labels beginning "region-window-" (the prefix alone included), in no
// particular order.
std::vector<std::string> region_window_labels(const std::vector<std::string>& all_labels);

}  // namespace tavix::meeting
