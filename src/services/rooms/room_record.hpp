#pragma once
// A remembered room (`RoomRecord`), the file that keeps them (`rooms.json`)
// and the error record of the room commands (`RoomsError`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"

namespace tavix::rooms {

struct RoomRecord {
  std::string id;    // "<createdAtMs>-<sequence>", fixed at creation
  std::string name;  // canonical room id once migrated
  std::optional<std::string> access_code;
  std::optional<std::string> display_name;
  std::string slug;  // the same canonical room id as `name` once migrated
  std::uint64_t created_at_ms = 0;
  std::optional<std::uint64_t> last_joined_ms;
  bool open = false;

  friend bool operator==(const RoomRecord&, const RoomRecord&) = default;
};

// Ownership records kept beside the rooms for automated tests; carried
// through every save unchanged and dropped on a reset.
struct AutotestRoomOwnership {
  std::string qa_key;
  std::string canonical_credential;
  friend bool operator==(const AutotestRoomOwnership&, const AutotestRoomOwnership&) = default;
};

struct RoomsFile {
  std::vector<RoomRecord> rooms;
  std::vector<AutotestRoomOwnership> autotest_ownership;
};

json::OrderedJson to_json(const RoomRecord& record);
Result<RoomRecord> room_record_from_json(const json::Json& value);

// Why a rooms.json text could not be read; `load_failure_text` gives the
// one-line form the state keeps.
struct RoomsFileError {
  enum class Kind { not_json, not_object, ownership_not_array, schema };
  Kind kind = Kind::schema;
  std::string detail;  // the JSON reader's description of the first problem
  std::string load_failure_text() const;
};

expected<RoomsFile, RoomsFileError> parse_rooms_file(std::string_view text);

// The indented form: two spaces per level, one key or element per line,
// no line end after the closing brace. `autotestOwnership` only when
// non-empty.
std::string serialize_rooms_file(const RoomsFile& file);

struct RoomsError {
  enum class Kind { write, empty_name, not_found };
  Kind kind = Kind::write;
  std::string message;  // unused for empty_name

  static RoomsError write_error(std::string message) { return {Kind::write, std::move(message)}; }
  static RoomsError empty_name() { return {Kind::empty_name, {}}; }
  static RoomsError not_found(std::string text) { return {Kind::not_found, std::move(text)}; }

  std::string_view kind_name() const;  // "write", "emptyName", "notFound"
  std::string display() const;
  // {"kind", "message"}; `message` left out for emptyName.
  json::OrderedJson to_json() const;
};

}  // namespace tavix::rooms
