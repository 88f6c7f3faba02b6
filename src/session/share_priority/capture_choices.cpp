#include "session/share_priority/capture_choices.hpp"

namespace tavix::share_priority {

std::uint32_t CaptureChoices::fps(std::uint32_t window_id) const {
  std::lock_guard lock(mutex_);
  auto it = fps_.find(window_id);
  return it == fps_.end() ? 30 : it->second;
}

bool CaptureChoices::cursor_in_video(std::uint32_t window_id) const {
  std::lock_guard lock(mutex_);
  return cursor_in_video_.contains(window_id);
}

void CaptureChoices::set_fps(std::uint32_t window_id, std::uint32_t fps) {
  std::lock_guard lock(mutex_);
  fps_[window_id] = fps;
}

void CaptureChoices::set_cursor_in_video(std::uint32_t window_id, bool enabled) {
  std::lock_guard lock(mutex_);
  if (enabled) cursor_in_video_.insert(window_id);
  else cursor_in_video_.erase(window_id);
}

void CaptureChoices::forget(std::uint32_t window_id) {
  std::lock_guard lock(mutex_);
  fps_.erase(window_id);
  cursor_in_video_.erase(window_id);
}

void CaptureChoices::restore(std::uint32_t window_id, std::uint32_t fps, bool cursor_in_video) {
  std::lock_guard lock(mutex_);
  if (fps == 30) fps_.erase(window_id);
  else fps_[window_id] = fps;
  if (cursor_in_video) cursor_in_video_.insert(window_id);
  else cursor_in_video_.erase(window_id);
}

}  // namespace tavix::share_priority
