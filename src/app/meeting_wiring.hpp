#pragma once
// How the meeting core reaches the other subsystems in this build: the
// per-room services a join starts and the meeting service quit uses.

#include <memory>

#include "commands/services.hpp"
#include "meeting/meeting.hpp"

namespace tavix::app {

// The shell's events and runtime, the process backend, and the join's calls
// into chat and presence.
meeting::MeetingApp meeting_app(shell::Shell& shell);

std::shared_ptr<services::Meeting> make_meeting_service();

}  // namespace tavix::app
