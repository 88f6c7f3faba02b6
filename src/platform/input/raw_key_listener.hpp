#pragma once
// The host's own held keys: XInput 2 raw key events of every device, on a
// connection and a thread of their own, and which keys the devices other
// than XTest's (our own input's) hold down.
//
// Thread: `held` and `ready` from any thread; `start` from the owner.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/wake_thread/wake_thread.hpp"

namespace tavix::platform::input {

class RawKeyListener {
 public:
  RawKeyListener() = default;
  // Wakes and joins the thread.
  ~RawKeyListener() { thread_.join(); }
  RawKeyListener(const RawKeyListener&) = delete;
  RawKeyListener& operator=(const RawKeyListener&) = delete;

  // Starts listening on `display_name` (empty: $DISPLAY); false if the
  // thread could not be made.
  bool start(std::string display_name);
  // Whether a non-XTest device holds the keycode's key down now.
  bool held(std::uint32_t keycode) const;
  // Whether the listener's selection has taken effect.
  bool ready() const { return ready_.load(); }

 private:
  void run();

  std::string display_name_;
  WakeThread thread_;
  std::atomic<bool> ready_{false};
  // Written by the listener thread, read by any.
  mutable std::mutex mutex_;
  std::map<int, std::set<std::uint32_t>> held_by_device_;
  std::set<int> xtest_devices_;
};

}  // namespace tavix::platform::input
