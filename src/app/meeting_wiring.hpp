#pragma once
// How the meeting core reaches the other subsystems in this build: the
// per-room services a join starts and the meeting service quit uses.

#include <memory>

#include "commands/services.hpp"
#include "meeting/meeting.hpp"
#include "remote_control/sessions/host_injection.hpp"

namespace tavix::app {

// The shell's events and runtime, the process backend, and the join's calls
// into chat and presence.
meeting::MeetingApp meeting_app(shell::Shell& shell);

std::shared_ptr<services::Meeting> make_meeting_service();

// What region windows show of the meeting: whether their region is shared,
// drawn on and controlled, by whom, and its audio. Once, from the set-up
// hook (the commands set the readers of the settings they own).
void install_meeting_readers(shell::Shell& shell);

// How remote control's injection reads the shares of this process: each
// window's control mode from the running service.
remote_control::sessions::HostInjectionOptions host_injection_options();

}  // namespace tavix::app
