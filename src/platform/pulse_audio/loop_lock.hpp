#pragma once
// Holds a threaded main loop's lock for a scope; callbacks run with it held.

#include <pulse/thread-mainloop.h>

namespace tavix::platform::pulse_audio {

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace tavix::platform::pulse_audio
