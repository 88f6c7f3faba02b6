/*
 * Turns replay jobs into injector calls and answers the questions the injector asks back while it
 * works. A job enters through the injection closure, is published in a thread-local slot, and is
 * converted to the injector's input type; the hooks then read that slot to decide whether the job
 * may still proceed. The closures share one backend, which opens the injector once and keeps it.
 * Injection has to run on the thread that published the job, because the hooks find it nowhere
 * else.
 */
#include "remote_control/sessions/host_injection.hpp"

#include <memory>
#include <mutex>

#include "logging/log.hpp"
#include "overlays/registry/registry.hpp"
#include "platform/input/injector.hpp"
#include "remote_control/sessions/admission.hpp"
#include "share/capture/capture_target.hpp"
#include "share/capture/target_catalog.hpp"

namespace tavix::remote_control::sessions {

namespace {

constexpr std::string_view kTarget = "desktop_lib::remote_control";
namespace input = platform::input;
using remote_control::protocol::as_str;

// The job an injection thread runs, for the injector's supersession check
// on that same thread.
struct ThreadJob {
  // Both pointers are borrowed from the running inject call and are valid only while its
  // ScopedThreadJob lives.
  const ReplayJob* job = nullptr;
  const std::atomic<bool>* cancelled = nullptr;
};
thread_local ThreadJob t_job;

// Publishes the job for this thread and clears it on every way out of the scope. The destructor
// resets to empty and does not restore an earlier job, so two scopes must not nest on one thread.
class ScopedThreadJob {
 public:
  ScopedThreadJob(const ReplayJob& job, const std::atomic<bool>& cancelled) {
    t_job = {&job, &cancelled};
    input::set_thread_job(&cancelled);
  }
  ~ScopedThreadJob() {
    input::set_thread_job(nullptr);
    t_job = {};
  }
  ScopedThreadJob(const ScopedThreadJob&) = delete;
  ScopedThreadJob& operator=(const ScopedThreadJob&) = delete;
};

// State shared by the closures. The core, registry and catalog are held by reference or pointer
// and must outlive it.
struct Backend {
  RemoteControlCore& core;
  HostInjectionOptions options;
  std::mutex mutex;
  bool opened = false;
  std::unique_ptr<input::Injector> injector;

  Backend(RemoteControlCore& c, HostInjectionOptions o) : core(c), options(std::move(o)) {
    if (options.registry == nullptr) options.registry = &capture::capture_targets();
    if (options.catalog == nullptr) options.catalog = &capture::target_catalog();
  }

  // The injector, opened once; none when this host cannot inject.
  input::Injector* get() {
    // The lock covers opening only. The returned pointer is used after it is let go, which works
    // because nothing resets the injector while the backend lives.
    std::lock_guard lock(mutex);
    if (!opened) {
      // Set before the attempt, so a failed open is not tried again and the warning appears once.
      opened = true;
      // The hooks get no shared pointer here: the backend owns the injector, and an injector whose
      // hooks owned the backend would form a cycle that is never freed.
      injector = input::Injector::open(hooks(), options.display);
      if (!injector) TAVIX_WARN(kTarget, "remote-control: remote input is not available on this host");
    }
    return injector.get();
  }

  std::optional<input::ResolvedTarget> resolve(std::uint32_t token) const {
    auto target = options.registry->resolve(token);
    if (!target) return std::nullopt;
    // A token counts as a display when its target says so or when the catalog lists it. The window
    // handle is then given as 0, so callers must look at the display flag before they use the
    // handle.
    const bool display = target->kind == input::TargetKind::display || options.catalog->get(token).has_value();
    return input::ResolvedTarget{display ? 0u : static_cast<std::uint32_t>(target->key.handle), target->key.owner_pid,
                                 display};
  }

  std::optional<std::string> check_superseded(const input::Input& in, input::TargetKind expected, bool check_owner,
                                              std::int32_t expected_pid) const {
    // Checks run in the order cancellation, missing job, grant, live target. An empty answer means
    // the input may go on; a text is the reason it may not.
    const auto job = t_job;
    if (job.cancelled != nullptr && job.cancelled->load(std::memory_order_acquire))
      return std::string("remote input superseded");
    // Input with no job of this thread behind it has no grant to stand on.
    if (job.job == nullptr) return std::string("remote input superseded");
    // A true answer lets the input through, despite how the function's name reads. Releases skip
    // the call altogether.
    if (!job.job->release && !drop_input_if_unauthorized(core, job.job->message))
      return std::string("remote input superseded");
    // The token is resolved again at this moment, since the window may have closed or been
    // replaced after the job was queued.
    auto target = resolve(in.window_id);
    if (!target) return std::string("target capture instance is stale");
    const auto live = target->display ? input::TargetKind::display : input::TargetKind::window;
    if (live != expected) return std::string("target capture instance changed");
    // Owners are compared only when both are known. With 4100 expected, a live owner of 4200 is
    // refused, while a live owner of 0 passes.
    if (check_owner && expected_pid > 0 && target->owner_pid != 0 &&
        target->owner_pid != static_cast<std::uint32_t>(expected_pid))
      return std::string("target capture instance changed");
    return std::nullopt;
  }

