#include "base/cancellation.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <vector>

namespace tavix {

struct CancellationToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::vector<std::shared_ptr<State>> children;
  // Held while a callback of this state runs, so unregistering waits for it.
  std::recursive_mutex running;

  void cancel() {
    if (cancelled.exchange(true)) return;
    std::map<std::uint64_t, std::function<void()>> to_run;
    std::vector<std::shared_ptr<State>> kids;
    {
      std::lock_guard lock(mutex);
      to_run.swap(callbacks);
      kids.swap(children);
    }
    {
      std::lock_guard run(running);
      for (auto& [id, cb] : to_run) cb();
    }
    for (auto& k : kids) k->cancel();
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() { state_->cancel(); }
bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

CancellationToken::Registration::~Registration() { reset(); }

void CancellationToken::Registration::reset() {
  auto locked = std::static_pointer_cast<CancellationToken::State>(state_.lock());
  if (!locked) return;
  {
    std::lock_guard lock(locked->mutex);
    locked->callbacks.erase(id_);
  }
  // If a cancellation is running the callbacks right now, wait for it.
  std::lock_guard run(locked->running);
  state_.reset();
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> callback) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(callback));
      reg.state_ = std::static_pointer_cast<void>(state_);
      return reg;
    }
  }
  callback();
  return reg;
}

CancellationToken CancellationToken::child() const {
  auto kid = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      state_->children.push_back(kid);
      return CancellationToken(kid);
    }
  }
  kid->cancel();
  return CancellationToken(kid);
}

Task<void> CancellationToken::wait() const {
  if (is_cancelled()) co_return;
  // A one-slot channel rather than a timer: the signal is kept even when the
  // cancellation lands before this coroutine starts waiting.
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto signal = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
  auto reg = on_cancel([signal] { signal->try_send(boost::system::error_code{}); });
  auto [ec] = co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

Task<bool> CancellationToken::sleep_for(std::chrono::steady_clock::duration d) const {
  if (is_cancelled()) co_return false;
  bool cancelled_first = co_await with_timeout(wait(), d);
  co_return !cancelled_first && !is_cancelled();
}

}  // namespace tavix
