#pragma once
// A cancellation token shared by a task and whoever may stop it. Cancelling is
// sticky and idempotent; callbacks run once, on the cancelling thread (or at
// once when registered after cancellation). Children are cancelled with their
// parent but can also be cancelled alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/runtime.hpp"

namespace tavix {

class CancellationToken {
 public:
  CancellationToken();

  void cancel();
  bool is_cancelled() const;

  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();  // unregisters; the callback will not run after this returns
    void reset();     // the same, early

   private:
    friend class CancellationToken;
    std::weak_ptr<void> state_;
    std::uint64_t id_ = 0;
  };

  // Runs `callback` when the token is cancelled (immediately if it already is).
  [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;

  // A token cancelled together with this one.
  CancellationToken child() const;

  // Completes when the token is cancelled.
  Task<void> wait() const;

  // Sleeps for `d`; false when cancelled first.
  Task<bool> sleep_for(std::chrono::steady_clock::duration d) const;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tavix
