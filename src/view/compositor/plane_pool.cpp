/*
 * Lends out byte buffers by capacity and takes them back for reuse. Taking removes a buffer from
 * the idle list and giving returns it, with idle_bytes_ following the capacities on the list; both
 * happen under one lock.
 */
#include "view/compositor/plane_pool.hpp"

#include <algorithm>

namespace tavix::compositor {

std::vector<std::uint8_t> PlanePool::take(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    auto best = idle_.end();
    // Best fit: with 1, 3 and 8 MiB idle, a request for 2 MiB gets the 3 MiB buffer and leaves the
    // largest for larger planes.
    for (auto it = idle_.begin(); it != idle_.end(); ++it)
      if (it->capacity() >= bytes && (best == idle_.end() || it->capacity() < best->capacity())) best = it;
    if (best != idle_.end()) {
      std::vector<std::uint8_t> out = std::move(*best);
      // Read from out, because the move has taken the capacity away from *best.
      idle_bytes_ -= out.capacity();
      *best = std::move(idle_.back());
      idle_.pop_back();
      return out;
    }
  }
  std::vector<std::uint8_t> out;
  out.reserve(bytes);
  return out;
}

void PlanePool::give(std::vector<std::uint8_t>&& plane) {
  if (plane.capacity() == 0) return;
  // Drops the contents but keeps the capacity, which is what the pool counts.
  plane.clear();
  std::vector<std::uint8_t> freed;  // let go of outside the lock
  {
    std::lock_guard lock(mutex_);
    if (idle_bytes_ + plane.capacity() > kIdleLimit) {
      // The smallest idle buffers go first: the next frame wants large ones.
      std::sort(idle_.begin(), idle_.end(), [](const auto& a, const auto& b) { return a.capacity() > b.capacity(); });
      // With 60 MiB idle and 8 MiB given, buffers go from the small end until at most 56 MiB
      // remain.
      while (!idle_.empty() && idle_bytes_ + plane.capacity() > kIdleLimit) {
        idle_bytes_ -= idle_.back().capacity();
        idle_.pop_back();
      }
      // Holds only when the list is empty and the plane alone exceeds kIdleLimit.
      if (idle_bytes_ + plane.capacity() > kIdleLimit) {
        freed = std::move(plane);
        return;
      }
    }
    idle_bytes_ += plane.capacity();
    idle_.push_back(std::move(plane));
  }
}

void PlanePool::give(DecodedFrame&& frame) {
  give(std::move(frame.y));
  give(std::move(frame.u));
  give(std::move(frame.v));
}

std::size_t PlanePool::idle_bytes() const {
  std::lock_guard lock(mutex_);
  return idle_bytes_;
}

PlanePool& plane_pool() {
  static auto* pool = new PlanePool;  // lives as long as the compositor thread: the process
  return *pool;
}

}  // namespace tavix::compositor
