/*
 * Turns one remote input into X events or posted keys, once the live target has passed its checks.
 * An input enters through inject, which lends the cancellation flag to the sender;
 * inject_validated then resolves the target and branches by target and input kind to a pointer,
 * wheel or key path. The pointer and wheel paths build one batch of records, send it, and only
 * afterwards note held buttons, wheel remainders and the route, so a failed send leaves those
 * notes alone. Held input, cursor restores, remaps and keyboard targets share one State without a
 * lock, so calls must come one at a time.
 */
#include "platform/input/injector_core.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <utility>

#include "logging/log.hpp"
#include "platform/input/cursor_restore.hpp"
#include "platform/input/key_input.hpp"
#include "platform/input/key_names.hpp"
#include "platform/input/keymap.hpp"
#include "platform/input/secure_desktop.hpp"
#include "platform/input/target_checks.hpp"
#include "platform/input/window_tree.hpp"
#include "platform/input/xtest_sender.hpp"

namespace tavix::platform::input {
namespace {

constexpr const char* kTarget = "desktop_lib::windows_remote_control";
using Clock = std::chrono::steady_clock;

// The wait blocks the calling thread: at 10 ms a step, a target that never comes forward costs
// about 25 looks and 250 ms before the refusal.
constexpr auto kForegroundWait = std::chrono::milliseconds(250);
constexpr auto kForegroundStep = std::chrono::milliseconds(10);

// Decides which inputs face the secure-desktop and window-identity checks. Moves, wheel and text
// count as presses too; only the "up" of a pointer or key is exempt, so that a held key or button
// can still be let go.
bool is_press(const Input& in) {
  if (in.kind == "pointer" || in.kind == "key") return in.action != "up";
  return true;
}

Record motion(Point p) { return Record{Record::Type::motion, p.x, p.y, false}; }
Record key_record(Keycode kc, bool press) { return Record{Record::Type::key, kc, 0, press}; }

// Input buttons count from 0 and X buttons from 1, with the middle button as 2 and the right one
// as 3: input 1 gives 2, input 2 gives 3. An absent or any other number falls back to the left
// button, 1.
unsigned button_for(std::optional<std::int64_t> b) {
  if (b == 1) return 2;
  if (b == 2) return 3;
  return 1;
}

// The press, the release or both of one pointer button, after whatever
// motion the caller queued; any other action adds nothing.
void append_button_records(std::vector<Record>& records, std::optional<std::int64_t> button, std::string_view action) {
  const int b = static_cast<int>(button_for(button));
  // A click passes both tests, so its press is queued before its release in the same batch.
  if (action == "down" || action == "click") records.push_back({Record::Type::button, b, 0, true});
  if (action == "up" || action == "click") records.push_back({Record::Type::button, b, 0, false});
}

}  // namespace

// Members are built in the order they are declared and destroyed in reverse. The display must
// therefore stay ahead of everything that holds a reference to it, and keymap, held and sender
// ahead of keys. The constructor reads the hooks member, since its parameter has been moved from
// by then.
struct InjectorCore::State {
  State(Hooks h, std::unique_ptr<InjectorDisplay> display)
      : hooks(std::move(h)),
        x(std::move(display)),
        tree(*x),
        keymap(*x),
        checks(tree, hooks.focused_element_check),
        secure(tree, hooks.session_locked),
        cursor(*x),
        sender(*x),
        keys(*x, keymap, held, sender) {}

  Hooks hooks;
  std::unique_ptr<InjectorDisplay> x;
  WindowTree tree;
  Keymap keymap;
  TargetChecks checks;
  SecureDesktop secure;
  CursorRestores cursor;
  HeldInput held;
  XTestSender sender;
  KeyInput keys;
  // Where a controller's keys go in cursor-preserving mode: the window its
  // last press landed in.
  std::map<std::pair<std::uint32_t, std::string>, WindowId> keyboard_targets;

  std::uint32_t overlay(std::uint32_t window_id) { return hooks.overlay_window ? hooks.overlay_window(window_id) : 0; }

