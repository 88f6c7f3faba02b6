/*
 * Decides when a stream drops to low quality and when it tries high again. Frames and ticks feed
 * the same fields: a frame confirms a pending high request, and a tick measures silence or time
 * spent on low and returns the step to take.
 */
#include "view/subscriber/quality.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace tavix::subscriber {
namespace {

// Fractions are cut off, so 4.9 s of silence counts as 4 and is not yet a stall.
std::uint64_t whole_seconds(MonoTime from, MonoTime to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

std::uint32_t saturating_add(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

constexpr std::uint64_t kStallSeconds = 5;

}  // namespace

void QualityMachine::on_frame(MonoTime now) {
  got_first_frame = true;
  last_frame_at = now;
  if (on_low) frames_on_low = saturating_add(frames_on_low);
  if (high_pending) {
    high_pending = false;
    failures = 0;
  }
}

// Restarts the silence clock, so time without frames before this call is not taken for a stall.
void QualityMachine::on_visible_again(MonoTime now) {
  last_frame_at = now;
  on_low = false;
  high_pending = false;
  low_since.reset();
  high_requested_at.reset();
}

std::uint64_t QualityMachine::seconds_on_low(MonoTime now) const {
  return low_since ? whole_seconds(*low_since, now) : 0;
}

QualityStep QualityMachine::on_tick(MonoTime now) {
  if (!got_first_frame) return QualityStep::none;
  MonoTime since = last_frame_at;
  // A new high request gets its own full 5 s, however old the last frame is.
  if (high_requested_at && *high_requested_at > since) since = *high_requested_at;
  const std::uint64_t silence = whole_seconds(since, now);
  bool stall = false, probe = false;
  if (!on_low) {
    stall = silence >= kStallSeconds;
  } else if (low_since) {
    const std::uint64_t on = seconds_on_low(now);
    // After failed attempts the wait grows: 60 s after one, 120 s from the second on.
    if (failures == 0) probe = on >= (frames_on_low == 0 ? 4u : 10u);
    else probe = on >= (30u << std::min<std::uint32_t>(failures, 2));
  }
  if (stall) {
    failures = high_pending ? saturating_add(failures) : 0;
    high_requested_at.reset();
    frames_on_low = 0;
    downgraded = true;
    on_low = true;
    high_pending = false;
    low_since = now;
    return QualityStep::to_low;
  }
  if (probe) {
    high_pending = true;
    high_requested_at = now;
    on_low = false;
    low_since.reset();
    return QualityStep::to_high;
  }
  return QualityStep::none;
}

}  // namespace tavix::subscriber
