#pragma once
// The injector's core: one input from the live target's checks to the X
// server by the road that fits it (XTest, or key events posted to a
// background window), the releases of what it holds down, and the keymap's
// spare keycodes given back once quiet. It keeps no lock: the injector runs
// it on one thread, and its hooks are the injector's, which answer on the
// calling thread.
//
// Thread: one at a time (the injector's core thread).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/expected.hpp"
#include "platform/input/held_input.hpp"
#include "platform/input/injector.hpp"
#include "platform/input/injector_display.hpp"

namespace tavix::platform::input {

class InjectorCore {
 public:
  InjectorCore(Hooks hooks, std::unique_ptr<InjectorDisplay> display);
  ~InjectorCore();
  InjectorCore(const InjectorCore&) = delete;
  InjectorCore& operator=(const InjectorCore&) = delete;

  // `cancelled`: the job's flag, which sending checks before each batch
  // (null: no job).
  Result<void> inject(const Input& input, std::optional<Rect> display_rect, bool pid_check, std::int32_t expected_pid,
                      OutcomeNote& note, const std::atomic<bool>* cancelled);
  // Lets go of what the scope holds (whatever became of its job), forgets
  // its wheel remainders and puts every remapped keycode back.
  void release(const ReleaseScope& scope);
  void forget_window(std::uint32_t window_id);
  Result<std::uint32_t> foreground_process();
  bool input_desktop_is_default(std::uint32_t target_pid);
  // Every period: remapped keycodes quiet for long enough go back.
  void tick();

  std::size_t held_key_count() const;
  std::size_t held_button_count() const;
  std::size_t wheel_remainder_count() const;
  InjectorDisplay& display();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavix::platform::input