  // Succeeds at once if the window is already in front. Otherwise it asks the window manager to
  // activate the top-level client, or raises and focuses it directly when there is none, and
  // polls, because the request alone does not prove that the window came forward.
  Result<void> ensure_foreground(WindowId w, std::uint32_t pid) {
    if (tree.is_foreground(w, pid)) return {};
    const WindowId client = tree.top_level_client(w);
    if (tree.wm_present()) x->request_activation(client);
    else x->raise_and_focus(client);
    const auto deadline = Clock::now() + kForegroundWait;
    while (Clock::now() < deadline) {
      if (tree.is_foreground(w, pid)) return {};
      std::this_thread::sleep_for(kForegroundStep);
    }
    return fail("Windows refused target foreground activation");
  }

  // After a sent press or release: which buttons stay down for whom.
  void note_buttons(const Input& in) {
    // A click leaves nothing down, so only separate downs and ups change the held set. The same
    // button mapping as in the sent record is used, so a later release names the button that was
    // really pressed.
    if (in.action != "down" && in.action != "up") return;
    held.button({in.controller_id, in.window_id, static_cast<int>(button_for(in.button))}, in.action == "down");
  }

  // --- pointer ------------------------------------------------------------

  Result<void> inject_window_pointer(const Input& in, const Rect& rect, WindowId window, std::uint32_t pid,
                                     OutcomeNote& note, bool release_in_place = false) {
    auto p = normalized_point(rect, in.x, in.y);
    if (!p) return fail(p.error());
    const bool press = in.action == "down" || in.action == "click";
    // Activation comes before the owner check because raising the window can change which window
    // lies under the point.
    if (press)
      if (auto r = ensure_foreground(window, pid); !r) return r;
    auto owner = checks.point_owner(*p, window, pid, overlay(in.window_id));
    std::vector<Record> records;
    if (!owner) {
      // A release whose point now belongs to another window still goes out, but without the
      // motion, so the pointer is not moved onto that window. Every other action ends here with
      // the owner error.
      if (in.action != "up") return owner;
    } else if (!release_in_place) {
      records.push_back(motion(*p));
    }
    append_button_records(records, in.button, in.action);
    if (auto r = sender.send(records); !r) return r;
    note_buttons(in);
    note.route = Route::send_input;
    return {};
  }

  // In full control the input goes straight through. Otherwise the host's cursor is borrowed: a
  // press begins a restore, moves count only while one is active, and the up or click ends it.
  Result<void> window_pointer(const Input& in, const Rect& rect, WindowId window, std::uint32_t pid,
                              OutcomeNote& note) {
    const ControlMode mode = hooks.control_mode ? hooks.control_mode(in.window_id) : ControlMode::cursor_preserving;
    if (mode == ControlMode::full_control) return inject_window_pointer(in, rect, window, pid, note);
    const bool press = in.action == "down" || in.action == "click";
    if (in.action == "move") {
      // A hover with no press under way is dropped and reported as success; the route stays unset
      // because nothing was sent.
      if (!cursor.active(in.window_id)) return {};
    } else if (press) {
      cursor.begin(in.window_id);
    }
    // The release's own move would hide where the host put the cursor
    // meanwhile: judge that first, and then release where the cursor is.
    bool stay = false;
    if (in.action == "up") {
      const auto path = cursor.path(in.window_id);
      if (!path.empty()) {
        // If the host moved the cursor away from the injected path during a drag, the button is
        // released where the cursor is now, and the point is not noted as one of ours.
        stay = settle(*x, path) == Settled::moved;
        cursor.set_host_moved(in.window_id, stay);
      }
    }
    // The point is computed here as well because the steps after the send need it. A bad point
    // becomes an error in r, so a failed press or release still reaches the restore below, and p
    // holds a value whenever r succeeded.
    auto p = normalized_point(rect, in.x, in.y);
    auto r = p ? inject_window_pointer(in, rect, window, pid, note, stay) : Result<void>(fail(p.error()));
    if (!r) {
      if (in.action != "move") cursor.restore(in.window_id);
      return r;
    }
    if (!stay) cursor.note(in.window_id, *p);
    if (press) {
      // The window found under the press is remembered so that this controller's later keys can go
      // to that child rather than to the shared window as a whole.
      const WindowId target = tree.child_under(window, *p);
      keyboard_targets[{in.window_id, in.controller_id}] = target;
    }
    if (in.action == "up" || in.action == "click") cursor.restore(in.window_id);
    return {};
  }

