#pragma once
// Reading the page address of a shared browser window from the browser's own
// address bar. Both calls block (a D-Bus round trip per element read): run
// them on the blocking pool. Every failure, from an unreadable process to a
// browser that exposes no accessible tree, gives none, never an error.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/window_info/window_info.hpp"

namespace tavix::browser_url {

// The address of the page the window shows, reduced to scheme, host and
// path; none when the process is not a supported browser, the window is the
// null handle, or the address bar cannot be read or is ambiguous.
std::optional<std::string> read_window_url(platform::window_info::WindowHandle window, std::uint32_t process_id);

// Whether the process's executable is one of the supported browsers; false
// when its path cannot be read.
bool is_browser_process(std::uint32_t process_id);

}  // namespace tavix::browser_url
