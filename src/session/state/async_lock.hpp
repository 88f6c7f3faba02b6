#pragma once
// An asynchronous mutex for tasks on the runtime: `co_await lock()` waits
// without blocking a thread and gives a guard that releases on destruction.
// Waiters are served in arrival order. Never take a std::mutex first and
// then wait on one of these.

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>

#include "base/runtime.hpp"

namespace tavix::session {

class AsyncLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = other.owner_;
        other.owner_ = nullptr;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() {
      if (owner_ != nullptr) owner_->unlock();
      owner_ = nullptr;
    }
    bool owns() const { return owner_ != nullptr; }

   private:
    AsyncLock* owner_ = nullptr;
  };

  explicit AsyncLock(Executor executor) : slot_(std::move(executor), 1) {}

  Task<Guard> lock() {
    co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Guard(this);
  }

  // A guard, or an empty one when the lock is held.
  Guard try_lock() {
    if (slot_.try_send(boost::system::error_code{})) return Guard(this);
    return Guard();
  }

 private:
  void unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace tavix::session
