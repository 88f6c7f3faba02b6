#include "platform/pointer/pointer_query.hpp"

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/xcb/xcb_connect.hpp"

namespace tavix::platform::pointer {

struct PointerQuery::Impl {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t wm_state = XCB_ATOM_NONE;
  bool shape = false;
  int screen_number = 0;

  xcb_atom_t atom(const char* name) { return xcb::atom(c, name); }
  // The root's 32-bit property as numbers; empty when it is not set.
  std::vector<std::uint32_t> root_cardinals(const char* name, xcb_atom_t type) {
    std::vector<std::uint32_t> out;
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom(name), type, 0, 1024), nullptr);
    if (!r) return out;
    if (r->format == 32 && r->type == type) {
      const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
      out.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return out;
  }

  ~Impl() {
    if (c) xcb_disconnect(c);
  }

  bool has_wm_state(xcb_window_t w) {
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, wm_state, XCB_ATOM_ANY, 0, 0), nullptr);
    if (!r) return false;
    const bool has = r->type != XCB_ATOM_NONE;
    std::free(r);
    return has;
  }

  // The first window at or below `w` (depth first) that carries WM_STATE.
  std::optional<xcb_window_t> client_below(xcb_window_t w, int depth) {
    if (has_wm_state(w)) return w;
    if (depth >= 4) return std::nullopt;
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
    if (!tree) return std::nullopt;
    const auto* kids = xcb_query_tree_children(tree);
    std::vector<xcb_window_t> children(kids, kids + xcb_query_tree_children_length(tree));
    std::free(tree);
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      if (auto found = client_below(*it, depth + 1)) return found;
    return std::nullopt;
  }

  // Whether the shape of `kind` holds the window-relative point; a window
  // without a shape of its own has its rectangle for both.
  bool shape_holds(xcb_window_t w, xcb_shape_kind_t kind, std::int32_t px, std::int32_t py, bool& empty) {
    empty = false;
    if (!shape) return true;
    auto* r = xcb_shape_get_rectangles_reply(c, xcb_shape_get_rectangles(c, w, kind), nullptr);
    if (!r) return true;
    const int n = xcb_shape_get_rectangles_rectangles_length(r);
    const auto* rects = xcb_shape_get_rectangles_rectangles(r);
    bool hit = false;
    for (int i = 0; i < n && !hit; ++i)
      hit = px >= rects[i].x && py >= rects[i].y && px < rects[i].x + rects[i].width &&
            py < rects[i].y + rects[i].height;
    empty = n == 0;
    std::free(r);
    return hit;
  }
};

std::unique_ptr<PointerQuery> PointerQuery::open(const char* display) {
  auto connection = xcb::connect(display);
  if (!connection) return nullptr;
  auto impl = std::make_unique<Impl>();
  xcb_connection_t* c = impl->c = connection->c;
  impl->screen_number = connection->screen_number;
  impl->root = connection->root;
  impl->wm_state = impl->atom("WM_STATE");
  if (auto* v = xcb_shape_query_version_reply(c, xcb_shape_query_version(c), nullptr)) {
    impl->shape = true;
    std::free(v);
  }
  return std::unique_ptr<PointerQuery>(new PointerQuery(std::move(impl)));
}

