/*
 * Plug-in state entries are checked here on their way through room metadata in both directions.
 * When sending, bus::set_state validates an entry, merges it into the shared SourceMetadata and
 * hands the whole encoded document to a sender callback. When receiving, bus::receive_loop reads
 * the plug-in map out of participants' documents, emits "plugin-state-changed" and updates the
 * cache behind state_snapshot. The bus keeps state between calls, so both fixtures reset it before
 * each test. A receive loop is ended by closing the room's events, and its results are read only
 * after its future is ready.
 */
#include <gtest/gtest.h>

#include "plugins/bus.hpp"
#include "tavix_test/fake_room.hpp"
#include "tavix_test/recording_events.hpp"

using namespace std::chrono_literals;

namespace tavix::plugins {
namespace {

using json::Json;

// The `plugins` value of a metadata document, or "absent".
std::string plugins_of(const std::string& document) {
  // A missing key gives the bare word absent, which cannot be mistaken for a dumped value because
  // a JSON string would carry quotes.
  auto doc = Json::parse(document);
  return doc.contains("plugins") ? json::dump(doc["plugins"]) : "absent";
}

// A state value whose compact JSON is exactly `bytes` long: a string.
Json state_of_size(std::size_t bytes) { return Json(std::string(bytes - 2, 's')); }

TEST(PluginStateEntry, NormalisedOrRefused) {
  struct Case {
    std::string entry;
    std::string normalised;  // empty: invalid
  };
  // A valid entry comes back with its keys sorted, and unknown keys and a null state are dropped.
  // The source is case-sensitive, and the version must be a string with three parts.
  const Case cases[] = {
      {R"({"v":"1.0.0","src":"builtin"})", R"({"src":"builtin","v":"1.0.0"})"},
      {R"({"v":"1.0.0","src":"dev","state":null,"extra":1})", R"({"src":"dev","v":"1.0.0"})"},
      {R"({"v":"1.0.0","src":"registry","state":{"b":[1,2.5]}})",
       R"({"src":"registry","state":{"b":[1,2.5]},"v":"1.0.0"})"},
      {R"({"v":"1.0.0","src":"Builtin"})", ""},
      {R"({"v":100,"src":"dev"})", ""},
      {R"({"v":"1.0","src":"dev"})", ""},
      {R"({"src":"dev"})", ""},
      {R"({"v":"1.0.0"})", ""},
      {R"(["v","1.0.0"])", ""},
  };
  for (const auto& c : cases) {
    auto got = bus::validate_state_entry(Json::parse(c.entry));
    if (c.normalised.empty()) {
      EXPECT_FALSE(got) << c.entry;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.entry;
      EXPECT_EQ(json::dump(*got), c.normalised) << c.entry;
    }
  }
  // The limit counts the state's compact JSON, quotes included: 2046 letters plus two quotes make
  // 2048 bytes and pass, and one more letter is refused.
  Json at_limit = {{"v", "1.0.0"}, {"src", "dev"}, {"state", state_of_size(2048)}};
  EXPECT_TRUE(bus::validate_state_entry(at_limit));
  at_limit["state"] = state_of_size(2049);
  EXPECT_FALSE(bus::validate_state_entry(at_limit));
}

// Bad pairs are dropped one by one, so "Bad.id" (upper case) and "a.b" (version "x") do not cost
// "z.y" its place. A document that cannot be parsed, or has no object under "plugins", gives an
// empty map and not an error.
TEST(PluginStateMap, KeepsOnlyValidPairsOfAnObject) {
  EXPECT_EQ(
      json::dump(bus::read_plugin_map(
          R"({"tavixWindowTitles":{},"plugins":{"z.y":{"v":"1.0.0","src":"dev"},"Bad.id":{"v":"1.0.0","src":"dev"},"a.b":{"v":"x","src":"dev"}}})")),
      R"({"z.y":{"src":"dev","v":"1.0.0"}})");
  for (std::string doc : {"", "not json", R"({"plugins":[1]})", R"({"plugins":"x"})", R"([1,2])", R"({"a":1})"})
    EXPECT_EQ(json::dump(bus::read_plugin_map(doc)), "{}") << doc;
}

// The local side: a real metadata state of a room and a sender that records
// what would reach the server.
class PluginSetState : public ::testing::Test {
 protected:
  void SetUp() override { bus::reset_for_testing(); }
  // Runs one set_state call to completion on the test thread. With joined false the target
  // callback exists but returns nullopt, which is a different case from passing no callback at
  // all.
  Result<void> set(std::string id, std::optional<Json> entry, bool joined = true) {
    bus::CurrentStateTarget target = [this, joined]() -> std::optional<bus::StateTarget> {
      if (!joined) return std::nullopt;
      return bus::StateTarget{metadata, [this](std::string document) -> Task<Result<void>> {
                                // Recorded before the failure check, so `sent` also holds
                                // documents whose send then failed.
                                sent.push_back(document);
                                if (send_error) co_return fail(*send_error);
                                co_return Result<void>{};
                              }};
    };
    return rt.block_on(bus::set_state(std::move(id), std::move(entry), target, clocks));
  }
  // A null state leaves the key out altogether, so entry() yields just the version and source.
  Json entry(Json state = nullptr) {
    Json e = {{"v", "1.2.3"}, {"src", "registry"}};
    if (!state.is_null()) e["state"] = std::move(state);
    return e;
  }
  Runtime rt{{.workers = 2, .blocking_threads = 1, .name = "plugin-state-rt"}};
  ManualClocks clocks;
  std::shared_ptr<publisher::SourceMetadata> metadata = std::make_shared<publisher::SourceMetadata>();
  std::vector<std::string> sent;
  std::optional<std::string> send_error;
};

TEST_F(PluginSetState, EntriesJoinTheDocumentAndLeaveIt) {
  // A field unrelated to plug-ins, set first to show that publishing an entry sends the complete
  // document and not the plug-in map alone.
  metadata->update([](publisher::SourceMetadataState& s) { s.identity_palette_index = 2; });
  ASSERT_TRUE(set("a.b", Json{{"v", "1.0.0"}, {"src", "dev"}, {"junk", true}}).has_value());
  ASSERT_TRUE(set("c.d", entry(Json{{"n", 1}})).has_value());
  EXPECT_EQ(plugins_of(sent.back()),
            R"({"a.b":{"src":"dev","v":"1.0.0"},"c.d":{"src":"registry","state":{"n":1},"v":"1.2.3"}})");
  EXPECT_EQ(Json::parse(sent.back())["tavixIdentityPaletteIndex"], 2);
  clocks.advance(1s);
  ASSERT_TRUE(set("a.b", std::nullopt).has_value());
  // A JSON null removes an entry just as nullopt does. Once the last entry is gone, the "plugins"
  // key itself leaves the document instead of staying as an empty object.
  ASSERT_TRUE(set("c.d", Json(nullptr)).has_value());
  EXPECT_EQ(plugins_of(sent.back()), "absent");
  const std::string without = sent.back();
  ASSERT_TRUE(set("x.y", std::nullopt).has_value());  // nothing to remove: the same document again
  EXPECT_EQ(sent.back(), without);

  EXPECT_EQ(set("Bad", entry()).error(), "invalid plugin id: Bad");
  EXPECT_EQ(set("a.b", Json{{"v", "1.0.0"}, {"src", "DEV"}}).error(),
            "entry must be { v: <release version>, src: builtin|registry|dev, state?: <json <= 2 KB> }");
  // Two different failures: here the callback reports that no room is joined, while on the next
  // line the callback itself is empty.
  EXPECT_EQ(set("a.b", entry(), false).error(), "join a room before publishing plugin state");
  EXPECT_EQ(rt.block_on(bus::set_state("a.b", entry(), {}, clocks)).error(), "session state is not available");
}

TEST_F(PluginSetState, QuotaOfFourAndTheMapLimit) {
  // The clock does not advance during these calls, so the fifth for "a.b" is over the quota. The
  // quota is counted per plug-in, which is why "c.d" still gets through.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(set("a.b", entry()).has_value()) << i;
  EXPECT_EQ(set("a.b", entry()).error(), "plugin a.b exceeded its state publish quota");
  EXPECT_TRUE(set("c.d", entry()).has_value());

  // Four plug-ins with 2000-byte states, then a fifth whose size brings the
  // map to exactly 8192 bytes, then one more byte.
  clocks.advance(1s);
  // Empties the map directly, so that the entries of "a.b" and "c.d" do not count towards the
  // sizes computed below.
  metadata->update([](publisher::SourceMetadataState& s) { s.plugins = Json::object(); });
  for (std::string id : {"p1.x", "p2.x", "p3.x", "p4.x"}) ASSERT_TRUE(set(id, entry(state_of_size(1900))).has_value());
  const std::size_t now = json::dump(metadata->snapshot().plugins).size();
  // The fixed cost of a fifth entry with an empty state: the dumped object is 50 bytes, minus its
  // two outer braces, plus the joining comma, so 49. The two quotes of the empty string are
  // already included.
  const std::size_t overhead = json::dump(Json{{"p5.x", entry(Json(""))}}).size() - 2 + 1;  // "," joins it
  // Each of the four entries takes 1946 bytes, and three commas and two braces bring the map to
  // 7789. That leaves 8192 - 7789 - 49 = 354 bytes for letters.
  const std::size_t room_left = 8192 - now - overhead;
  // Keeps the fifth state below its own 2048-byte limit, so that the map limit is what gets
  // tested. If the unsigned subtraction wrapped round, the huge result would fail here too.
  ASSERT_LT(room_left, 2048u);
  // The + 2 is there because state_of_size counts the quotes, which the overhead has already paid
  // for: 356 bytes hold exactly 354 letters.
  ASSERT_TRUE(set("p5.x", entry(state_of_size(room_left + 2))).has_value());
  EXPECT_EQ(json::dump(metadata->snapshot().plugins).size(), 8192u);
  clocks.advance(1s);
  const std::string before = sent.back();
  // The new entry replaces the old "p5.x" before the size is measured, hence 8193 and not the sum
  // of both entries.
  EXPECT_EQ(set("p5.x", entry(state_of_size(room_left + 3))).error(),
            "plugins metadata would be 8193 bytes; the limit is 8192");
  // A refused entry must leave the metadata untouched, so encoding it now still gives the last
  // document that was sent.
  EXPECT_EQ(encode_source_metadata(metadata->snapshot()), before);
}

TEST_F(PluginSetState, AFailedSendKeepsTheChangeForTheNextDocument) {
  send_error = "request timeout";
  // The entry goes into the metadata before the send and is not rolled back when the send fails.
  // The caller sees an error, yet the next successful publish, even for another plug-in, carries
  // the entry along.
  EXPECT_EQ(set("a.b", entry()).error(), "failed to publish plugin metadata: request timeout");
  send_error.reset();
  ASSERT_TRUE(set("c.d", entry()).has_value());
  EXPECT_EQ(plugins_of(sent.back()), R"({"a.b":{"src":"registry","v":"1.2.3"},"c.d":{"src":"registry","v":"1.2.3"}})");
}

// Guards against lost updates: if two calls each read the map, added an entry and wrote it back
// without excluding each other, one entry would vanish. Forty distinct ids keep every plug-in
// within its quota, and entries without state stay far below the map limit.
TEST_F(PluginSetState, ConcurrentCallsForDifferentPluginsKeepEveryEntry) {
  std::vector<std::future<Result<void>>> calls;
  bus::CurrentStateTarget target = [this]() -> std::optional<bus::StateTarget> {
    // Does not record into `sent`, because senders may run on both workers at once and an
    // unguarded push_back would be a data race.
    return bus::StateTarget{metadata, [](std::string) -> Task<Result<void>> { co_return Result<void>{}; }};
  };
  for (int i = 0; i < 40; ++i)
    calls.push_back(rt.spawn_future(bus::set_state("p" + std::to_string(i) + ".x", entry(), target, clocks)));
  for (auto& c : calls) ASSERT_TRUE(c.get().has_value());
  EXPECT_EQ(metadata->snapshot().plugins.size(), 40u);
}

// The remote side: the receiver turns participants' metadata into
// "plugin-state-changed" and keeps the process-wide cache.
class PluginStateReceiver : public ::testing::Test {
 protected:
  void SetUp() override { bus::reset_for_testing(); }
  // Splices raw JSON text into the document, so the caller must pass a complete JSON value.
  std::string doc(std::string plugins) { return R"({"tavixWindowTitles":{"1":"t"},"plugins":)" + plugins + "}"; }
  room::room_event::ParticipantMetadataChanged change(room::Participant p, std::string old_doc, std::string new_doc) {
    return {std::move(p), std::move(old_doc), std::move(new_doc)};
  }
  // Declared before `room`, which is built from this runtime's executor; members are destroyed in
  // reverse order, so the runtime also outlives the fixture's hold on the room.
  Runtime rt{{.workers = 2, .blocking_threads = 1, .name = "plugin-rx-rt"}};
  ManualClocks clocks;
  std::shared_ptr<test::FakeRoom> room = std::make_shared<test::FakeRoom>(rt.executor());
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(1);
};

TEST_F(PluginStateReceiver, AnnouncesOnlyPluginMapChanges) {
  const std::string one = R"({"a.b":{"v":"1.0.0","src":"dev","x":1},"Bad":{"v":"1.0.0","src":"dev"}})";
  const std::string two = R"({"a.b":{"v":"1.0.1","src":"dev"}})";
  // Participants already present when the loop starts are announced from their current metadata:
  // ann produces the first event, while bob has no plug-ins and produces none.
  room->remotes.emplace("ann", test::participant("ann", "Ann", doc(one)));
  room->remotes.emplace("bob", test::participant("bob", "Bob", R"({"tavixWindowTitles":{}})"));
  test::RecordingEvents events;
  // The subscription is made here on the test thread, before the loop is spawned, so events pushed
  // below cannot be missed however late the loop starts.
  auto done = rt.spawn_future(bus::receive_loop({&events, generation, 1, &clocks}, room, room->subscribe()));
  auto ann = test::participant("ann", "Ann");
  auto cid = test::participant("cid", "Cid", "");
  room->push(room::room_event::ParticipantConnected{cid});  // no plug-ins: not announced
  // The document differs but the plug-in map does not, so nothing is announced. The comparison
  // uses the two documents carried by the event, as `ann` here has no metadata of her own.
  room->push(change(ann, doc(one), R"({"tavixWindowTitles":{"1":"other"},"plugins":)" + one + "}"));  // share keys only
  room->push(change(ann, doc(one), doc(two)));
  room->push(change(test::local_participant("me", "Me"), "", doc(two)));  // our own metadata
  room->push(room::room_event::ParticipantDisconnected{cid});             // never cached: nothing
  room->push(room::room_event::ParticipantConnected{test::participant("dan", "Dan", doc(two))});
  room->push(change(ann, doc(two), R"({"tavixWindowTitles":{}})"));  // the last entry removed
  room->close_events();
  // The loop holds a pointer to `events`, so it must have finished before they are read. The
  // timeout turns a loop that never ends into a failure.
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);

