#include "rtc/bindings/completion.hpp"

namespace tavix::rtc {

bool running_in(const Executor& executor) {
  if (auto* io = executor.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  return false;
}

}  // namespace tavix::rtc
