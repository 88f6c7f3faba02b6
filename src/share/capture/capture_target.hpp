#pragma once
// Target tokens: every shareable top-level window and every display gets a
// 32-bit token, the `windowId` that commands, events, track names and remote
// participants see. Only this process turns a token back into an X window id
// or a monitor, here.
//
// A token names one target for as long as it is registered. Once released or
// reissued it is stale and is not handed out again before the counter has
// passed through every other non-zero value, so input that still carries an
// old token never reaches another window.
//
// All operations lock the registry for their whole duration and are safe
// from any thread; none calls out while holding the lock.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/expected.hpp"
#include "platform/input/target_kind.hpp"

namespace tavix::capture {

// An X window id, or a monitor's RandR name atom for a display.
using NativeHandle = std::uint64_t;

struct CaptureTargetKey {
  NativeHandle handle = 0;
  std::uint32_t owner_pid = 0;  // 0 for a display
  bool is_display = false;
  friend bool operator==(const CaptureTargetKey&, const CaptureTargetKey&) = default;
};

struct CaptureTarget {
  platform::input::TargetKind kind = platform::input::TargetKind::window;
  std::uint32_t display_ordinal = 0;  // displays only: 1 for the first one registered, then 2, …
  CaptureTargetKey key;
};

struct CaptureTargetError {
  enum class Kind { NullHandle, UnknownOrStale, Exhausted };
  Kind kind = Kind::NullHandle;
  std::uint32_t token = 0;  // UnknownOrStale only
  std::string text() const;
};

class CaptureTargetRegistry {
 public:
  expected<std::uint32_t, CaptureTargetError> register_window(NativeHandle handle, std::uint32_t owner_pid);
  expected<std::uint32_t, CaptureTargetError> register_display(NativeHandle monitor);
  expected<CaptureTarget, CaptureTargetError> resolve(std::uint32_t token) const;
  bool release(std::uint32_t token);
  // Moves a registered window to a fresh token (the old one turns stale).
  // Refused (false) while an earlier notice is untaken, for unknown tokens
  // and for displays.
  std::pair<bool, std::uint32_t> reissue(std::uint32_t token);
  // Reads and clears the notice: true and the new token only when a notice
  // was pending for `token`.
  std::pair<bool, std::uint32_t> take_reissue_notice(std::uint32_t token);

  // Test seams for the counters' wrap-around.
  void set_next_token_for_testing(std::uint32_t next);
  void set_next_display_ordinal_for_testing(std::uint32_t next);

 private:
  struct KeyHash {
    std::size_t operator()(const CaptureTargetKey& k) const noexcept;
  };
  expected<std::uint32_t, CaptureTargetError> allocate();

  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, CaptureTarget> forward_;
  std::unordered_map<CaptureTargetKey, std::uint32_t, KeyHash> reverse_;
  std::uint32_t next_token_ = 1;
  std::uint32_t next_display_ordinal_ = 1;
  bool notice_pending_ = false;
  std::uint32_t notice_old_ = 0;
  std::uint32_t notice_new_ = 0;
};

// The process-wide registry, created empty on first use.
CaptureTargetRegistry& capture_targets();

}  // namespace tavix::capture
