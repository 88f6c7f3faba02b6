#pragma once
// Whether the desktop may take remote input: not while the session is
// locked (logind's `LockedHint`) or while another client holds a keyboard
// grab (a secure prompt), but for the target's own open menu. The answer is
// kept for 250 ms.
//
// Thread: the injector's, one call at a time.

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/input/window_tree.hpp"

namespace tavix::platform::input {

// logind's `LockedHint` of our session on the system bus
// ($DBUS_SYSTEM_BUS_ADDRESS).
bool logind_session_locked();

class SecureDesktop {
 public:
  static constexpr auto kCacheFor = std::chrono::milliseconds(250);

  // `session_locked`: unset, logind decides.
  SecureDesktop(WindowTree& tree, std::function<bool()> session_locked)
      : tree_(tree), session_locked_(std::move(session_locked)) {}

  // False while the session is locked or a grab is another client's than
  // the one of `target_pid` (0: none) with its window on top.
  bool is_default(std::uint32_t target_pid);

 private:
  using Clock = std::chrono::steady_clock;

  WindowTree& tree_;
  std::function<bool()> session_locked_;
  Clock::time_point at_{};
  bool valid_ = false;
  bool locked_ = false;
  bool grabbed_ = false;
  std::uint32_t top_pid_ = 0;
};

}  // namespace tavix::platform::input
