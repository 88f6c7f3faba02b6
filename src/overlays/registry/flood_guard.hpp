#pragma once
// A receiver's guard against one participant flooding a topic: a token bucket
// per authenticated sender, checked before the packet is decoded. Dropped
// packets are counted and reported in at most one DEBUG line a second;
// nothing is coalesced or queued.
//
// Owned by one receiver task, so it needs no lock.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/rate_limiter.hpp"

namespace tavix::overlays::registry {

class FloodGuard {
 public:
  FloodGuard(double per_second, double burst, std::string_view log_target, std::string_view what, Clocks& clocks);
  // False: drop the packet.
  bool admit(std::string_view sender);
  std::uint64_t dropped_total() const { return dropped_total_; }

 private:
  Clocks& clocks_;
  RateLimiter limiter_;
  SenderSweep sweep_;
  std::string target_;
  std::string what_;
  std::uint64_t dropped_since_line_ = 0;
  std::uint64_t dropped_total_ = 0;
  bool logged_once_ = false;
  MonoTime last_line_{};
};

}  // namespace tavix::overlays::registry
