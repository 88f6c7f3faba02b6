#include "rtc/rtc_engine/task_handle.hpp"

#include <memory>

namespace tavix::rtc_engine {

TaskHandle spawn_task(Executor ex, std::string name, Task<void> task) {
  TaskHandle handle;
  auto finished = handle.finished;
  // Posted, never started inline: callers may hold a lock that the task's
  // first steps take.
  auto shared = std::make_shared<Task<void>>(std::move(task));
  asio::post(ex, [ex, shared, finished, name]() mutable {
    asio::co_spawn(ex, std::move(*shared), [finished, name](std::exception_ptr e) mutable {
      if (e) report_task_failure(name, e);
      finished.cancel();
    });
  });
  return handle;
}

}  // namespace tavix::rtc_engine
