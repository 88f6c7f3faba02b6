#pragma once
// How one engine completion travels from an engine thread to the task that
// waits for it: the task creates a channel for exactly one result and hands
// the sending end, boxed, to the native operation. The engine's thread sends
// the result (a blocking send for created offers and answers, a send that
// never waits for the rest). When the box is destroyed, by the entry point
// after its send or by the native side without one, the channel closes, and
// a waiter that got nothing sees the operation as cancelled.

#include <memory>
#include <optional>
#include <string_view>

#include "base/channel.hpp"
#include "rtc/bindings/handle.hpp"

namespace tavix::rtc {

// True on a worker thread of the io_context behind `executor`.
bool running_in(const Executor& executor);

template <class T>
class ResultSender {
 public:
  ResultSender(Executor executor, std::shared_ptr<BoundedChannel<T>> channel)
      : executor_(std::move(executor)), channel_(std::move(channel)) {}
  ResultSender(ResultSender&&) = default;
  ~ResultSender() {
    if (channel_) channel_->close();
  }

  // For results sent once: the channel has room for one, so this never waits.
  // A waiter that has gone leaves the value to be dropped with the channel.
  void send(T value) { channel_->try_send(std::move(value)); }

  // Parks the calling (engine) thread until the value is queued. Never on a
  // runtime worker: that thread would wait on itself.
  void blocking_send(T value) {
    if (running_in(executor_)) fatal("blocking send on a worker thread of the asynchronous runtime");
    channel_->blocking_send(std::move(value));
  }

 private:
  Executor executor_;
  std::shared_ptr<BoundedChannel<T>> channel_;
};

// A context box holding one sending end. `Base` is the native context type.
template <class Base, class T>
struct ResultBox final : Base {
  explicit ResultBox(ResultSender<T> s) : sender(std::move(s)) {}
  ResultSender<T> sender;
};

// The box's sending end; any other content is a fatal error naming the
// entry point.
template <class T, class Base>
ResultBox<Base, T>& open_box(std::unique_ptr<Base>& box, std::string_view entry_point) {
  auto* typed = dynamic_cast<ResultBox<Base, T>*>(box.get());
  if (!typed) fatal(std::string(entry_point) + ": unexpected context value");
  return *typed;
}

// The channel and the sending end for one result of type T.
template <class T>
struct OneResult {
  std::shared_ptr<BoundedChannel<T>> channel;
  ResultSender<T> sender;
};

template <class T>
OneResult<T> make_one_result(Executor executor) {
  auto channel = std::make_shared<BoundedChannel<T>>(executor, 1);
  return OneResult<T>{channel, ResultSender<T>(executor, channel)};
}

}  // namespace tavix::rtc
