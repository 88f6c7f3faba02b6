#pragma once
// One way to open an xcb connection for the platform layer's own queries:
// each caller keeps its connection to itself (threads never share one), but
// they all connect, find their screen and intern atoms alike.

#include <xcb/xcb.h>

#include <mutex>
#include <optional>

namespace tavix::platform::xcb {

// Held around every connect to the X server the process makes (xcb_connect,
// XOpenDisplay): each reads the server's authority file through libXau,
// whose XauFileName builds the file's name in a static buffer it frees and
// reallocates, so two threads connecting at once write the same heap block.
std::mutex& connect_mutex();

struct Connection {
  xcb_connection_t* c = nullptr;  // owned by the caller: xcb_disconnect when done
  xcb_window_t root = 0;
  int screen_number = 0;
};

// Connects to `display` (null: $DISPLAY) and finds its default screen; none,
// with nothing left open, when the server cannot be reached or the screen is
// missing.
std::optional<Connection> connect(const char* display);

// The atom of `name`, interned when absent; XCB_ATOM_NONE on a failed call.
xcb_atom_t atom(xcb_connection_t* c, const char* name);

}  // namespace tavix::platform::xcb
