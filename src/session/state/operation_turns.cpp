/*
 * Moves each kind's turn from one holder to the next on the strand. A wait enters through
 * `arrive`, which grants it at once or queues it; releasing a `Turn` posts `hand_on`, which grants
 * the front waiter or marks the kind free. `then` starts the same kind of wait for a second
 * operation, sharing the first turn's queues.
 */
#include "session/state/operation_turns.hpp"

#include <algorithm>
#include <string>

#include "base/check.hpp"

namespace tavix::session {

std::string_view operation_name(Operation kind) {
  switch (kind) {
    case Operation::join: return "join";
    case Operation::microphone: return "microphone";
    case Operation::camera: return "camera";
    case Operation::share: return "share";
    case Operation::share_audio: return "share audio";
    case Operation::audio_devices: return "audio devices";
  }
  return "unknown";
}

void Turn::release() {
  if (!queues_) return;
  // Emptying this turn first makes a second `release()`, or the destructor after it, post nothing.
  auto queues = std::move(queues_);
  // Copied out because the lambda below takes `queues` by move.
  const auto strand = queues->strand;
  asio::post(strand, [queues = std::move(queues), kind = kind_] { queues->hand_on(kind); });
}

namespace {

// A free coroutine with its own copy of the pointer, so the wait does not refer to the `Turn` that
// started it.
Task<Turn> await_turn(std::shared_ptr<detail::TurnQueues> queues, Operation kind) {
  co_return co_await detail::async_turn(std::move(queues), kind, asio::use_awaitable);
}

}  // namespace

Task<Turn> Turn::then(Operation next) const {
  // Checked here, at the call, not when the task first runs.
  TAVIX_CHECK_MSG(owns(), "a nested turn is taken under a held one");
  TAVIX_CHECK_MSG(kind_ == Operation::join && next != Operation::join,
                  std::string("the ") + std::string(operation_name(next)) + " turn is taken under the " +
                      std::string(operation_name(kind_)) + " turn; only a join's turn comes first");
  return await_turn(queues_, next);
}

namespace detail {

void TurnQueues::arrive(Operation kind, std::shared_ptr<TurnWaiter> waiter) {
  TAVIX_CHECK(strand.running_in_this_thread());
  auto& queue = kinds[static_cast<std::size_t>(kind)];
  if (queue.held) {
    queue.waiting.push_back(std::move(waiter));
    return;
  }
  queue.held = true;
  waiter->grant(Turn(shared_from_this(), kind));
}

void TurnQueues::hand_on(Operation kind) {
  TAVIX_CHECK(strand.running_in_this_thread());
  auto& queue = kinds[static_cast<std::size_t>(kind)];
  TAVIX_CHECK(queue.held);
  if (queue.waiting.empty()) {
    queue.held = false;
    return;
  }
  // `held` stays true through the handover, so a new arrival queues instead of overtaking. With B
  // and C waiting, one call grants B, the next grants C, and a third clears `held`.
  auto next = std::move(queue.waiting.front());
  queue.waiting.pop_front();
  next->grant(Turn(shared_from_this(), kind));
}

void TurnQueues::leave(Operation kind, const std::shared_ptr<TurnWaiter>& waiter) {
  TAVIX_CHECK(strand.running_in_this_thread());
  auto& waiting = kinds[static_cast<std::size_t>(kind)].waiting;
  auto found = std::find(waiting.begin(), waiting.end(), waiter);
  // A waiter no longer queued was already granted; refusing it too would complete it twice.
  if (found == waiting.end()) return;
  waiting.erase(found);
  waiter->refuse();
}

Turn TurnQueues::try_take(Operation kind) {
  TAVIX_CHECK(strand.running_in_this_thread());
  auto& queue = kinds[static_cast<std::size_t>(kind)];
  if (queue.held) return Turn();
  queue.held = true;
  return Turn(shared_from_this(), kind);
}

}  // namespace detail
}  // namespace tavix::session
