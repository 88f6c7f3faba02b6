/*
 * Finds a shared window on the accessibility bus and copies its element tree into digest nodes.
 * The returned reader keeps no state: each call resolves the window id again, builds a query from
 * the owner's process id and, when X11 answers, the title and frame, then walks the tree within
 * the digest's limits. An id that does not resolve to a window gives an empty result, while a walk
 * without a tree gives an error text.
 */
#include "ai_chat/ax_reader.hpp"

#include <unistd.h>

#include "platform/atspi/atspi_tree.hpp"
#include "platform/window_info/window_info.hpp"
#include "share/capture/capture_target.hpp"

namespace tavix::ai_chat {

namespace {

AxNode to_node(platform::atspi::ElementTreeNode&& e) {
  AxNode n;
  n.role = std::move(e.role);
  n.name = std::move(e.name);
  n.value = std::move(e.value);
  // Without extents the rect keeps `present` false, which tells an unplaced element from one at
  // 0,0.
  if (e.extents)
    n.rect = AxRect{true, double(e.extents->x), double(e.extents->y), double(e.extents->width),
                    double(e.extents->height)};
  n.children.reserve(e.children.size());
  for (auto& child : e.children) n.children.push_back(to_node(std::move(child)));
  return n;
}

}  // namespace

TreeReader accessibility_bus_reader() {
  return [](std::uint32_t window_id, const WalkShouldStop& should_stop) -> TreeReadResult {
    auto target = capture::capture_targets().resolve(window_id);
    if (!target || target->kind != platform::input::TargetKind::window) return {};
    platform::atspi::WindowQuery query;
    query.process_id = target->key.owner_pid;
    // Without an X11 connection or window info the walk still goes ahead, on the process id alone.
    if (auto x = platform::window_info::X11Connection::open()) {
      if (auto info = platform::window_info::window_info(
              *x, static_cast<platform::window_info::WindowHandle>(target->key.handle),
              static_cast<std::uint32_t>(getpid()))) {
        query.title = info->title;
        if (info->frame)
          query.frame = platform::atspi::Rect{info->frame->x, info->frame->y, info->frame->width, info->frame->height};
      }
    }
    platform::atspi::ElementWalkLimits limits;
    limits.max_elements = kDigestMaxElements;
    limits.max_depth = kDigestMaxDepth;
    limits.should_stop = should_stop;
    auto tree = platform::atspi::read_element_tree(query, limits);
    if (!tree) return {std::nullopt, std::string("no UIA element for window")};
    return {to_node(std::move(*tree)), std::nullopt};
  };
}

}  // namespace tavix::ai_chat
