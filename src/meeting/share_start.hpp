#pragma once
// Starting a share: one capture target (a top-level window, a display or a
// region window's rectangle) becomes the video track "tavix-window-<id>"
// with its description in the participant metadata and its three tasks
// running. Only the toggle calls it, holding the share's turn throughout.
//
// Order: checks, indicator, capture and its first frame (5 s), publication,
// metadata, control mode, tasks, commit, announcement. The close and the
// room loss do not take the share's turn, so the commit re-checks the room
// generation, the joined room and its connection, and a start that lost
// that race undoes everything it set up. Every failure, and only a
// failure, forgets the window's capture choices.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "meeting/meeting.hpp"
#include "meeting/share_error.hpp"
#include "share/capture/capture_target.hpp"

namespace tavix::meeting {

struct ShareStartRequest {
  std::uint32_t window_id = 0;
  std::optional<std::string> color;  // "#rrggbb", already resolved
  bool full_control = false;         // the page asked for fullControl
  // The share starts with its remote control locked, whatever the policy:
  // the sharer had locked it before a lost connection stopped it.
  bool remote_control_locked = false;
};

Task<expected<void, ShareError>> start_share(std::shared_ptr<const MeetingApp> app,
                                             std::shared_ptr<session::SessionState> session, ShareStartRequest request);

// "<unix ms>-<window id>-<sequence>"; the sequence starts at 0 in a process.
std::string share_instance_id(std::uint32_t window_id);
std::string share_instance_id(std::uint32_t window_id, std::chrono::system_clock::time_point now);

// "Screen <n>" for a display (0 without a number); a window's title, cut to
// 512 UTF-16 units with invalid bytes replaced; "Shared window" for an
// empty or unreadable one. `display` null: $DISPLAY.
std::string share_source_title(const capture::CaptureTarget& target, const char* display = nullptr);
// The title rules on a raw window title (none: unreadable).
std::string window_share_title(const std::optional<std::string>& raw);

}  // namespace tavix::meeting
