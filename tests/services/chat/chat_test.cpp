#include "services/chat/chat.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "tavix_test/fake_room.hpp"
#include "tavix_test/recording_events.hpp"

using namespace std::chrono_literals;

namespace tavix::chat {
namespace {

using test::participant;

TEST(ChatDecode, SizesAndDestinations) {
  const std::string max(8192, 'x');
  EXPECT_EQ(decode_payload(base64_encode(max), {}).value().size(), 8192u);
  EXPECT_EQ(decode_payload(base64_encode(max + "y"), {}).error(), "payload is 8193 bytes; the limit is 8192");
  EXPECT_EQ(decode_payload("", {}).error(), "payload is empty");
  EXPECT_EQ(decode_payload("aGk", {}).error(), "payload is not valid base64: Invalid input length.");
  EXPECT_EQ(decode_payload("aGl=", {}).error(), "payload is not valid base64: Invalid last symbol 108, offset 2.");
  EXPECT_TRUE(decode_payload("aGk=", {"bob"}).has_value());
  EXPECT_EQ(decode_payload("aGk=", {"a", "b"}).error(),
            "at most 1 destination identity (a history reply goes to one requester)");
  EXPECT_EQ(decode_payload("aGk=", {"  "}).error(), "destination identities must be non-empty");
  EXPECT_EQ(decode_payload("aGk=", {std::string(300, 'a')}).error(), "destination identities must be non-empty");
  EXPECT_TRUE(decode_payload("aGk=", {std::string(256, 'a')}).has_value());
}

TEST(ChatMessageJson, TrimmedNameOrNull) {
  EXPECT_EQ(json::dump(to_json(build_message("id", "  Ann \u00a0", "hi"))),
            R"({"senderIdentity":"id","senderName":"Ann","payloadBase64":"aGk="})");
  EXPECT_EQ(json::dump(to_json(build_message("id", "   ", "hi"))),
            R"({"senderIdentity":"id","senderName":null,"payloadBase64":"aGk="})");
}

class ChatRoom : public ::testing::Test {
 protected:
  void SetUp() override { reset_send_limiter_for_testing(); }
  Result<void> publish(const std::string& b64, std::optional<std::vector<std::string>> to = std::nullopt,
                       bool with_room = true) {
    auto current = [&, with_room]() -> std::shared_ptr<room::RoomView> { return with_room ? room : nullptr; };
    return rt.block_on(chat_publish(b64, std::move(to), current, clocks));
  }
  Runtime rt{{.workers = 2, .blocking_threads = 1, .name = "chat-rt"}};
  ManualClocks clocks;
  std::shared_ptr<test::FakeRoom> room = std::make_shared<test::FakeRoom>(rt.executor());
};

TEST_F(ChatRoom, SendRateAndRoomRules) {
  EXPECT_EQ(publish("aGk=", std::nullopt, false).error(), "join a room before sending chat");  // spends a token
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(publish("aGk=", std::vector<std::string>{}).has_value()) << i;
  EXPECT_EQ(publish("aGk=").error(), "chat is sending too fast; try again in a moment");
  clocks.advance(100ms);
  EXPECT_TRUE(publish("aGk=", std::vector<std::string>{"bob"}).has_value());
  ASSERT_EQ(room->published.size(), 10u);
  EXPECT_EQ(room->published.back().topic, "tavix.chat");
  EXPECT_EQ(room->published.back().kind, room::DataPacketKind::Reliable);
  EXPECT_EQ(room->published.back().destination_identities, std::vector<std::string>{"bob"});
  EXPECT_EQ(room->published.back().payload, "hi");
  clocks.advance(1s);
  room->publish_error = "engine closed";
  EXPECT_EQ(publish("aGk=").error(), "room failure: engine closed");
  auto no_session = rt.block_on(chat_publish("aGk=", std::nullopt, {}, clocks));
  EXPECT_EQ(no_session.error(), "session state is not available");
}

TEST_F(ChatRoom, ReceiverKeepsOnlyAuthenticatedInLimitPacketsOfItsTopic) {
  test::RecordingEvents events;
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(7);
  auto receiver = room->subscribe();
  auto done = rt.spawn_future(receive_loop({&events, generation, 7, &clocks}, receiver));
  auto packet = [](std::string payload, std::optional<std::string> topic, std::optional<room::RemoteParticipant> from) {
    return room::room_event::DataReceived{std::make_shared<const std::string>(std::move(payload)), std::move(topic),
                                          room::DataPacketKind::Lossy, std::move(from)};
  };
  auto ann = participant("ann", "  ");
  auto bob = participant("bob", "Bob");
  room->push(packet("x", "tavix.chatx", ann));
  room->push(packet("x", "tavix.cha", ann));
  room->push(packet("x", std::nullopt, ann));
  room->push(packet("x", "tavix.chat", std::nullopt));
  room->push(packet(std::string(8193, 'x'), "tavix.chat", ann));
  room->push(packet(std::string(8192, 'x'), "tavix.chat", ann));
  for (int i = 0; i < 10; ++i) room->push(packet("m", "tavix.chat", ann));  // the tenth is over the limit
  room->push(packet("b", "tavix.chat", bob));
  room->close_events();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto all = events.events();
  ASSERT_EQ(all.size(), 11u);
  for (const auto& e : all) {
    EXPECT_EQ(e.name, "chat-data");
    EXPECT_EQ(e.label, "");  // to every window
  }
  EXPECT_EQ(all[0].payload["payloadBase64"].get<std::string>().size(), 10924u);
  EXPECT_TRUE(all[1].payload["senderName"].is_null());
  EXPECT_EQ(all.back().text(), R"({"senderIdentity":"bob","senderName":"Bob","payloadBase64":"Yg=="})");
}

TEST_F(ChatRoom, ReceiverEndsOnStaleGeneration) {
  test::RecordingEvents events;
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(8);
  auto done = rt.spawn_future(receive_loop({&events, generation, 7, &clocks}, room->subscribe()));
  room->push(room::room_event::Disconnected{livekit::CLIENT_INITIATED});
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace tavix::chat
