#include "platform/input/injector.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "platform/input/core_thread.hpp"
#include "platform/input/injector_core.hpp"
#include "platform/input/injector_display.hpp"

namespace tavix::platform::input {
namespace {

thread_local const std::atomic<bool>* t_cancelled = nullptr;

// How often remapped keycodes are looked at for going back.
constexpr auto kRestorePeriod = std::chrono::milliseconds(250);

// A hook that the core calls on its thread, answered on the thread of the
// public call the core is running.
template <class R, class... A>
std::function<R(A...)> on_caller(CoreThread& thread, std::function<R(A...)> hook) {
  if (!hook) return {};
  return [&thread, hook = std::move(hook)](A... args) -> R {
    std::optional<R> out;
    thread.on_caller([&] { out.emplace(hook(args...)); });
    return std::move(*out);
  };
}

Hooks on_caller(CoreThread& thread, Hooks h) {
  Hooks out;
  out.resolve = on_caller(thread, std::move(h.resolve));
  out.check_superseded = on_caller(thread, std::move(h.check_superseded));
  out.control_mode = on_caller(thread, std::move(h.control_mode));
  out.overlay_window = on_caller(thread, std::move(h.overlay_window));
  out.focused_element_check = on_caller(thread, std::move(h.focused_element_check));
  out.session_locked = on_caller(thread, std::move(h.session_locked));
  return out;
}

}  // namespace

void set_thread_job(const std::atomic<bool>* cancelled) { t_cancelled = cancelled; }

// The thread is declared first and stopped in the injector's destructor
// before the core goes: the core's last releases run on the destroying
// thread.
struct Injector::Impl {
  CoreThread thread;
  std::optional<InjectorCore> core;

  template <class F>
  auto run(F&& f) {
    using R = decltype(f(*core));
    if constexpr (std::is_void_v<R>) {
      thread.call([&] { f(*core); });
    } else {
      std::optional<R> out;
      thread.call([&] { out.emplace(f(*core)); });
      return std::move(*out);
    }
  }
};

std::unique_ptr<Injector> Injector::open(Hooks hooks, const char* display) {
  auto x = open_xlib_display(display);
  if (!x) return nullptr;
  return open(std::move(hooks), std::move(x));
}

std::unique_ptr<Injector> Injector::open(Hooks hooks, std::unique_ptr<InjectorDisplay> display) {
  auto impl = std::make_unique<Impl>();
  impl->core.emplace(on_caller(impl->thread, std::move(hooks)), std::move(display));
  Impl* raw = impl.get();
  impl->thread.start("tavix-rc-input", kRestorePeriod, [raw] { raw->core->tick(); });
  return std::unique_ptr<Injector>(new Injector(std::move(impl)));
}

Injector::Injector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Injector::~Injector() {
  impl_->thread.stop();
  impl_->core.reset();
}

Result<void> Injector::inject_validated(const Input& input, std::optional<Rect> display_rect, bool pid_check,
                                        std::int32_t expected_pid, OutcomeNote& note) {
  const auto* cancelled = t_cancelled;
  return impl_->run(
      [&](InjectorCore& c) { return c.inject(input, display_rect, pid_check, expected_pid, note, cancelled); });
}

void Injector::release_all_injected_keys() {
  impl_->run([](InjectorCore& c) { c.release([](std::uint32_t, const std::string&) { return true; }); });
}

void Injector::release_window_keys(std::uint32_t window_id) {
  impl_->run([&](InjectorCore& c) { c.release([&](std::uint32_t w, const std::string&) { return w == window_id; }); });
}

void Injector::release_controller_keys(std::uint32_t window_id, std::string_view controller) {
  impl_->run([&](InjectorCore& c) {
    c.release([&](std::uint32_t w, const std::string& who) { return w == window_id && who == controller; });
  });
}

void Injector::release_controller_input(std::string_view controller) {
  impl_->run(
      [&](InjectorCore& c) { c.release([&](std::uint32_t, const std::string& who) { return who == controller; }); });
}

void Injector::forget_window(std::uint32_t window_id) {
  impl_->run([&](InjectorCore& c) { c.forget_window(window_id); });
}

Result<std::uint32_t> Injector::foreground_process() {
  return impl_->run([](InjectorCore& c) { return c.foreground_process(); });
}

bool Injector::input_desktop_is_default(std::uint32_t target_pid) {
  return impl_->run([&](InjectorCore& c) { return c.input_desktop_is_default(target_pid); });
}

std::size_t Injector::injected_key_count() const {
  return impl_->run([](InjectorCore& c) { return c.held_key_count(); });
}

std::size_t Injector::pressed_button_count() const {
  return impl_->run([](InjectorCore& c) { return c.held_button_count(); });
}

std::size_t Injector::wheel_remainder_count() const {
  return impl_->run([](InjectorCore& c) { return c.wheel_remainder_count(); });
}

// The raw-key listener answers from its own thread.
bool Injector::physically_held(std::uint32_t keycode) const {
  return keycode <= 255 && impl_->core->display().physically_held(static_cast<Keycode>(keycode));
}

bool Injector::raw_listener_ready() const { return impl_->core->display().raw_listener_ready(); }

}  // namespace tavix::platform::input
