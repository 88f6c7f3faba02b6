#pragma once
// Channels between tasks and threads, over Asio's concurrent channels.
//
// `UnboundedChannel<T>`: send never waits and never fails while open (engine
// event fan-out, room events). `BoundedChannel<T>`: a fixed capacity; a task
// awaits room with `send`, a foreign thread may wait with `blocking_send`
// (engine SDP completions), and `try_send` refuses when full.
//
// Closing refuses further sends but keeps what was sent: receivers drain the
// queued values and then get nullopt.

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <future>
#include <limits>
#include <optional>

#include "base/runtime.hpp"

namespace tavix {

namespace detail {

// The payload is optional so that an empty value can travel as the end
// marker behind the last real value; Asio's own close() would drop the queue.
template <class T>
class ChannelCore {
 public:
  ChannelCore(Executor ex, std::size_t capacity) : ch_(ex, capacity) {}

  bool try_send(T value) {
    if (closed_.load()) return false;
    return ch_.try_send(boost::system::error_code{}, std::optional<T>(std::move(value)));
  }

  Task<bool> send(T value) {
    if (closed_.load()) co_return false;
    auto [ec] = co_await ch_.async_send(boost::system::error_code{}, std::optional<T>(std::move(value)),
                                        asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  bool blocking_send(T value) {
    if (closed_.load()) return false;
    std::optional<T> item(std::move(value));
    // With room (or a waiting receiver) the value is queued at once, without
    // a runtime worker: the workers may all be busy waiting on this very
    // thread. A failed try_send leaves `item` untouched.
    if (ch_.try_send(boost::system::error_code{}, std::move(item))) return true;
    std::promise<bool> done;
    auto result = done.get_future();
    ch_.async_send(boost::system::error_code{}, std::move(item),
                   [&done](boost::system::error_code ec) { done.set_value(!ec); });
    return result.get();
  }

  Task<std::optional<T>> receive() {
    auto [ec, value] = co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !value) {
      ch_.close();  // later receives end at once
      co_return std::nullopt;
    }
    co_return std::move(value);
  }

  std::optional<T> try_receive() {
    std::optional<T> out;
    ch_.try_receive([&](boost::system::error_code ec, std::optional<T> v) {
      if (!ec && v) out = std::move(v);
      else ch_.close();
    });
    return out;
  }

  void close() {
    if (closed_.exchange(true)) return;
    // Queued behind every value already sent; waits for room if full.
    ch_.async_send(boost::system::error_code{}, std::optional<T>{}, [](boost::system::error_code) {});
  }

  bool is_open() const { return !closed_.load(); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)> ch_;
  std::atomic<bool> closed_{false};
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
