#pragma once
// The remembered rooms: `rooms.json` loaded once at set-up into `RoomsState`,
// and the store operations, each of which saves the file before it returns.
//
// Thread: any. Every operation holds the state's mutex for its whole run,
// the save included, so saves never overlap.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/expected.hpp"
#include "services/rooms/room_ids.hpp"
#include "services/rooms/room_record.hpp"

namespace tavix::rooms {

struct RoomsOptions {
  Clocks* clocks = &system_clocks();
  RandomSource random = os_random_source();
  AtomicWriteOptions write;  // mode 0600: the file holds access codes
};

class RoomsState {
 public:
  std::filesystem::path path;               // <data dir>/rooms.json
  std::optional<std::string> load_failure;  // why the file could not be loaded
  // Set when an unreadable rooms.json could not be moved aside: saves are then
  // refused so that the file is never overwritten with what memory holds.
  std::optional<std::string> save_blocked;
  RoomsOptions options;

  mutable std::mutex mutex;
  std::vector<RoomRecord> rooms;                 // guarded by `mutex`, file order
  std::vector<AutotestRoomOwnership> ownership;  // guarded by `mutex`
};

// Never fails. A file that cannot be read or parsed is renamed to
// "rooms.json.corrupt-<ms since epoch>" and the store starts empty.
std::unique_ptr<RoomsState> load(const std::filesystem::path& data_dir, RoomsOptions options = {});

// Writes the indented file atomically (the callers hold the state's mutex).
expected<void, RoomsError> save(const std::filesystem::path& path, const std::vector<RoomRecord>& rooms,
                                const std::vector<AutotestRoomOwnership>& ownership,
                                const AtomicWriteOptions& write = {});

// Copies of the rooms, one per canonical id (the oldest), in first-seen order;
// each copy's `name` and `slug` set to that key.
std::vector<RoomRecord> list(const RoomsState& state);

// Creates a room or re-uses the stored one that `name` (an access code, a
// canonical room id or a plain label) names.
expected<RoomRecord, RoomsError> upsert_room(RoomsState& state, std::string_view name, bool open,
                                             std::optional<std::string_view> display_name);
expected<RoomRecord, RoomsError> set_display_name(RoomsState& state, std::string_view id_or_code,
                                                  std::optional<std::string_view> display_name);
expected<RoomRecord, RoomsError> forget(RoomsState& state, std::string_view id_or_code);
expected<void, RoomsError> reset_local(RoomsState& state);

// The bodies of the commands create_room and rename_room.
inline expected<RoomRecord, RoomsError> create_room_entry(RoomsState& state, std::string_view name, bool open,
                                                          std::optional<std::string_view> display_name) {
  return upsert_room(state, name, open, display_name);
}
inline expected<RoomRecord, RoomsError> rename_room_entry(RoomsState& state, std::string_view id_or_code,
                                                          std::optional<std::string_view> display_name) {
  return set_display_name(state, id_or_code, display_name);
}

// Milliseconds since the UNIX epoch; 0 before 1970.
std::uint64_t now_ms(Clocks& clocks);

}  // namespace tavix::rooms
