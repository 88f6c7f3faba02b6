#pragma once
// The sharer overlays' tracker: one thread that keeps every overlay on its
// source, on window changes anywhere on the screen, on a posted wake-up (one
// pending at most) and every 250 ms.

#include <cstdint>
#include <mutex>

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

// One pass over every registered overlay.
void reconcile_all(shell::Shell& shell);

}  // namespace tavix::sharer_overlay
