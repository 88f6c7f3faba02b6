#pragma once
// The sharer overlays' tracker: one thread that keeps every overlay on its
// source, on window changes anywhere on the screen, on a posted wake-up (one
// pending at most) and every 250 ms.

#include <cstdint>
#include <mutex>
#include <optional>

#include "overlays/registry/wake_filter.hpp"

namespace tavix::shell {
class Shell;
}

namespace tavix::sharer_overlay {

// Starts the thread once per process and wakes it.
void ensure_tracker_thread(shell::Shell& shell);

// Held for a whole pass and for a whole removal.
std::mutex& reconciliation_lock();

// Ends the tracker's work for good before the shell goes.
void stop_tracker();

// The hover tab's own window and its source while it is attached (none
// otherwise), for the filter that decides which window changes cost a pass.
// The hover tab installs it; without it the tab counts as not attached.
using HoverTabProbe = std::optional<overlays::registry::HoverTabWindows> (*)();
void set_hover_tab_probe(HoverTabProbe probe);

// One pass over every registered overlay.
void reconcile_all(shell::Shell& shell);

}  // namespace tavix::sharer_overlay
