#pragma once
// The bindings' error, and the serialized engine error that native
// operations return when they fail synchronously.

#include <optional>
#include <string>
#include <string_view>

#include "rtc/native/bridge.hpp"

namespace tavix::rtc {

enum class RtcErrorType { Internal = 0, InvalidSdp = 1, InvalidState = 2 };

std::string_view rtc_error_type_name(RtcErrorType type);

struct RtcError {
  RtcErrorType error_type = RtcErrorType::Internal;
  std::string message;

  // "an RtcError occurred: <type> - <message>"
  std::string to_string() const;
  bool operator==(const RtcError&) const = default;
};

// Engine type 6 ("INVALID_STATE") becomes InvalidState, every other type
// Internal; the message passes unchanged.
RtcError from_bridge_error(const livekit_ffi::RtcError& error);

// Reads a serialized error: none when shorter than 22 characters or when a
// header character is not a hex digit. Out-of-range type and detail read 0;
// the flag is set only for "01".
std::optional<livekit_ffi::RtcError> deserialize_rtc_error(std::string_view text);

// As above, but a text that does not parse is the fatal error "malformed
// serialized RtcError" (native operations only ever produce parseable ones).
livekit_ffi::RtcError parse_rtc_error(std::string_view text);

// A synchronous failure text as the bindings' error.
inline RtcError rtc_error_from_failure(std::string_view text) { return from_bridge_error(parse_rtc_error(text)); }

}  // namespace tavix::rtc
