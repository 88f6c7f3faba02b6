#pragma once
// The process's one asynchronous runtime: a Boost.Asio io_context run by a pool
// of worker threads, plus a separate pool for long blocking work. Coroutines
// (`Task<T>`) are spawned onto it; an exception escaping a spawned task is
// reported through the task-failure hook and never ends the process.
//
// Thread rules: the runtime's threads never touch a window; work for the GUI
// thread is posted there by the shell. Never hold a std::mutex across a
// co_await.
//
// g++ 12 miscompiles a braced temporary with a non-trivial member written
// inside a co_await expression (`co_await f(Event{a, std::move(b)})`): it
// builds the argument from an uninitialised copy and destroys both. Name the
// value in a declaration of its own first, then await.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/thread.hpp"

namespace tavix {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

// Receives the name of a spawned task and the text of the exception that ended
// it. The logging subsystem installs one; the default writes to stderr.
using TaskFailureHook = std::function<void(std::string_view task, std::string_view what)>;
void set_task_failure_hook(TaskFailureHook hook);
void report_task_failure(std::string_view task, std::exception_ptr error);

class Runtime {
 public:
  struct Options {
    std::size_t workers = 0;           // 0: one per core, at least 2
    std::size_t blocking_threads = 4;  // threads of the blocking pool
    std::string name = "tavix-rt";     // worker threads are named "<name>-<n>"
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();  // stops the context and joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }
  Executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Starts `task` detached. `what` names it in failure reports.
  void spawn(std::string_view what, Task<void> task);

  // Starts `task` and returns a future for its result (for callers outside
  // the runtime, such as the GUI thread at start-up or tests).
  template <class T>
  std::future<T> spawn_future(Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }

  // Runs `task` to completion from a thread that is not one of the runtime's.
  template <class T>
  T block_on(Task<T> task) {
    return spawn_future(std::move(task)).get();
  }

  // Posts a plain function onto the workers.
  template <class F>
  void post(F&& f) {
    asio::post(io_, std::forward<F>(f));
  }

  // Stops the runtime: pending work is abandoned, threads are joined.
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<NamedThread> workers_;
  bool stopped_ = false;
};

// The process-wide runtime, created on first use with default options.
Runtime& process_runtime();

// Waits without blocking a thread.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs `f` on the runtime's blocking pool and resumes on the caller's executor.
template <class F>
auto run_blocking(Runtime& rt, F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      rt.blocking_pool(), [f = std::move(f)]() mutable -> Task<R> { co_return f(); }, asio::use_awaitable);
}

// Awaits `task` on `ex` (a strand, typically) and resumes on the caller's
// executor. The caller's cancellation (the losing side of `a || b`, a time
// limit) reaches the task through a signal of our own, emitted on `ex`:
// co_spawn's own forwarding hands `ex` a bare pointer to a signal that lives
// in the caller's slot, and a wait ending at that moment frees it before
// `ex` uses it.
namespace detail {
// The result in an optional: a spawned task's result type must have a
// default value, which a wait's variant of results often lacks.
template <class T>
Task<std::optional<T>> boxed(Task<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}
// Out of line: Qt, which some includers use, defines the signal's method
// name as a macro.
void cancel_through(asio::cancellation_signal& signal, asio::cancellation_type type);
}  // namespace detail

template <class T>
Task<T> run_on(Executor ex, Task<T> task) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto state = co_await asio::this_coro::cancellation_state;
  if (auto slot = state.slot(); slot.is_connected()) {
    // The handler goes with this frame's slot when it resumes; what it
    // posted holds the signal.
    slot.assign([ex, signal](asio::cancellation_type type) {
      asio::post(ex, [signal, type] { detail::cancel_through(*signal, type); });
    });
  }
  auto token = asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(ex, std::move(task), token);
  } else {
    auto result = co_await asio::co_spawn(ex, detail::boxed(std::move(task)), token);
    co_return std::move(*result);
  }
}

// Awaits `task` on a strand of its own. A wait on several operations at once
// (`a || b`, `a && b`) runs each on the executor it is awaited on; on the
// runtime's many threads two of them then run at the same time, and the one
// that ends first cancels the others while a thread of theirs may be putting
// a new handler into the very cancellation slot it emits on (a handler freed
// under its caller). On a strand the operations, their completions and their
// cancellations take turns. Await every such wait through this.
template <class T>
Task<T> on_strand(Task<T> task) {
  co_return co_await run_on(asio::make_strand(co_await asio::this_coro::executor), std::move(task));
}

// Awaits `task` with a deadline. Empty when the deadline passed first; the
// task is then cancelled at its next cancellable wait.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Boxed, because `||` splices a task's own variant result into its
  // variant of sides: every alternative but the first would read as the
  // timer's.
  auto result = co_await on_strand(detail::boxed(std::move(task)) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return std::nullopt;
}

// The void form: true when the task finished in time.
Task<bool> with_timeout(Task<void> task, std::chrono::steady_clock::duration limit);

}  // namespace tavix
