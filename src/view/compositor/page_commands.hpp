#pragma once
// What the surface pages and the meeting page ask of remote windows: the
// bodies of the compositor's page commands. They run on the GUI thread,
// find the window through the registry and act on the shell's web views;
// compositor commands go through the synchronous sender.

#include <cstdint>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "view/compositor/sizing.hpp"
#include "view/compositor/types.hpp"

namespace tavix::shell {
class Shell;
}

namespace tavix::compositor {

// The surface's outer frame in logical pixels: {"x", "y", "width", "height"}.
Result<json::OrderedJson> begin_resize(shell::Shell& shell, std::uint32_t window_id,
                                       const std::optional<std::string>& owner);

struct ResizeRequest {
  std::uint32_t window_id = 0;
  std::optional<std::string> owner;
  std::string direction;
  OuterFrame start;
  double dx = 0;
  double dy = 0;
};
Result<void> resize_window(shell::Shell& shell, const ResizeRequest& r);

void fit_to_source(shell::Shell& shell, std::uint32_t window_id, const std::optional<std::string>& owner);
void start_drag(shell::Shell& shell, std::uint32_t window_id, const std::optional<std::string>& owner);
void hide_window(shell::Shell& shell, std::uint32_t window_id, const std::optional<std::string>& owner);
void activate_window(shell::Shell& shell, std::uint32_t window_id, const std::optional<std::string>& owner);
Result<void> set_draw_active(shell::Shell& shell, std::uint32_t window_id, const std::optional<std::string>& owner,
                             bool active);
// Remote control's switch of the control overlay.
Result<void> set_pending_remote_control_active(shell::Shell& shell, std::uint32_t window_id,
                                               const std::optional<std::string>& owner, bool active);
// Every window of the owner to the top, lowest window id first, none of
// them taking the focus.
void raise_participant_windows(shell::Shell& shell, const std::string& owner);
void toggle_debug_panel(std::uint32_t window_id, const std::optional<std::string>& owner);
// The debug record, or null.
json::OrderedJson window_debug_stats(shell::Shell& shell, std::uint32_t window_id,
                                     const std::optional<std::string>& owner);

}  // namespace tavix::compositor
