#pragma once
// While the window picker is visible, its list follows the desktop: a burst
// of window changes that has settled for 400 ms drops the window list cache
// and tells the pages "desktop-windows-changed". The watcher runs on a thread
// of its own, checks every 500 ms that the picker is still visible and ends
// by itself once it is not.

#include <cstdint>
#include <functional>
#include <string>

#include "shell/ui_events.hpp"

namespace tavix::capture {

inline constexpr const char* kDesktopWindowsChanged = "desktop-windows-changed";

struct WatcherHost {
  shell::UiEvents* events = nullptr;
  // The picker window exists, is visible and is not minimized.
  std::function<bool()> picker_visible;
  std::string display;        // empty: $DISPLAY
  std::uint32_t own_pid = 0;  // 0: this process
};

// Starts the watcher unless one runs; true when this call started it.
bool start_window_change_watcher(WatcherHost host);
bool window_change_watcher_running();

// Drops the list cache and emits the change event to every page.
void on_desktop_windows_changed(shell::UiEvents& events);

}  // namespace tavix::capture
