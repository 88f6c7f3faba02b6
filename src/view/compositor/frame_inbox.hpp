#pragma once
// The newest decoded frame of each remote window, waiting for the
// compositor's tick. Windows are served in the order their first waiting
// frame arrived; a newer frame replaces a waiting one unseen.

#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "view/compositor/types.hpp"

namespace tavix::compositor {

class FrameInbox {
 public:
  FrameInbox();
  ~FrameInbox();
  FrameInbox(const FrameInbox&) = delete;
  FrameInbox& operator=(const FrameInbox&) = delete;

  // Any thread (the window streams). A frame for a window with none waiting
  // rings the arrival bell.
  void put(const WindowKey& key, DecodedFrame frame);
  // The arrival bell: a descriptor that polls readable while a frame has
  // arrived since the last `clear_arrivals` (-1 when none could be made).
  // The compositor thread waits on it beside its tick, so a frame is shown
  // when it comes instead of up to a tick later.
  int arrival_fd() const { return bell_; }
  void clear_arrivals();
  // Every waiting frame, the longest-waiting window first. Frames put while
  // the caller works on these wait for its next call.
  std::vector<std::pair<WindowKey, DecodedFrame>> take_all();
  void remove(const WindowKey& key);
  void clear();
  std::size_t waiting() const;

 private:
  int bell_ = -1;
  mutable std::mutex mutex_;
  std::deque<WindowKey> order_;
  std::unordered_map<WindowKey, DecodedFrame, WindowKeyHash> frames_;
};

// The process's inbox.
FrameInbox& frame_inbox();

}  // namespace tavix::compositor
