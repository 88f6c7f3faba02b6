#pragma once
// Plane buffers of decoded frames, used again instead of allocated anew for
// every frame. Each shown frame is three plane copies (3 MiB at 1080p); made
// afresh, they came from whichever runtime worker ran the window's stream
// and went back to the allocator on the compositor's thread, and the
// allocator's per-thread arenas kept hundreds of MiB of such blocks mapped.
// The window streams take their planes here, and the inbox and the
// compositor give a frame's planes back when they drop it. Viewing two
// 1080p windows (tavix_glass_live_bench, flat content, three runs with and
// two without), the viewer's anonymous memory came to 295-303 MiB with this
// pool and the decoder's, 350-361 MiB without; MALLOC_ARENA_MAX=2 on top of
// the pools, 219 MiB.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "view/compositor/types.hpp"

namespace tavix::compositor {

class PlanePool {
 public:
  // At most this many bytes wait idle; beyond it a given buffer is freed.
  static constexpr std::size_t kIdleLimit = 64u << 20;

  // An empty buffer that holds `bytes` without growing: the smallest idle
  // one that does, else a new one. Any thread.
  std::vector<std::uint8_t> take(std::size_t bytes);
  // The planes of a frame that is done with. Any thread.
  void give(DecodedFrame&& frame);
  void give(std::vector<std::uint8_t>&& plane);
  std::size_t idle_bytes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> idle_;  // under mutex_
  std::size_t idle_bytes_ = 0;                   // under mutex_
};

// The process's pool.
PlanePool& plane_pool();

}  // namespace tavix::compositor
