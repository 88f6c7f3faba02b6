/*
 * Gives each packet an admit or drop verdict from its sender and the monotonic time, and folds
 * drops into a count that starts again at zero after a written line.
 */
#include "overlays/registry/flood_guard.hpp"

#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace tavix::overlays::registry {

FloodGuard::FloodGuard(double per_second, double burst, std::string_view log_target, std::string_view what,
                       Clocks& clocks)
    : clocks_(clocks), limiter_(per_second, burst), sweep_(clocks.mono_now()), target_(log_target), what_(what) {}

bool FloodGuard::admit(std::string_view sender) {
  const MonoTime now = clocks_.mono_now();
  if (limiter_.try_acquire(sender, now)) {
    sweep_.maybe_sweep(limiter_, now);
    return true;
  }
  ++dropped_since_line_;
  ++dropped_total_;
  // A first drop at 0 s logs 1; after 40 more by 0.9 s, a drop at 1.0 s logs 41.
  if (!logged_once_ || now - last_line_ >= std::chrono::seconds(1)) {
    TAVIX_DEBUG(target_, "{}: dropped {} packet(s) over the per-sender rate, the last from '{}'", what_,
                dropped_since_line_, logging::neutralize(sender));
    logged_once_ = true;
    last_line_ = now;
    dropped_since_line_ = 0;
  }
  return false;
}

}  // namespace tavix::overlays::registry
