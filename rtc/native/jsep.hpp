#pragma once
// SDP descriptions and ICE candidates over the engine's own objects. The
// engine's parser and writer do all SDP work; parse failures come back as
// the serialized SdpParseError.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rtc/native/bridge.hpp"

namespace webrtc {
class SessionDescriptionInterface;
class IceCandidateInterface;
}  // namespace webrtc
namespace cricket {
class Candidate;
}

namespace livekit_ffi {

// Description types as the engine numbers them.
enum class SdpType : int32_t { Offer = 0, PrAnswer = 1, Answer = 2, Rollback = 3 };

// One engine description, owned by its holder. Empty after `release`.
class SessionDescription {
 public:
  static constexpr const char* kTypeName = "SessionDescription";

  explicit SessionDescription(std::unique_ptr<webrtc::SessionDescriptionInterface> description);
  ~SessionDescription();

  int32_t sdp_type() const;       // -1 when empty
  std::string stringify() const;  // empty when empty
  std::unique_ptr<SessionDescription> clone() const;

  std::unique_ptr<webrtc::SessionDescriptionInterface> release();
  const webrtc::SessionDescriptionInterface* engine_description() const { return description_.get(); }

 private:
  std::unique_ptr<webrtc::SessionDescriptionInterface> description_;
};

// Fails with the serialized SdpParseError.
// Parses any SDP a peer sends; see `drop_inconsistent_maxptime`.
Fallible<std::unique_ptr<SessionDescription>> create_session_description(int32_t sdp_type, std::string sdp);
// `sdp` without the a=maxptime lines of audio sections that are at or below
// the largest minptime of the section's codecs.
std::string drop_inconsistent_maxptime(std::string_view sdp);

// One engine candidate with its media id and m-line index. Empty after
// `release` (when a peer connection took it).
class IceCandidate {
 public:
  static constexpr const char* kTypeName = "IceCandidate";

  explicit IceCandidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate);
  ~IceCandidate();

  std::string sdp_mid() const;
  int32_t sdp_mline_index() const;
  // The "candidate:" attribute text, with the ufrag and network extensions.
  std::string candidate() const;

  std::unique_ptr<webrtc::IceCandidateInterface> release();
  bool empty() const { return candidate_ == nullptr; }

 private:
  std::unique_ptr<webrtc::IceCandidateInterface> candidate_;
};

Fallible<std::shared_ptr<IceCandidate>> create_ice_candidate(std::string sdp_mid, int32_t sdp_mline_index,
                                                             std::string candidate);

// A copy of one engine candidate alone (no media id or index), for the
// peer connection's candidate events.
class Candidate {
 public:
  static constexpr const char* kTypeName = "Candidate";

  explicit Candidate(const cricket::Candidate& candidate);
  ~Candidate();

  std::string candidate() const;  // "candidate:" attribute text
  const cricket::Candidate& engine_candidate() const { return *candidate_; }

 private:
  std::unique_ptr<cricket::Candidate> candidate_;
};

}  // namespace livekit_ffi
