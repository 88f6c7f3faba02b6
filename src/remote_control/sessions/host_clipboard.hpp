#pragma once
// The remote clipboard over the X server's CLIPBOARD selection: its text
// read and written on connections of our own, and its changes counted
// through XFixes, so that a copy answers only with what the shared window's
// own client copied. Opened on first use and kept for the process.

#include "remote_control/sessions/remote_clipboard.hpp"

namespace tavix::remote_control::sessions {

// Null `display`: $DISPLAY. Without a display every use answers "clipboard
// unavailable".
ClipboardAccess host_clipboard_access(const char* display = nullptr);

}  // namespace tavix::remote_control::sessions
