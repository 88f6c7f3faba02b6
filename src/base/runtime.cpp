/*
 * Runs coroutines on one io_context shared by several worker threads, and keeps blocking work on a
 * separate pool. A work guard holds the workers inside run() from construction until shutdown,
 * which the destructor also calls. An exception that ends a spawned task goes through
 * report_task_failure to the installed hook, or to stderr when there is none.
 */
#include "base/runtime.hpp"

#include <cstdio>
#include <mutex>
#include <thread>

namespace tavix {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
TaskFailureHook& hook() {
  static TaskFailureHook h;
  return h;
}

std::string describe(std::exception_ptr error) {
  // Rethrowing is how the stored exception's type is recovered, so error must not be null; spawn
  // tests for that first.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void set_task_failure_hook(TaskFailureHook h) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(h);
}

void report_task_failure(std::string_view task, std::exception_ptr error) {
  std::string what = describe(error);
  TaskFailureHook h;
  {
    // The hook is copied under the lock and called after it is released, so a hook may itself
    // install another without deadlocking.
    std::lock_guard lock(hook_mutex());
    h = hook();
  }
  if (h) {
    h(task, what);
  } else {
    std::fprintf(stderr, "tavix: task %.*s failed: %s\n", static_cast<int>(task.size()), task.data(), what.c_str());
  }
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : work_(asio::make_work_guard(io_)), blocking_(options.blocking_threads == 0 ? 1 : options.blocking_threads) {
  std::size_t n = options.workers;
  // hardware_concurrency may return 0 when the count is unknown; the floor of 2 covers that too.
  if (n == 0) n = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    workers_.emplace_back(NamedThread::Options{options.name + "-" + std::to_string(i)}, [this] { io_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_) return;
  // Set first, so the destructor's call does nothing after an explicit shutdown.
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  // Queued functions that have not started are dropped, but join waits for running ones, so a long
  // blocking call delays shutdown.
  blocking_.stop();
  blocking_.join();
}

void Runtime::spawn(std::string_view what, Task<void> task) {
  // The name is copied because the task can end long after the caller's view is gone.
  asio::co_spawn(io_, std::move(task), [name = std::string(what)](std::exception_ptr error) {
    if (error) report_task_failure(name, error);
  });
}

Runtime& process_runtime() {
  static Runtime rt;
  return rt;
}

void detail::cancel_through(asio::cancellation_signal& signal, asio::cancellation_type type) { signal.emit(type); }

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> with_timeout(Task<void> task, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await on_strand(std::move(task) || timer.async_wait(asio::use_awaitable));
  // The index tells which side finished: 0 is the task, 1 the timer.
  co_return result.index() == 0;
}

}  // namespace tavix
