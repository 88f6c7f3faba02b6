/*
 * Opens a connection to the X server, picks out its default screen and looks up atoms. Connecting
 * is serialised by a process-wide mutex, while the setup data is read after the lock is released
 * because it belongs to the new connection alone.
 */
#include "platform/xcb/xcb_connect.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tavix::platform::xcb {

std::mutex& connect_mutex() {
  static std::mutex* const mutex = new std::mutex;  // never destroyed: threads may connect until the process ends
  return *mutex;
}

std::optional<Connection> connect(const char* display) {
  int screen_number = 0;
  xcb_connection_t* c = nullptr;
  {
    std::lock_guard lock(connect_mutex());
    c = xcb_connect(display, &screen_number);
  }
  if (c == nullptr) return std::nullopt;
  // xcb_connect reports failure through a connection object in an error state, which still has to
  // be released with xcb_disconnect.
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return std::nullopt;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(c);
    return std::nullopt;
  }
  return Connection{c, it.data->root, screen_number};
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                      nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t out = reply->atom;
  std::free(reply);
  return out;
}

}  // namespace tavix::platform::xcb
