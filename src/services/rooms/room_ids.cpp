/*
 * Derives the names of a room and checks typed text against them. normalize_access_code and
 * parse_room_id each give one canonical spelling or nothing, and codes are hashed, generated and
 * compared in that spelling, so case and stray hyphens cannot split one room into two. For a
 * record, canonical_id feeds livekit_room_name, whose result is what directory_id hashes.
 */
#include "services/rooms/room_ids.hpp"

#include "base/hash.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"

namespace tavix::rooms {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<std::string> normalize_access_code(std::string_view text) {
  std::string letters;
  for (char c : trim_white_space(text)) {
    if (c == '-') continue;
    letters += ascii_lower(c);
    // Stops at the eleventh character kept, so long input is not copied whole.
    if (letters.size() > 10) return std::nullopt;
  }
  if (letters.size() != 10) return std::nullopt;
  // Digits, inner spaces and non-ASCII bytes were counted like letters above and are refused here.
  for (char c : letters)
    if (c < 'a' || c > 'z') return std::nullopt;
  return letters.substr(0, 3) + "-" + letters.substr(3, 4) + "-" + letters.substr(7, 3);
}

std::optional<std::string> parse_room_id(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.size() != 37) return std::nullopt;
  std::string lower;
  for (char c : t) lower += ascii_lower(c);
  if (lower.compare(0, 5, "room-") != 0) return std::nullopt;
  for (std::size_t i = 5; i < lower.size(); ++i)
    if (!is_hex_digit(lower[i])) return std::nullopt;
  return lower;
}

std::optional<std::string> room_id_for_code(std::string_view text) {
  auto code = normalize_access_code(text);
  if (!code) return std::nullopt;
  return "room-" + hex128(fnv1a_128(*code));
}

RandomSource os_random_source() {
  return [](unsigned char* out, std::size_t n) {
    random_bytes(out, n);  // aborts rather than hand out weak bytes
    return true;
  };
}

Result<std::string> generate_access_code(const std::vector<std::string>& existing, const RandomSource& random) {
  std::vector<std::string> taken;
  // Existing codes may be in any typed form; without normalising, "ABCDEFGHJK" would not be seen
  // to collide with a generated "abc-defg-hjk".
  for (const auto& e : existing)
    if (auto n = normalize_access_code(e)) taken.push_back(std::move(*n));
  for (int attempt = 0; attempt < kAccessCodeAttempts; ++attempt) {
    unsigned char bytes[10];
    if (!random(bytes, sizeof bytes)) return fail("the system random source failed");
    std::string code;
    for (int i = 0; i < 10; ++i) {
      // Gives the 3-4-3 grouping that normalize_access_code returns, which the plain comparison
      // with `taken` relies on.
      if (i == 3 || i == 7) code += '-';
      code += kAccessCodeAlphabet[bytes[i] % kAccessCodeAlphabet.size()];
    }
    bool collides = false;
    for (const auto& t : taken)
      if (t == code) collides = true;
    if (!collides) return code;
  }
  return fail("could not generate a unique access code");
}

std::string canonical_id(const RoomRecord& record) {
  // `name` wins when both parse. Records where neither does share one id, and so one LiveKit room
  // name and directory id.
  if (auto id = parse_room_id(record.name)) return *id;
  if (auto id = parse_room_id(record.slug)) return *id;
  return std::string(kZeroRoomId);
}

std::string livekit_room_name(const RoomRecord& record) {
  return std::string(kLivekitRoomPrefix) + canonical_id(record);
}

std::string directory_id(std::string_view livekit_room_name) { return "room_" + hex128(fnv1a_128(livekit_room_name)); }

std::string slugify(std::string_view text) {
  std::string out;
  // Collapses a run of separators into one hyphen: in "Café Bar" the two bytes of é and the space
  // give a single one, so the result is "caf-bar".
  bool in_separator = false;
  for (char c : trim_white_space(text)) {
    if (is_ascii_alnum(c)) {
      out += ascii_lower(c);
      in_separator = false;
    } else if (!in_separator) {
      // Every byte of a non-ASCII character is >= 0x80, so a character outside
      // ASCII is one run of separator bytes, as a separator character should be.
      out += '-';
      in_separator = true;
    }
  }
  std::size_t start = out.find_first_not_of('-');
  if (start == std::string::npos) return "room";
  std::size_t end = out.find_last_not_of('-');
  return out.substr(start, end - start + 1);
}

std::optional<std::string> derive_display_name(std::string_view text) {
  if (normalize_access_code(text)) return std::nullopt;
  if (parse_room_id(text)) return std::nullopt;
  std::string_view t = trim_white_space(text);
  // Drops a 32-digit hex tail after the last hyphen, so "Team-Lunch-" plus 32 hex digits gives
  // "team-lunch"; a tail of another length stays part of the name.
  if (auto dash = t.rfind('-'); dash != std::string_view::npos) {
    std::string_view tail = t.substr(dash + 1);
    bool hex = tail.size() == 32;
    for (char c : tail) hex = hex && is_hex_digit(c);
    if (hex) t = t.substr(0, dash);
  }
  bool any = false;
  for (char c : t) any = any || is_ascii_alnum(c);
  if (!any) return std::nullopt;
  std::string slug = slugify(t);
  // slugify also returns "room" as its fallback, so a text of "Room" cannot be told from it and
  // gives no name.
  if (slug == "room") return std::nullopt;
  return slug;
}

bool matches_id_or_code(const RoomRecord& record, std::string_view text) {
  if (text == record.id) return true;
  if (auto code = normalize_access_code(text); code && record.access_code) {
    if (auto own = normalize_access_code(*record.access_code); own && *own == *code) return true;
  }
  if (auto id = parse_room_id(text)) {
    // Repeats the lookup of canonical_id without its zero fallback; calling that function would
    // let a typed zero room id match every record that has no room id of its own.
    std::optional<std::string> own = parse_room_id(record.name);
    if (!own) own = parse_room_id(record.slug);
    if (own && *own == *id) return true;
  }
  return false;
}

std::vector<std::string> stored_access_codes(const std::vector<RoomRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records)
    if (r.access_code) out.push_back(*r.access_code);
  return out;
}

}  // namespace tavix::rooms
