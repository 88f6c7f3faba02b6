#pragma once
// Bodies of the camera commands: start and stop, the format and device
// preferences, the publish state, the preview-state line, the camera and
// mode lists, and the self-view's newest frame.

#include "commands/dispatcher.hpp"
#include "media/camera_session/camera_session.hpp"
#include "shell/shell.hpp"

namespace tavix::camera_commands {

void register_commands(commands::Dispatcher& d);

// The camera's raw-reply commands, which the shell serves as bytes:
// `next_self_view_frame` answers the newest packed self-view frame (empty
// when there is no new one) and leaves the slot empty. None for any other
// name.
std::optional<Result<std::string>> raw_command(std::string_view command);

// What the camera publication uses of this shell: its session, camera
// preferences, events and runtime. The session pointer is null while the
// shell has none.
camera_session::CameraContext camera_context(shell::Shell& shell);

}  // namespace tavix::camera_commands
