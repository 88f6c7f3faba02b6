#include "base/cancellation.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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

namespace {
// A coroutine of its own, not a capturing lambda: the lambda object would be
// gone before its body resumed.
Task<void> wait_on(std::shared_ptr<asio::steady_timer> timer) {
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

// Ends when `token` is cancelled, at `deadline`, or when the caller's wait is
// cancelled (the losing side of `a || b`). The timer is touched only on a
// strand of its own: both cancellations post there. A channel receive
// cancelled from another thread, as this was before, could have the channel
// freed by the resumed waiter while the cancelling thread still walked its
// queue.
Task<void> wait_cancelled_until(const CancellationToken& token, std::chrono::steady_clock::time_point deadline) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto timer = std::make_shared<asio::steady_timer>(strand, deadline);
  // Expiring the timer rather than cancelling its wait also covers a
  // cancellation that lands before the wait has begun.
  auto expire = [strand, timer] {
    asio::post(strand, [timer] { timer->expires_at(std::chrono::steady_clock::time_point::min()); });
  };
  auto reg = token.on_cancel(expire);
  // The caller's cancellation expires the timer too, rather than reaching the
  // wait through co_spawn: co_spawn hands the strand a bare pointer to a
  // signal that goes with the spawned wait, and a wait ending at that moment
  // (the token fired, the deadline came) freed it before the strand used it.
  // The handler goes when this frame resumes; what it posted holds the timer.
  auto state = co_await asio::this_coro::cancellation_state;
  if (auto slot = state.slot(); slot.is_connected()) slot.assign([expire](asio::cancellation_type) { expire(); });
  co_await asio::co_spawn(strand, wait_on(timer),
                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}
}  // namespace

Task<void> CancellationToken::wait() const {
  if (is_cancelled()) co_return;
  co_await wait_cancelled_until(*this, std::chrono::steady_clock::time_point::max());
}

Task<bool> CancellationToken::sleep_for(std::chrono::steady_clock::duration d) const {
  if (is_cancelled()) co_return false;
  co_await wait_cancelled_until(*this, std::chrono::steady_clock::now() + d);
  co_return !is_cancelled();
}

}  // namespace tavix
