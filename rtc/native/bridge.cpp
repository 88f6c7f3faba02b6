/*
 * Packs an error record into one string with a fixed-width hex header, so the reader cuts the
 * fields by position and the free text needs no escaping.
 */
#include "rtc/native/bridge.hpp"

#include <cstdio>

#include "base/unicode.hpp"

namespace livekit_ffi {

std::string serialize_rtc_error(const RtcError& error) {
  // 8 + 8 + 2 + 4 digits and the terminator.
  char header[23];
  std::snprintf(header, sizeof header, "%08x%08x%02x%04x", error.error_type, error.error_detail,
                error.has_sctp_cause_code ? 1u : 0u,
                static_cast<unsigned>(error.has_sctp_cause_code ? error.sctp_cause_code : 0));
  std::string out(header, 22);
  out += error.message;
  return out;
}

std::string serialize_sdp_parse_error(const SdpParseError& error) {
  char header[9];
  // The length marks where the description starts: line "a=x" gives "00000003a=x" and then the
  // description.
  std::snprintf(header, sizeof header, "%08x", static_cast<unsigned>(error.line.size()));
  std::string out(header, 8);
  out += error.line;
  out += error.description;
  return out;
}

}  // namespace livekit_ffi
