/*
 * Tests the plug-in bus in process: names and topics, publish checks and quotas, host log lines
 * and the receive loop. The room tests publish into, and receive from, a FakeRoom on a small
 * runtime. Time moves only when a test advances its ManualClocks, so the number of messages a
 * quota lets through is exact. Bus state outlives a single test, which is why tests that spend
 * quotas reset it first.
 */
#include "plugins/bus.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "plugins/ids.hpp"
#include "tavix_test/fake_room.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/recording_events.hpp"

using namespace std::chrono_literals;

namespace tavix::plugins {
namespace {

// Each text goes through all three checks, so a row also pins what the other two make of it:
// "0.0.0" is a plug-in id as well as a version, while "single" is a sub-topic but, lacking a dot,
// no id.
TEST(PluginNames, IdentifiersSubTopicsAndVersions) {
  struct Case {
    std::string text;
    bool id, sub, version;
  };
  // Exactly 64 characters, 2 + 62, the longest id accepted; the row with one more is refused.
  const std::string id64 = "a." + std::string(62, 'b');
  // Hyphens are refused in an id's first segment ("co-m.example") but may even lead a later one
  // ("com.-x"). Versions take three numbers without leading zeros, so "01.0.0" passes as an id
  // only.
  const Case cases[] = {
      {"a.b", true, false, false},
      {"com.example-co.x-", true, false, false},
      {"com.-x", true, false, false},
      {id64, true, false, false},
      {id64 + "c", false, false, false},
      {"single", false, true, false},
      {"Com.example", false, false, false},
      {"co-m.example", false, false, false},
      {"a..b", false, false, false},
      {".a.b", false, false, false},
      {"a.b.", false, false, false},
      {"a_b.c", false, false, false},
      {"a.b/c", false, false, false},
      {"a.\xc3\xa9", false, false, false},
      {std::string(32, 'x'), false, true, false},
      {std::string(33, 'x'), false, false, false},
      {"end-", false, true, false},
      {"-start", false, false, false},
      {"", false, false, false},
      {"0.0.0", true, false, true},
      {"10.200.3000", true, false, true},
      {"01.0.0", true, false, false},
      {"1.0", true, false, false},
      {"1.0.0.0", true, false, false},
      {"1.0.0-beta", true, false, false},
      {" 1.0.0", false, false, false},
      {"v1.0.0", true, false, false},
      {"1..0", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_plugin_id(c.text), c.id) << c.text;
    EXPECT_EQ(is_valid_sub_topic(c.text), c.sub) << c.text;
    EXPECT_EQ(is_release_version(c.text), c.version) << c.text;
  }
}

TEST(PluginTopics, ParseKeepsIdAndOptionalSub) {
  using bus::ParsedTopic;
  EXPECT_EQ(bus::parse_topic("plugin/a.b"), (ParsedTopic{"a.b", std::nullopt}));
  EXPECT_EQ(bus::parse_topic("plugin/a.b/chat-1"), (ParsedTopic{"a.b", "chat-1"}));
  // A trailing slash means an empty sub, which is malformed, unlike no sub at all. The id and sub
  // must also pass their own name checks, as "plugin/A.b" and "plugin/a.b/-x" show.
  for (std::string bad : {"plugin/", "plugin/a.b/", "plugin/a.b/x/y", "plugin/a", "plugin/A.b", "plugins/a.b",
                          "plugin/a.b/-x", "plugin", "tavix.chat"})
    EXPECT_FALSE(bus::parse_topic(bad)) << bad;
}

// Some rows break several rules at once to pin the order of the checks: id, then sub, then
// payload. The "Bad" row also carries an undecodable payload, yet the id is what gets reported.
TEST(PluginPublishChecks, FirstFailingCheckNamesTheFault) {
  const std::string max(16384, 'x');
  const std::vector<std::string> none;
  struct Case {
    std::string id;
    std::optional<std::string> sub;
    std::string payload;
    std::vector<std::string> to;
    std::string error;  // empty: accepted
  };
  // "aGl=" has a valid length, but its last symbol, 'l' (108), leaves non-zero bits beyond the
  // second byte, so the decoder refuses it. The size limit applies to decoded bytes. The two
  // accepted rows pin the upper bounds together (16384 bytes, 64 identities of 256 characters) and
  // an empty payload.
  const Case cases[] = {
      {"Bad", "x", "!", {}, "invalid plugin id: Bad"},
      {"a.b", "", "!", {}, "invalid topic sub: "},
      {"a.b", "-x", "aGk=", {}, "invalid topic sub: -x"},
      {"a.b", std::nullopt, "aGk", {}, "payload is not valid base64: Invalid input length."},
      {"a.b", std::nullopt, "aGl=", {}, "payload is not valid base64: Invalid last symbol 108, offset 2."},
      {"a.b", std::nullopt, base64_encode(max + "y"), {}, "payload is 16385 bytes; the limit is 16384"},
      {"a.b", std::nullopt, "aGk=", std::vector<std::string>(65, "p"), "at most 64 destination identities"},
      {"a.b", std::nullopt, "aGk=", {" \t"}, "destination identities must be non-empty"},
      {"a.b", std::nullopt, "aGk=", {std::string(257, 'p')}, "destination identities must be non-empty"},
      {"a.b", std::nullopt, base64_encode(max), std::vector<std::string>(64, std::string(256, 'p')), ""},
      {"a.b", std::nullopt, "", {" padded "}, ""},
  };
  for (const auto& c : cases) {
    auto r = bus::validate_publish(c.id, c.sub, c.payload, c.to);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(bus::validate_publish("a.b", std::nullopt, "aGk=", none)->topic, "plugin/a.b");
  EXPECT_EQ(bus::validate_publish("a.b", "s", "aGk=", none)->topic, "plugin/a.b/s");
}

class PluginBusRoom : public ::testing::Test {
 protected:
  // The tests reuse the id a.b, so quota spent by one must not carry over into the next.
  void SetUp() override { bus::reset_for_testing(); }
  // Publishes the payload "hi" and blocks until the bus answers. Without a room the callback
  // exists but returns null, which the bus reports differently from having no callback.
  Result<void> publish(std::string id, bool reliable, bool with_room = true, std::optional<std::string> sub = {}) {
    bus::CurrentRoom current = [&, with_room]() -> std::shared_ptr<room::RoomView> {
      return with_room ? room : nullptr;
    };
    return rt.block_on(
        bus::publish_data({std::move(id), std::move(sub), "aGk=", reliable, std::nullopt}, current, clocks));
  }
  room::room_event::DataReceived packet(std::string payload, std::optional<std::string> topic,
                                        std::optional<room::RemoteParticipant> from) {
    return {std::make_shared<const std::string>(std::move(payload)), std::move(topic), room::DataPacketKind::Reliable,
            std::move(from)};
  }
  // Subscribes before the loop is spawned, so packets pushed once this returns are not missed. The
  // loop keeps a pointer to events, which must outlive it.
  std::future<void> start(test::RecordingEvents& events) {
    return rt.spawn_future(bus::receive_loop({&events, generation, 3, &clocks}, room, room->subscribe()));
  }
  Runtime rt{{.workers = 2, .blocking_threads = 1, .name = "plugin-rt"}};
  ManualClocks clocks;
  std::shared_ptr<test::FakeRoom> room = std::make_shared<test::FakeRoom>(rt.executor());
  // Starts at 3, the generation start() hands to the loop; a different value makes the loop end.
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(3);
};

TEST_F(PluginBusRoom, PublishQuotasPerKindAndPluginSpentBeforeTheRoomCheck) {
  // This refused attempt still spends a token: of a burst of ten reliable messages, nine are left
  // for the loop below.
  EXPECT_EQ(publish("a.b", true, false).error(), "join a room before publishing plugin data");
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(publish("a.b", true).has_value()) << i;
  EXPECT_EQ(publish("a.b", true).error(), "plugin a.b exceeded its reliable publish quota");
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(publish("a.b", false, true, "s").has_value()) << i;
  EXPECT_EQ(publish("a.b", false).error(), "plugin a.b exceeded its lossy publish quota");
  EXPECT_TRUE(publish("c.d", true).has_value());  // its own buckets
  // Long enough to bring back at least one reliable token.
  clocks.advance(100ms);
  EXPECT_TRUE(publish("a.b", true).has_value());
  // Nine reliable and 30 lossy for a.b, one for c.d and one after the refill; refused publishes
  // never reach the room. Index 9 is therefore the first lossy packet.
  ASSERT_EQ(room->published.size(), 9u + 30u + 2u);
  EXPECT_EQ(room->published[0].topic, "plugin/a.b");
  EXPECT_EQ(room->published[0].kind, room::DataPacketKind::Reliable);
  EXPECT_EQ(room->published[9].topic, "plugin/a.b/s");
  EXPECT_EQ(room->published[9].kind, room::DataPacketKind::Lossy);
  EXPECT_EQ(room->published[9].payload, "hi");
  // Refills the bucket, so that the next error comes from the room and not from the quota.
  clocks.advance(1s);
  room->publish_error = "engine closed";
  EXPECT_EQ(publish("a.b", true).error(), "room failure: engine closed");
  // An empty callback, as opposed to one that returns null.
  auto no_session = rt.block_on(bus::publish_data({"a.b", {}, "aGk=", true, {}}, {}, clocks));
  EXPECT_EQ(no_session.error(), "session state is not available");
}

TEST(PluginHostLog, LineIsFlattenedCutAndLimited) {
  // Each control character becomes its own space, so CR LF leaves two.
  EXPECT_EQ(bus::host_log_line("a\r\nb"), "a  b");
  // The limit counts characters, not bytes: the two-byte last character still fits, and one more
  // is replaced by an ellipsis.
  const std::string thousand = std::string(999, 'x') + "\xc3\xa9";  // 1000 characters, 1001 bytes
  EXPECT_EQ(bus::host_log_line(thousand), thousand);
  EXPECT_EQ(bus::host_log_line(thousand + "y"), thousand + "\u2026");

  bus::reset_for_testing();
  ManualClocks clocks;
  test::LogCapture logs;
  // Level names are matched by case, and unknown ones fall back to info: "WARN" is logged as info.
  const std::pair<std::string, logging::Level> levels[] = {
      {"error", logging::Level::error}, {"warn", logging::Level::warn}, {"debug", logging::Level::debug},
      {"info", logging::Level::info},   {"INFO", logging::Level::info}, {"WARN", logging::Level::info},
      {"chatty", logging::Level::info}};
  for (const auto& [name, level] : levels) {
    logs.clear();
    ASSERT_TRUE(bus::host_log(name, "from " + name, clocks).has_value());
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_EQ(lines[0].level, level) << name;
    EXPECT_EQ(lines[0].target, "desktop_lib::plugins::bus");
    EXPECT_EQ(lines[0].message, "plugins(host): from " + name);
  }
  logs.clear();
  // The clock stands still and the loop above spent seven of a burst of 20, so 13 of these 14 are
  // logged. Dropped lines still report success.
  for (int i = 0; i < 14; ++i) ASSERT_TRUE(bus::host_log("info", "more", clocks).has_value());
  EXPECT_TRUE(bus::host_log("info", "21st", clocks).has_value());  // dropped, still a success
  EXPECT_EQ(logs.count("plugins(host): more"), 13u);
  EXPECT_FALSE(logs.contains("21st"));
}

// The first five packets are dropped without spending ann's quota for a.b. Closing the event
// stream lets the loop drain what is queued and end, so the results can be compared as a whole.
TEST_F(PluginBusRoom, ReceiverDropsMalformedOversizedAnonymousAndOverLimitPackets) {
  test::LogCapture logs;
  test::RecordingEvents events;
  auto done = start(events);
  auto ann = test::participant("ann", "  Ann  ");
  auto bob = test::participant("bob", " \t");
  room->push(packet("x", "tavix.chat", ann));
  room->push(packet("x", "plugin/a.b/", ann));
  room->push(packet("x", "plugin/a.b/s/t", ann));
  room->push(packet(std::string(16385, 'x'), "plugin/a.b/s", ann));
  room->push(packet("x", "plugin/a.b", std::nullopt));
  // Exactly at the size limit, so it passes and takes the first of the 60 tokens; 59 of the next
  // 60 packets follow it.
  room->push(packet(std::string(16384, 'x'), "plugin/a.b", ann));
  for (int i = 0; i < 60; ++i) room->push(packet("m", "plugin/a.b/s", ann));  // the 60th of these is the 61st
  room->push(packet("o", "plugin/c.d", ann));                                 // another plug-in's own bucket
  room->push(packet("b", "plugin/a.b/s", bob));
  room->close_events();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto all = events.named("plugin-data");
  ASSERT_EQ(all.size(), 1u + 59u + 2u);
  // Base64 turns each started group of 3 bytes into 4 characters: 16384 bytes make 5462 groups,
  // hence 21848.
  EXPECT_EQ(all[0].payload["payloadBase64"].get<std::string>().size(), 21848u);
  EXPECT_EQ(
      all[1].text(),
      R"({"topic":"plugin/a.b/s","pluginId":"a.b","sub":"s","senderIdentity":"ann","senderName":"Ann","payloadBase64":"bQ=="})");
  EXPECT_EQ(
      all[60].text(),
      R"({"topic":"plugin/c.d","pluginId":"c.d","sub":null,"senderIdentity":"ann","senderName":"Ann","payloadBase64":"bw=="})");
  // A name of nothing but whitespace is sent as null, while "  Ann  " above was trimmed.
  EXPECT_TRUE(all[61].payload["senderName"].is_null());
  // Foreign topics, packets without a sender and those over the quota are dropped without a debug
  // line.
  EXPECT_EQ(logs.messages(logging::Level::debug),
            (std::vector<std::string>{R"(plugins::bus: malformed plugin topic "plugin/a.b/" dropped)",
                                      R"(plugins::bus: malformed plugin topic "plugin/a.b/s/t" dropped)",
                                      "plugins::bus: 16385 byte payload for a.b exceeds 16384; dropped"}));
}

TEST_F(PluginBusRoom, RotatingPluginIdsAreCappedPerSender) {
  test::RecordingEvents events;
  auto done = start(events);
  auto eve = test::participant("eve", "Eve");
  // A new id per packet would get a fresh plug-in bucket each time; the limit per sender across
  // ids stops this at 120, so p119.x is the last to pass.
  for (int i = 0; i < 300; ++i) room->push(packet("x", "plugin/p" + std::to_string(i) + ".x", eve));
  room->push(packet("x", "plugin/a.b", test::participant("ann", "Ann")));  // others are not affected
  // Ann's packet is queued behind all of eve's, so her event, the 121st, shows that eve's 300 were
  // already judged. Advancing the clock sooner could refill eve's bucket and let more through.
  ASSERT_TRUE(events.wait_for(121));  // everything before the clock moves is received at one instant
  clocks.advance(1s);
  room->push(packet("x", "plugin/late.x", eve));
  room->close_events();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto all = events.named("plugin-data");
  ASSERT_EQ(all.size(), 120u + 1u + 1u);
  EXPECT_EQ(all[119].payload["pluginId"], "p119.x");
  EXPECT_EQ(all[120].payload["senderIdentity"], "ann");
  EXPECT_EQ(all[121].payload["pluginId"], "late.x");
}

TEST_F(PluginBusRoom, ReceiverEndsOnStaleGeneration) {
  test::RecordingEvents events;
  auto done = start(events);
  // Changed before the packet is pushed, so the loop must notice it on that packet, forward
  // nothing and end, although the event stream stays open.
  generation->store(4);
  room->push(packet("x", "plugin/a.b", test::participant("ann", "Ann")));
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(events.events().empty());
}

}  // namespace
}  // namespace tavix::plugins
