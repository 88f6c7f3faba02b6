#pragma once
// How the core reaches the pages: named events with a JSON payload, to every
// window or to one window label. The desktop shell implements it; services
// take it by reference so tests can record what was emitted.

#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavix {

class UiEvents {
 public:
  virtual ~UiEvents() = default;
  // `payload_json` is one JSON value as text.
  virtual Result<void> emit_all(std::string_view event, std::string payload_json) = 0;
  virtual Result<void> emit_to(std::string_view window_label, std::string_view event, std::string payload_json) = 0;
};

}  // namespace tavix
