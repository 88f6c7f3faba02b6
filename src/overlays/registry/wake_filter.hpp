#pragma once
// Which window changes on the screen are worth a reconciliation pass of the
// sharer overlays' tracker. Changes of unrelated windows are dropped before
// they cost a pass; what is kept is one wake-up however many arrive.
//
// X11 reports the children of the root: for a managed window that is the
// window manager's frame, not the client. The watch list therefore holds
// each source's frame beside the client itself.

#include <cstdint>
#include <optional>
#include <vector>

#include "overlays/registry/registry.hpp"
#include "platform/pointer/window_change.hpp"

namespace tavix::overlays::registry {

// What happened to a window, as the root watch reports it.
using platform::pointer::WindowChange;

struct WindowChangeEvent {
  WindowChange change = WindowChange::moved;
  NativeWindow window = 0;
  friend bool operator==(const WindowChangeEvent&, const WindowChangeEvent&) = default;
};

// The hover tab as the filter sees it: its own window and the window it is
// attached to (with that window's frame).
struct HoverTabWindows {
  NativeWindow tab = 0;
  NativeWindow source = 0;
  NativeWindow source_frame = 0;
};

// Every overlay, every source client and every source's frame.
struct WatchList {
  std::vector<NativeWindow> windows;
  bool holds(NativeWindow w) const;
};

// The first rule that applies decides:
// 1. an event of the hover tab's own window never wakes;
// 2. a foreground change wakes while the tab is attached, else when the new
//    active window is watched;
// 3. a reorder of top-level windows likewise (the reordered window);
// 4. anything else wakes when its window is watched or is the tab's source.
bool should_wake(const WindowChangeEvent& event, const std::optional<HoverTabWindows>& tab, const WatchList& watch);

}  // namespace tavix::overlays::registry
