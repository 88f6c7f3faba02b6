#pragma once
// What a test reads back from the X server about the shell's windows, and
// the input it injects: window lookup by title, shape regions, visual depth,
// icon, root-relative geometry, screenshots of the root window, a solid
// window of its own to put beneath ours, and XTest pointer and keys.

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavix::test {

struct XRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

class X11Probe {
 public:
  explicit X11Probe(const std::string& display);
  ~X11Probe();
  X11Probe(const X11Probe&) = delete;
  X11Probe& operator=(const X11Probe&) = delete;
  bool ok() const { return c_ != nullptr; }

  // A viewable client window with this title (_NET_WM_NAME or WM_NAME).
  std::optional<xcb_window_t> find_window(const std::string& title);
  // Viewable override-redirect top-level windows (popup menus, tooltips).
  std::vector<xcb_window_t> popups();
  // Those of them whose _NET_WM_WINDOW_TYPE holds one of `types` (such as
  // "_NET_WM_WINDOW_TYPE_POPUP_MENU" or "_NET_WM_WINDOW_TYPE_TOOLTIP").
  std::vector<xcb_window_t> popups_of_type(const std::vector<std::string>& types);
  // Root-relative position and size.
  std::optional<XRect> geometry(xcb_window_t w);
  std::uint8_t depth(xcb_window_t w);
  // The window's bounding (or input) shape in its own coordinates; an
  // unshaped window reports the one rectangle of its size.
  std::vector<XRect> shape(xcb_window_t w, bool input = false);
  bool bounding_shaped(xcb_window_t w);
  // Width and height of the first image in _NET_WM_ICON, if any.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> icon_size(xcb_window_t w);
  // 0xRRGGBB of one screen pixel, read from the root window.
  std::optional<std::uint32_t> pixel(int x, int y);
  // 0xAARRGGBB of one pixel of a window's own content at (x, y) in its own
  // coordinates: with a compositing manager, what the window's client last
  // drew into it, before the manager composes it onto the screen.
  std::optional<std::uint32_t> window_pixel(xcb_window_t w, int x, int y);

  // A mapped, unmanaged window of one colour (0xRRGGBB) at the bottom.
  xcb_window_t solid_window(XRect r, std::uint32_t rgb);

  void move_pointer(int x, int y);
  // Moves the pointer there and presses and releases a button (1 the first,
  // 3 the one that opens context menus).
  void click(int x, int y, std::uint8_t button = 1);
  // Presses or releases a button where the pointer is, for a hold or a
  // drag that a click's press and release back to back would not make.
  void press(std::uint8_t button = 1);
  void release(std::uint8_t button = 1);
  // Presses and releases the key of an X keysym (e.g. 0xff54 Down).
  void key(std::uint32_t keysym);
  // Whether another client holds the keyboard grabbed (an open popup menu
  // does): a key sent before that goes to the focused window instead.
  bool keyboard_grabbed_elsewhere();
  void sync();

 private:
  std::string text_property(xcb_window_t w, xcb_atom_t property);
  xcb_atom_t atom(const char* name);
  void collect(xcb_window_t parent, const std::string& title, std::optional<xcb_window_t>& found, int depth);

  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

}  // namespace tavix::test
