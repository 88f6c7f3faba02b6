#pragma once
// What the service's detached tasks hold on to: they run nothing once the
// service is gone, and a step running now finishes before it goes.

#include <mutex>
#include <shared_mutex>

namespace tavix::remote_control::sessions {

class Service;

struct ServiceLife {
  std::mutex mutex;
  Service* service = nullptr;
};

// The remote clipboard's tasks share theirs: a copy job may wait 2 s for the
// window, which must hold up neither the other tasks nor a runtime worker.
struct ClipboardLife {
  std::shared_mutex mutex;
  Service* service = nullptr;
};

}  // namespace tavix::remote_control::sessions
