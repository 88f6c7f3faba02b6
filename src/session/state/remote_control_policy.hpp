#pragma once
// The sharer's policy for control requests: refuse them, ask the sharer, or
// grant them. The remote-control protocol writes `automatic` as "auto" (the
// keyword cannot be an enumerator); the session keeps the policy as its byte.

#include <array>
#include <cstdint>
#include <string_view>

namespace tavix::session {

enum class RemoteControlPolicy : std::uint8_t { off, ask, automatic };

inline constexpr std::array<std::string_view, 3> kRemoteControlPolicyNames{"off", "ask", "auto"};

}  // namespace tavix::session
