#pragma once
// What crosses between the core and the native adapters over the engine.
//
// Shared native objects travel as std::shared_ptr, owned ones as
// std::unique_ptr; lists and texts are std::vector and std::string. An
// operation that can fail returns `Fallible<T>`: the value, or one failure
// text in one of three forms (the serialized `RtcError`, the serialized
// `SdpParseError`, or a plain text); the catalogue in each header says which.
// The bindings parse the first two back.
//
// This header is engine-free: nothing here includes the engine's headers.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace livekit_ffi {

template <class T>
using Fallible = tavix::expected<T, std::string>;

inline tavix::unexpected<std::string> failure(std::string text) {
  return tavix::unexpected<std::string>(std::move(text));
}

// An engine error (webrtc::RTCError) as a plain record. `error_type` 0 is
// success; `error_detail` is 0 (none) to 7.
struct RtcError {
  uint32_t error_type = 0;
  std::string message;
  uint32_t error_detail = 0;
  bool has_sctp_cause_code = false;
  uint16_t sctp_cause_code = 0;

  bool ok() const { return error_type == 0; }
};

// The engine's parse error for SDP and candidate text.
struct SdpParseError {
  std::string line;
  std::string description;
};

// Fixed-width lower-case hex header (type 8, detail 8, flag 2, cause 4),
// then the message bytes: "0000000300000000000000bad".
std::string serialize_rtc_error(const RtcError& error);

// 8 hex digits of the line's byte length, the line, the description.
std::string serialize_sdp_parse_error(const SdpParseError& error);

// Engine severities as they reach the log sink.
enum class LogSeverity : int32_t { Verbose = 0, Info = 1, Warning = 2, Error = 3, None = 4 };

// Logs one line through the engine's own logging (and so through every
// installed log sink), at the given severity.
void engine_log(LogSeverity severity, std::string_view text);

}  // namespace livekit_ffi