  // Both axes of a wheel input as button clicks (4/5 vertical, 6/7
  // horizontal), one per 120 units; what is left is carried per controller,
  // window and axis.
  Result<std::vector<Record>> wheel_clicks(const Input& in, std::vector<std::pair<WheelKey, double>>& stores,
                                           std::vector<std::optional<double>>& seen) {
    std::vector<Record> records;
    for (std::uint8_t axis = 0; axis < 2; ++axis) {
      const WheelKey key{in.controller_id, in.window_id, axis};
      const std::optional<double> before = held.wheel_remainder(key);
      auto u = wheel_units(before.value_or(0.0), in.delta_mode, axis == 0 ? in.delta_x : in.delta_y, axis == 1);
      if (!u) return fail(u.error());
      // Division truncates toward zero, so both directions behave alike: with 120 units a click,
      // 300 gives 2 clicks and 60 left over, -300 gives -2 and -60, and 30 gives none and carries
      // 30.
      const std::int32_t clicks = u->whole / kUnitsPerClick;
      const double carry = u->carry + static_cast<double>(u->whole - clicks * kUnitsPerClick);
      // Vertical: positive units scroll up (button 4); horizontal: positive
      // scrolls right (button 7).
      const int button = axis == 1 ? (clicks > 0 ? 4 : 5) : (clicks > 0 ? 7 : 6);
      for (std::int32_t i = 0; i < std::abs(clicks); ++i) {
        records.push_back({Record::Type::button, button, 0, true});
        records.push_back({Record::Type::button, button, 0, false});
      }
      stores.emplace_back(key, carry);
      seen.push_back(before);
    }
    return records;
  }

  void store_remainders(const Input& in, TargetKind kind, std::int32_t pid,
                        const std::vector<std::pair<WheelKey, double>>& stores,
                        const std::vector<std::optional<double>>& seen) {
    // A superseded input loses only its remainder here; its clicks have already been sent. The
    // owner check applies to window targets alone.
    if (hooks.check_superseded && hooks.check_superseded(in, kind, kind == TargetKind::window, pid)) return;
    for (std::size_t i = 0; i < stores.size(); ++i) {
      if (held.wheel_remainder(stores[i].first) != seen[i]) continue;  // a release cleared it meanwhile
      held.set_wheel_remainder(stores[i].first, stores[i].second);
    }
  }

  Result<void> window_wheel(const Input& in, const Rect& rect, WindowId window, std::uint32_t pid, OutcomeNote& note) {
    auto p = normalized_point(rect, in.x, in.y);
    if (!p) return fail(p.error());
    // The right and bottom edges are exclusive: a window at x 100 with width 800 accepts 100 to
    // 899.
    if (p->x < rect.x || p->y < rect.y || p->x >= rect.x + rect.width || p->y >= rect.y + rect.height)
      return fail("wheel target point is not on the shared window");
    if (hooks.check_superseded)
      if (auto e = hooks.check_superseded(in, TargetKind::window, true, static_cast<std::int32_t>(pid)))
        return fail(*e);
    // X has no wheel message for a window: the clicks go where the pointer
    // is, so the point must be the shared window's.
    if (auto r = checks.point_owner(*p, window, pid, overlay(in.window_id)); !r) return r;
    std::vector<std::pair<WheelKey, double>> stores;
    std::vector<std::optional<double>> seen;
    auto clicks = wheel_clicks(in, stores, seen);
    if (!clicks) return fail(clicks.error());
    // A small scroll may yield no whole click. Then nothing is sent and the pointer stays put, but
    // the remainder is still stored below so that small scrolls add up.
    if (!clicks->empty()) {
      const bool preserve = hooks.control_mode && hooks.control_mode(in.window_id) == ControlMode::cursor_preserving;
      // Read before the batch, whose motion takes the pointer to the target point. Without a saved
      // position no warp back is tried.
      const auto saved = preserve ? x->pointer() : std::nullopt;
      std::vector<Record> records{motion(*p)};
      records.insert(records.end(), clicks->begin(), clicks->end());
      if (auto r = sender.send(records); !r) return r;
      if (saved) {
        if (settle(*x, {*saved, *p}) != Settled::moved) x->warp(*saved);
        else
          TAVIX_INFO(kTarget, "windows-remote-control: cursor restore skipped window_id={} reason=host-moved-cursor",
                     in.window_id);
      }
      note.route = Route::send_input;
    }
    store_remainders(in, TargetKind::window, static_cast<std::int32_t>(pid), stores, seen);
    return {};
  }

