#pragma once
// `InputBundle`: a controller's most recent inputs repeated on the lossy
// channel, so that the host can recover inputs that were lost. Read here by
// shape only; the bundle receiver judges version, kind, stream and bounds.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "remote_control_core/message.hpp"

namespace tavix::remote_control_core {

struct InputBundle {
  std::uint8_t v = 1;
  std::string kind;
  std::uint32_t window_id = 0;
  std::string stream;
  std::uint64_t first = 0;
  std::vector<RemoteControlMessage> inputs;

  bool operator==(const InputBundle&) const = default;

  // A payload worth trying as a bundle: at least 11 bytes holding the text
  // "inputBundle" anywhere.
  static bool detect(std::string_view payload);
  // One packet's bytes; all six keys required, none null; each input read as
  // a message (object or array form) within the bundle's nesting budget.
  static Result<InputBundle> deserialize(std::string_view payload);
  // Compact JSON in key order, the inputs written as messages.
  std::string serialize() const;
};

}  // namespace tavix::remote_control_core
