#pragma once
// A remote window's web views as the shell holds them: the surface's
// events, its first size and reveal, the two overlays, and removal on the
// shell's side. Requests from the compositor thread are posted to the GUI
// thread and never awaited.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "view/compositor/types.hpp"

namespace tavix::shell {
class Shell;
struct WindowEvent;
}  // namespace tavix::shell

namespace tavix::compositor {

// The engine switches every remote-window web view asks for.
const char* remote_window_browser_args();

// GUI thread: a surface's resize refits its video, a move re-places the
// overlays (neither ever waits on the compositor).
void on_surface_window_event(const WindowKey& key, const std::string& label, const shell::WindowEvent& event);
// Registers the handler above for the surface of `key`.
bool watch_surface_window(shell::Shell& shell, const WindowKey& key);

// GUI thread: the surface's first size for a source of width x height.
void apply_initial_surface_size(shell::Shell& shell, const std::string& label, std::uint32_t width,
                                std::uint32_t height);
void show_surface_window(shell::Shell& shell, const std::string& label);
// GUI thread: the surface keeps its width and takes the height that shows
// content of this size undistorted below the header.
void fit_surface_height(shell::Shell& shell, const std::string& label, std::uint32_t content_width,
                        std::uint32_t content_height);

// GUI thread: the surface page learns its new address query ("windowId=…"
// without the "?"): left alone when unchanged, told a new control mode in
// place when only that differs, reloaded otherwise.
void refresh_surface_metadata(shell::Shell& shell, const WindowKey& key, const std::string& query);
// The script that does so in the page.
std::string surface_metadata_script(const std::string& query);
// The surface window's handler of its page's loads: each new document is
// given the state the core gave the page before (see page_state.hpp).
std::function<void(bool loaded)> surface_page_loaded(shell::Shell& shell, const WindowKey& key);

// The control and pointer overlays, built hidden and 1 x 1 (any thread but
// the GUI thread: it waits up to 200 ms for the compositor's answer).
void create_control_overlay(shell::Shell& shell, const WindowKey& key);
void create_pointer_overlay(shell::Shell& shell, const WindowKey& key);

// Removal: the shell's half, then the compositor's. First the listener is
// told, so that what else holds state about the window (remote control's
// grant and the inputs awaiting their results) lets it go before the page
// closes: the compositor knows no such holder itself, and the layer above
// sets the one listener.
Task<void> remove_window(shell::Shell& shell, const WindowKey& key);
void set_window_removed_listener(std::function<void(const WindowKey&)> listener);
Task<void> remove_all_windows(shell::Shell& shell);

}  // namespace tavix::compositor
