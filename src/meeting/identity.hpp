#pragma once
// Renaming the local participant while in a room: the server is asked
// through the signalling connection, and only its answer changes the roster.

#include <string>

#include "meeting/meeting.hpp"

namespace tavix::meeting {

// The trimmed name, "Guest" when nothing is left.
std::string display_name_or_guest(std::string_view name);

// Without a room: nothing is sent and the result is success. A refused or
// unanswered request: "set_name failed: " and the room model's error.
Task<expected<void, std::string>> set_display_name(const MeetingApp& app, SessionState& session, std::string name);

}  // namespace tavix::meeting
