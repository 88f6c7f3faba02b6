#include "services/browser_url/window_url.hpp"

#include <unistd.h>

#include "platform/atspi/atspi_tree.hpp"
#include "services/browser_url/browser_url.hpp"

namespace tavix::browser_url {

bool is_browser_process(std::uint32_t process_id) {
  auto path = platform::window_info::process_image_path(process_id);
  return path && is_supported_browser(*path);
}

std::optional<std::string> read_window_url(platform::window_info::WindowHandle window, std::uint32_t process_id) {
  if (!is_browser_process(process_id) || window == 0) return std::nullopt;

  platform::atspi::WindowQuery query;
  query.process_id = process_id;
  // The title and frame pick the window's own frame among the browser's
  // windows; without a display the browser's only visible frame still serves.
  if (auto x = platform::window_info::X11Connection::open()) {
    if (auto info = platform::window_info::window_info(*x, window, static_cast<std::uint32_t>(getpid()))) {
      query.title = info->title;
      if (info->frame) query.frame = Rect{info->frame->x, info->frame->y, info->frame->width, info->frame->height};
    }
  }

  std::optional<std::string> url;
  platform::atspi::with_window_tree(query, [&](AccessibleNode& frame, const std::optional<Rect>& extents,
                                               const platform::atspi::DocumentAddress& document_address) {
    url = find_address_bar_url(frame, extents, document_address);
  });
  // Reduced once more: whatever the tree gave, only scheme, host and path leave.
  if (url) url = strip_query_and_fragment(*url);
  return url;
}

}  // namespace tavix::browser_url
