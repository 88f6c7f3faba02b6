// The plug-in bus and plug-in state between real rooms joined to the test
// media server: what one participant publishes reaches the other's pages
// through the engine, the data channel and the server.
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "plugins/bus.hpp"
#include "tavix_test/recording_events.hpp"
#include "tests/support/e2e/room_fixture.hpp"

namespace tavix::plugins {
namespace {

using room::DataPacket;
using room::DataPacketKind;
using room::test::block;
using room::test::block_result;
using room::test::join;
using room::test::Joined;
using room::test::runtime;
using room::test::test_options;
using tavix::test::RecordingEvents;
using namespace std::chrono_literals;

// The events of one name from one sender, once at least `n` arrived (or
// after the limit).
std::vector<RecordingEvents::Event> from(RecordingEvents& events, const std::string& name, const std::string& sender,
                                         std::size_t n, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<RecordingEvents::Event> out;
    for (auto& e : events.named(name)) {
      const auto& who = name == "plugin-data" ? e.payload["senderIdentity"] : e.payload["identity"];
      if (who == sender) out.push_back(e);
    }
    if (out.size() >= n || std::chrono::steady_clock::now() > deadline) return out;
    std::this_thread::sleep_for(10ms);
  }
}

class PluginBusSfu : public ::testing::Test {
 protected:
  void SetUp() override {
    bus::reset_for_testing();
    receiver = std::make_unique<Joined>(join(sfu, "rx", "plugins"));
    generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  }
  void TearDown() override {
    for (auto* j : {receiver.get(), sender.get(), late.get()})
      if (j) (void)block_result(j->room.close());
  }
  // The receivers' event sinks belong to the fixture, so they outlive the
  // receive loops, which end only as TearDown closes the rooms.
  RecordingEvents events_, late_events_;
  void start_receiver(Joined& j, RecordingEvents& events) {
    bus::spawn_receiver(runtime(), std::make_shared<room::Room>(j.room), {&events, generation, 1, &clocks});
  }
  Result<void> publish(Joined& j, std::string id, std::optional<std::string> sub, std::string payload, bool reliable) {
    auto room = std::make_shared<room::Room>(j.room);
    return block(bus::publish_data(
        {std::move(id), std::move(sub), base64_encode(payload), reliable, std::nullopt}, [room] { return room; },
        clocks));
  }
  bool raw(Joined& j, const std::string& topic, std::string payload = "x") {
    return block_result(j.room.local_participant().publish_data(
                            DataPacket{std::move(payload), topic, DataPacketKind::Reliable, {}}))
        .has_value();
  }