  // `keep` holds the backend for hooks that outlive the injector's own use.
  input::Hooks hooks(const std::shared_ptr<Backend>& keep = nullptr) {
    input::Hooks h;
    h.resolve = [this, keep](std::uint32_t token) { return resolve(token); };
    h.check_superseded = [this, keep](const input::Input& in, input::TargetKind expected, bool check_owner,
                                      std::int32_t pid) { return check_superseded(in, expected, check_owner, pid); };
    h.control_mode = [this, keep](std::uint32_t window_id) {
      // Any mode other than cursorPreserving, and an unset callback, ends as full control.
      const auto mode = options.control_mode ? options.control_mode(window_id) : ShareControlMode::fullControl;
      return mode == ShareControlMode::cursorPreserving ? input::ControlMode::cursor_preserving
                                                        : input::ControlMode::full_control;
    };
    // While the sharer draws, the share's overlay lies over the window and
    // takes the pointer: a controller's click there lands on the share.
    h.overlay_window = [this, keep](std::uint32_t window_id) -> std::uint32_t {
      if (options.overlay_window) return options.overlay_window(window_id);
      return overlays::registry::overlay_hwnd(window_id).value_or(0);
    };
    h.session_locked = options.session_locked;
    h.focused_element_check = options.focused_element_check;
    return h;
  }

  InjectionResult inject(const ReplayJob& job, const std::atomic<bool>& cancelled) {
    // Fetched before the job is published, so a host without an injector returns its error with
    // the thread slot untouched.
    auto* injector = get();
    if (injector == nullptr) return InjectionResult{"remote input is not available on this host"};
    const ScopedThreadJob scope(job, cancelled);
    std::optional<input::Rect> display_rect;
    // A frame without a positive width and height is passed as no rectangle, not as an empty one.
    const auto& f = job.target_frame;
    if (f.width > 0 && f.height > 0) display_rect = input::Rect{f.x, f.y, f.width, f.height};
    // An absent or zero pid turns the owner check off, and the pid handed over is then 0.
    const bool pid_check = job.target_pid && *job.target_pid > 0;
    const auto pid = pid_check ? static_cast<std::int32_t>(*job.target_pid) : 0;
    input::OutcomeNote note;
    // The note is read after success and failure alike, so a failed job can still report its key
    // press and route.
    auto r = injector->inject_validated(injector_input(job.message), display_rect, pid_check, pid, note);
    InjectionResult out;
    if (!r) out.error = r.error();
    out.key_press = note.key_press;
    // The route stays unset when the injector took none, which keeps that case apart from a real
    // route value.
    if (note.route != input::Route::none) out.route = static_cast<std::uint8_t>(note.route);
    return out;
  }

  // Picks the narrowest release the scope allows: window and controller together, one window, one
  // controller, or everything when neither is given. An empty scope therefore lets go of all
  // injected keys.
  void release(const RevokeScope& scope) {
    auto* injector = get();
    if (injector == nullptr) return;
    if (scope.window_id && scope.controller) injector->release_controller_keys(*scope.window_id, *scope.controller);
    else if (scope.window_id) injector->release_window_keys(*scope.window_id);
    else if (scope.controller) injector->release_controller_input(*scope.controller);
    else injector->release_all_injected_keys();
  }
};

}  // namespace

input::Input injector_input(const RemoteControlMessage& m) {
  input::Input in;
  in.kind = std::string(as_str(m.kind));
  if (m.action) in.action = std::string(as_str(*m.action));
  in.window_id = m.window_id;
  in.controller_id = m.controller_id;
  if (m.target_kind) in.target_kind = remote_control::protocol::target_kind_of(*m.target_kind);
  in.x = m.x;
  in.y = m.y;
  if (m.button) in.button = *m.button;
  in.delta_x = m.delta_x;
  in.delta_y = m.delta_y;
  in.delta_mode = m.delta_mode;
  // Filled by position: alt, ctrl, meta, shift. A change in the order of the target's fields would
  // swap modifiers silently.
  in.modifiers = {m.modifiers.alt, m.modifiers.ctrl, m.modifiers.meta, m.modifiers.shift};
  in.code = m.code;
  in.key = m.key;
  in.text = m.text;
  in.share_instance_id_present = m.share_instance_id.has_value();
  // One of these five fields is enough to set the flag; they need not all be present.
  in.version2_identity_present = m.control_session_id || m.input_id || m.input_seq || m.operation_fingerprint_version ||
                                 m.operation_fingerprint;
  return in;
}

input::Hooks host_injector_hooks(RemoteControlCore& core, HostInjectionOptions options) {
  auto backend = std::make_shared<Backend>(core, std::move(options));
  // No one else holds this backend once the function returns, so the hooks themselves keep it
  // alive. No cycle arises, because get() is not called here and the backend owns no injector.
  return backend->hooks(backend);
}

Injection host_injection(RemoteControlCore& core, HostInjectionOptions options) {
  auto backend = std::make_shared<Backend>(core, std::move(options));
  Injection injection;
  injection.inject = [backend](const ReplayJob& job, const std::atomic<bool>& cancelled) {
    return backend->inject(job, cancelled);
  };
  injection.release = [backend](const RevokeScope& scope) { backend->release(scope); };
  injection.input_desktop_is_default = [backend] {
    auto* injector = backend->get();
    // A host that cannot inject refuses at injection with its own text.
    return injector == nullptr || injector->input_desktop_is_default();
  };
  injection.forget_window = [backend](std::uint32_t window_id) {
    if (auto* injector = backend->get()) injector->forget_window(window_id);
  };
  return injection;
}

}  // namespace tavix::remote_control::sessions
