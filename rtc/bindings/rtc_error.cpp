#include "rtc/bindings/rtc_error.hpp"

#include "rtc/bindings/handle.hpp"

namespace tavix::rtc {

namespace {
std::optional<uint32_t> read_hex(std::string_view digits) {
  uint32_t value = 0;
  for (char c : digits) {
    uint32_t nibble;
    if (c >= '0' && c <= '9') nibble = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') nibble = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') nibble = static_cast<uint32_t>(c - 'A' + 10);
    else return std::nullopt;
    value = (value << 4) | nibble;
  }
  return value;
}
}  // namespace

std::string_view rtc_error_type_name(RtcErrorType type) {
  switch (type) {
    case RtcErrorType::Internal: return "Internal";
    case RtcErrorType::InvalidSdp: return "InvalidSdp";
    case RtcErrorType::InvalidState: return "InvalidState";
  }
  return "Internal";
}

std::string RtcError::to_string() const {
  std::string out = "an RtcError occurred: ";
  out += rtc_error_type_name(error_type);
  out += " - ";
  out += message;
  return out;
}

RtcError from_bridge_error(const livekit_ffi::RtcError& error) {
  return RtcError{error.error_type == 6 ? RtcErrorType::InvalidState : RtcErrorType::Internal, error.message};
}

std::optional<livekit_ffi::RtcError> deserialize_rtc_error(std::string_view text) {
  if (text.size() < 22) return std::nullopt;
  auto type = read_hex(text.substr(0, 8));
  auto detail = read_hex(text.substr(8, 8));
  auto flag = read_hex(text.substr(16, 2));
  auto cause = read_hex(text.substr(18, 4));
  if (!type || !detail || !flag || !cause) return std::nullopt;
  livekit_ffi::RtcError out;
  out.error_type = (*type >= 1 && *type <= 11) ? *type : 0;
  out.error_detail = (*detail >= 1 && *detail <= 7) ? *detail : 0;
  out.has_sctp_cause_code = *flag == 1;
  out.sctp_cause_code = static_cast<uint16_t>(*cause);
  out.message = std::string(text.substr(22));
  return out;
}

livekit_ffi::RtcError parse_rtc_error(std::string_view text) {
  auto parsed = deserialize_rtc_error(text);
  if (!parsed) fatal("malformed serialized RtcError");
  return std::move(*parsed);
}

}  // namespace tavix::rtc
