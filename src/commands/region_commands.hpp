#pragma once
// Region windows: frameless, transparent, always-on-top web-view windows
// that the user lays over the part of the screen to share. Each is a capture
// target ("selector") with a token and a record in the target catalog; every
// region command names its window by label and resolves it to that token.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "commands/dispatcher.hpp"
#include "share/capture/capture_target.hpp"
#include "share/capture/region_view_options.hpp"
#include "share/capture/target_catalog.hpp"
#include "shell/shell.hpp"

namespace tavix::region_window {

inline constexpr std::string_view kLabelPrefix = "region-window-";
inline constexpr std::string_view kPlacementSettled = "region-placement-settled";
inline constexpr std::string_view kPlacementReleased = "region-placement-released";

// Line breaks become spaces, white space is trimmed, at most 80 characters
// stay; "User" when nothing does.
std::string clean_user_name(const std::optional<std::string>& name);
// x = y = 120 + 24 × (n mod 5), logical pixels.
int cascade_position(std::uint32_t n);
shell::WindowSpec window_spec(std::uint32_t n, const std::string& title, bool placing);

void mark_placement_pending(const std::string& label, bool pending);
void clear_placement_pending(const std::string& label);
bool placement_active(std::string_view label);

// Registers the window as a capture target and records its frame and title
// in the catalog; an already registered window keeps its token.
Result<std::uint32_t> register_native_selector(shell::Shell& shell, const std::string& label, const std::string& title);
// Resolves a region window's label to its token (refreshing its record).
Result<std::uint32_t> register_selector(shell::Shell& shell, std::string_view label);
// Stops the share of a region's token, if any, then runs `done` (from a
// task of its own when a share had to stop). Set by the share commands.
using RegionShareStopper = std::function<void(shell::Shell& shell, std::uint32_t token, std::function<void()> done)>;
void set_region_share_stopper(RegionShareStopper stopper);
// Ends the region's share, then its registration: its record and its token.
void stop_region_share(shell::Shell& shell, const std::string& label);
// Unregisters, then closes the window.
Result<void> close(shell::Shell& shell, std::string_view label);

// The process-wide readers of the toolbar's state, with the session's share
// list where no owner has set a reader of its own.
capture::RegionViewSources view_sources(shell::Shell& shell);
// Gives the page of the region window `label` its controller as the grants
// stand now (GUI thread; the shell holds the script until the page is ready).
void restore_control_state(shell::Shell& shell, const std::string& label);

// Opens a region window; with `follow_cursor` it is placed under the
// pointer. The new window's label; each document its page loads is given
// its controller (`restore_control_state`).
Result<std::string> open(shell::Shell& shell, const std::optional<std::string>& user_name, bool follow_cursor);

// The placement under the pointer, on a thread of its own, polling the
// pointer and Escape every 16 ms; `display` empty: $DISPLAY.
void start_cursor_placement(shell::Shell& shell, const std::string& label, std::uint32_t token,
                            std::string display = {});

}  // namespace tavix::region_window

namespace tavix::region_commands {

void register_commands(commands::Dispatcher& dispatcher);

}  // namespace tavix::region_commands
