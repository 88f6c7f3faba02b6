// rooms.json: reading, writing, load-time merge and migration, and what
// happens to a file that cannot be read.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "services/rooms/rooms.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/temp_dir.hpp"

namespace tavix::rooms {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Level = logging::Level;

// Checks the rooms.json format on plain strings, then what load does with a file on disk: merging
// duplicates, migrating older records, saving the result if anything changed, and setting an
// unreadable file aside. The disk tests write a file into a temporary directory, load it, and
// inspect the state, the file and the captured log together. Several load the same directory
// twice, since the second load shows whether the first one saved its work.
constexpr const char* kCode = "abc-defg-hjk";
constexpr const char* kRoomId = "room-8535e993a1b76ed8a9ee59b265f53dfc";

// Builds a file with one valid room. The extra text goes in unchanged right after the "open"
// field, so it has to start with a comma; repeating a key there makes the record invalid.
std::string record_json(const std::string& extra_fields) {
  return std::string(R"({"rooms": [{"id": "1-0", "name": ")") + kRoomId + R"(", "slug": ")" + kRoomId +
         R"(", "accessCode": ")" + kCode + R"(", "createdAtMs": 5, "open": true)" + extra_fields + "}]}";
}

class RoomsFileTest : public test::TempDirTest {
 protected:
  std::filesystem::path file() const { return dir() / "rooms.json"; }
  // Uses default options, so saves go through without an injected fault.
  std::unique_ptr<RoomsState> load_here() { return load(dir()); }
  // Exists before the test body runs, so it also catches the lines of the first load. Tests that
  // count lines after a later load clear it first.
  test::LogCapture logs;
};

TEST(RoomsFileFormat, IndentedFormWithOptionalKeysLeftOut) {
  RoomsFile f;
  // An empty room list is still written, but an empty ownership list is left out along with its
  // key.
  EXPECT_EQ(serialize_rooms_file(f), "{\n  \"rooms\": []\n}");
  RoomRecord r{"7-1", kRoomId, std::nullopt, "Team", kRoomId, 7, std::nullopt, false};
  f.rooms.push_back(r);
  f.autotest_ownership.push_back({"qa-1", kRoomId});
  // Compares the exact text: key order, two-space indentation and the missing final newline all
  // count. The access code and last join time are unset, so their keys do not appear.
  EXPECT_EQ(serialize_rooms_file(f),
            "{\n  \"rooms\": [\n    {\n      \"id\": \"7-1\",\n      \"name\": \"" + std::string(kRoomId) +
                "\",\n      \"displayName\": \"Team\",\n      \"slug\": \"" + kRoomId +
                "\",\n      \"createdAtMs\": 7,\n      \"open\": false\n    }\n  ],\n"
                "  \"autotestOwnership\": [\n    {\n      \"qaKey\": \"qa-1\",\n      \"canonicalCredential\": \"" +
                kRoomId + "\"\n    }\n  ]\n}");
}

TEST(RoomsFileFormat, RefusalsAndTheirLoadFailureTexts) {
  using Kind = RoomsFileError::Kind;
  // A repeated key is a schema error rather than the last value winning, and createdAtMs takes
  // neither a negative number nor a fraction. Text after the closing brace makes the whole input
  // invalid JSON, even though the object before it is fine.
  const std::vector<std::pair<std::string, Kind>> cases = {
      {"not json", Kind::not_json},
      {"[1]", Kind::not_object},
      {R"({"rooms": [], "autotestOwnership": {}})", Kind::ownership_not_array},
      {R"({"rooms": [{"id": "1", "name": "x", "createdAtMs": 1}]})", Kind::schema},  // no open
      {R"({"rooms": [{"id": "1", "name": "x", "open": true}]})", Kind::schema},      // no createdAtMs
      {R"({"rooms": [{"id": "1", "id": "2", "name": "x", "createdAtMs": 1, "open": true}]})", Kind::schema},
      {R"({"rooms": [{"id": "1", "name": "x", "createdAtMs": -1, "open": true}]})", Kind::schema},
      {R"({"rooms": [{"id": "1", "name": "x", "createdAtMs": 1.5, "open": true}]})", Kind::schema},
      {R"({"rooms": []} x)", Kind::not_json},
  };
  for (const auto& [text, kind] : cases) {
    auto parsed = parse_rooms_file(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind, kind) << text;
  }
  EXPECT_EQ((RoomsFileError{Kind::not_object, ""}.load_failure_text()), "rooms file must be a JSON object");
  EXPECT_THAT((RoomsFileError{Kind::not_json, "x"}.load_failure_text()), StartsWith("rooms file is invalid JSON: "));
  // Unknown keys at any level, a null accessCode and a missing slug are fine.
  auto ok = parse_rooms_file(R"({"v": 2, "rooms": [{"id": "1", "name": "x", "createdAtMs": 1, "open": true,
                                 "accessCode": null, "extra": [1]}]})");
  ASSERT_TRUE(ok) << ok.error().detail;
  EXPECT_EQ(ok->rooms[0].slug, "");
  EXPECT_EQ(ok->rooms[0].access_code, std::nullopt);
}

