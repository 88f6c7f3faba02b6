#pragma once
// The one thread the injector's core runs on. A public call runs its work
// there while its caller waits; whatever the work must ask of the layers
// above (the hooks) it hands back to run on the caller's own thread, inside
// that wait, so that what a hook reads of its thread (the injection job it
// stands for) is the caller's. Between calls a tick runs every period.
//
// Thread: `call` from any thread; `on_caller` from the core thread; `start`
// and `stop` from the owner.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace tavix::platform::input {

class CoreThread {
 public:
  CoreThread() = default;
  // Stops the thread if the owner did not.
  ~CoreThread();
  CoreThread(const CoreThread&) = delete;
  CoreThread& operator=(const CoreThread&) = delete;

  void start(const char* name, std::chrono::milliseconds period, std::function<void()> tick);
  // Runs what was posted, then ends the thread and joins it.
  void stop();

  // Runs `work` on the core thread (at once when already there) and returns
  // once it has run; an exception it throws comes out here.
  void call(const std::function<void()>& work);
  // From the work of a call: runs `f` on that call's thread and returns
  // once it has run. Outside a call (the tick), runs it here.
  void on_caller(const std::function<void()>& f);

 private:
  struct Call {
    const std::function<void()>* work = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    const std::function<void()>* handed_back = nullptr;
    bool done = false;
    std::exception_ptr error;
  };

  void run(std::chrono::milliseconds period, std::function<void()> tick);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Call*> queue_;
  bool stopping_ = false;
  std::thread thread_;
  Call* current_ = nullptr;  // the core thread's own
};

}  // namespace tavix::platform::input
