#pragma once
// A wake-up for one task that waits, beside a timer, for work that other
// threads hand it (a frame in a queue, an event, a stop). Rings before the
// next wait count as one, and no ring is lost.
//
// It is not a bare Asio channel of one slot: after a receive is cancelled
// (the losing side of `wait() || timer`), Asio's channel refuses a send,
// room or not, until a receiver waits again. A ring in that gap went
// nowhere, the waker it used was spent, and the waiter slept until its
// timer: a viewer's window froze for its whole 1 s tick. `BoundedChannel`
// keeps such a send pending for the next receive.

#include "base/channel.hpp"
#include "base/runtime.hpp"

namespace tavix {

class Doorbell {
 public:
  explicit Doorbell(Executor ex) : bell_(std::move(ex), 1) {}

  // Any thread. A ring while one is already waiting adds nothing.
  void ring() { (void)bell_.try_send(Rung{}); }

  // Ends at the next ring (at once for one that came since the last wait),
  // or when the wait is cancelled, which leaves a later ring for the next.
  Task<void> wait() { (void)co_await bell_.receive(); }

 private:
  struct Rung {};
  BoundedChannel<Rung> bell_;
};

}  // namespace tavix
