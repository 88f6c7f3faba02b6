#pragma once
// The newest decoded frame of each remote window, waiting for the
// compositor's tick. Windows are served in the order their first waiting
// frame arrived; a newer frame replaces a waiting one unseen.

#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compositor/types.hpp"

namespace tavix::compositor {

class FrameInbox {
 public:
  // Any thread (the window streams).
  void put(const WindowKey& key, DecodedFrame frame);
  // Every waiting frame, the longest-waiting window first. Frames put while
  // the caller works on these wait for its next call.
  std::vector<std::pair<WindowKey, DecodedFrame>> take_all();
  void remove(const WindowKey& key);
  void clear();
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::deque<WindowKey> order_;
  std::unordered_map<WindowKey, DecodedFrame, WindowKeyHash> frames_;
};

// The process's inbox.
FrameInbox& frame_inbox();

}  // namespace tavix::compositor
