#pragma once
// A debounce task: its job runs once no trigger has come for the interval.
// The handle triggers it; dropping the handle cancels a task still waiting.

#include <chrono>
#include <functional>
#include <memory>

#include "base/runtime.hpp"

namespace tavix::rtc_engine {

class Debouncer {
 public:
  struct State;
  explicit Debouncer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Debouncer(Debouncer&&) noexcept = default;
  Debouncer& operator=(Debouncer&& other) noexcept;
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;
  ~Debouncer();

  // Restarts the wait. False once the task has ended (its job is done, or it
  // was cancelled); a trigger while the job runs is absorbed.
  bool call();

 private:
  void cancel();
  std::shared_ptr<State> state_;
};

// Spawns the debounce task of `job` on `ex`.
Debouncer debounce(Executor ex, std::chrono::steady_clock::duration interval, std::function<Task<void>()> job);

}  // namespace tavix::rtc_engine