  tavix::test::SfuServer sfu;
  ManualClocks clocks;  // one instant throughout: every limit is at its burst
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::unique_ptr<Joined> receiver, sender, late;
};

TEST_F(PluginBusSfu, MessagesTravelWithTheirTopicsSizesAndQuotas) {
  RecordingEvents& events = events_;
  start_receiver(*receiver, events);
  sender = std::make_unique<Joined>(join(sfu, "tx", "plugins"));
  ASSERT_TRUE(receiver->events.take<room::room_event::ParticipantConnected>());

  ASSERT_TRUE(publish(*sender, "com.example.chat", "msg", "hello", true).has_value());
  ASSERT_TRUE(publish(*sender, "com.example.chat", std::nullopt, std::string(16384, 'z'), false).has_value());
  EXPECT_EQ(publish(*sender, "com.example.chat", std::nullopt, std::string(16385, 'z'), true).error(),
            "payload is 16385 bytes; the limit is 16384");
  auto got = from(events, "plugin-data", "tx", 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(
      got[0].text(),
      R"({"topic":"plugin/com.example.chat/msg","pluginId":"com.example.chat","sub":"msg","senderIdentity":"tx","senderName":"tx","payloadBase64":"aGVsbG8="})");
  EXPECT_TRUE(got[1].payload["sub"].is_null());
  EXPECT_EQ(base64_decode(got[1].payload["payloadBase64"].get<std::string>())->size(), 16384u);

  // Nine more reliable, then the quota; lossy keeps its own 29 after the one above.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(publish(*sender, "com.example.chat", "q", "r", true).has_value()) << i;
  EXPECT_EQ(publish(*sender, "com.example.chat", "q", "r", true).error(),
            "plugin com.example.chat exceeded its reliable publish quota");
  for (int i = 0; i < 29; ++i) ASSERT_TRUE(publish(*sender, "com.example.chat", "q", "l", false).has_value()) << i;
  EXPECT_EQ(publish(*sender, "com.example.chat", "q", "l", false).error(),
            "plugin com.example.chat exceeded its lossy publish quota");
  // Lossy packets on loopback are not expected to vanish, but they may.
  EXPECT_GE(from(events, "plugin-data", "tx", 2 + 9 + 29).size(), 2u + 9u);

  // A client that ignores its quota: the 61st packet of one plug-in is dropped
  // on receipt, another plug-in has its own bucket; a reliable marker on a
  // third plug-in shows everything before it was handled.
  late = std::make_unique<Joined>(join(sfu, "flood", "plugins"));
  for (int i = 0; i < 61; ++i) ASSERT_TRUE(raw(*late, "plugin/com.example.flood/x"));
  ASSERT_TRUE(raw(*late, "plugin/com.example.other"));
  ASSERT_TRUE(raw(*late, "plugin/com.example.flood/")) << "malformed: dropped";
  ASSERT_TRUE(raw(*late, "plugin/com.example.mark", "end"));
  auto flood = from(events, "plugin-data", "flood", 62);
  ASSERT_EQ(flood.size(), 62u);
  EXPECT_EQ(flood.back().payload["pluginId"], "com.example.mark");
  EXPECT_EQ(flood[60].payload["pluginId"], "com.example.other");
}

TEST_F(PluginBusSfu, RotatingPluginIdsDoNotMultiplyTheReceiveLimit) {
  RecordingEvents& events = events_;
  start_receiver(*receiver, events);
  sender = std::make_unique<Joined>(join(sfu, "rotor", "plugins"));
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(raw(*sender, "plugin/p" + std::to_string(i) + ".x"));
  auto got = from(events, "plugin-data", "rotor", 120);
  ASSERT_EQ(got.size(), 120u);
  EXPECT_EQ(got.back().payload["pluginId"], "p119.x");
  // The other 30 arrive and are refused; give them time to be seen not passing.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(from(events, "plugin-data", "rotor", 121, 0ms).size(), 120u);
}

TEST_F(PluginBusSfu, StateTravelsInTheMetadataAndOnlyPluginChangesAreAnnounced) {
  RecordingEvents& events = events_;
  start_receiver(*receiver, events);
  sender = std::make_unique<Joined>(join(sfu, "st", "plugins", test_options(), {{"canUpdateOwnMetadata", true}}));
  auto metadata = std::make_shared<publisher::SourceMetadata>();
  auto send = publisher::room_metadata_sender(sender->room.local_participant());
  bus::CurrentStateTarget target = [&]() -> std::optional<bus::StateTarget> {
    return bus::StateTarget{metadata, send};
  };
  auto set = [&](std::string id, std::optional<json::Json> entry) {
    return block(bus::set_state(std::move(id), std::move(entry), target, clocks));
  };

  ASSERT_TRUE(set("com.example.timer", json::Json{{"v", "1.0.0"}, {"src", "builtin"}, {"state", {{"t", 5}}}}));
  auto first = from(events, "plugin-state-changed", "st", 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].text(),
            R"({"identity":"st","plugins":{"com.example.timer":{"src":"builtin","state":{"t":5},"v":"1.0.0"}}})");
  EXPECT_EQ(json::dump(bus::state_snapshot()),
            R"([{"identity":"st","plugins":{"com.example.timer":{"src":"builtin","state":{"t":5},"v":"1.0.0"}}}])");

  // A participant who joins later learns the state from the metadata at once.
  RecordingEvents& late_events = late_events_;
  late = std::make_unique<Joined>(join(sfu, "late", "plugins"));
  start_receiver(*late, late_events);
  EXPECT_EQ(from(late_events, "plugin-state-changed", "st", 1).size(), 1u);

  // A share key alone changes nothing for plug-ins; its document still goes out.
  auto titled = metadata->update([](publisher::SourceMetadataState& s) { s.titles[7] = "Notes"; });
  ASSERT_TRUE(block(send(titled)));
  ASSERT_TRUE(receiver->events.take<room::room_event::ParticipantMetadataChanged>(
      [](const auto& e) { return e.metadata.find("Notes") != std::string::npos; }));
  // Removing the last entry drops the key; the receivers announce an empty map.
  ASSERT_TRUE(set("com.example.timer", std::nullopt));
  auto all = from(events, "plugin-state-changed", "st", 2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].text(), R"({"identity":"st","plugins":{}})");
  EXPECT_EQ(json::dump(bus::state_snapshot()), "[]");
}

}  // namespace
}  // namespace tavix::plugins
