#pragma once
// The JSON record that carries one ICE candidate inside a trickle message,
// both ways: {"sdpMid":…,"sdpMLineIndex":…,"candidate":…}.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavix::rtc_engine {

struct IceCandidateJson {
  std::string sdp_mid;
  int32_t sdp_mline_index = 0;
  std::string candidate;

  bool operator==(const IceCandidateJson&) const = default;
};

// Compact, keys in the order above.
std::string write_ice_candidate_json(const IceCandidateJson& candidate);

// An object with the three members in any order (other members are ignored),
// or an array of exactly the three values in order. A missing member, a key
// given twice, a non-string mid or candidate, and an index that is not an
// integer in the 32-bit range are errors; the text says which.
Result<IceCandidateJson> read_ice_candidate_json(std::string_view text);

}  // namespace tavix::rtc_engine
