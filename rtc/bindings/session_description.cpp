/*
 * Wraps native session descriptions and ICE candidates, and maps description types between
 * numbers, SDP words and display names. Both parse functions let the engine do the parsing; on
 * failure they decode its serialized text into an SdpParseError, and on success they take over the
 * returned object in a handle.
 */
#include "rtc/bindings/session_description.hpp"

#include <optional>

#include "rtc/bindings/enums.hpp"

namespace tavix::rtc {

namespace {
// Indexed by the SdpType number, like kNames, so both arrays must keep the enum's order. The bound
// of 4 used below is their length.
constexpr std::string_view kTexts[] = {"offer", "pranswer", "answer", "rollback"};
constexpr std::string_view kNames[] = {"Offer", "PrAnswer", "Answer", "Rollback"};

// Reads the digits from the most significant down: "0000001a" gives 26. The caller passes eight
// digits, which fit in 32 bits, so the shift loses nothing.
std::optional<std::size_t> hex_length(std::string_view digits) {
  std::size_t value = 0;
  for (char c : digits) {
    int nibble;
    if (c >= '0' && c <= '9') nibble = c - '0';
    else if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') nibble = c - 'A' + 10;
    else return std::nullopt;
    value = (value << 4) | static_cast<std::size_t>(nibble);
  }
  return value;
}
}  // namespace

// The match is exact and case-sensitive, so "Offer" is an error.
tavix::Result<SdpType> sdp_type_from_text(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kTexts); ++i) {
    if (text == kTexts[i]) return static_cast<SdpType>(i);
  }
  return tavix::fail("invalid SdpType");
}

std::string_view sdp_type_text(SdpType type) {
  auto i = static_cast<int32_t>(type);
  return i >= 0 && i < 4 ? kTexts[i] : "unknown";
}

std::string_view sdp_type_name(SdpType type) {
  auto i = static_cast<int32_t>(type);
  return i >= 0 && i < 4 ? kNames[i] : "Unknown";
}

std::string SdpParseError::to_string() const { return "Failed to parse sdp: " + line + " - " + description; }

SdpParseError decode_sdp_parse_error(std::string_view text) {
  // The text is eight hex digits giving the line's length, then the line, then the description:
  // "00000005a=midbad" gives the line "a=mid" and the description "bad".
  auto length = text.size() >= 8 ? hex_length(text.substr(0, 8)) : std::nullopt;
  if (!length) fatal("malformed serialized SdpParseError");
  // Keeps the second substr below in range, as it would throw if it started past the end. A line
  // that reaches exactly to the end is valid and leaves an empty description.
  if (text.size() < 8 + *length) fatal("malformed serialized SdpParseError");
  return SdpParseError{std::string(text.substr(8, *length)), std::string(text.substr(8 + *length))};
}

tavix::expected<SessionDescription, SdpParseError> SessionDescription::parse(std::string_view sdp, SdpType type) {
  auto parsed = livekit_ffi::create_session_description(static_cast<int32_t>(type), std::string(sdp));
  if (!parsed) return tavix::unexpected(decode_sdp_parse_error(parsed.error()));
  return SessionDescription(OwnedHandle<livekit_ffi::SessionDescription>(std::move(*parsed)));
}

SdpType SessionDescription::sdp_type() const {
  return enum_from_engine<SdpType>(handle_.deref().sdp_type(), 3, "unknown SdpType");
}

std::string SessionDescription::stringify() const { return handle_.deref().stringify(); }

SessionDescription SessionDescription::clone() const {
  // The native object makes the copy, and the copy gets a handle of its own, so the two
  // descriptions do not share one.
  return SessionDescription(OwnedHandle<livekit_ffi::SessionDescription>(handle_.deref().clone()));
}

std::string SessionDescription::debug_string() const {
  return "SessionDescription { sdp_type: " + std::string(sdp_type_name(sdp_type())) + " }";
}

tavix::expected<IceCandidate, SdpParseError> IceCandidate::parse(std::string_view sdp_mid, int32_t sdp_mline_index,
                                                                 std::string_view candidate) {
  auto parsed = livekit_ffi::create_ice_candidate(std::string(sdp_mid), sdp_mline_index, std::string(candidate));
  // Candidate failures use the same serialized form as description failures.
  if (!parsed) return tavix::unexpected(decode_sdp_parse_error(parsed.error()));
  return IceCandidate(SharedHandle<livekit_ffi::IceCandidate>(std::move(*parsed)));
}

std::string IceCandidate::sdp_mid() const { return handle_.deref().sdp_mid(); }
int32_t IceCandidate::sdp_mline_index() const { return handle_.deref().sdp_mline_index(); }
std::string IceCandidate::candidate() const { return handle_.deref().candidate(); }
std::string IceCandidate::debug_string() const { return "IceCandidate { candidate: \"" + candidate() + "\" }"; }

}  // namespace tavix::rtc
