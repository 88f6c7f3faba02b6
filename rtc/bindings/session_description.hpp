#pragma once
// Offers, answers and ICE candidates as the core holds them. The engine
// parses and writes all SDP text.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "rtc/bindings/handle.hpp"
#include "rtc/native/jsep.hpp"

namespace tavix::rtc {

enum class SdpType : int32_t { Offer = 0, PrAnswer = 1, Answer = 2, Rollback = 3, Unknown = -1 };

// Exactly "offer", "pranswer", "answer" or "rollback"; anything else (other
// letter cases included) is the error "invalid SdpType".
tavix::Result<SdpType> sdp_type_from_text(std::string_view text);
std::string_view sdp_type_text(SdpType type);  // "offer", ...
std::string_view sdp_type_name(SdpType type);  // the debug form: "Offer", ...

struct SdpParseError {
  std::string line;
  std::string description;

  // "Failed to parse sdp: <line> - <description>"
  std::string to_string() const;
};

// Reads the serialized parse error (8 hex digits of the line's length, the
// line, the description); a malformed text is a fatal error.
SdpParseError decode_sdp_parse_error(std::string_view text);

class SessionDescription {
 public:
  explicit SessionDescription(OwnedHandle<livekit_ffi::SessionDescription> handle) : handle_(std::move(handle)) {}

  static tavix::expected<SessionDescription, SdpParseError> parse(std::string_view sdp, SdpType type);

  SdpType sdp_type() const;
  std::string stringify() const;
  SessionDescription clone() const;
  // "SessionDescription { sdp_type: Offer }": the SDP text is never shown.
  std::string debug_string() const;

  // Hands the native description over for good (to set it on a connection).
  std::unique_ptr<livekit_ffi::SessionDescription> take() { return handle_.take(); }

 private:
  OwnedHandle<livekit_ffi::SessionDescription> handle_;
};

class IceCandidate {
 public:
  explicit IceCandidate(SharedHandle<livekit_ffi::IceCandidate> handle) : handle_(std::move(handle)) {}

  static tavix::expected<IceCandidate, SdpParseError> parse(std::string_view sdp_mid, int32_t sdp_mline_index,
                                                            std::string_view candidate);

  std::string sdp_mid() const;
  int32_t sdp_mline_index() const;
  std::string candidate() const;
  std::string debug_string() const;  // "IceCandidate { candidate: ... }"

  const SharedHandle<livekit_ffi::IceCandidate>& handle() const { return handle_; }

 private:
  SharedHandle<livekit_ffi::IceCandidate> handle_;
};

}  // namespace tavix::rtc
