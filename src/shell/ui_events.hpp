#pragma once
// How the core reaches the pages: a named event with a JSON payload, to every
// window or to the window with one label. The desktop shell implements it;
// subsystems that only emit take this part of the shell, so their tests can
// record what was emitted without a shell. Qt-free, like the rest of the
// shell's face.
//
// Both operations may be called from any thread. The page receives the
// payload as JSON text with its keys in their order.

#include <string_view>

#include "base/expected.hpp"
#include "base/json.hpp"

namespace tavix::shell {

class UiEvents {
 public:
  virtual ~UiEvents() = default;

  // To every open window. Never waits for the GUI thread and never fails.
  virtual void emit_all(std::string_view event, const json::OrderedJson& payload) = 0;
  // To the window labelled `label`; fails when there is none. A caller off
  // the GUI thread waits until the event is handed to the page.
  virtual Result<void> emit_to(std::string_view label, std::string_view event, const json::OrderedJson& payload) = 0;
};

}  // namespace tavix::shell
