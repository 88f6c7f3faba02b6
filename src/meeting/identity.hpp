#pragma once
// Renaming the local participant while in a room: the server is asked
// through the signalling connection, and only its answer changes the roster.

#include <cstdint>
#include <optional>
#include <string>

#include "meeting/meeting.hpp"
#include "share/publisher/source_metadata.hpp"

namespace tavix::meeting {

// The trimmed name, "Guest" when nothing is left.
std::string display_name_or_guest(std::string_view name);

// Without a room: nothing is sent and the result is success. A refused or
// unanswered request: "set_name failed: " and the room model's error.
Task<expected<void, std::string>> set_display_name(const MeetingApp& app, SessionState& session, std::string name);

// The identity colours the pages know.
inline constexpr std::uint8_t kPaletteSize = 6;

// The join's identity colour into the room's metadata document; an index
// outside the palette is published as none, so the pages derive a colour.
// A failed send is logged and the colour kept for the next document.
Task<void> publish_identity_colour(publisher::SourceMetadata& metadata, const publisher::MetadataSender& send,
                                   std::optional<std::uint8_t> index);

}  // namespace tavix::meeting