  // The foreground's process, where no foreground at all (an empty desktop
  // under X) counts as nothing to guard.
  Result<std::uint32_t> display_foreground() {
    auto fg = tree.foreground_process();
    // The error text is matched word for word, so it has to stay the same as the one
    // foreground_process returns; otherwise an empty desktop would refuse all display presses. Pid
    // 0 stands for no foreground.
    if (!fg && fg.error() == "no foreground window") return 0u;
    if (!fg) return fg;
    if (auto r = checks.foreground_integrity(*fg); !r) return fail(r.error());
    return fg;
  }

  Result<void> inject_display(const Input& in, const Rect& rect, OutcomeNote& note) {
    if (in.kind == "key" || in.kind == "text") return display_keys(in, note);
    if (in.kind == "pointer") {
      auto p = normalized_point(rect, in.x, in.y);
      if (!p) return fail(p.error());
      const bool release = in.action == "up";
      // Releases skip the foreground check, and the own-window check below covers only down and
      // click, so moves may cross this process's windows.
      if (!release)
        if (auto fg = display_foreground(); !fg) return fail(fg.error());
      if (hooks.check_superseded)
        if (auto e = hooks.check_superseded(in, TargetKind::display, false, 0)) return fail(*e);
      if (in.action == "down" || in.action == "click")
        if (auto r = checks.not_own_window(*p, overlay(in.window_id)); !r) return r;
      std::vector<Record> records{motion(*p)};
      append_button_records(records, in.button, in.action);
      if (auto r = sender.send(records); !r) return r;
      note_buttons(in);
      note.route = Route::send_input;
      return {};
    }
    if (in.kind == "wheel") {
      auto p = normalized_point(rect, in.x, in.y);
      if (!p) return fail(p.error());
      // The edges are summed in 64 bits so that a position plus a size cannot overflow an int.
      const std::int64_t right = static_cast<std::int64_t>(rect.x) + rect.width;
      const std::int64_t bottom = static_cast<std::int64_t>(rect.y) + rect.height;
      if (p->x < rect.x || p->y < rect.y || p->x >= right || p->y >= bottom)
        return fail("wheel point is outside the shared display");
      if (auto fg = display_foreground(); !fg) return fail(fg.error());
      if (auto r = checks.not_own_window(*p, overlay(in.window_id)); !r) return r;
      if (hooks.check_superseded)
        if (auto e = hooks.check_superseded(in, TargetKind::display, false, 0)) return fail(*e);
      std::vector<std::pair<WheelKey, double>> stores;
      std::vector<std::optional<double>> seen;
      auto clicks = wheel_clicks(in, stores, seen);
      if (!clicks) return fail(clicks.error());
      std::vector<Record> records{motion(*p)};
      records.insert(records.end(), clicks->begin(), clicks->end());
      if (auto r = sender.send(records); !r) return r;
      note.route = Route::send_input;
      store_remainders(in, TargetKind::display, 0, stores, seen);
      return {};
    }
    return fail("unsupported Windows display-control operation");
  }

  // A controller that has not yet pressed inside this share gets the shared window itself.
  WindowId keyboard_target(std::uint32_t window_id, const std::string& controller, WindowId shared) const {
    auto it = keyboard_targets.find({window_id, controller});
    return it == keyboard_targets.end() ? shared : it->second;
  }

