#include "rtc/rtc_engine/debouncer.hpp"

#include <mutex>

#include "base/cancellation.hpp"

namespace tavix::rtc_engine {

struct Debouncer::State {
  std::mutex mutex;
  bool ended = false;      // guarded by mutex
  bool cancelled = false;  // guarded by mutex
  CancellationToken wake;  // guarded by mutex; replaced on every trigger

  // Ends the current wait early.
  void poke(bool cancel) {
    CancellationToken old;
    {
      std::lock_guard lock(mutex);
      if (cancel) cancelled = true;
      old = wake;
      wake = CancellationToken();
    }
    old.cancel();
  }
};

Debouncer& Debouncer::operator=(Debouncer&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

Debouncer::~Debouncer() { cancel(); }

void Debouncer::cancel() {
  if (state_) state_->poke(true);
}

bool Debouncer::call() {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ended) return false;
  }
  state_->poke(false);
  return true;
}

namespace {
Task<void> debounce_task(std::shared_ptr<Debouncer::State> state, std::chrono::steady_clock::duration interval,
                         std::function<Task<void>()> job) {
  for (;;) {
    CancellationToken wake;
    {
      std::lock_guard lock(state->mutex);
      if (state->cancelled) {
        state->ended = true;
        co_return;
      }
      wake = state->wake;
    }
    bool quiet = co_await wake.sleep_for(interval);
    std::lock_guard lock(state->mutex);
    if (state->cancelled) {
      state->ended = true;
      co_return;
    }
    if (quiet) break;
  }
  // Triggers keep succeeding while the job runs: they are absorbed by it.
  co_await job();
  std::lock_guard lock(state->mutex);
  state->ended = true;
}
}  // namespace

Debouncer debounce(Executor ex, std::chrono::steady_clock::duration interval, std::function<Task<void>()> job) {
  auto state = std::make_shared<Debouncer::State>();
  asio::co_spawn(ex, debounce_task(state, interval, std::move(job)), asio::detached);
  return Debouncer(state);
}

}  // namespace tavix::rtc_engine