  std::vector<std::string> texts;
  for (const auto& e : events.named("plugin-state-changed")) texts.push_back(e.text());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"identity":"ann","plugins":{"a.b":{"src":"dev","v":"1.0.0"}}})",
                       R"({"identity":"ann","plugins":{"a.b":{"src":"dev","v":"1.0.1"}}})",
                       R"({"identity":"dan","plugins":{"a.b":{"src":"dev","v":"1.0.1"}}})",
                       R"({"identity":"ann","plugins":{}})",
                   }));
  // An announced empty map also takes the participant out of the cache, so only dan is left.
  EXPECT_EQ(json::dump(bus::state_snapshot()), R"([{"identity":"dan","plugins":{"a.b":{"src":"dev","v":"1.0.1"}}}])");
}

TEST_F(PluginStateReceiver, CacheOutlivesTheRoomUntilTheParticipantLeaves) {
  const std::string map = R"({"a.b":{"v":"2.0.0","src":"builtin"}})";
  room->remotes.emplace("ann", test::participant("ann", "Ann", doc(map)));
  test::RecordingEvents events;
  auto first = rt.spawn_future(bus::receive_loop({&events, generation, 1, &clocks}, room, room->subscribe()));
  room->close_events();
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(bus::state_snapshot().size(), 1u);  // the room has gone; the cache has not

  auto next_room = std::make_shared<test::FakeRoom>(rt.executor());
  // Moved on only after the first loop has ended, and set to the number handed to the second loop.
  generation->store(2);
  auto second = rt.spawn_future(
      bus::receive_loop({&events, generation, 2, &clocks}, next_room, next_room->subscribe()));
  // Nobody was added to the new room's remotes, so ann is known only from the cache the first loop
  // filled. Her leaving must still be announced with an empty map, and her cache entry dropped.
  next_room->push(room::room_event::ParticipantDisconnected{test::participant("ann", "Ann")});
  next_room->close_events();
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(events.named("plugin-state-changed").back().text(), R"({"identity":"ann","plugins":{}})");
  EXPECT_EQ(json::dump(bus::state_snapshot()), "[]");
}

}  // namespace
}  // namespace tavix::plugins
