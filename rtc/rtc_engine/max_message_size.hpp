#pragma once
// The largest data-channel message the server's answer lets the session send.

#include <cstdint>
#include <string>

namespace tavix::rtc_engine {

// What a session sends at most in one data-channel message, and assumes
// until an answer says otherwise.
inline constexpr uint64_t kMaxMessageSize = 64000;

// The answer's "a=max-message-size"; kMaxMessageSize when absent or
// unreadable, and never above it.
uint64_t max_message_size_from_sdp(const std::string& sdp);

}  // namespace tavix::rtc_engine
