#include "platform/input/window_tree.hpp"

#include <algorithm>
#include <vector>

namespace tavix::platform::input {

WindowId WindowTree::top_level_of(WindowId w) {
  for (int depth = 0; depth < 32 && w != 0 && w != root_; ++depth) {
    auto p = x_.parent_of(w);
    if (!p) return 0;
    if (*p == root_) return w;
    w = *p;
  }
  return w;
}

// Breadth first, as ICCCM has the manager put the client under its frame.
WindowId WindowTree::client_of(WindowId top) {
  std::vector<WindowId> level{top};
  for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
    std::vector<WindowId> next;
    for (WindowId w : level) {
      if (x_.has_property(w, "WM_STATE")) return w;
      for (WindowId c : x_.children_top_first(w)) next.push_back(c);
    }
    level = std::move(next);
  }
  return top;
}

WindowId WindowTree::top_level_client(WindowId w) {
  const WindowId top = top_level_of(w);
  return top == 0 ? w : client_of(top);
}

WindowId WindowTree::root_owner(WindowId w) {
  for (int i = 0; i < 8; ++i) {
    auto owner = x_.window_property(w, "WM_TRANSIENT_FOR");
    if (!owner || *owner == 0 || *owner == w) break;
    w = *owner;
  }
  return w;
}

bool WindowTree::wm_present() { return x_.window_property(root_, "_NET_SUPPORTING_WM_CHECK").value_or(0) != 0; }

WindowId WindowTree::active_window() {
  if (wm_present()) return x_.window_property(root_, "_NET_ACTIVE_WINDOW").value_or(0);
  const WindowId focus = x_.input_focus();
  if (focus == 0 || focus == root_) return 0;
  return client_of(top_level_of(focus));
}

Result<std::uint32_t> WindowTree::foreground_process() {
  const WindowId w = active_window();
  if (w == 0) return fail("no foreground window");
  const std::uint32_t pid = pid_of(w);
  if (pid == 0) return fail("foreground process unavailable");
  return pid;
}

bool WindowTree::is_foreground(WindowId w, std::uint32_t pid) {
  const WindowId active = active_window();
  if (active == 0 || pid_of(active) != pid) return false;
  const WindowId client = top_level_client(w);
  return active == w || active == client || root_owner(active) == root_owner(client);
}

std::optional<Rect> WindowTree::client_rect(WindowId w) {
  auto a = attributes(w);
  if (!a || a->rect.width <= 0 || a->rect.height <= 0) return std::nullopt;
  auto origin = x_.root_origin(w);
  if (!origin) return std::nullopt;
  return Rect{origin->x, origin->y, a->rect.width, a->rect.height};
}

bool WindowTree::input_shape_contains(WindowId w, const WindowAttributes& a, Point p, int origin_x, int origin_y) {
  const int lx = p.x - origin_x, ly = p.y - origin_y;
  if (lx < 0 || ly < 0 || lx >= a.rect.width + 2 * a.border_width || ly >= a.rect.height + 2 * a.border_width)
    return false;
  const auto rects = x_.input_shape(w);
  if (!rects) return true;
  const int sx = lx - a.border_width, sy = ly - a.border_width;  // shapes are relative to the inside
  return std::any_of(rects->begin(), rects->end(), [&](const Rect& r) {
    return sx >= r.x && sy >= r.y && sx < r.x + r.width && sy < r.y + r.height;
  });
}

std::optional<WindowTree::Hit> WindowTree::window_at_point(Point p) {
  for (WindowId top : x_.children_top_first(root_)) {
    auto a = attributes(top);
    if (!a || !a->viewable || a->input_only) continue;
    if (!input_shape_contains(top, *a, p, a->rect.x, a->rect.y)) continue;
    WindowId client = client_of(top);
    if (client != top) {
      auto ca = attributes(client);
      auto cr = client_rect(client);
      if (ca && cr && p.x >= cr->x && p.y >= cr->y && p.x < cr->x + cr->width && p.y < cr->y + cr->height &&
          !input_shape_contains(client, *ca, p, cr->x - ca->border_width, cr->y - ca->border_width))
        continue;  // a click-through client inside its frame
    }
    return Hit{top, client, a->override_redirect};
  }
  return std::nullopt;
}

WindowId WindowTree::child_under(WindowId window, Point p) {
  WindowId current = window;
  for (int depth = 0; depth < 16; ++depth) {
    auto child = x_.child_at(current, p);
    if (!child) break;
    current = *child;
  }
  return current;
}

}  // namespace tavix::platform::input
