#pragma once
// A thread of its own that waits on one descriptor (an X connection's) and a
// wake pipe: the owner wakes it to stop it or to hand it work, without
// touching the connection the thread reads.
//
// Thread: `wake` from any thread; `wait` from the started thread only;
// `open`, `start` and `join` from the owner.

#include <functional>
#include <thread>

namespace tavix::platform {

class WakeThread {
 public:
  WakeThread() = default;
  // Wakes and joins the thread.
  ~WakeThread();
  WakeThread(const WakeThread&) = delete;
  WakeThread& operator=(const WakeThread&) = delete;

  // Makes the wake pipe; false if it could not.
  bool open();
  // Runs `body` on a thread named `name` (at most 15 characters).
  void start(const char* name, std::function<void()> body);

  struct Waited {
    bool woken = false;   // `wake` was called (what it wrote is read)
    bool closed = false;  // the descriptor hung up or failed
    bool failed = false;  // the wait itself failed
  };
  // Waits up to `timeout_ms` for `fd` to have input or for a wake.
  Waited wait(int fd, int timeout_ms);

  // Wakes the thread's wait; false if the pipe is not there.
  bool wake();
  // Wakes the thread and waits for it to end.
  void join();

 private:
  std::thread thread_;
  int pipe_[2] = {-1, -1};
};

}  // namespace tavix::platform
