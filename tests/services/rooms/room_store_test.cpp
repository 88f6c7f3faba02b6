// The room store operations and the directory entries built from them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/rooms/directory.hpp"
#include "services/rooms/rooms.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/temp_dir.hpp"

namespace tavix::rooms {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
// Drives the room store through creating, reusing, renaming, forgetting, resetting and listing
// rooms, then checks how rooms become backend request refs and directory entries. The store tests
// share a fixture whose manual clock fixes the timestamps and whose switch makes writes fail. Each
// state is loaded from a temporary directory, and a second load of that directory shows what
// really reached the file, so memory and disk can be compared after a change. The directory test
// needs no files and builds its rooms by hand.
constexpr const char* kCode = "abc-defg-hjk";
constexpr const char* kRoomId = "room-8535e993a1b76ed8a9ee59b265f53dfc";

class RoomStoreTest : public test::TempDirTest {
 protected:
  // Runs before each test body, so a test starts with an empty directory and a state that has
  // already been loaded from it.
  void SetUp() override {
    RoomsOptions options;
    options.clocks = &clocks;
    // The hook reads fail_writes when a save runs, not when it is installed, so a test can let
    // some saves through and then turn failures on and off.
    options.write.fault = [this](AtomicStep step, bool&) { return fail_writes && step == AtomicStep::write; };
    state = load(dir(), options);
  }
  // Loads with default options, so neither the manual clock nor the failing hook takes part and
  // the file can still be read while fail_writes is set.
  std::vector<RoomRecord> on_disk() { return load(dir())->rooms; }

  // The options hold a pointer to this clock and the hook reads fail_writes through the fixture.
  // Both are declared before state, so they are destroyed after it.
  ManualClocks clocks{WallTime{std::chrono::milliseconds(1'700'000'000'000)}};
  bool fail_writes = false;
  std::unique_ptr<RoomsState> state;
  test::LogCapture logs;
};

TEST_F(RoomStoreTest, CreateFromPlainNameCodeAndRoomId) {
  auto plain = upsert_room(*state, "  Team Sync  ", true, std::nullopt);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->access_code);
  // The code is random for a plain name, so the expected id is computed from the returned code
  // instead of being a constant.
  EXPECT_EQ(plain->name, room_id_for_code(*plain->access_code));
  EXPECT_EQ(plain->slug, plain->name);
  EXPECT_EQ(plain->display_name, "team-sync");
  EXPECT_EQ(plain->created_at_ms, 1'700'000'000'000u);
  EXPECT_EQ(plain->last_joined_ms, 1'700'000'000'000u);
  EXPECT_THAT(plain->id, StartsWith("1700000000000-"));

  auto coded = upsert_room(*state, "ABCDEFGHJK", false, std::nullopt);
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->name, kRoomId);
  EXPECT_EQ(coded->access_code, kCode);
  EXPECT_EQ(coded->display_name, std::nullopt);  // a code gives no default label
  EXPECT_FALSE(coded->open);
  // The clock has not moved, so both ids share the prefix 1700000000000- and the part after it has
  // to tell them apart.
  EXPECT_NE(coded->id, plain->id);

  // Compares whole records, so a field lost in writing or reading would show up here.
  EXPECT_EQ(on_disk(), state->rooms);
  ASSERT_EQ(list(*state).size(), 2u);
  EXPECT_EQ(list(*state)[1].name, kRoomId);  // new rooms last
}

TEST_F(RoomStoreTest, ReuseByCodeInAnyFormAndByRoomId) {
  ASSERT_TRUE(upsert_room(*state, kCode, false, "Board"));
  // Changes memory but not the file. The lookup below has to normalise the stored code as well as
  // the typed one to find this room.
  state->rooms[0].access_code = "ABC-DEFG-HJK";
  clocks.advance(std::chrono::seconds(5));
  // Passes open as true for a room created with false; reuse must ignore it.
  auto again = upsert_room(*state, "ABcdEFghJK", true, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(state->rooms.size(), 1u);
  EXPECT_EQ(again->access_code, kCode);  // rewritten in its normalised form
  EXPECT_EQ(again->last_joined_ms, 1'700'000'005'000u);
  EXPECT_FALSE(again->open);
  EXPECT_EQ(again->display_name, "Board");  // kept when none is given

  // The room id finds the same record in capitals too, and a label that is given replaces the old
  // one.
  auto by_id = upsert_room(*state, "ROOM-8535E993A1B76ED8A9EE59B265F53DFC", true, "New label");
  ASSERT_TRUE(by_id);
  EXPECT_EQ(state->rooms.size(), 1u);
  EXPECT_EQ(by_id->display_name, "New label");
  EXPECT_EQ(on_disk()[0].display_name, "New label");
}

TEST_F(RoomStoreTest, EmptyNameRefusals) {
  // The last two are not blank. Punctuation alone yields no display name, and a well-formed room
  // id that matches no stored room cannot create one; both give the same error as an empty name.
  for (const char* name : {"", "   ", "!!! ---", "room-0123456789abcdef0123456789abcdef"}) {
    auto r = upsert_room(*state, name, true, std::nullopt);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, RoomsError::Kind::empty_name);
    EXPECT_EQ(r.error().to_json().dump(), R"({"kind":"emptyName"})");
    EXPECT_EQ(r.error().display(), "room name must not be empty");
  }
  EXPECT_TRUE(state->rooms.empty());
  // A refused name must not cause a save, so the file never comes into being.
  EXPECT_FALSE(std::filesystem::exists(dir() / "rooms.json"));
}

