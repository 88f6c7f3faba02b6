#pragma once
// Room identifiers and access codes. Every name of a room follows from its
// access code:
//
//   access code        "abc-defg-hjk"        (what people type and share)
//   canonical room id  "room-<32 hex>"       FNV-1a-128 of the 12-byte code
//   LiveKit room name  "tavix-room-<canonical room id>"
//   directory id       "room_<32 hex>"       FNV-1a-128 of the LiveKit room name
//
// All functions are pure apart from the generator's random source.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "services/rooms/room_record.hpp"

namespace tavix::rooms {

inline constexpr std::string_view kLogTarget = "desktop_lib::rooms";

// The letters of generated codes: a to z without i and l.
inline constexpr std::string_view kAccessCodeAlphabet = "abcdefghjkmnopqrstuvwxyz";
inline constexpr std::string_view kZeroRoomId = "room-00000000000000000000000000000000";
inline constexpr std::string_view kLivekitRoomPrefix = "tavix-room-";
inline constexpr int kAccessCodeAttempts = 100;

// Ten ASCII letters in any case with hyphens anywhere (and white space
// around) -> "xxx-xxxx-xxx" in lower case. All 26 letters are accepted.
std::optional<std::string> normalize_access_code(std::string_view text);

// "room-" + 32 hex digits, in any case, trimmed -> lower case.
std::optional<std::string> parse_room_id(std::string_view text);

// The canonical room id of an access code (hyphens included in the hash).
std::optional<std::string> room_id_for_code(std::string_view text);

// Fills `out` with `n` bytes from a cryptographic source; false on failure.
using RandomSource = std::function<bool(unsigned char* out, std::size_t n)>;
RandomSource os_random_source();

// A fresh code that normalises equal to none of `existing` (texts that do
// not normalise are skipped). Fails when the random source fails or after
// 100 colliding attempts.
Result<std::string> generate_access_code(const std::vector<std::string>& existing,
                                         const RandomSource& random = os_random_source());

// Canonical id of a record: parsed from `name`, else from `slug`, else the
// zero room id.
std::string canonical_id(const RoomRecord& record);
std::string livekit_room_name(const RoomRecord& record);
std::string directory_id(std::string_view livekit_room_name);

// Lower-case ASCII letters and digits with single "-" between runs; "room"
// when nothing remains.
std::string slugify(std::string_view text);

// A display name for an old record that has none; nothing when the text is a
// code or room id, or carries no letter or digit, or slugifies to "room".
std::optional<std::string> derive_display_name(std::string_view text);

// Whether `text` (already trimmed by the caller) names the record: its id,
// its access code in any typed form, or its canonical room id.
bool matches_id_or_code(const RoomRecord& record, std::string_view text);

std::vector<std::string> stored_access_codes(const std::vector<RoomRecord>& records);

}  // namespace tavix::rooms
