#pragma once
// The room directory as the remembered rooms see it: what the occupancy query
// sends for each room, what the backend answers per room, and the entry that
// the pages get back for each remembered room.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "services/rooms/room_record.hpp"

namespace tavix::rooms {

inline constexpr std::size_t kOccupancyRequestLimit = 64;

struct OccupancyRoomRef {
  std::string room;                        // canonical room id
  std::optional<std::string> access_code;  // as stored
  json::OrderedJson to_json() const;
};

struct RoomOccupancyParticipant {
  std::string name;
  friend bool operator==(const RoomOccupancyParticipant&, const RoomOccupancyParticipant&) = default;
};

struct BackendRoomView {
  std::string id;  // directory id
  std::string name;
  bool open = false;
  std::uint64_t occupancy = 0;
  std::optional<std::vector<RoomOccupancyParticipant>> participants;
};

struct RoomDirectoryEntry {
  std::string room_name;
  std::string livekit_room;
  std::optional<std::string> id;
  bool available = false;
  std::optional<std::vector<RoomOccupancyParticipant>> participants;
  std::optional<std::string> unavailable_reason;
  std::optional<std::string> name;
  std::optional<std::string> slug;
  std::optional<bool> open;
  std::optional<std::uint64_t> occupancy;
  json::OrderedJson to_json() const;  // optional keys left out when absent
};

// The first `limit` rooms, in order, as the occupancy request names them.
std::vector<OccupancyRoomRef> occupancy_request_rooms(const std::vector<RoomRecord>& rooms,
                                                      std::size_t limit = kOccupancyRequestLimit);

// One unavailable entry per room, all with the same reason.
std::vector<RoomDirectoryEntry> unavailable_entries(const std::vector<RoomRecord>& rooms, const std::string& reason);

// Remembers the last occupancy count seen per directory id, for the change
// lines in the log. Its own lock; never taken while the rooms lock is held.
class OccupancyLog {
 public:
  void observe(const std::string& directory_id, std::uint64_t count);

 private:
  std::mutex mutex_;
  std::map<std::string, std::uint64_t> last_;
};
OccupancyLog& process_occupancy_log();

// One available entry per room, filled from the first view with the room's
// directory id where there is one.
std::vector<RoomDirectoryEntry> occupancy_entries(const std::vector<RoomRecord>& rooms,
                                                  const std::vector<BackendRoomView>& views,
                                                  OccupancyLog& log = process_occupancy_log());

}  // namespace tavix::rooms