TEST_F(RoomStoreTest, RenameAndForget) {
  ASSERT_TRUE(upsert_room(*state, kCode, true, "One"));
  ASSERT_TRUE(upsert_room(*state, "Second room", true, std::nullopt));
  ASSERT_TRUE(upsert_room(*state, "Third", true, std::nullopt));

  auto renamed = set_display_name(*state, "  abcdefghjk ", "  Renamed  ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->display_name, "Renamed");
  // A blank label is a valid request that clears the name, while a blank room key further down is
  // an error.
  auto cleared = set_display_name(*state, kRoomId, "   ");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->display_name, std::nullopt);
  EXPECT_EQ(on_disk()[0].display_name, std::nullopt);

  auto blank = set_display_name(*state, " ", "x");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind, RoomsError::Kind::empty_name);
  auto missing = set_display_name(*state, "  zzz-zzzz-zzz ", "x");
  ASSERT_FALSE(missing);
  // The message carries the key after trimming, without the surrounding spaces.
  EXPECT_EQ(missing.error().to_json().dump(), R"({"kind":"notFound","message":"zzz-zzzz-zzz"})");
  EXPECT_EQ(missing.error().display(), "room not found: zzz-zzzz-zzz");

  // Copied because forget erases the record from the vector; a reference to its id would no longer
  // be valid for the second call below.
  std::string second_id = state->rooms[1].id;
  auto removed = forget(*state, second_id);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->display_name, "second-room");
  ASSERT_EQ(state->rooms.size(), 2u);
  EXPECT_EQ(state->rooms[1].display_name, "third");
  EXPECT_EQ(on_disk().size(), 2u);
  EXPECT_FALSE(forget(*state, second_id));
}

TEST_F(RoomStoreTest, ResetRemovesTheFileAndSucceedsWithoutOne) {
  // No room has been saved yet, so there is no file to remove, and that still counts as success.
  EXPECT_TRUE(reset_local(*state));
  ASSERT_TRUE(upsert_room(*state, kCode, true, std::nullopt));
  // Placed straight in memory to show that the reset empties the ownership list along with the
  // rooms.
  state->ownership.push_back({"k", "c"});
  EXPECT_TRUE(reset_local(*state));
  EXPECT_TRUE(state->rooms.empty());
  EXPECT_TRUE(state->ownership.empty());
  EXPECT_FALSE(std::filesystem::exists(dir() / "rooms.json"));
  EXPECT_TRUE(list(*state).empty());
}

TEST_F(RoomStoreTest, FailedSaveLeavesMemoryAsTheFileIs) {
  ASSERT_TRUE(upsert_room(*state, kCode, true, "Kept"));
  // A copy, so the later comparison is with the state before the failed calls.
  const auto before = state->rooms;
  fail_writes = true;
  auto created = upsert_room(*state, "Another", true, std::nullopt);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, RoomsError::Kind::write);
  EXPECT_THAT(created.error().display(), StartsWith("failed to write rooms file: "));
  // Renaming and forgetting must undo their change in memory when the save fails, just as creating
  // does.
  EXPECT_FALSE(set_display_name(*state, kCode, "Changed"));
  EXPECT_FALSE(forget(*state, kCode));
  EXPECT_EQ(state->rooms, before);
  EXPECT_EQ(on_disk(), before);
  fail_writes = false;
  EXPECT_TRUE(upsert_room(*state, "Another", true, std::nullopt));
  // Two rooms, not three: the failed attempt at "Another" left nothing behind for the next save to
  // write.
  EXPECT_EQ(on_disk().size(), 2u);
}

