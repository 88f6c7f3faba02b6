#pragma once
// A window's accessible tree as another program exposes it on the desktop's
// accessibility bus (AT-SPI), seen through `browser_url::AccessibleNode`.
//
// Calls may come from several threads at once. Programs expose their tree
// only while accessibility is on for the session; otherwise there is nothing
// to read and the calls give none.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "browser_url/browser_url.hpp"

namespace tavix::platform::atspi {

struct WindowQuery {
  std::uint32_t process_id = 0;
  std::string title;                         // the window's title, to pick its frame
  std::optional<browser_url::Rect> frame;    // the window's frame on the screen, if known
};

// Finds the accessible frame of the window (its program's frame whose name
// is the title, else whose extents are the window's, else the program's only
// frame on screen) and calls `visit` with it and the frame's extents. False
// when the bus, the program or the frame cannot be found; `visit` is not
// called then.
//
// The tree handed over does not descend into web documents (the browser's
// own controls are all outside the page, and the page could hold fields
// dressed up as an address bar), and an edit field's value is completed with
// the scheme from the page's own address where the browser elides it.
bool with_window_tree(const WindowQuery& query,
                      const std::function<void(browser_url::AccessibleNode& frame,
                                               const std::optional<browser_url::Rect>& extents)>& visit);

}  // namespace tavix::platform::atspi
