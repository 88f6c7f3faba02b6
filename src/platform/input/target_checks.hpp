#pragma once
// The checks that keep remote input on the shared target: the window is
// there, shown, of the process the registry recorded and of our uid; the
// point falls on it (or a dialog, menu or overlay of it) and never on one
// of our own windows; keys and text go neither into our own windows nor
// into a focused password field.
//
// Thread: the injector's, one call at a time.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "platform/input/window_tree.hpp"

namespace tavix::platform::input {

// The effective uid of a process, from /proc.
Result<std::uint32_t> process_uid(std::uint32_t pid);

class TargetChecks {
 public:
  // `focused_element_check`: as the hook of that name; unset, the
  // program's focused accessible (AT-SPI) decides.
  TargetChecks(WindowTree& tree, std::function<std::optional<std::string>(std::uint32_t pid)> focused_element_check);

  std::uint32_t own_pid() const { return own_pid_; }

  // The window is viewable, not hidden, its client's pid is the registry's
  // (and the expected one when `pid_check`) and its uid is ours.
  Result<void> window_identity(WindowId w, std::uint32_t registry_pid, bool pid_check, std::int32_t expected);
  // The point is on `window`, a dialog or menu of its process, or the
  // share's overlay (0 for none).
  Result<void> point_owner(Point p, WindowId window, std::uint32_t pid, WindowId overlay);
  // On a display share only our own windows are off limits, but for the
  // share's overlay.
  Result<void> not_own_window(Point p, WindowId overlay);
  Result<void> foreground_integrity(std::uint32_t pid);
  // Keys and text go where the keyboard focus is: never into our windows.
  Result<void> focus_not_ours();
  // The focused control of the target's program refuses keys and text when
  // it is a password field; a program without an accessible tree passes.
  Result<void> focused_control(std::uint32_t pid);

 private:
  WindowTree& tree_;
  std::function<std::optional<std::string>(std::uint32_t)> focused_element_check_;
  std::uint32_t own_pid_;
  std::uint32_t own_uid_;
};

}  // namespace tavix::platform::input
