/*
 * Turns remembered rooms into the occupancy request and, from the backend's answer, into the
 * entries handed to the pages. The request names a room by its canonical id, while the answer is
 * matched by directory id, hashed from the LiveKit room name; both come from the same record, so
 * no state has to link request and answer. Only the last counts in the OccupancyLog outlive a
 * call, and they affect log lines, not entries.
 */
#include "services/rooms/directory.hpp"

#include "logging/log.hpp"
#include "services/rooms/room_ids.hpp"

namespace tavix::rooms {

json::OrderedJson OccupancyRoomRef::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["room"] = room;
  if (access_code) out["accessCode"] = *access_code;
  return out;
}

json::OrderedJson RoomDirectoryEntry::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["roomName"] = room_name;
  out["livekitRoom"] = livekit_room;
  if (id) out["id"] = *id;
  out["available"] = available;
  // A list that is present but empty still writes "participants": [], which a reader can tell
  // apart from no key at all.
  if (participants) {
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& p : *participants) list.push_back(json::OrderedJson{{"name", p.name}});
    out["participants"] = std::move(list);
  }
  if (unavailable_reason) out["unavailableReason"] = *unavailable_reason;
  if (name) out["name"] = *name;
  if (slug) out["slug"] = *slug;
  if (open) out["open"] = *open;
  if (occupancy) out["occupancy"] = *occupancy;
  return out;
}

std::vector<OccupancyRoomRef> occupancy_request_rooms(const std::vector<RoomRecord>& rooms, std::size_t limit) {
  std::vector<OccupancyRoomRef> out;
  for (const auto& r : rooms) {
    // Rooms past the limit are left out of the request, yet occupancy_entries still gives them an
    // available entry, without a count unless a view matches.
    if (out.size() >= limit) break;
    out.push_back({canonical_id(r), r.access_code});
  }
  return out;
}

std::vector<RoomDirectoryEntry> unavailable_entries(const std::vector<RoomRecord>& rooms, const std::string& reason) {
  std::vector<RoomDirectoryEntry> out;
  for (const auto& r : rooms) {
    RoomDirectoryEntry e;
    e.room_name = r.name;
    e.livekit_room = livekit_room_name(r);
    e.id = directory_id(e.livekit_room);
    e.available = false;
    e.unavailable_reason = reason;
    out.push_back(std::move(e));
  }
  return out;
}

void OccupancyLog::observe(const std::string& directory_id, std::uint64_t count) {
  // Stays empty on a first sighting, which logs as "unknown -> 3"; an unchanged count returns
  // before the log line.
  std::optional<std::uint64_t> old;
  {
    std::lock_guard lock(mutex_);
    auto it = last_.find(directory_id);
    if (it != last_.end()) {
      if (it->second == count) return;
      old = it->second;
      it->second = count;
    } else {
      last_.emplace(directory_id, count);
    }
  }
  TAVIX_INFO(kLogTarget, "{}",
             "rooms: occupancy " + directory_id + " " + (old ? std::to_string(*old) : std::string("unknown")) + " -> " +
                 std::to_string(count));
}

OccupancyLog& process_occupancy_log() {
  static OccupancyLog log;
  return log;
}

std::vector<RoomDirectoryEntry> occupancy_entries(const std::vector<RoomRecord>& rooms,
                                                  const std::vector<BackendRoomView>& views, OccupancyLog& log) {
  std::vector<RoomDirectoryEntry> out;
  for (const auto& r : rooms) {
    RoomDirectoryEntry e;
    e.room_name = r.name;
    e.livekit_room = livekit_room_name(r);
    e.id = directory_id(e.livekit_room);
    e.available = true;
    for (const auto& v : views) {
      if (v.id != *e.id) continue;
      e.occupancy = v.occupancy;
      e.participants = v.participants;
      e.name = v.name;
      e.open = v.open;
      log.observe(*e.id, v.occupancy);
      // The first match wins: a duplicate view would otherwise overwrite the entry and log a
      // second count.
      break;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tavix::rooms
