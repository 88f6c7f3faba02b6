#pragma once
// The microphone and the speakers of a freshly committed room, each step
// under its own limit. Nothing here fails the join; a record is stored only
// while the join is still current (same generation, same connection).

#include <chrono>

#include "meeting/meeting.hpp"

namespace tavix::meeting {

struct MediaLimits {
  std::chrono::milliseconds prepare{10000};
  std::chrono::milliseconds publish{10000};
  std::chrono::milliseconds cleanup{2000};
  std::chrono::milliseconds playout{10000};
};

enum class MediaStart { completed, ended_early };

Task<MediaStart> start_media(const MeetingApp& app, SessionState& session, Generation generation,
                             std::uint64_t join_generation, std::shared_ptr<room_connection::RoomConnection> connection,
                             std::optional<std::string> recording_device, std::optional<std::string> playout_device,
                             MediaLimits limits = {});

}  // namespace tavix::meeting
