/*
 * Carries a remote window from metadata to screen. `share_description` gathers the values,
 * `surface_page_params` joins them with the window's key, and the result becomes the page's
 * address, both when a window opens and when it is refreshed. Opening has a fixed order: the shell
 * window must exist before its X window id can be read, and `Create` needs that id; the overlays
 * come after it. A refresh tells the compositor first and then hands the existing page only its
 * new query.
 */
#include "view/subscriber/opening.hpp"

#include "logging/log.hpp"
#include "services/presence/presence.hpp"
#include "shell/shell.hpp"
#include "view/compositor/commands.hpp"
#include "view/compositor/registry.hpp"
#include "view/compositor/web_views.hpp"
#include "view/subscriber/metadata_readers.hpp"

namespace tavix::subscriber {
namespace {

constexpr std::string_view kCompositorTarget = "desktop_lib::windows_compositor";
constexpr std::string_view kCornerTarget = "desktop_lib::windows_corner";

}  // namespace

// A window with scale 1.5 and no share instance can be controlled unless its metadata forbids it;
// with neither scale nor instance, `remote_control` is false even if the metadata allows control.
ShareDescription share_description(std::string_view metadata, std::uint32_t window_id,
                                   std::string_view participant_name, std::string_view owner_identity,
                                   std::string_view fallback_title) {
  ShareDescription d;
  d.owner_display_name = std::string(participant_name.empty() ? owner_identity : participant_name);
  d.title = metadata_title(metadata, window_id).value_or(std::string(fallback_title));
  d.source_kind = metadata_kind(metadata, window_id);
  d.source_url = metadata_url(metadata, window_id);
  d.share_instance_id = metadata_share_instance(metadata, window_id);
  // Control needs a way to map the pointer onto the sharer's window: its
  // share instance, or at least its scale.
  d.remote_control = metadata_remote_control(metadata, window_id) &&
                     (d.share_instance_id.has_value() || metadata_scale(metadata, window_id).has_value());
  d.control_mode = metadata_full_control(metadata, window_id) ? platform::input::ControlMode::full_control
                                                              : platform::input::ControlMode::cursor_preserving;
  d.palette_index = presence::palette_index(metadata);
  return d;
}

// A field added to `ShareDescription` reaches the page only if it is copied here, for new and
// refreshed windows alike.
compositor::SurfacePageParams surface_page_params(const WindowKey& key, const ShareDescription& d) {
  compositor::SurfacePageParams p;
  p.window_id = key.window_id;
  p.owner_identity = key.owner_identity;
  p.owner_display_name = d.owner_display_name;
  p.title = d.title;
  p.source_url = d.source_url;
  p.source_kind = d.source_kind;
  p.remote_control = d.remote_control;
  p.share_instance_id = d.share_instance_id;
  p.control_mode = d.control_mode;
  p.palette_index = d.palette_index;
  return p;
}

Task<void> open_surface_window(shell::Shell& shell, const WindowKey& key, const ShareDescription& description,
                               std::optional<std::pair<std::uint32_t, std::uint32_t>> source_size) {
  const std::string label = compositor::remote_window_label(key);
  // Both holders are asked because the shell has the window before `Create` is sent, so for a
  // while the compositor may not know it. A repeated call changes nothing, not even the
  // description; that is the task of `refresh_remote_window`.
  if (compositor::has_window(key) || shell.has_window(label)) co_return;
  compositor::set_application_handle(&shell);

  shell::WindowSpec spec;
  spec.label = label;
  spec.page = compositor::surface_page_address(surface_page_params(key, description));
  spec.browser_args = compositor::remote_window_browser_args();
  spec.title = description.title;
  // The 44-pixel header above an 800 x 600 video area.
  spec.width = 800;
  spec.height = 644;
  // The window starts hidden, and nothing in this function shows it.
  spec.visible = false;
  // Opaque, over black: the page's header is opaque and the video child
  // covers the rest, so a translucent window would show nothing more, while a
  // software compositing manager blends a translucent window whole over what
  // lies beneath it for every frame of the video (with four shared windows it
  // dropped the screen to 19 fps). The rounded corners are the window's shape.
  spec.transparent = false;
  spec.backdrop = 0x000000;
  spec.resizable = true;
  spec.decorations = false;
  // Set before `create_window`, so the page cannot finish loading ahead of its callback.
  spec.on_page_loaded = compositor::surface_page_loaded(shell, key);
  if (auto made = shell.create_window(spec); !made) {
    TAVIX_ERROR(kCompositorTarget, "windows compositor: failed to create surface window for {}: {}", label,
                made.error());
    co_return;
  }
  // Failing here costs only the rounded shape: it is logged and the opening goes on.
  if (auto rounded = shell.set_rounded_corners(label, true); rounded)
    TAVIX_INFO(kCornerTarget, "tavix: native corner radius applied to '{}'", label);
  else TAVIX_WARN(kCornerTarget, "tavix: failed to apply native corner radius to '{}': {}", label, rounded.error());

  // Without an X window id there is nothing to give the compositor, so the shell window is closed
  // again. Left open, it would make the `has_window` check above turn away each later attempt for
  // this key.
  auto handle = shell.x_window_id(label);
  if (!handle) {
    TAVIX_ERROR(kCompositorTarget, "windows compositor: no hwnd for surface window: {}",
                "the shell gave no X window for " + label);
    (void)shell.close(label);
    co_return;
  }
  compositor::watch_surface_window(shell, key);
  compositor::CompositorCommand create = compositor::command::Create{
      key, description.title, description.share_instance_id, *handle, source_size, description.source_kind};
  // Resumes once the command is queued, not once it is carried out; the overlays are created only
  // after that point.
  co_await compositor::send_command_async(std::move(create));
  compositor::create_control_overlay(shell, key);
  compositor::create_pointer_overlay(shell, key);
}

Task<void> refresh_remote_window(shell::Shell& shell, const WindowKey& key, const ShareDescription& description) {
  compositor::CompositorCommand update = compositor::command::UpdateMetadata{
      key, description.title, description.share_instance_id, description.source_kind};
  co_await compositor::send_command_async(std::move(update));
  const std::string address = compositor::surface_page_address(surface_page_params(key, description));
  const auto query = address.find('?');
  // An address without a query leaves nothing to post, though the compositor's update has already
  // been sent.
  if (query == std::string::npos) co_return;
  // The lambda may run after this coroutine has ended, so it owns copies of the key and the query
  // ("page?a=1" posts "a=1"). The shell is captured as a bare pointer and must still exist when
  // the GUI thread gets to it.
  shell.post_to_gui(
      [s = &shell, key, q = address.substr(query + 1)] { compositor::refresh_surface_metadata(*s, key, q); });
}

}  // namespace tavix::subscriber
