#pragma once
// The backend's room directory: registering a room's display name and open
// flag before a join (POST /api/rooms), and the occupancy of the remembered
// rooms (POST /api/rooms/status) for the command list_room_occupancy.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "services/rooms/directory.hpp"
#include "services/rooms/rooms.hpp"
#include "services/transport/backend_http.hpp"

namespace tavix::transport::room_directory {

struct BackendRoomMetadataError {
  enum class Kind { no_backend, timed_out, connect_failed, transport_failed, http_status };
  Kind kind = Kind::transport_failed;
  long status = 0;
  std::string display() const;
};

// A blank display name registers nothing and succeeds.
Task<expected<void, BackendRoomMetadataError>> register_room(transport::backend_http::Backend& backend,
                                                             std::string room_name, std::string display_name,
                                                             bool open);

// What the join does before it asks for a token: registers the record's
// display name (unless blank or "room" in any case) under an overall limit,
// logs a time-out or failure, and never fails the join.
inline constexpr std::chrono::milliseconds kJoinRegistrationLimit{8000};
Task<void> register_before_join(transport::backend_http::Backend& backend, const rooms::RoomRecord& record,
                                std::chrono::milliseconds limit = kJoinRegistrationLimit);

struct BackendRoomsResponse {
  std::vector<rooms::BackendRoomView> rooms;
  // Strict: `rooms` required, views need id, name, open and a u64 occupancy;
  // duplicate keys and trailing text are errors; unknown keys are skipped.
  static Result<BackendRoomsResponse> from_json(std::string_view bytes);
};

// The body of the command list_room_occupancy: one entry per remembered
// room, unavailable ones carrying the reason when the query failed.
Task<std::vector<rooms::RoomDirectoryEntry>> list_room_occupancy(
    transport::backend_http::Backend& backend, const rooms::RoomsState& state,
    rooms::OccupancyLog& log = rooms::process_occupancy_log());

// The reply of list_room_occupancy as the page receives it.
json::OrderedJson entries_to_json(const std::vector<rooms::RoomDirectoryEntry>& entries);

}  // namespace tavix::transport::room_directory
