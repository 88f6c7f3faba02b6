#pragma once
// Stopping a share. Every way a share ends (toggle, region-window close,
// capture failure, leave or switch, room loss) first takes the share's entry
// out of the session's list, so racing callers find it at most once, and
// then runs `stop_share`, which releases everything in one fixed order and
// never fails: each failed step is logged and the next one follows.
//
// Order: capture choices, screen-audio claim, the pump and metadata tasks,
// remote control, a region's share flag, the target token, the capture
// (joined on the blocking pool), the region selector's exclusion, the
// track, the window's metadata (all ten per-window tables, so viewers keep
// no stale control mode or remote-control flag), the overlay.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/expected.hpp"
#include "meeting/meeting.hpp"
#include "meeting/share_error.hpp"
#include "share/capture/capture_session.hpp"

namespace tavix::meeting {

// `app` and `session` must outlive the stop (callers await it).
Task<void> stop_share(const MeetingApp& app, session::SessionState& session, session::ShareEntry entry,
                      std::shared_ptr<session::RoomConnection> room);

// The stop by window id: finds and removes the entry, stops it, records
// `share_stopped` (user) and forgets the window's control mode.
Task<expected<void, ShareError>> stop_share_token(const MeetingApp& app, session::SessionState& session,
                                                  std::uint32_t window_id);

// Stops the capture and joins its thread on the blocking pool.
Task<void> spawn_share_capture_cleanup(Runtime& rt, std::shared_ptr<capture::CaptureHandle> capture);

// "12.5ms", "1.204s", "830ns": the largest unit that leaves an integer part
// of at least 1, up to nine fraction digits without trailing zeros.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace tavix::meeting
