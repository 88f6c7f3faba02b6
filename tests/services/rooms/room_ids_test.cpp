#include <gtest/gtest.h>

#include <map>

#include "services/rooms/room_ids.hpp"

namespace tavix::rooms {
namespace {

// Hand-checked with an independent FNV-1a-128 implementation; "a" is the
// published test vector of the hash.
constexpr const char* kCode = "abc-defg-hjk";
constexpr const char* kRoomId = "room-8535e993a1b76ed8a9ee59b265f53dfc";
constexpr const char* kDirectoryId = "room_a1472984af3daa60b0066eeb23cc0d8f";

TEST(RoomIds, HashVectors) {
  EXPECT_EQ(room_id_for_code(kCode), kRoomId);
  EXPECT_EQ(room_id_for_code("a"), std::nullopt);
  // The hash covers the hyphens: the ten letters alone give another value,
  // which would be a wrong credential.
  EXPECT_NE(std::string(kRoomId), "room-c81864df55800769ba3f4d9e4d8ae05a");
  RoomRecord r;
  r.name = kRoomId;
  EXPECT_EQ(livekit_room_name(r), std::string("tavix-room-") + kRoomId);
  EXPECT_EQ(directory_id(livekit_room_name(r)), kDirectoryId);
}

TEST(RoomIds, AccessCodeNormalisation) {
  const std::map<std::string, std::optional<std::string>> cases = {
      {"abc-defg-hjk", "abc-defg-hjk"},
      {"ABCDEFGHJK", "abc-defg-hjk"},
      {"  AbC-dEfG-hJk\t", "abc-defg-hjk"},
      {"a-b-c-d-e-f-g-h-j-k--", "abc-defg-hjk"},
      {"\u3000abcdefghjk\u00a0", "abc-defg-hjk"},  // Unicode white space is trimmed
      {"ilx-ilxi-lxi", "ilx-ilxi-lxi"},            // i and l normalise though never generated
      {"abcde fghjk", std::nullopt},
      {"abcdefghj", std::nullopt},
      {"abcdefghjkm", std::nullopt},
      {"abcdefghj1", std::nullopt},
      {"abcdefghj\u00e9", std::nullopt},
      {"", std::nullopt},
      {"----------", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_access_code(in), want) << in;
  for (const auto& typed : {"ABC-DEFG-HJK", " abcdefghjk ", "ab-cdef-ghjk"})
    EXPECT_EQ(room_id_for_code(typed), kRoomId) << typed;
}

TEST(RoomIds, RoomIdParsing) {
  std::string upper = "  ROOM-8535E993A1B76ED8A9EE59B265F53DFC \n";
  EXPECT_EQ(parse_room_id(upper), kRoomId);
  EXPECT_EQ(parse_room_id(kRoomId), kRoomId);
  const std::string hex32 = "8535e993a1b76ed8a9ee59b265f53dfc";
  for (const std::string& bad : {"room-" + hex32.substr(1), "room-" + hex32 + "0", "room_" + hex32, "rooms" + hex32,
                                 "room-" + hex32.substr(1) + "g", std::string(""), std::string("   ")})
    EXPECT_EQ(parse_room_id(bad), std::nullopt) << bad;
}

TEST(RoomIds, SlugifyRows) {
  // The shared reference rows, plus runs of separators and non-ASCII letters.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Design Review", "design-review"},
      {"design-review", "design-review"},
      {"  design   review  ", "design-review"},
      {"eng-sync", "eng-sync"},
      {"quick-mr2dzrhh", "quick-mr2dzrhh"},
      {"---", "room"},
      {"!!!", "room"},
      {"cafe creme", "cafe-creme"},
      {"Eng / Sync #2", "eng-sync-2"},
      {"UPPER lower 123", "upper-lower-123"},
      {"", "room"},
      {" \t ", "room"},
      {"caf\u00e9 cr\u00e8me", "caf-cr-me"},
      {"--a--b--", "a-b"},
      {"\u00fc\u00fc\u00fcx", "x"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(slugify(in), want) << in;
}

TEST(RoomIds, DeriveDisplayName) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"Team Standup", "team-standup"},
      {"standup-" + hex32, "standup"},
      {"standup-" + hex32.substr(1), "standup-" + hex32.substr(1)},  // 31 digits stay
      {"standup-" + hex32 + "a", "standup-" + hex32 + "a"},          // 33 digits stay
      {"a-" + hex32 + "-" + hex32, "a-" + hex32},                    // only the last "-" counts
      {"abc-defg-hjk", std::nullopt},
      {kRoomId, std::nullopt},
      {"room", std::nullopt},
      {"Room!", std::nullopt},
      {"!!!", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(derive_display_name(in), want) << in;
}

TEST(RoomIds, CanonicalIdFallsBackToSlugThenZero) {
  RoomRecord r;
  r.name = "old name";
  r.slug = "ROOM-8535E993A1B76ED8A9EE59B265F53DFC";
  EXPECT_EQ(canonical_id(r), kRoomId);
  r.slug = "nope";
  EXPECT_EQ(canonical_id(r), kZeroRoomId);
  EXPECT_EQ(livekit_room_name(r), "tavix-room-room-00000000000000000000000000000000");
}

TEST(RoomIds, Matching) {
  RoomRecord r;
  r.id = "1700000000000-3";
  r.name = kRoomId;
  r.slug = kRoomId;
  r.access_code = "ABC-DEFG-HJK";  // stored in an older typed form
  EXPECT_TRUE(matches_id_or_code(r, "1700000000000-3"));
  EXPECT_TRUE(matches_id_or_code(r, "abcdefghjk"));
  EXPECT_TRUE(matches_id_or_code(r, "ROOM-8535E993A1B76ED8A9EE59B265F53DFC"));
  EXPECT_FALSE(matches_id_or_code(r, "zzz-zzzz-zzz"));  // another room's code
  EXPECT_FALSE(matches_id_or_code(r, "1700000000000"));
  // Without a stored code the canonical id still names the room.
  r.access_code.reset();
  EXPECT_FALSE(matches_id_or_code(r, kCode));
  EXPECT_TRUE(matches_id_or_code(r, kRoomId));
}

TEST(RoomIds, GeneratedCodesHaveTheShapeAndUseTheWholeAlphabet) {
  std::map<char, int> counts;
  std::vector<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto code = generate_access_code(seen);
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 12u);
    ASSERT_EQ((*code)[3], '-');
    ASSERT_EQ((*code)[8], '-');
    ASSERT_EQ(normalize_access_code(*code), *code);
    for (char c : *code)
      if (c != '-') ++counts[c];
    if (seen.size() < 50) seen.push_back(*code);
  }
  // 20000 letters over 24: each letter about 833 times. Any letter outside the
  // alphabet, or one far off its share, means a wrong mapping.
  EXPECT_EQ(counts.size(), 24u);
  EXPECT_EQ(counts.count('i') + counts.count('l'), 0u);
  for (const auto& [c, n] : counts) {
    EXPECT_GT(n, 600) << c;
    EXPECT_LT(n, 1100) << c;
  }
}

TEST(RoomIds, GeneratorAvoidsExistingCodesAndGivesUp) {
  // Bytes 0..9 map to "abcdefghjk": the first draw collides with the stored
  // code typed in capitals, the second one (bytes 1..10) does not.
  int draws = 0;
  RandomSource counting = [&](unsigned char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i + draws);
    ++draws;
    return true;
  };
  auto code = generate_access_code({"ABCDEFGHJK", "not a code"}, counting);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "bcd-efgh-jkm");
  EXPECT_EQ(draws, 2);

  draws = 0;
  RandomSource same = [&](unsigned char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i + 24);  // 24 % 24 == 0
    ++draws;
    return true;
  };
  EXPECT_FALSE(generate_access_code({"abc-defg-hjk"}, same));
  EXPECT_EQ(draws, 100);

  RandomSource broken = [](unsigned char*, std::size_t) { return false; };
  EXPECT_FALSE(generate_access_code({}, broken));
}

}  // namespace
}  // namespace tavix::rooms
