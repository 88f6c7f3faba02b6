#include "rtc/native/jsep.hpp"

#include <api/candidate.h>
#include <api/jsep.h>
#include <pc/webrtc_sdp.h>

#include "base/unicode.hpp"

namespace livekit_ffi {

SessionDescription::SessionDescription(std::unique_ptr<webrtc::SessionDescriptionInterface> description)
    : description_(std::move(description)) {}

SessionDescription::~SessionDescription() = default;

int32_t SessionDescription::sdp_type() const {
  if (!description_) return -1;
  return static_cast<int32_t>(description_->GetType());
}

std::string SessionDescription::stringify() const {
  std::string out;
  if (description_) description_->ToString(&out);
  return tavix::to_valid_utf8(out);
}

std::unique_ptr<SessionDescription> SessionDescription::clone() const {
  if (!description_) return std::make_unique<SessionDescription>(nullptr);
  return std::make_unique<SessionDescription>(description_->Clone());
}

std::unique_ptr<webrtc::SessionDescriptionInterface> SessionDescription::release() { return std::move(description_); }

Fallible<std::unique_ptr<SessionDescription>> create_session_description(int32_t sdp_type, std::string sdp) {
  if (sdp_type < 0 || sdp_type > static_cast<int32_t>(webrtc::SdpType::kRollback)) {
    return failure(serialize_sdp_parse_error({"", "unknown SDP type"}));
  }
  webrtc::SdpParseError error;
  auto description = webrtc::CreateSessionDescription(static_cast<webrtc::SdpType>(sdp_type), sdp, &error);
  if (!description) {
    return failure(serialize_sdp_parse_error({error.line, error.description}));
  }
  return std::make_unique<SessionDescription>(std::move(description));
}

IceCandidate::IceCandidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate)
    : candidate_(std::move(candidate)) {}

IceCandidate::~IceCandidate() = default;

std::string IceCandidate::sdp_mid() const { return candidate_ ? tavix::to_valid_utf8(candidate_->sdp_mid()) : ""; }

int32_t IceCandidate::sdp_mline_index() const { return candidate_ ? candidate_->sdp_mline_index() : -1; }

std::string IceCandidate::candidate() const {
  if (!candidate_) return "";
  return tavix::to_valid_utf8(webrtc::SdpSerializeCandidate(*candidate_));
}

std::unique_ptr<webrtc::IceCandidateInterface> IceCandidate::release() { return std::move(candidate_); }

Fallible<std::shared_ptr<IceCandidate>> create_ice_candidate(std::string sdp_mid, int32_t sdp_mline_index,
                                                             std::string candidate) {
  webrtc::SdpParseError error;
  std::unique_ptr<webrtc::IceCandidateInterface> parsed(
      webrtc::CreateIceCandidate(sdp_mid, sdp_mline_index, candidate, &error));
  if (!parsed) return failure(serialize_sdp_parse_error({error.line, error.description}));
  return std::make_shared<IceCandidate>(std::move(parsed));
}

Candidate::Candidate(const cricket::Candidate& candidate)
    : candidate_(std::make_unique<cricket::Candidate>(candidate)) {}

Candidate::~Candidate() = default;

std::string Candidate::candidate() const { return tavix::to_valid_utf8(webrtc::SdpSerializeCandidate(*candidate_)); }

}  // namespace livekit_ffi
