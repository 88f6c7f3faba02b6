/*
 * Queries an X server about its windows and injects pointer and key events, all over one xcb
 * connection. A query sends its request and waits for the reply in one expression; a failed one
 * gives a null reply, which the methods turn into an empty, zero or false result. Drawing and
 * input requests bring no reply, so the methods that send them finish with a round trip through
 * sync(). The connection and first screen are set once in the constructor, and the other methods
 * use them unchecked, so ok() has to be true before anything else is called.
 */
#include "x11_probe.hpp"

#include <xcb/shape.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tavix::test {
namespace {

// xcb hands out replies allocated with malloc, so they are released with free and not delete.
// Accessors such as xcb_query_tree_children return pointers into the reply, so the owner must
// outlive them.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> own(T* p) {
  return Reply<T>(p, &std::free);
}

}  // namespace

X11Probe::X11Probe(const std::string& display) {
  c_ = xcb_connect(display.c_str(), nullptr);
  // xcb_connect returns a connection object even on failure, so the error is asked for separately
  // and the object still has to be disconnected. The null c_ then makes ok() false and keeps the
  // destructor from disconnecting twice.
  if (xcb_connection_has_error(c_) != 0) {
    xcb_disconnect(c_);
    c_ = nullptr;
    return;
  }
  screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
}

X11Probe::~X11Probe() {
  if (c_ != nullptr) xcb_disconnect(c_);
}

xcb_atom_t X11Probe::atom(const char* name) {
  // The 0 (only_if_exists) makes the server create an unknown name, so XCB_NONE means the request
  // itself failed. Nothing is cached: each call costs a round trip.
  auto r = own(
      xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  return r ? r->atom : XCB_NONE;
}

std::string X11Probe::text_property(xcb_window_t w, xcb_atom_t property) {
  // The length is counted in 4-byte units, so at most 4096 bytes of text are read. A property that
  // is not set comes back with format 0 and gives an empty string, like a failed request.
  auto r = own(
      xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
  if (!r || r->format != 8) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                     static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
}

// Depth-first search, testing a window before its children and stopping at the first match. Called
// with depth 0 on the root, it looks at windows up to five levels down, which reaches clients that
// a window manager has put inside frames.
void X11Probe::collect(xcb_window_t parent, const std::string& title, std::optional<xcb_window_t>& found, int depth) {
  if (found || depth > 4) return;
  auto tree = own(xcb_query_tree_reply(c_, xcb_query_tree(c_, parent), nullptr));
  if (!tree) return;
  const auto* children = xcb_query_tree_children(tree.get());
  const int n = xcb_query_tree_children_length(tree.get());
  for (int i = 0; i < n && !found; ++i) {
    const xcb_window_t w = children[i];
    auto attrs = own(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr));
    // A window is viewable only when all its ancestors are mapped, so skipping this one's subtree
    // loses no viewable window.
    if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    std::string name = text_property(w, atom("_NET_WM_NAME"));
    // WM_NAME is consulted only when _NET_WM_NAME is missing or empty; a differing _NET_WM_NAME is
    // not overruled by it.
    if (name.empty()) name = text_property(w, XCB_ATOM_WM_NAME);
    if (name == title) {
      found = w;
      return;
    }
    collect(w, title, found, depth + 1);
  }
}

std::optional<xcb_window_t> X11Probe::find_window(const std::string& title) {
  std::optional<xcb_window_t> found;
  collect(screen_->root, title, found, 0);
  return found;
}

std::vector<xcb_window_t> X11Probe::popups() {
  std::vector<xcb_window_t> out;
  // Only direct children of the root are listed, in the server's stacking order, bottommost first.
  auto tree = own(xcb_query_tree_reply(c_, xcb_query_tree(c_, screen_->root), nullptr));
  if (!tree) return out;
  const auto* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    auto attrs = own(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, children[i]), nullptr));
    if (attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE && attrs->override_redirect != 0)
      out.push_back(children[i]);
  }
  return out;
}

std::vector<xcb_window_t> X11Probe::popups_of_type(const std::vector<std::string>& types) {
  std::vector<xcb_atom_t> wanted;
  for (const auto& t : types) wanted.push_back(atom(t.c_str()));
  const xcb_atom_t property = atom("_NET_WM_WINDOW_TYPE");
  std::vector<xcb_window_t> out;
  for (auto w : popups()) {
    auto r = own(xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, property, XCB_ATOM_ATOM, 0, 32), nullptr));
    if (!r || r->format != 32) continue;
    const auto* held = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
    // The length is in bytes and an atom takes 4, so a reply of 8 bytes holds two types.
    const int n = xcb_get_property_value_length(r.get()) / 4;
    for (int i = 0; i < n; ++i)
      if (std::find(wanted.begin(), wanted.end(), held[i]) != wanted.end()) {
        out.push_back(w);
        // A window may carry several wanted types; leaving at the first keeps it from being listed
        // twice.
        break;
      }
  }
  return out;
}

std::optional<XRect> X11Probe::geometry(xcb_window_t w) {
  auto g = own(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr));
  if (!g) return std::nullopt;
  // The geometry reply places a window relative to its parent, which may be a frame. Translating
  // the window's own (0, 0) to the root gives the screen position: a client at (5, 25) in a
  // borderless frame at (100, 50) yields (105, 75).
  auto t = own(xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, screen_->root, 0, 0), nullptr));
  if (!t) return std::nullopt;
  return XRect{t->dst_x, t->dst_y, g->width, g->height};
}

std::uint8_t X11Probe::depth(xcb_window_t w) {
  auto g = own(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr));
  // No window has depth 0, so 0 stands for a failed request.
  return g ? g->depth : 0;
}

