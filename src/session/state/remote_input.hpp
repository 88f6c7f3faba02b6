#pragma once
// How long a shared window counts as under remote control: remote control's
// admission sets a deadline for a window at every input it admits, and the
// window's frame pump keeps refreshing static content quickly while the
// deadline is ahead. One process-wide table behind its own lock.

#include <chrono>
#include <cstdint>

#include "base/clock.hpp"

namespace tavix::session {

// What admission gives every admitted input.
inline constexpr std::chrono::milliseconds kRemoteInputRefresh{750};

// The window's deadline becomes now plus `duration`, replacing an earlier one.
void set_remote_input_deadline(std::uint32_t window_id, std::chrono::steady_clock::duration duration);
// Whether the window's deadline is still ahead. Every call also forgets every
// deadline that has passed, the asked window's included.
bool remote_input_deadline_active(std::uint32_t window_id);
// The same table on an injected clock, for tests.
void set_remote_input_deadline_at(std::uint32_t window_id, MonoTime deadline);
bool remote_input_deadline_active_at(std::uint32_t window_id, MonoTime now);

}  // namespace tavix::session
