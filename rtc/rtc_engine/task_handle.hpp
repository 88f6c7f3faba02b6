#pragma once
// A session task's end, awaitable, and the spawn that gives it.

#include <string>

#include "base/cancellation.hpp"
#include "base/runtime.hpp"

namespace tavix::rtc_engine {

// A task's end, awaitable.
struct TaskHandle {
  CancellationToken finished;
  Task<void> join() const { co_await finished.wait(); }
};

// Starts `task` on `ex`, posted, never inline; an exception that ends it is
// reported under `name`.
TaskHandle spawn_task(Executor ex, std::string name, Task<void> task);

}  // namespace tavix::rtc_engine