std::vector<XRect> X11Probe::shape(xcb_window_t w, bool input) {
  std::vector<XRect> out;
  auto r = own(xcb_shape_get_rectangles_reply(
      c_, xcb_shape_get_rectangles(c_, w, input ? XCB_SHAPE_SK_INPUT : XCB_SHAPE_SK_BOUNDING), nullptr));
  // An empty list can also be a real answer: a window whose input region is empty takes no pointer
  // input at all.
  if (!r) return out;
  const auto* rects = xcb_shape_get_rectangles_rectangles(r.get());
  for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(r.get()); ++i)
    out.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
  return out;
}

bool X11Probe::bounding_shaped(xcb_window_t w) {
  auto r = own(xcb_shape_query_extents_reply(c_, xcb_shape_query_extents(c_, w), nullptr));
  return r && r->bounding_shaped != 0;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> X11Probe::icon_size(xcb_window_t w) {
  auto r = own(
      xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, 0, 2), nullptr));
  if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 8) return std::nullopt;
  const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
  return std::make_pair(v[0], v[1]);
}

std::optional<std::uint32_t> X11Probe::pixel(int x, int y) {
  auto r = own(xcb_get_image_reply(c_,
                                   xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root,
                                                 static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 1, 1, ~0U),
                                   nullptr));
  // The server refuses an area outside the root window, so coordinates off the screen end here as
  // nullopt.
  if (!r || xcb_get_image_data_length(r.get()) < 4) return std::nullopt;
  std::uint32_t p;
  std::memcpy(&p, xcb_get_image_data(r.get()), 4);
  // The top byte is not part of the colour and may hold anything: 0xff336699 becomes 0x336699,
  // which compares directly with an RGB constant.
  return p & 0xffffffU;
}

std::optional<std::uint32_t> X11Probe::window_pixel(xcb_window_t w, int x, int y) {
  auto r = own(xcb_get_image_reply(c_,
                                   xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, static_cast<std::int16_t>(x),
                                                 static_cast<std::int16_t>(y), 1, 1, ~0U),
                                   nullptr));
  if (!r || xcb_get_image_data_length(r.get()) < 4) return std::nullopt;
  std::uint32_t p;
  std::memcpy(&p, xcb_get_image_data(r.get()), 4);
  // The top byte is kept here, unlike in pixel(), because it is the alpha of a window with a
  // 32-bit visual.
  return p;
}

xcb_window_t X11Probe::solid_window(XRect r, std::uint32_t rgb) {
  const xcb_window_t w = xcb_generate_id(c_);
  // The values must follow the order of the mask bits, lowest first: background pixel, then
  // override-redirect. The latter keeps the window manager from framing or moving the window.
  const std::uint32_t values[] = {rgb, 1};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, static_cast<std::int16_t>(r.x),
                    static_cast<std::int16_t>(r.y), static_cast<std::uint16_t>(r.width),
                    static_cast<std::uint16_t>(r.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  // Put at the bottom before it is mapped: mapped first, it covered every
  // window it lies beneath until the restack, and a covered window's toolkit
  // may stop drawing.
  const std::uint32_t below[] = {XCB_STACK_MODE_BELOW};
  xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, below);
  xcb_map_window(c_, w);
  sync();
  // No method destroys the window; the server removes it when the probe disconnects.
  return w;
}

void X11Probe::move_pointer(int x, int y) {
  // For motion, a detail of 0 means absolute coordinates; 1 would make them relative to the
  // current position.
  xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), 0);
  sync();
}

void X11Probe::click(int x, int y, std::uint8_t button) {
  move_pointer(x, y);
  xcb_test_fake_input(c_, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  sync();
}

void X11Probe::press(std::uint8_t button) {
  xcb_test_fake_input(c_, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  sync();
}

void X11Probe::release(std::uint8_t button) {
  xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  sync();
}

void X11Probe::key(std::uint32_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(c_);
  // Keycodes start at 8 or above, so the count fits in a byte: 8 to 255 gives 248.
  const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  auto map = own(xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, count), nullptr));
  if (!map) return;
  const auto* syms = xcb_get_keyboard_mapping_keysyms(map.get());
  const int per = map->keysyms_per_keycode;
  for (int i = 0; i < count; ++i) {
    // The table has one row of `per` keysyms for each keycode, and only the first, unshifted
    // column is compared. With 7 per row, row 3 starts at index 21 and, from a minimum of 8, means
    // keycode 11. A keysym found only in a shifted column, or nowhere, sends nothing.
    if (syms[i * per] != keysym) continue;
    const auto code = static_cast<std::uint8_t>(setup->min_keycode + i);
    xcb_test_fake_input(c_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c_, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync();
    return;
  }
}

// Finds out by trying to take the grab itself. If that succeeds nobody else had it, and it is
// given back at once, with a round trip so that the server has released it before the caller goes
// on. A failed request or another refusal also counts as false.
bool X11Probe::keyboard_grabbed_elsewhere() {
  auto reply = own(xcb_grab_keyboard_reply(
      c_, xcb_grab_keyboard(c_, 0, screen_->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
      nullptr));
  if (!reply) return false;
  if (reply->status == XCB_GRAB_STATUS_SUCCESS) {
    xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
    sync();
    return false;
  }
  return reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
}

// The focus is of no interest; the reply is. Waiting for it flushes the queued requests, and since
// the server handles a connection's requests in order, they have been processed by then. Other
// clients may still not have reacted to the resulting events.
void X11Probe::sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

}  // namespace tavix::test
