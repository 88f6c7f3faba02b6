#pragma once
// The capture choices the sharer made for a target's next share: a frame
// rate and whether the cursor is drawn into the video. The session keeps
// one set; the share start reads them, and a failed start or the share's
// stop forgets them. A choice made without a share waits for the next one,
// in whichever room that is.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

namespace tavix::share_priority {

class CaptureChoices {
 public:
  // 30 for a window without a rate of its own.
  std::uint32_t fps(std::uint32_t window_id) const;
  bool cursor_in_video(std::uint32_t window_id) const;
  void set_fps(std::uint32_t window_id, std::uint32_t fps);
  void set_cursor_in_video(std::uint32_t window_id, bool enabled);
  void forget(std::uint32_t window_id);
  // Gives `window_id` the choices a share of its target had under an earlier
  // id (the rejoin after a lost connection shares the target again under a
  // new one). A rate of 30, the default, keeps no entry.
  void restore(std::uint32_t window_id, std::uint32_t fps, bool cursor_in_video);

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::uint32_t> fps_;
  std::set<std::uint32_t> cursor_in_video_;
};

}  // namespace tavix::share_priority
