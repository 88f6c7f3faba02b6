#pragma once
// `InputBundle`: a controller's most recent inputs repeated on the lossy
// channel, so that the host can recover inputs that were lost. Read here by
// shape only; the bundle receiver judges version, kind, stream and bounds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "remote_control/protocol/message.hpp"

namespace tavix::remote_control::protocol {

inline constexpr std::size_t kBundleMaxInputs = 51;

// May travel in a redundant stream: a `wheel`, `key` or `text` input, or a
// `pointer` that is not a hover move (a move with no button held). Hover
// moves, requests, releases, statuses and results always go singly.
bool is_stream_eligible(const RemoteControlMessage& message);

struct InputBundle {
  std::uint8_t v = 1;
  std::string kind;
  std::uint32_t window_id = 0;
  std::string stream;
  std::uint64_t first = 0;
  std::vector<RemoteControlMessage> inputs;

  bool operator==(const InputBundle&) const = default;

  // A payload worth trying as a bundle: it holds the 11 bytes "inputBundle"
  // somewhere.
  static bool looks_like_bundle(std::string_view payload);
  // Recognises a bundle the receiver may take: it looks like one, reads as
  // one, has `v` 1, `kind` "inputBundle", a non-empty stream, `first` above 0
  // and 1 to 51 inputs, each for the bundle's window and stream-eligible.
  // Anything else is no bundle and goes on to the topic's other readers.
  static std::optional<InputBundle> detect(std::string_view payload);
  // One packet's bytes; all six keys required, none null; each input read as
  // a message (object or array form) within the bundle's nesting budget.
  static Result<InputBundle> deserialize(std::string_view payload);
  // Compact JSON in key order, the inputs written as messages.
  std::string serialize() const;
};

}  // namespace tavix::remote_control::protocol