  Result<void> window_keys(const Input& in, WindowId window, std::uint32_t pid, OutcomeNote& note) {
    const bool is_key = in.kind == "key";
    const std::string code = in.code.value_or("");
    const bool press = !is_key || in.action != "up";
    if (is_key) {
      // Refused for presses and releases alike, before anything is sent. Display shares do not
      // pass through this check.
      if (code == "MetaLeft" || code == "MetaRight") return fail("unsupported Windows shell key for a window share");
      if (!xkb_key_name(code)) return fail("unsupported Windows key code '" + code + "'");
    }
    const ControlMode mode = hooks.control_mode ? hooks.control_mode(in.window_id) : ControlMode::cursor_preserving;
    const auto superseded = [&]() -> Result<void> {
      if (hooks.check_superseded)
        if (auto e = hooks.check_superseded(in, TargetKind::window, true, static_cast<std::int32_t>(pid)))
          return fail(*e);
      return {};
    };
    // Full control brings the target to the front and sends real key events. In cursor-preserving
    // mode the front is left alone: keys are posted to a background target, and sent as real
    // events only if it is already in front.
    if (mode == ControlMode::full_control) {
      if (press) {
        if (auto r = ensure_foreground(window, pid); !r) return r;
        if (auto r = checks.focus_not_ours(); !r) return r;
        if (auto r = checks.focused_control(pid); !r) return r;
        // Checked again because the focus checks may take time, during which another window can
        // come forward and would receive the keys.
        if (auto r = ensure_foreground(window, pid); !r) return r;
      }
      // Comes last, just before the send, and for releases too, so that a grant withdrawn during
      // the checks above still stops the input.
      if (auto r = superseded(); !r) return r;
      return is_key ? keys.press_or_release(in, note) : keys.type(in.text.value_or(""), note);
    }
    const WindowId target = keyboard_target(in.window_id, in.controller_id, window);
    // The remembered child may have gone away or changed owner since the press, so it must still
    // match the target's pid.
    if (press)
      if (auto r = checks.window_identity(target, pid, true, static_cast<std::int32_t>(pid)); !r) return r;
    if (auto r = superseded(); !r) return r;
    if (!tree.is_foreground(target, pid)) {
      // A background application's focused password field is visible to
      // the accessibility tree: the posted roads check it too.
      if (press)
        if (auto r = checks.focused_control(pid); !r) return r;
      return is_key ? keys.post(in, target, note) : keys.post_text(in, target, note);
    }
    if (press) {
      if (auto r = checks.focus_not_ours(); !r) return r;
      if (auto r = checks.focused_control(pid); !r) return r;
    }
    return is_key ? keys.press_or_release(in, note) : keys.type(in.text.value_or(""), note);
  }

  Result<void> display_keys(const Input& in, OutcomeNote& note) {
    const bool press = in.kind == "text" || in.action != "up";
    if (press) {
      auto fg = display_foreground();
      if (!fg) return fail(fg.error());
      if (*fg == checks.own_pid()) return fail("keyboard focus is on a Tavix window");
      if (auto r = checks.focused_control(*fg); !r) return r;
      if (auto again = display_foreground(); !again) return fail(again.error());
    }
    if (hooks.check_superseded)
      if (auto e = hooks.check_superseded(in, TargetKind::display, false, 0)) return fail(*e);
    return in.kind == "key" ? keys.press_or_release(in, note) : keys.type(in.text.value_or(""), note);
  }

  // Lets go of the keys and buttons the scope matches, using a snapshot of the held set so that
  // exactly what was sent is forgotten afterwards.
  void release_keys(const ReleaseScope& scope, bool restore_all_remaps) {
    {
      const auto matched = held.matching(scope);
      std::vector<Record> records;
      for (const auto& k : matched.keys)
        if (auto kc = keymap.keycode_for(k.code)) records.push_back(key_record(*kc, false));
      // Buttons too: a release job queued behind a busy target would be
      // refused, and the pointer would stay pressed.
      for (const auto& b : matched.buttons) records.push_back(Record{Record::Type::button, b.button, 0, false});
      // Revocation sends its releases whatever became of the job.
      const auto* saved = sender.job();
      // With the job's flag still set, a cancelled job would stop its own releases. The earlier
      // flag goes back right after the send.
      sender.set_job(nullptr);
      const bool sent = sender.send(records).has_value();
      sender.set_job(saved);
      // After a failed send the entries stay held, so a later release can try them again.
      if (sent) held.forget(matched);
      held.forget_companions(scope);
    }
    keymap.restore(restore_all_remaps);
    held.forget_wheel(scope);
  }

