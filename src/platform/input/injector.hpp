#pragma once
// Remote input replayed into the X server: pointer moves, buttons and wheel
// clicks, keys and text through XTest, on a connection of its own, after the
// checks that keep it on the shared target.
//
// What the checks stand on (X11 meanings of the desktop's notions):
//   - a window's identity is its map state, `_NET_WM_STATE_HIDDEN` and the
//     client pid the X server recorded (X-Resource), never `_NET_WM_PID`;
//   - a process "above" ours is one of another uid;
//   - the foreground is `_NET_ACTIVE_WINDOW` (the root's input focus without
//     a window manager); the window under a point comes from the root's
//     stacking order, skipping windows whose input shape misses the point;
//   - a secure desktop is a locked session (logind's `LockedHint`) or a
//     keyboard grab another client holds;
//   - the physical key state comes from XInput2 raw events of every device
//     but the XTest ones.
//
// Input never lands on this process's own windows: a press on one of them
// is refused as occluded, and keys and text are refused while one of them
// has the focus. Releases of what was pressed always go out: the target
// checks refuse presses only.
//
// Thread: any. Each call runs on the injector's one core thread while its
// caller waits, one call at a time; the hooks a call needs are answered on
// the caller's own thread. Each call reads the live target again. The
// destructor lets go of every key and button the injector still holds.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "platform/input/control_mode.hpp"
#include "platform/input/geometry.hpp"
#include "platform/input/pointer_math.hpp"
#include "platform/input/target_kind.hpp"

namespace tavix::platform::input {

struct Modifiers {
  bool alt = false;
  bool ctrl = false;
  bool meta = false;
  bool shift = false;
};

// The fields of one remote-control input that injection reads.
struct Input {
  std::string kind;    // "pointer", "wheel", "key", "text"; others are refused
  std::string action;  // "move", "down", "up", "click"
  std::uint32_t window_id = 0;
  std::string controller_id;
  std::optional<TargetKind> target_kind;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<std::int64_t> button;
  std::optional<double> delta_x;
  std::optional<double> delta_y;
  std::optional<std::uint8_t> delta_mode;
  Modifiers modifiers;
  std::optional<std::string> code;
  std::optional<std::string> key;
  std::optional<std::string> text;
  // Only the posted Ctrl+C / Ctrl+V case reads these: `shareInstanceId` is
  // present, and none of the version-2 identity fields is.
  bool share_instance_id_present = false;
  bool version2_identity_present = false;
};

class InjectorDisplay;

// A capture-target token resolved by the capture-target registry.
struct ResolvedTarget {
  std::uint32_t window = 0;     // the X11 client window; 0 for a display
  std::uint32_t owner_pid = 0;  // the registry's owner pid; 0 for a display
  bool display = false;         // a display, or a region (catalogued) target
};

// The delivery method an injection used, as the analytics name it.
enum class Route : std::uint8_t { none = 255, send_input = 7, post_message = 8 };

// Reset before each job and read after it by the injection thread.
struct OutcomeNote {
  Route route = Route::none;
  bool key_press = false;
};

// What the injector asks of the layers above it.
struct Hooks {
  // The capture-target registry: none for an unknown or stale token.
  std::function<std::optional<ResolvedTarget>(std::uint32_t window_id)> resolve;
  // The supersession and stale-target check (cancellation, the grant
  // re-check, the registry): an error text, or none to go on.
  std::function<std::optional<std::string>(const Input&, TargetKind expected, bool check_owner,
                                           std::int32_t expected_pid)>
      check_superseded;
  std::function<ControlMode(std::uint32_t window_id)> control_mode;
  // The share's own overlay window (accepted under the point), 0 for none.
  std::function<std::uint32_t(std::uint32_t window_id)> overlay_window;
  // The focused-control check for keys and text into a process: an error
  // text ("secure text field refuses remote input"), or none to go on.
  // Unset: the program's focused accessible (AT-SPI) decides.
  std::function<std::optional<std::string>(std::uint32_t pid)> focused_element_check;
  // Whether the session is locked; unset: logind's `LockedHint` on the
  // system bus ($DBUS_SYSTEM_BUS_ADDRESS), where no bus, no logind or no
  // session of ours counts as unlocked.
  std::function<bool()> session_locked;
};

// The injection job running on the calling thread: its cancellation flag,
// which sending checks before each batch of that thread's calls. Null: no
// job.
void set_thread_job(const std::atomic<bool>* cancelled);

class Injector {
 public:
  // Opens its own connection to `display` (null: $DISPLAY) and starts the
  // raw-key listener. None, with the reason logged, when the server is
  // unreachable or lacks XTest, XInput 2 or XKB.
  static std::unique_ptr<Injector> open(Hooks hooks, const char* display = nullptr);
  // Over a display of the caller's (the tests' fake).
  static std::unique_ptr<Injector> open(Hooks hooks, std::unique_ptr<InjectorDisplay> display);
  ~Injector();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // The entry point: the live target's checks, then the input. `display_rect`
  // is the display's (or region's) rectangle for a display target.
  Result<void> inject_validated(const Input& input, std::optional<Rect> display_rect, bool pid_check,
                                std::int32_t expected_pid, OutcomeNote& note);

  // Let go of every key and pointer button this injector pressed (all, one
  // window's, or one window and controller's), forget the matching wheel
  // remainders, and put remapped keycodes back.
  void release_all_injected_keys();
  void release_window_keys(std::uint32_t window_id);
  void release_controller_keys(std::uint32_t window_id, std::string_view controller);
  // A controller that left: what it holds down in any window.
  void release_controller_input(std::string_view controller);
  // A share ended: its keyboard targets go.
  void forget_window(std::uint32_t window_id);

  // The foreground window's client pid, or "no foreground window" /
  // "foreground process unavailable".
  Result<std::uint32_t> foreground_process();
  // False while the session is locked or another client holds a keyboard
  // grab (cached for 250 ms).
  bool input_desktop_is_default(std::uint32_t target_pid = 0);

  // For tests and diagnostics.
  std::size_t injected_key_count() const;
  std::size_t wheel_remainder_count() const;
  std::size_t pressed_button_count() const;
  // Whether a non-XTest device holds the keycode's key down now.
  bool physically_held(std::uint32_t keycode) const;
  // Whether the raw-key listener has seen its selection take effect.
  bool raw_listener_ready() const;

  struct Impl;

 private:
  explicit Injector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavix::platform::input
