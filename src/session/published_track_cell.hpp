#pragma once
// The cell that holds a window share's current publication. The share entry
// and the share's frame pump share it; a wedged-encoder recovery swaps the
// publication inside it without stopping the share.
//
// The lock guards the three fields and is held only to copy or exchange
// them, never across a wait. Lock order: the session's state mutex, then
// this lock.

#include <cstdint>
#include <mutex>
#include <optional>

#include "publisher/publication.hpp"

namespace tavix::session {

struct PublishedTrackCell {
  std::mutex mutex;
  // None only before the share start's publication is in.
  std::optional<publisher::PublishedVideo> track;
  // What `track` was published with (its size, quality and frame rate); a
  // recovery republishes from it.
  publisher::WindowShareRequest request;
  // 0 at the share start; step + 1 after each recovery that took effect.
  std::uint32_t generation = 0;

  // A copy of the current publication, taken under the lock.
  std::optional<publisher::PublishedVideo> current() {
    std::lock_guard lock(mutex);
    return track;
  }
};

}  // namespace tavix::session
