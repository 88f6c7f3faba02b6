#pragma once
// Keys and text as they reach the X server: a key pressed with the
// modifiers it asks for (pressed for it alone and let go with it), never a
// key the host holds or one the server itself acts on; text typed on the
// keys that carry its characters or on spare keycodes; and both posted to
// a background window as key events of its own, leaving the host's focus
// alone.
//
// Thread: the injector's, one call at a time.

#include <string_view>

#include "base/expected.hpp"
#include "platform/input/held_input.hpp"
#include "platform/input/injector.hpp"
#include "platform/input/injector_display.hpp"
#include "platform/input/keymap.hpp"
#include "platform/input/xtest_sender.hpp"

namespace tavix::platform::input {

class KeyInput {
 public:
  KeyInput(InjectorDisplay& x, Keymap& keymap, HeldInput& held, XTestSender& sender)
      : x_(x), keymap_(keymap), held_(held), sender_(sender) {}

  // One key's "down" or "up" through XTest.
  Result<void> press_or_release(const Input& in, OutcomeNote& note);
  // Text through XTest.
  Result<void> type(std::string_view text, OutcomeNote& note);
  // One key, or text, posted to `target`.
  Result<void> post(const Input& in, WindowId target, OutcomeNote& note);
  Result<void> post_text(const Input& in, WindowId target, OutcomeNote& note);

 private:
  bool server_key(Keycode kc, const Input& in);
  bool code_held(std::string_view code);
  void release_companions(const HeldKey& key);
  Result<std::vector<Record>> text_records(std::string_view text, std::vector<std::pair<Keycode, bool>>* keys);
  bool post_code(WindowId target, std::string_view code, bool press, unsigned state, std::string_view for_code);

  InjectorDisplay& x_;
  Keymap& keymap_;
  HeldInput& held_;
  XTestSender& sender_;
};

}  // namespace tavix::platform::input
