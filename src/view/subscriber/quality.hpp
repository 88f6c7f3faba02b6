#pragma once
// The subscribed-quality decisions of one window stream, apart from the
// stream so that a table with a hand-moved clock can walk them. HIGH that
// stops delivering for 5 s falls back to LOW, where the server serves the
// live lower layer; LOW probes HIGH again after 4 s (no frames on LOW) or
// 10 s (frames on LOW), and after failed probes after 60 s, then 120 s.

#include <cstdint>
#include <optional>

#include "base/clock.hpp"

namespace tavix::subscriber {

enum class QualityStep { none, to_low, to_high };

struct QualityMachine {
  explicit QualityMachine(MonoTime start) : last_frame_at(start) {}

  MonoTime last_frame_at;
  bool got_first_frame = false;
  bool on_low = false;
  bool high_pending = false;
  std::optional<MonoTime> low_since;
  std::optional<MonoTime> high_requested_at;
  std::uint32_t frames_on_low = 0;  // saturating
  std::uint32_t failures = 0;       // saturating
  bool downgraded = false;

  // A decoded frame arrived.
  void on_frame(MonoTime now);
  // The window became visible again: the stall clock restarts and the
  // stream counts as on HIGH (the subscribed quality itself is left).
  void on_visible_again(MonoTime now);
  // The 1 s tick: what to ask the server for, with the state moved on.
  QualityStep on_tick(MonoTime now);
  // Whole seconds on LOW at `now` (0 when not on LOW).
  std::uint64_t seconds_on_low(MonoTime now) const;
};

}  // namespace tavix::subscriber