TEST_F(RoomsFileTest, MissingFileStartsEmptyAndWritesNothing) {
  auto state = load_here();
  EXPECT_TRUE(state->rooms.empty());
  // A file that does not exist is a normal first start, not a load failure.
  EXPECT_FALSE(state->load_failure);
  EXPECT_FALSE(std::filesystem::exists(file()));
  // Exactly one line at any captured level, so a warning about the missing file would fail here.
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].message, "rooms: loaded 0 persisted room(s) from " + file().string());
  EXPECT_EQ(logs.lines()[0].target, "desktop_lib::rooms");
}

TEST_F(RoomsFileTest, RoundTripKeepsRecordsAndOwnershipAndDropsUnknownKeys) {
  test::write_text(file(), R"({"rooms": [{"id": "1-0", "name": ")" + std::string(kRoomId) + R"(", "slug": ")" +
                               kRoomId + R"(", "accessCode": ")" + kCode +
                               R"(", "displayName": "Team", "createdAtMs": 5, "lastJoinedMs": 9, "open": true,
                               "future": 1}], "autotestOwnership": [{"qaKey": "k", "canonicalCredential": "c",
                               "x": 0}], "top": true})");
  auto state = load_here();
  ASSERT_EQ(state->rooms.size(), 1u);
  // The one line is the "loaded" message; a migration would add a second.
  EXPECT_EQ(logs.messages(Level::info).size(), 1u);  // needed no migration: not rewritten
  std::string before = test::read_text(file());
  EXPECT_THAT(before, HasSubstr("future"));
  // Finds the stored room by its code, so it adds nothing, but it does save. That save writes only
  // the known fields, which is when the extra keys disappear from the file.
  ASSERT_TRUE(upsert_room(*state, kCode, false, std::nullopt));
  std::string after = test::read_text(file());
  EXPECT_THAT(after, Not(HasSubstr("future")));
  EXPECT_THAT(after, Not(HasSubstr("top")));
  auto reloaded = load_here();
  ASSERT_EQ(reloaded->rooms.size(), 1u);
  EXPECT_EQ(reloaded->rooms[0].display_name, "Team");
  EXPECT_EQ(reloaded->rooms[0].created_at_ms, 5u);
  EXPECT_TRUE(reloaded->rooms[0].open);  // re-use never changes the open flag
  ASSERT_EQ(reloaded->ownership.size(), 1u);
  EXPECT_EQ(reloaded->ownership[0], (AutotestRoomOwnership{"k", "c"}));
  // The struct keyword is needed because a function named stat hides the type.
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions; 0600 lets the owner alone read
  // and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // access codes are private
}

TEST_F(RoomsFileTest, UnreadableFileIsKeptAsideNotOverwritten) {
  // Three ways to fail: text that is not JSON, a record where "open" appears twice, and bytes that
  // are not valid UTF-8. The last fails while reading, before any parsing, and so has its own
  // warning text.
  const std::vector<std::string> bad = {"{ not json", record_json(R"(, "open": false)"), "\xff\xfe{}"};
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    // Removes the copy set aside in the round before; otherwise the count of one below would be
    // wrong from the second round on.
    for (const auto& entry : std::filesystem::directory_iterator(dir())) std::filesystem::remove(entry.path());
    logs.clear();
    test::write_text(file(), bad[i]);
    auto state = load_here();
    EXPECT_TRUE(state->rooms.empty());
    ASSERT_TRUE(state->load_failure);
    auto warnings = logs.messages(Level::warn);
    ASSERT_GE(warnings.size(), 1u);
    if (i == 2) EXPECT_THAT(warnings[0], StartsWith("rooms: failed to read rooms.json ("));
    else EXPECT_THAT(warnings[0], StartsWith("rooms: rooms.json exists but failed to parse ("));
    // The unreadable bytes survive, beside the new file.
    std::vector<std::filesystem::path> aside;
    // With a start position of 0, rfind can match only at the beginning, so this tests for the
    // prefix. What follows the prefix in the name is not checked.
    for (const auto& entry : std::filesystem::directory_iterator(dir()))
      if (entry.path().filename().string().rfind("rooms.json.corrupt-", 0) == 0) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::read_text(aside[0]), bad[i]);
    // Saving after a failed load must create a new rooms.json and leave the kept copy as it was.
    ASSERT_TRUE(upsert_room(*state, kCode, true, std::nullopt));
    EXPECT_EQ(test::read_text(aside[0]), bad[i]);
    EXPECT_EQ(load_here()->rooms.size(), 1u);
  }
}