  Result<void> inject_validated(const Input& in, std::optional<Rect> display_rect, bool pid_check,
                                std::int32_t expected_pid, OutcomeNote& note) {
    ResolvedTarget target{};
    bool found = false;
    if (hooks.resolve)
      if (auto r = hooks.resolve(in.window_id)) {
        target = *r;
        found = true;
      }
    // Tested before the stale-target answer, so a press during a locked session reports the secure
    // desktop even when its token is unknown; the owner pid is then 0.
    if (is_press(in) && !secure.is_default(target.owner_pid)) return fail("secure desktop active");
    if (!found) return fail("target capture instance is stale");
    const TargetKind live = target.display ? TargetKind::display : TargetKind::window;
    if (in.target_kind && *in.target_kind != live) return fail("target kind does not match active share");
    if (hooks.check_superseded) {
      const bool window = live == TargetKind::window;
      // A display has no owning process, so its pid check is switched off and the expected pid is
      // 0.
      if (auto e = hooks.check_superseded(in, live, window && pid_check, window ? expected_pid : 0)) return fail(*e);
    }
    if (live == TargetKind::display) {
      if (!display_rect || display_rect->width <= 0 || display_rect->height <= 0)
        return fail("target window geometry is unavailable");
      return inject_display(in, *display_rect, note);
    }
    const WindowId window = target.window;
    // Releases skip the identity check, but they still need the window's rectangle below.
    if (is_press(in))
      if (auto r = checks.window_identity(window, target.owner_pid, pid_check, expected_pid); !r) return r;
    auto rect = tree.client_rect(window);
    if (!rect) return fail("target window geometry is unavailable");
    if (in.kind == "pointer") return window_pointer(in, *rect, window, target.owner_pid, note);
    if (in.kind == "wheel") return window_wheel(in, *rect, window, target.owner_pid, note);
    if (in.kind == "key" || in.kind == "text") return window_keys(in, window, target.owner_pid, note);
    return fail("unsupported Windows window-control operation");
  }
};

InjectorCore::InjectorCore(Hooks hooks, std::unique_ptr<InjectorDisplay> display)
    : state_(std::make_unique<State>(std::move(hooks), std::move(display))) {}

// What this injector pressed goes up with it: a key or button left down
// would stay down in the server after our connection closes.
InjectorCore::~InjectorCore() {
  // The scope accepts every window and controller. This body runs before state_ is destroyed, so
  // the display connection is still open for the releases.
  state_->release_keys([](std::uint32_t, const std::string&) { return true; }, true);
}

Result<void> InjectorCore::inject(const Input& input, std::optional<Rect> display_rect, bool pid_check,
                                  std::int32_t expected_pid, OutcomeNote& note, const std::atomic<bool>* cancelled) {
  state_->sender.set_job(cancelled);
  auto r = state_->inject_validated(input, display_rect, pid_check, expected_pid, note);
  // The sender keeps only a pointer to the caller's flag, so it is cleared before returning and
  // never outlives the call.
  state_->sender.set_job(nullptr);
  return r;
}

void InjectorCore::release(const ReleaseScope& scope) { state_->release_keys(scope, true); }

void InjectorCore::forget_window(std::uint32_t window_id) {
  // Removes the entries of all controllers for this window. Keys and buttons still down are not
  // released here; that takes a call to release.
  std::erase_if(state_->keyboard_targets, [window_id](const auto& e) { return e.first.first == window_id; });
}

Result<std::uint32_t> InjectorCore::foreground_process() { return state_->tree.foreground_process(); }

bool InjectorCore::input_desktop_is_default(std::uint32_t target_pid) { return state_->secure.is_default(target_pid); }

// Unlike a release, this does not ask for all remaps to be put back.
void InjectorCore::tick() { state_->keymap.restore(false); }

std::size_t InjectorCore::held_key_count() const { return state_->held.key_count(); }
std::size_t InjectorCore::held_button_count() const { return state_->held.button_count(); }
std::size_t InjectorCore::wheel_remainder_count() const { return state_->held.wheel_count(); }
// The reference stays valid only as long as this core, which owns the display.
InjectorDisplay& InjectorCore::display() { return *state_->x; }

}  // namespace tavix::platform::input