TEST_F(RoomStoreTest, ListShowsEachCanonicalRoomOnceAsTheOlder) {
  RoomRecord newer{"2-0", kRoomId, std::string(kCode), "new", kRoomId, 20, std::nullopt, true};
  RoomRecord other{"3-0", "room-0123456789abcdef0123456789abcdef", std::nullopt, std::nullopt, "", 30, std::nullopt,
                   true};
  // Same room as the first record once trimmed and lower-cased, but created at 10 instead of 20.
  // It comes last in the vector, so position alone would pick the wrong one.
  RoomRecord older{"1-0", "  ROOM-8535E993A1B76ED8A9EE59B265F53DFC", std::nullopt, "old", "", 10, std::nullopt, false};
  state->rooms = {newer, other, older};
  auto rooms = list(*state);
  ASSERT_EQ(rooms.size(), 2u);
  EXPECT_EQ(rooms[0].id, "1-0");
  EXPECT_EQ(rooms[0].name, kRoomId);
  EXPECT_EQ(rooms[0].slug, kRoomId);
  EXPECT_EQ(rooms[1].id, "3-0");
  // The stored slug was empty; the listing fills it with the canonical name.
  EXPECT_EQ(rooms[1].slug, rooms[1].name);
  EXPECT_EQ(state->rooms.size(), 3u);  // listing changes nothing
}

TEST(RoomDirectory, OccupancyEntriesAndRequestRooms) {
  std::vector<RoomRecord> rooms;
  for (int i = 0; i < 70; ++i) {
    RoomRecord r;
    // Varies the last group to give 70 distinct valid codes, so the optional holds a value. For i
    // = 69, 69 % 26 = 17 gives 'r' and 69 / 26 = 2 gives 'c', hence "abc-defg-rcz".
    r.name = *room_id_for_code(std::string("abc-defg-") + static_cast<char>('a' + i % 26) +
                               static_cast<char>('a' + i / 26) + "z");
    if (i % 2 == 0) r.access_code = "stored-" + std::to_string(i);
    rooms.push_back(r);
  }
  auto refs = occupancy_request_rooms(rooms);
  // The request stops at 64 of the 70 rooms, while the entries below cover all 70.
  ASSERT_EQ(refs.size(), 64u);
  EXPECT_EQ(refs[0].to_json().dump(), R"({"room":")" + rooms[0].name + R"(","accessCode":"stored-0"})");
  EXPECT_EQ(refs[1].to_json().dump(), R"({"room":")" + rooms[1].name + R"("})");

  // Belongs to the last room, which lies beyond the 64 in the request, and is matched by its
  // directory id.
  BackendRoomView view{directory_id(livekit_room_name(rooms[69])), "Late", true, 3,
                       std::vector<RoomOccupancyParticipant>{{"ann"}, {"bob"}}};
  test::LogCapture logs;
  // Shared by the three calls, because a change can be noticed only against the count from the
  // call before.
  OccupancyLog occupancy_log;
  auto entries = occupancy_entries(rooms, {view}, occupancy_log);
  ASSERT_EQ(entries.size(), 70u);
  // A room the backend did not mention is still available; it just has no occupancy fields.
  EXPECT_EQ(entries[0].to_json().dump(), R"({"roomName":")" + rooms[0].name + R"(","livekitRoom":"tavix-room-)" +
                                             rooms[0].name + R"(","id":")" + *entries[0].id + R"(","available":true})");
  EXPECT_EQ(
      entries[69].to_json().dump(),
      R"({"roomName":")" + rooms[69].name + R"(","livekitRoom":"tavix-room-)" + rooms[69].name + R"(","id":")" +
          view.id +
          R"(","available":true,"participants":[{"name":"ann"},{"name":"bob"}],"name":"Late","open":true,"occupancy":3})");
  occupancy_entries(rooms, {view}, occupancy_log);  // unchanged count: no second line
  view.occupancy = 1;
  occupancy_entries(rooms, {view}, occupancy_log);
  auto lines = logs.messages(logging::Level::info);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "rooms: occupancy " + view.id + " unknown -> 3");
  EXPECT_EQ(lines[1], "rooms: occupancy " + view.id + " 3 -> 1");

  auto down = unavailable_entries({rooms[0]}, "rooms backend returned 503 Service Unavailable");
  EXPECT_EQ(down[0].to_json().dump(),
            R"({"roomName":")" + rooms[0].name + R"(","livekitRoom":"tavix-room-)" + rooms[0].name + R"(","id":")" +
                *down[0].id +
                R"(","available":false,"unavailableReason":"rooms backend returned 503 Service Unavailable"})");
}

}  // namespace
}  // namespace tavix::rooms
