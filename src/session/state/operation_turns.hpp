#pragma once
// The turns of the session's long operations: a join, a microphone change, a
// camera start or stop, a share start or stop, the share audio, the audio
// devices. Each spans many waits, and two of one kind must not overlap, so
// each kind has one queue: an operation awaits its turn, holds it through its
// waits and gives it back when done, and the next in arrival order gets it.
// Kinds are independent of each other, except that a join's turn may be held
// while taking one of another kind (`Turn::then`), never the other way round.
//
// The queues belong to the session state's strand: only the strand reads or
// changes who holds a kind and who waits for it, so they need no lock. A
// caller reaches them by posting there; the strand answers by posting the
// caller's continuation to the caller's own executor, never by running it
// inline inside the strand's turn (which would hold off every other turn and
// every change of the joined room until the caller's next wait).

#include <array>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <utility>

#include "base/runtime.hpp"

namespace tavix::session {

enum class Operation : std::uint8_t { join, microphone, camera, share, share_audio, audio_devices };
inline constexpr std::size_t operation_kinds = 6;

std::string_view operation_name(Operation kind);

namespace detail {
struct TurnQueues;
}  // namespace detail

// The held turn of one kind, given back on destruction or `release()`, from
// any thread, also after the coroutine that took it has ended. Empty when
// default-made, moved from, released, or answered "busy" by a try.
class Turn {
 public:
  Turn() = default;
  Turn(Turn&& other) noexcept : queues_(std::move(other.queues_)), kind_(other.kind_) {}
  Turn& operator=(Turn&& other) noexcept {
    if (this != &other) {
      release();
      queues_ = std::move(other.queues_);
      kind_ = other.kind_;
    }
    return *this;
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { release(); }

  void release();
  bool owns() const { return queues_ != nullptr; }
  explicit operator bool() const { return owns(); }
  Operation operation() const { return kind_; }

  // Awaits a turn of `next` while this one is held. Only a join's turn may
  // be held while taking another, and only of another kind: a join awaited
  // under any other turn waits for an operation that may itself be waiting
  // for that turn, so the check ends the process at the call.
  Task<Turn> then(Operation next) const;

 private:
  friend struct detail::TurnQueues;
  Turn(std::shared_ptr<detail::TurnQueues> queues, Operation kind) : queues_(std::move(queues)), kind_(kind) {}

  std::shared_ptr<detail::TurnQueues> queues_;
  Operation kind_ = Operation::join;
};

namespace detail {

// One queued wait for a turn; completes exactly once, on the strand.
struct TurnWaiter {
  virtual ~TurnWaiter() = default;
  virtual void grant(Turn turn) = 0;
  virtual void refuse() = 0;
};

// Who holds each kind and who waits for it, in arrival order; the strand's
// alone (each member below checks that it runs there).
struct TurnQueues : std::enable_shared_from_this<TurnQueues> {
  explicit TurnQueues(asio::strand<Executor> on) : strand(std::move(on)) {}

  // Grants at once when the kind is free, else queues the waiter.
  void arrive(Operation kind, std::shared_ptr<TurnWaiter> waiter);
  // A turn was given back: the next waiter gets it, or the kind is free.
  void hand_on(Operation kind);
  // A cancelled wait leaves the queue and ends with `operation_aborted`; one
  // granted already keeps its turn, which its frame gives back when it goes.
  void leave(Operation kind, const std::shared_ptr<TurnWaiter>& waiter);
  // A turn when the kind is free, else an empty one.
  Turn try_take(Operation kind);

  struct Kind {
    bool held = false;
    std::deque<std::shared_ptr<TurnWaiter>> waiting;
  };
  const asio::strand<Executor> strand;
  std::array<Kind, operation_kinds> kinds{};
};

template <class Handler>
class TurnWaiterFor final : public TurnWaiter {
 public:
  TurnWaiterFor(Handler handler, const Executor& fallback)
      : slot_(asio::get_associated_cancellation_slot(handler)),
        executor_(
            asio::prefer(asio::get_associated_executor(handler, fallback), asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  asio::cancellation_slot slot() const { return slot_; }
  void grant(Turn turn) override { complete(boost::system::error_code{}, std::move(turn)); }
  void refuse() override { complete(asio::error::operation_aborted, Turn()); }

 private:
  // On the waiter's own executor, where its cancellation is emitted too:
  // the slot's handler goes first, then the waiter goes on.
  void complete(boost::system::error_code error, Turn turn) {
    asio::post(executor_, [slot = slot_, handler = std::move(handler_), error, turn = std::move(turn)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(error, std::move(turn));
    });
  }

  asio::cancellation_slot slot_;
  Executor executor_;
  Handler handler_;
};

template <class Token>
auto async_turn(std::shared_ptr<TurnQueues> on, Operation of, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, Turn)>(
      [](auto handler, std::shared_ptr<TurnQueues> queues, Operation kind) {
        using Waiter = TurnWaiterFor<std::decay_t<decltype(handler)>>;
        auto waiter = std::make_shared<Waiter>(std::move(handler), queues->strand.get_inner_executor());
        const auto strand = queues->strand;
        if (auto slot = waiter->slot(); slot.is_connected()) {
          // Posted behind the arrival, so the strand sees the wait first.
          slot.assign([queues, kind, weak = std::weak_ptr<TurnWaiter>(waiter)](asio::cancellation_type) {
            asio::post(queues->strand, [queues, kind, weak] {
              if (auto waiting = weak.lock()) queues->leave(kind, waiting);
            });
          });
        }
        asio::post(strand, [queues = std::move(queues), kind, waiter = std::move(waiter)]() mutable {
          queues->arrive(kind, std::move(waiter));
        });
      },
      token, std::move(on), of);
}

}  // namespace detail
}  // namespace tavix::session