TEST_F(RoomsFileTest, MergesDuplicatesKeepingTheOldestAtTheFirstPlace) {
  // Records a, c and d hold the same code typed in three ways. The times are 50, 10 and 10, so a
  // loses to c, and c beats d on the tie because it comes first. The survivor takes index 0, where
  // a stood. Record b is the oldest of all with time 1 but stays second, so the result is not
  // sorted by age.
  test::write_text(file(), R"({"rooms": [
    {"id": "a", "name": "x", "accessCode": "ABCDEFGHJK", "createdAtMs": 50, "open": true},
    {"id": "b", "name": "y", "accessCode": "zzz-zzzz-zzz", "createdAtMs": 1, "open": true},
    {"id": "c", "name": "z", "accessCode": "abc-defg-hjk", "createdAtMs": 10, "open": false},
    {"id": "d", "name": "w", "accessCode": "abc-defghjk", "createdAtMs": 10, "open": true}]})");
  auto state = load_here();
  ASSERT_EQ(state->rooms.size(), 2u);
  EXPECT_EQ(state->rooms[0].id, "c");
  EXPECT_EQ(state->rooms[0].name, kRoomId);
  EXPECT_EQ(state->rooms[1].id, "b");
  EXPECT_EQ(logs.messages(Level::info).back(), "rooms: loaded 2 persisted room(s) from " + file().string());
  // The migration line comes before the "loaded" line, and that one counts the rooms left after
  // merging: 2, not 4.
  EXPECT_EQ(logs.messages(Level::info).front(), "rooms: migrated persisted room names/slugs in " + file().string());
  EXPECT_EQ(load_here()->rooms.size(), 2u);  // the merge was saved
}

TEST_F(RoomsFileTest, MigratesOlderShapes) {
  const std::string other_id = "room-0123456789abcdef0123456789abcdef";
  // The records stand for a room id without slug or code, a room id with a code that hashes to a
  // different id, a plain name, and a code used as the name.
  test::write_text(file(), R"({"rooms": [
    {"id": "1", "name": ")" + std::string(kRoomId) +
                               R"(", "createdAtMs": 1, "open": true},
    {"id": "2", "name": ")" + other_id +
                               R"(", "accessCode": "abc-defg-hjk", "createdAtMs": 2, "open": true},
    {"id": "3", "name": "Weekly Sync", "createdAtMs": 3, "open": false},
    {"id": "4", "name": "QRS-TUVW-XYZ", "createdAtMs": 4, "open": true}]})");
  auto state = load_here();
  ASSERT_EQ(state->rooms.size(), 4u);
  const auto& a = state->rooms[0];  // no slug: the canonical id fills it
  EXPECT_EQ(a.slug, kRoomId);
  // The id is a hash of the code, so the code cannot be worked out from it and the field stays
  // empty.
  EXPECT_EQ(a.access_code, std::nullopt);
  const auto& b = state->rooms[1];  // a code of another room is dropped
  EXPECT_EQ(b.name, other_id);
  EXPECT_EQ(b.access_code, std::nullopt);
  const auto& c = state->rooms[2];  // a plain old name gets a fresh code
  ASSERT_TRUE(c.access_code);
  // The new code is random; what must hold is that the name is the id derived from it.
  EXPECT_EQ(c.name, room_id_for_code(*c.access_code));
  EXPECT_EQ(c.slug, c.name);
  EXPECT_EQ(c.display_name, "weekly-sync");
  const auto& d = state->rooms[3];  // a name that is a code becomes its room id
  EXPECT_EQ(d.access_code, "qrs-tuvw-xyz");
  EXPECT_EQ(d.name, room_id_for_code("qrs-tuvw-xyz"));
  // A code makes no useful label, so unlike the plain name above it is not carried over as one.
  EXPECT_EQ(d.display_name, std::nullopt);

  logs.clear();
  auto again = load_here();  // migrated once: the second load changes nothing
  EXPECT_EQ(logs.messages(Level::info).size(), 1u);
  // Record 3 was given a random code, so equality here also proves that the code was saved and not
  // drawn again.
  EXPECT_EQ(again->rooms, state->rooms);
}

TEST_F(RoomsFileTest, FailedMigrationSaveKeepsMigratedRoomsInMemory) {
  test::write_text(file(), R"({"rooms": [{"id": "3", "name": "Weekly Sync", "createdAtMs": 3, "open": false}]})");
  RoomsOptions options;
  // Failing at the rename step means the new content never takes the place of the existing file.
  options.write.fault = [](AtomicStep step, bool&) { return step == AtomicStep::rename; };
  auto state = load(dir(), options);
  ASSERT_EQ(state->rooms.size(), 1u);
  // Loading still succeeds with the migrated room, and the failed save is reported as a warning
  // only.
  EXPECT_EQ(state->rooms[0].display_name, "weekly-sync");
  auto warnings = logs.messages(Level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], StartsWith("rooms: failed to persist room migration: failed to write rooms file: "));
  // The file keeps the old name, so a later load finds the same record to migrate again.
  EXPECT_THAT(test::read_text(file()), HasSubstr("Weekly Sync"));
}

}  // namespace
}  // namespace tavix::rooms
