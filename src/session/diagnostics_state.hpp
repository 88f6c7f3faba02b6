#pragma once
// The diagnostics state the shell manages from start-up: a new, empty
// instance in shared ownership. The diagnostics subsystem owns its content
// (journals, maps, queues); the command layer reads the cockpit switch.

#include <atomic>

namespace tavix::session {

struct DiagnosticsState {
  std::atomic<bool> cockpit_open{false};
};

}  // namespace tavix::session
