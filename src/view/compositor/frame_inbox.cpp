/*
 * Keeps at most one waiting frame per window in a map, beside a queue of keys that fixes the
 * serving order, both under one mutex. The eventfd rings just when a window goes from no frame to
 * one, so the consumer has to clear the bell before it calls take_all. Cleared afterwards, the
 * ring of a frame put in between would be lost, and later frames for that window would replace it
 * without ringing.
 */
#include "view/compositor/frame_inbox.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "view/compositor/plane_pool.hpp"

namespace tavix::compositor {

FrameInbox::FrameInbox() : bell_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FrameInbox::~FrameInbox() {
  if (bell_ >= 0) ::close(bell_);
}

// One read resets the eventfd's counter to zero however many rings it holds; being non-blocking,
// it returns at once when there were none.
void FrameInbox::clear_arrivals() {
  std::uint64_t rings = 0;
  if (bell_ >= 0) (void)::read(bell_, &rings, sizeof rings);
}

void FrameInbox::put(const WindowKey& key, DecodedFrame frame) {
  std::lock_guard lock(mutex_);
  auto it = frames_.find(key);
  if (it == frames_.end()) {
    order_.push_back(key);
    frames_.emplace(key, std::move(frame));
    if (bell_ >= 0) {
      const std::uint64_t one = 1;
      (void)::write(bell_, &one, sizeof one);
    }
  } else {
    // The waiting frame is dropped unseen; its planes serve again.
    plane_pool().give(std::exchange(it->second, std::move(frame)));
  }
}

std::vector<std::pair<WindowKey, DecodedFrame>> FrameInbox::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<WindowKey, DecodedFrame>> out;
  out.reserve(frames_.size());
  for (auto& key : order_) {
    auto it = frames_.find(key);
    if (it == frames_.end()) continue;
    out.emplace_back(std::move(key), std::move(it->second));
    frames_.erase(it);
  }
  order_.clear();
  return out;
}

void FrameInbox::remove(const WindowKey& key) {
  std::lock_guard lock(mutex_);
  if (auto it = frames_.find(key); it != frames_.end()) {
    plane_pool().give(std::move(it->second));
    frames_.erase(it);
  }
  // A key left here would be queued twice by the window's next put and would keep its old place in
  // the order.
  order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
}

void FrameInbox::clear() {
  std::lock_guard lock(mutex_);
  for (auto& [key, frame] : frames_) plane_pool().give(std::move(frame));
  frames_.clear();
  order_.clear();
}

std::size_t FrameInbox::waiting() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

FrameInbox& frame_inbox() {
  static auto* inbox = new FrameInbox;  // never destroyed, like the compositor thread
  return *inbox;
}

}  // namespace tavix::compositor
