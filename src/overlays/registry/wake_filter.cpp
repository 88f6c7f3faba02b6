/*
 * Compares an event's window handle with the hover tab and the watch list, treating handle 0 as no
 * match.
 */
#include "overlays/registry/wake_filter.hpp"

#include <algorithm>

namespace tavix::overlays::registry {

bool WatchList::holds(NativeWindow w) const {
  return w != 0 && std::find(windows.begin(), windows.end(), w) != windows.end();
}

bool should_wake(const WindowChangeEvent& event, const std::optional<HoverTabWindows>& tab, const WatchList& watch) {
  const NativeWindow w = event.window;
  if (tab && w != 0 && w == tab->tab) return false;
  switch (event.change) {
    case WindowChange::foreground:
    // With a tab attached, even an unwatched window or handle 0 wakes here.
    case WindowChange::reordered: return tab.has_value() || watch.holds(w);
    case WindowChange::destroyed:
    case WindowChange::hidden:
    case WindowChange::shown:
    case WindowChange::moved: return (tab && w != 0 && (w == tab->source || w == tab->source_frame)) || watch.holds(w);
  }
  return false;
}

}  // namespace tavix::overlays::registry
