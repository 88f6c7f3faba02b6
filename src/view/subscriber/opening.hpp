#pragma once
// Putting a remote shared window on screen and keeping its description up
// to date: what the owner's metadata says about one window, the surface
// web view with its `Create` and overlays, and the refresh after a
// metadata change. Runs in the feed's task; the shell calls are
// synchronous, the compositor commands are awaited until queued.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/runtime.hpp"
#include "view/compositor/labels.hpp"
#include "view/compositor/types.hpp"

namespace tavix::shell {
class Shell;
}

namespace tavix::subscriber {

using compositor::WindowKey;

struct ShareDescription {
  std::string owner_display_name;
  std::string title;
  publisher::ShareKind source_kind = publisher::ShareKind::window;
  std::optional<std::string> source_url;
  std::optional<std::string> share_instance_id;
  bool remote_control = false;
  platform::input::ControlMode control_mode = platform::input::ControlMode::cursor_preserving;
  std::optional<std::uint8_t> palette_index;
};

// Never fails: the title falls back to `fallback_title`, the display name
// to the identity. Remote control is offered only to a window the metadata
// gives a share instance or, failing that, a positive scale.
ShareDescription share_description(std::string_view metadata, std::uint32_t window_id,
                                   std::string_view participant_name, std::string_view owner_identity,
                                   std::string_view fallback_title);

compositor::SurfacePageParams surface_page_params(const WindowKey& key, const ShareDescription& d);

// Builds the surface web view (hidden, 800 x 644, transparent, frameless),
// sends `Create` with its X window, then the two overlays. Nothing when the
// compositor or the shell already holds the window; every failure is
// logged.
Task<void> open_surface_window(shell::Shell& shell, const WindowKey& key, const ShareDescription& description,
                               std::optional<std::pair<std::uint32_t, std::uint32_t>> source_size);

// `UpdateMetadata`, then the surface page's new query posted to the GUI
// thread.
Task<void> refresh_remote_window(shell::Shell& shell, const WindowKey& key, const ShareDescription& description);

}  // namespace tavix::subscriber
