#pragma once
// Channels between tasks and threads, over Asio's concurrent channels.
//
// `UnboundedChannel<T>`: send never waits and never fails while open (engine
// event fan-out, room events). `BoundedChannel<T>`: a fixed capacity; a task
// awaits room with `send`, a foreign thread may wait with `blocking_send`
// (engine SDP completions), and `try_send` refuses when full.
//
// Closing refuses further sends but keeps what was sent: receivers drain the
// queued values and then get nullopt. A cancelled receive also gives nullopt
// but changes nothing: the channel stays open and keeps its values.
//
// Once the context a channel lives on is being destroyed (a runtime ending
// with work still queued, as at exit: destroying that work can drop the last
// reference to a session, which then closes its channels), every operation
// refuses at once: sends fail, receives end and close only marks the
// channel. Asio's channel is unusable by then: the context's teardown frees
// its waiting receivers but leaves it marked as having one, and the next
// send hands its value to a receiver that is no longer there.

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <optional>

#include "base/runtime.hpp"

namespace tavix {

namespace detail {

// Marks an execution context whose teardown has begun. Made right after the
// context's channel service, so the context shuts it down first: the mark is
// set before any channel's waiters are freed.
class ChannelTeardown final : public asio::execution_context::service {
 public:
  using key_type = ChannelTeardown;
  static inline asio::execution_context::id id;
  explicit ChannelTeardown(asio::execution_context& context) : asio::execution_context::service(context) {}
  bool begun() const { return begun_.load(); }

 private:
  void shutdown() override { begun_.store(true); }
  std::atomic<bool> begun_{false};
};

// The payload is optional so that an empty value can travel as the end
// marker behind the last real value; Asio's own close() would drop the queue.
template <class T>
class ChannelCore {
 public:
  ChannelCore(Executor ex, std::size_t capacity)
      : ch_(ex, capacity),
        teardown_(&asio::use_service<ChannelTeardown>(asio::query(ex, asio::execution::context))),
        capacity_(capacity) {}

  bool try_send(T value) {
    if (closed_.load() || teardown_->begun()) return false;
    if (!reserve()) return false;
    enqueue(std::optional<T>(std::move(value)));
    return true;
  }

  Task<bool> send(T value) {
    if (closed_.load() || teardown_->begun()) co_return false;
    if (reserve()) {
      enqueue(std::optional<T>(std::move(value)));
      co_return true;
    }
    // Full: wait for room.
    auto [ec] = co_await ch_.async_send(boost::system::error_code{}, std::optional<T>(std::move(value)),
                                        asio::as_tuple(asio::use_awaitable));
    if (!ec) queued_->fetch_add(1);
    co_return !ec;
  }

  bool blocking_send(T value) {
    if (closed_.load() || teardown_->begun()) return false;
    // With room the value is queued at once, without a runtime worker: the
    // workers may all be busy waiting on this very thread.
    if (reserve()) {
      enqueue(std::optional<T>(std::move(value)));
      return true;
    }
    std::promise<bool> done;
    auto result = done.get_future();
    ch_.async_send(boost::system::error_code{}, std::optional<T>(std::move(value)),
                   [&done](boost::system::error_code ec) { done.set_value(!ec); });
    const bool sent = result.get();
    if (sent) queued_->fetch_add(1);
    return sent;
  }

  Task<std::optional<T>> receive() {
    if (teardown_->begun()) co_return std::nullopt;
    auto [ec, value] = co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
    // A cancelled wait (the losing side of `a || b`, a timeout) took nothing
    // and leaves the channel as it was: the next receive waits again.
    if (ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted)
      co_return std::nullopt;
    if (ec || !value) {
      ch_.close();  // later receives end at once
      co_return std::nullopt;
    }
    queued_->fetch_sub(1);
    co_return std::move(value);
  }

  std::optional<T> try_receive() {
    std::optional<T> out;
    if (teardown_->begun()) return out;
    ch_.try_receive([&](boost::system::error_code ec, std::optional<T> v) {
      if (!ec && v) out = std::move(v);
      else ch_.close();
    });
    if (out) queued_->fetch_sub(1);
    return out;
  }

  void close() {
    if (closed_.exchange(true) || teardown_->begun()) return;
    // Queued behind every value already sent; waits for room if full.
    ch_.async_send(boost::system::error_code{}, std::optional<T>{}, [](boost::system::error_code) {});
  }

  bool is_open() const { return !closed_.load(); }

 private:
  // Takes a place for one value if the channel has room.
  bool reserve() {
    if (queued_->fetch_add(1) < static_cast<std::int64_t>(std::min<std::size_t>(capacity_, INT64_MAX))) return true;
    queued_->fetch_sub(1);
    return false;
  }
  // Queues a value that has its place. Asio's channel refuses a send while
  // it has no waiting receiver after a receive was cancelled, even with room
  // (it then behaves as if unbuffered until a receiver waits again), so the
  // value waits as a pending send then, which the next receive takes first.
  void enqueue(std::optional<T> item) {
    if (ch_.try_send(boost::system::error_code{}, std::move(item))) return;  // a failed try leaves `item` as it was
    // NOLINTNEXTLINE(bugprone-use-after-move): only a try that succeeded took it
    ch_.async_send(boost::system::error_code{}, std::move(item), [queued = queued_](boost::system::error_code ec) {
      if (ec) queued->fetch_sub(1);  // closed or destroyed under it
    });
  }

  // `ch_` first: it makes the context's channel service before the mark.
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)> ch_;
  const ChannelTeardown* teardown_;
  const std::size_t capacity_;
  std::atomic<bool> closed_{false};
  // Values sent and not yet received, counted by this class: Asio's own
  // count does not see the pending sends above.
  // Shared with the pending sends, which may end after the channel.
  std::shared_ptr<std::atomic<std::int64_t>> queued_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

}  // namespace detail

template <class T>
class UnboundedChannel : private detail::ChannelCore<T> {
 public:
  explicit UnboundedChannel(Executor ex) : detail::ChannelCore<T>(ex, std::numeric_limits<std::size_t>::max()) {}

  // False only when the channel has been closed.
  bool send(T value) { return this->try_send(std::move(value)); }
  using detail::ChannelCore<T>::receive;
  // Takes a value if one is waiting, without suspending.
  using detail::ChannelCore<T>::try_receive;
  using detail::ChannelCore<T>::close;
  using detail::ChannelCore<T>::is_open;
};

template <class T>
class BoundedChannel : private detail::ChannelCore<T> {
 public:
  BoundedChannel(Executor ex, std::size_t capacity) : detail::ChannelCore<T>(ex, capacity) {}

  // `send` waits for room (false when closed); `try_send` never waits (false
  // when full or closed); `blocking_send` is for threads outside the runtime
  // only (a runtime worker would deadlock itself).
  using detail::ChannelCore<T>::send;
  using detail::ChannelCore<T>::try_send;
  using detail::ChannelCore<T>::blocking_send;
  using detail::ChannelCore<T>::receive;
  using detail::ChannelCore<T>::try_receive;
  using detail::ChannelCore<T>::close;
  using detail::ChannelCore<T>::is_open;
};

}  // namespace tavix