PointerQuery::PointerQuery(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PointerQuery::~PointerQuery() = default;

bool PointerQuery::broken() const { return xcb_connection_has_error(impl_->c) != 0; }

std::optional<std::pair<std::int32_t, std::int32_t>> PointerQuery::cursor() {
  auto* r = xcb_query_pointer_reply(impl_->c, xcb_query_pointer(impl_->c, impl_->root), nullptr);
  if (!r) return std::nullopt;
  std::optional<std::pair<std::int32_t, std::int32_t>> out;
  if (r->same_screen) out = std::make_pair<std::int32_t, std::int32_t>(r->root_x, r->root_y);
  std::free(r);
  return out;
}

std::optional<WindowHandle> PointerQuery::client_at(std::int32_t x, std::int32_t y) {
  auto& i = *impl_;
  auto* tree = xcb_query_tree_reply(i.c, xcb_query_tree(i.c, i.root), nullptr);
  if (!tree) return std::nullopt;
  const auto* kids = xcb_query_tree_children(tree);
  std::vector<xcb_window_t> children(kids, kids + xcb_query_tree_children_length(tree));
  std::free(tree);

  // All requests first, then the replies: one round trip for the lot.
  std::vector<xcb_get_window_attributes_cookie_t> attrs;
  std::vector<xcb_get_geometry_cookie_t> geos;
  attrs.reserve(children.size());
  geos.reserve(children.size());
  for (auto w : children) {
    attrs.push_back(xcb_get_window_attributes(i.c, w));
    geos.push_back(xcb_get_geometry(i.c, w));
  }
  struct Candidate {
    xcb_window_t window;
    std::int32_t rx, ry;  // the point relative to the window's origin
  };
  std::vector<Candidate> under;  // bottom first, as the tree lists them
  for (std::size_t k = 0; k < children.size(); ++k) {
    auto* a = xcb_get_window_attributes_reply(i.c, attrs[k], nullptr);
    auto* g = xcb_get_geometry_reply(i.c, geos[k], nullptr);
    if (a && g && a->map_state == XCB_MAP_STATE_VIEWABLE) {
      const std::int32_t left = g->x + g->border_width, top = g->y + g->border_width;
      if (x >= left && y >= top && x < left + g->width && y < top + g->height)
        under.push_back({children[k], x - left, y - top});
    }
    std::free(a);
    std::free(g);
  }
  for (auto it = under.rbegin(); it != under.rend(); ++it) {
    bool empty = false;
    if (!i.shape_holds(it->window, XCB_SHAPE_SK_BOUNDING, it->rx, it->ry, empty)) continue;
    if (!i.shape_holds(it->window, XCB_SHAPE_SK_INPUT, it->rx, it->ry, empty)) continue;  // click-through
    if (auto client = i.client_below(it->window, 0)) return *client;
    return it->window;  // an unmanaged window is its own client
  }
  return std::nullopt;
}

std::optional<Rect> PointerQuery::client_rect(WindowHandle window) {
  auto& i = *impl_;
  if (window == 0) return std::nullopt;
  auto* g = xcb_get_geometry_reply(i.c, xcb_get_geometry(i.c, window), nullptr);
  if (!g) return std::nullopt;
  const std::int32_t width = g->width, height = g->height;
  std::free(g);
  auto* t = xcb_translate_coordinates_reply(i.c, xcb_translate_coordinates(i.c, window, i.root, 0, 0), nullptr);
  if (!t) return std::nullopt;
  Rect r{t->dst_x, t->dst_y, width, height};
  std::free(t);
  if (r.width <= 0 || r.height <= 0) return std::nullopt;
  return r;
}

namespace {

std::vector<xcb_window_t> root_children(xcb_connection_t* c, xcb_window_t root) {
  std::vector<xcb_window_t> out;
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (!tree) return out;
  const auto* kids = xcb_query_tree_children(tree);
  out.assign(kids, kids + xcb_query_tree_children_length(tree));
  std::free(tree);
  return out;
}

}  // namespace

std::optional<WindowHandle> PointerQuery::frame_of(WindowHandle client) {
  auto& i = *impl_;
  xcb_window_t w = client;
  for (int depth = 0; depth < 8 && w != 0; ++depth) {
    auto* tree = xcb_query_tree_reply(i.c, xcb_query_tree(i.c, w), nullptr);
    if (!tree) return std::nullopt;
    const xcb_window_t parent = tree->parent;
    std::free(tree);
    if (parent == i.root) return w;
    w = parent;
  }
  return std::nullopt;
}

bool PointerQuery::directly_above(WindowHandle window, WindowHandle below) {
  auto& i = *impl_;
  const auto order = root_children(i.c, i.root);  // bottom first
  auto lower = std::find(order.begin(), order.end(), below);
  auto upper = std::find(order.begin(), order.end(), window);
  if (lower == order.end() || upper == order.end() || upper < lower) return false;
  // Root children's geometry is in root coordinates; the border is part of
  // what a window covers.
  auto extent = [&](xcb_window_t w) -> std::optional<Rect> {
    auto* g = xcb_get_geometry_reply(i.c, xcb_get_geometry(i.c, w), nullptr);
    if (!g) return std::nullopt;
    const std::int32_t b = g->border_width;
    Rect r{g->x, g->y, std::int32_t(g->width) + 2 * b, std::int32_t(g->height) + 2 * b};
    std::free(g);
    return r;
  };
  // Read only when a window that takes input lies between, which is rare:
  // most calls find nothing between and ask the server nothing more.
  std::optional<std::optional<Rect>> own;
  auto overlaps = [&](xcb_window_t w) {
    if (!own) own = extent(window);
    const auto& mine = *own;
    const auto other = extent(w);
    if (!mine || !other) return true;  // unknown: counted as covering
    return other->x < mine->x + mine->width && mine->x < other->x + other->width && other->y < mine->y + mine->height &&
           mine->y < other->y + other->height;
  };
  for (auto it = lower + 1; it != upper; ++it) {
    auto* a = xcb_get_window_attributes_reply(i.c, xcb_get_window_attributes(i.c, *it), nullptr);
    const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    if (!viewable) continue;
    bool empty = false;
    i.shape_holds(*it, XCB_SHAPE_SK_INPUT, -1, -1, empty);
    if (!empty && overlaps(*it)) return false;  // a window that takes input lies between
  }
  return true;
}

bool PointerQuery::topmost(WindowHandle window) {
  auto& i = *impl_;
  const auto order = root_children(i.c, i.root);
  auto at = std::find(order.begin(), order.end(), window);
  if (at == order.end()) return false;
  for (auto it = at + 1; it != order.end(); ++it) {
    auto* a = xcb_get_window_attributes_reply(i.c, xcb_get_window_attributes(i.c, *it), nullptr);
    const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    if (!viewable) continue;
    bool empty = false;
    i.shape_holds(*it, XCB_SHAPE_SK_INPUT, -1, -1, empty);
    if (!empty) return false;
  }
  return true;
}

bool PointerQuery::restack_above(WindowHandle window, std::optional<WindowHandle> sibling) {
  auto& i = *impl_;
  xcb_void_cookie_t cookie;
  if (sibling) {
    const std::uint32_t values[] = {*sibling, XCB_STACK_MODE_ABOVE};
    cookie = xcb_configure_window_checked(i.c, window, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE,
                                          values);
  } else {
    const std::uint32_t values[] = {XCB_STACK_MODE_ABOVE};
    cookie = xcb_configure_window_checked(i.c, window, XCB_CONFIG_WINDOW_STACK_MODE, values);
  }
  if (auto* e = xcb_request_check(i.c, cookie)) {
    std::free(e);
    return false;
  }
  return true;
}

bool PointerQuery::viewable(WindowHandle window) {
  auto* a = xcb_get_window_attributes_reply(impl_->c, xcb_get_window_attributes(impl_->c, window), nullptr);
  const bool out = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(a);
  return out;
}

bool PointerQuery::compositing_manager_running() {
  auto& i = *impl_;
  const auto atom = i.atom(("_NET_WM_CM_S" + std::to_string(i.screen_number)).c_str());
  if (atom == XCB_ATOM_NONE) return false;
  auto* r = xcb_get_selection_owner_reply(i.c, xcb_get_selection_owner(i.c, atom), nullptr);
  if (!r) return false;
  const bool owned = r->owner != XCB_NONE;
  std::free(r);
  return owned;
}

bool PointerQuery::iconic(WindowHandle client) {
  auto& i = *impl_;
  auto* r = xcb_get_property_reply(i.c, xcb_get_property(i.c, 0, client, i.wm_state, i.wm_state, 0, 2), nullptr);
  if (!r) return false;
  bool out = false;
  if (r->format == 32 && xcb_get_property_value_length(r) >= 4)
    out = static_cast<const std::uint32_t*>(xcb_get_property_value(r))[0] == 3;  // IconicState
  std::free(r);
  return out;
}

std::optional<Rect> PointerQuery::work_area() {
  auto& i = *impl_;
  const auto areas = i.root_cardinals("_NET_WORKAREA", XCB_ATOM_CARDINAL);
  if (areas.size() < 4) return std::nullopt;
  std::size_t desktop = 0;
  if (auto current = i.root_cardinals("_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL); !current.empty())
    if ((current[0] + 1) * 4 <= areas.size()) desktop = current[0];
  const auto* a = &areas[desktop * 4];
  Rect r{static_cast<std::int32_t>(a[0]), static_cast<std::int32_t>(a[1]), static_cast<std::int32_t>(a[2]),
         static_cast<std::int32_t>(a[3])};
  if (r.width <= 0 || r.height <= 0) return std::nullopt;
  return r;
}

std::optional<WindowHandle> PointerQuery::active_window() {
  const auto v = impl_->root_cardinals("_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
  if (v.empty() || v[0] == 0) return std::nullopt;
  return v[0];
}

}  // namespace tavix::platform::pointer
