/*
 * Runs posted work and a periodic tick on one thread while callers wait for their own work. A call
 * lives on its caller's stack and is queued by pointer; its own lock and condition serve both to
 * hand a function back and to report the end. The queue's lock is dropped while work or the tick
 * runs, so other threads can post meanwhile.
 */
#include "platform/input/core_thread.hpp"

#include <pthread.h>

namespace tavix::platform::input {

CoreThread::~CoreThread() { stop(); }

void CoreThread::start(const char* name, std::chrono::milliseconds period, std::function<void()> tick) {
  thread_ = std::thread([this, period, tick = std::move(tick)]() mutable { run(period, std::move(tick)); });
  pthread_setname_np(thread_.native_handle(), name);
}

void CoreThread::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lk(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void CoreThread::call(const std::function<void()>& work) {
  // Queued from the core thread itself, the call would wait for a thread that is busy waiting.
  if (!thread_.joinable() || std::this_thread::get_id() == thread_.get_id()) {
    work();
    return;
  }
  Call c;
  c.work = &work;
  {
    std::lock_guard lk(mutex_);
    queue_.push_back(&c);
  }
  cv_.notify_all();
  std::unique_lock lk(c.mutex);
  while (true) {
    c.cv.wait(lk, [&] { return c.done || c.handed_back != nullptr; });
    if (c.handed_back != nullptr) {
      const auto* f = c.handed_back;
      lk.unlock();
      (*f)();
      lk.lock();
      // Cleared after the function has run, since this is what on_caller waits for.
      c.handed_back = nullptr;
      c.cv.notify_all();
      continue;
    }
    break;
  }
  if (c.error) std::rethrow_exception(c.error);
}

void CoreThread::on_caller(const std::function<void()>& f) {
  Call* c = current_;
  if (c == nullptr) {
    f();
    return;
  }
  std::unique_lock lk(c->mutex);
  c->handed_back = &f;
  c->cv.notify_all();
  c->cv.wait(lk, [&] { return c->handed_back == nullptr; });
}

void CoreThread::run(std::chrono::milliseconds period, std::function<void()> tick) {
  using Clock = std::chrono::steady_clock;
  auto next_tick = Clock::now() + period;
  std::unique_lock lk(mutex_);
  while (true) {
    if (queue_.empty()) {
      // The stop is looked at with an empty queue, so no caller already queued is left waiting.
      if (stopping_) break;
      cv_.wait_until(lk, next_tick, [&] { return !queue_.empty() || stopping_; });
    }
    if (!queue_.empty()) {
      Call* c = queue_.front();
      queue_.pop_front();
      lk.unlock();
      current_ = c;
      std::exception_ptr error;
      try {
        (*c->work)();
      } catch (...) {
        error = std::current_exception();
      }
      current_ = nullptr;
      {
        // Notified under the call's lock: the caller, whose stack holds
        // the call, cannot return before this is done with it.
        std::lock_guard g(c->mutex);
        c->error = error;
        c->done = true;
        c->cv.notify_all();
      }
      lk.lock();
    }
    if (Clock::now() >= next_tick) {
      lk.unlock();
      tick();
      lk.lock();
      // Counted from the end of the tick: a 10 ms period and a 4 ms tick give a start about every
      // 14 ms, and missed ticks are not made up for.
      next_tick = Clock::now() + period;
    }
  }
}

}  // namespace tavix::platform::input
