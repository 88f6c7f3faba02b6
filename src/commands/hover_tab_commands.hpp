#pragma once
// The hover tab in the application: its window at set-up, its tracker
// thread, the session's retarget of it, and the commands of its page
// (`hover_tab_drag`, `set_hover_tab_menu_open`).

#include <cstdint>
#include <optional>

#include "commands/dispatcher.hpp"
#include "overlays/hover_tab/native_tab.hpp"

namespace tavix::shell {
class Shell;
}

namespace tavix::hover_tab_commands {

void create_window(shell::Shell& shell);
// Starts the sharer overlay tracker, then the hover tracker (once).
void start_tracker(shell::Shell& shell);
// Stops the hover tracker and waits (up to 2 s) for its thread to leave the
// tick under way, which reaches the shell.
void stop_tracker();
// The attachment of `old_token` moved to `new_token` (a share stopped and
// its window got a new token), or none.
std::optional<hover_tab::NativeAttachment> retarget(shell::Shell& shell, std::uint32_t old_token,
                                                    std::uint32_t new_token);

void register_commands(commands::Dispatcher& d);

}  // namespace tavix::hover_tab_commands
