#pragma once
// The host's injection: replay jobs go into the X server through the
// platform injector, which is opened on first use on the session's display
// and kept for the life of the process. The injector's hooks are answered
// here: the capture-target registry and catalog name the live target, and
// the supersession check re-reads the job's cancellation and its grant
// before any synthesized input leaves (releases of held input are exempt
// from the grant part, since they must go out after the grant ended).
//
// Without a display, or on a server that lacks XTest, XInput 2 or XKB, every
// job fails with "remote input is not available on this host".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "remote_control/sessions/service.hpp"

namespace tavix::capture {
class CaptureTargetRegistry;
class TargetCatalog;
}  // namespace tavix::capture

namespace tavix::platform::input {
struct Hooks;
struct Input;
}  // namespace tavix::platform::input

namespace tavix::remote_control::sessions {

struct HostInjectionOptions {
  // The X display to open; null: $DISPLAY.
  const char* display = nullptr;
  // The shared window's control mode (the share's metadata); unset: full
  // control.
  std::function<ShareControlMode(std::uint32_t window_id)> control_mode;
  // Null: the process-wide registry and catalog.
  capture::CaptureTargetRegistry* registry = nullptr;
  capture::TargetCatalog* catalog = nullptr;
  // Unset: logind's `LockedHint` and the target's focused accessible decide.
  std::function<bool()> session_locked;
  std::function<std::optional<std::string>(std::uint32_t pid)> focused_element_check;
  // The share's drawing overlay (0: none); unset: the overlay registry's.
  std::function<std::uint32_t(std::uint32_t window_id)> overlay_window;
};

// The fields of a message that the injector reads.
platform::input::Input injector_input(const RemoteControlMessage& message);

// The hooks the injector is opened with, answered as `host_injection`
// answers them (the app's wiring test reads which are filled).
platform::input::Hooks host_injector_hooks(RemoteControlCore& core, HostInjectionOptions options = {});

// The service's injection over the X server's.
Injection host_injection(RemoteControlCore& core, HostInjectionOptions options = {});

}  // namespace tavix::remote_control::sessions
