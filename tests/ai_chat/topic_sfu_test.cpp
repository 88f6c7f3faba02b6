// The assistant's topic between real rooms joined to the test media server:
// a participant asks the window's owner for a session, takes and gives back
// the push-to-talk floor and types a turn; the owner's state and transcript
// reach the others' pages; a claim on a held floor is refused as busy; a
// forged state is rejected; requests are rate-limited per sender; and
// departures free the floor and forget the owner's sessions.
#include <gtest/gtest.h>

#include "ai_chat/topic_receiver.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/recording_events.hpp"
#include "tests/room/room_fixture.hpp"

namespace tavix::ai_chat::topic {
namespace {

using room_model::test::block_result;
using room_model::test::join;
using room_model::test::Joined;
using room_model::test::runtime;
using tavix::test::RecordingEvents;
using namespace std::chrono_literals;

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// One participant's side of the topic: its own slot, topic state and pages.
struct Side {
  std::string identity;
  std::shared_ptr<room_model::Room> room;
  RecordingEvents events;
  TopicState state;
  SessionSlot slot;
  std::shared_ptr<OutgoingQueue> queue;
  std::mutex mutex;
  std::vector<std::string> calls;
  int starts = 0;
  std::optional<AiChatStartResult> start_answer;  // none: the session goes live

  void note(std::string s) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> noted() {
    std::lock_guard lock(mutex);
    return calls;
  }

  TopicContext context() {
    TopicContext c;
    c.runtime = &runtime();
    c.events = &events;
    c.state = &state;
    c.slot = &slot;
    c.current_room = [this]() -> std::optional<std::pair<std::shared_ptr<room_model::RoomView>, std::string>> {
      return std::make_pair(std::static_pointer_cast<room_model::RoomView>(room), identity);
    };
    c.start_session = [this](std::uint32_t window, std::string starter) -> Task<AiChatStartResult> {
      note("start " + std::to_string(window) + " by " + starter);
      ++starts;
      if (start_answer) co_return *start_answer;
      (void)slot.begin_connecting(window, 1);
      LiveSession live;
      live.window_id = window;
      live.attempt = 1;
      live.started_by = starter;
      queue = std::make_shared<OutgoingQueue>(runtime().executor());
      live.outgoing = OutgoingSender(queue);
      slot.promote_live(std::move(live));
      co_return AiChatStartResult{true, EndReason::stopped};
    };
    c.attach_remote_audio = [this](const std::string& who) -> std::optional<std::string> {
      note("attach " + who);
      return std::nullopt;
    };
    c.stop_forwarding = [this] { note("stop_forwarding"); };
    return c;
  }

  void start(const std::shared_ptr<std::atomic<std::uint64_t>>& generation) {
    SessionHooks h;
    auto c = context();
    h.stop_forwarding = [this] { note("stop_forwarding"); };
    h.announce_transcript = [c](std::uint32_t w, std::string_view role, std::string_view text, bool final) {
      announce_transcript(c, w, role, text, final);
    };
    slot.set_events(&events);
    slot.set_hooks(std::move(h));
    spawn_receiver(c, room, generation, 1);
  }

  std::vector<std::string> sent() {
    std::vector<std::string> out;
    if (!queue) return out;
    while (auto m = queue->try_receive()) out.push_back(*m);
    return out;
  }

  // The page events of one name whose payload has `key` equal to `value`.
  std::vector<json::OrderedJson> seen(const std::string& name, const std::string& key, const json::OrderedJson& value) {
    std::vector<json::OrderedJson> out;
    for (const auto& e : events.named(name))
      if (e.payload.contains(key) && e.payload[key] == value) out.push_back(e.payload);
    return out;
  }
};

class AssistantTopicSfu : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto* j : {alice_room.get(), bob_room.get(), carol_room.get()})
      if (j) (void)block_result(j->room.close());
  }

  void enter(std::unique_ptr<Joined>& joined, Side& side, const std::string& identity) {
    joined = std::make_unique<Joined>(join(sfu, identity, "assistant"));
    side.identity = identity;
    side.room = std::make_shared<room_model::Room>(joined->room);
    side.start(generation);
  }

  static void leave(std::unique_ptr<Joined>& joined) {
    (void)block_result(joined->room.close());
    joined.reset();
  }

  static void send(Joined& j, AiChatTopicMessage m) {
    ASSERT_TRUE(block_result(j.room.local_participant().publish_data(
                                 room_model::DataPacket{encode(m), std::string(kTopic),
                                                        room_model::DataPacketKind::Reliable, {}}))
                    .has_value());
  }

  tavix::test::SfuServer sfu;
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  // The sides outlive the receive loops, which end as the rooms close.
  Side alice, bob, carol;
  std::unique_ptr<Joined> alice_room, bob_room, carol_room;
};

TEST_F(AssistantTopicSfu, ARequestedSessionSharesItsFloorAndAnnouncesItsStateAndTranscript) {
  tavix::test::LogCapture logs;
  enter(alice_room, alice, "alice");
  enter(bob_room, bob, "bob");
  enter(carol_room, carol, "carol");
  ASSERT_TRUE(eventually([&] { return alice_room->room.remote_participants().size() == 2; }));
  const WindowKey window{7, "alice"};

  send(*bob_room, {1, window, body::StartRequest{}});
  ASSERT_TRUE(eventually([&] { return alice.slot.live_window() == 7u; }));
  EXPECT_EQ(alice.noted(), std::vector<std::string>{"start 7 by bob"});

  // Bob takes the floor: his audio is attached and his turn opens.
  send(*bob_room, {1, window, body::PttStart{}});
  ASSERT_TRUE(eventually([&] { return alice.slot.turn_speaker() == "bob"; }));
  EXPECT_EQ(alice.sent(),
            (std::vector<std::string>{protocol::activity_start(), protocol::speaker_context("bob")}));
  ASSERT_TRUE(eventually([&] { return !bob.seen("ai-chat-remote-state", "activeSpeaker", "bob").empty(); }));
  EXPECT_EQ(json::dump(bob.seen("ai-chat-remote-state", "activeSpeaker", "bob").front()),
            R"({"windowId":7,"ownerIdentity":"alice","active":true,"startedBy":"bob","activeSpeaker":"bob"})");
  EXPECT_EQ(json::dump(alice.events.named("ai-chat-state").back().payload), R"({"windowId":7,"activeSpeaker":"bob"})");

  // Carol's claim finds the floor held: busy, and who holds it.
  send(*carol_room, {1, window, body::PttStart{}});
  ASSERT_TRUE(eventually([&] { return !carol.seen("ai-chat-remote-state", "error", "busy").empty(); }));
  EXPECT_EQ(carol.seen("ai-chat-remote-state", "error", "busy").front()["activeSpeaker"], "bob");
  EXPECT_TRUE(logs.contains("ai_chat: 'carol' asked for the floor; 'bob' has it"));
  // Bob's renewed claim changes nothing; a typed turn waits for the floor.
  send(*bob_room, {1, window, body::PttStart{}});
  send(*bob_room, {1, window, body::SendText{"too early"}});
  ASSERT_TRUE(eventually([&] { return logs.contains("ai_chat: 'bob' sent text but it was not accepted"); }));
  EXPECT_EQ(alice.noted(), (std::vector<std::string>{"start 7 by bob", "attach bob"}));
  EXPECT_TRUE(alice.sent().empty());

  // Carol's pttEnd is not hers to give; Bob's ends the turn.
  send(*carol_room, {1, window, body::PttEnd{}});
  send(*bob_room, {1, window, body::PttEnd{}});
  ASSERT_TRUE(eventually([&] { return alice.slot.turn_speaker() == std::nullopt; }));
  EXPECT_EQ(alice.sent(), std::vector<std::string>{protocol::activity_end()});
  EXPECT_EQ(alice.state.holder(), std::nullopt);
  EXPECT_TRUE(logs.contains("ai_chat: nothing to do for a message from 'carol': NotTheHolder"));

  // A typed turn reaches the model and, as a transcript line, the room.
  send(*bob_room, {1, window, body::SendText{"  what is on screen?  "}});
  ASSERT_TRUE(eventually([&] { return !carol.events.named("ai-chat-remote-transcript").empty(); }));
  EXPECT_EQ(carol.events.named("ai-chat-remote-transcript").front().text(),
            R"({"windowId":7,"ownerIdentity":"alice","role":"user","text":"  what is on screen?  ","final":true})");
  EXPECT_EQ(alice.sent(), (std::vector<std::string>{protocol::speaker_context("bob"),
                                                    protocol::text_turn("what is on screen?")}));

  // Carol forges a state of Alice's window: every receiver rejects it.
  body::State forged;
  forged.active = false;
  forged.error = "quota";
  send(*carol_room, {1, window, forged});
  ASSERT_TRUE(eventually([&] { return logs.count("ai_chat: rejected message from 'carol': NotWindowOwner") >= 2; }));
  EXPECT_TRUE(bob.seen("ai-chat-remote-state", "error", "quota").empty());

  // Bob holds the floor and leaves: it is freed and his turn closed.
  send(*bob_room, {1, window, body::PttStart{}});
  ASSERT_TRUE(eventually([&] { return alice.slot.turn_speaker() == "bob"; }));
  (void)alice.sent();
  leave(bob_room);
  ASSERT_TRUE(eventually([&] { return logs.contains("ai_chat: floor released -- 'bob' disconnected"); }));
  EXPECT_EQ(alice.slot.turn_speaker(), std::nullopt);
  EXPECT_EQ(alice.sent(), std::vector<std::string>{protocol::activity_end()});
  EXPECT_EQ(alice.state.holder(), std::nullopt);
}

TEST_F(AssistantTopicSfu, AFailedRequestedStartIsAnnouncedRequestsAreLimitedAndTheOwnersLeavingIsSeen) {
  tavix::test::LogCapture logs;
  enter(alice_room, alice, "alice");
  alice.start_answer = AiChatStartResult{false, EndReason::not_shared};
  enter(bob_room, bob, "bob");
  ASSERT_TRUE(eventually([&] { return alice_room->room.remote_participants().size() == 1; }));
  const WindowKey window{7, "alice"};

  // A request for another owner's window is nobody's business here.
  send(*bob_room, {1, {7, "zed"}, body::StartRequest{}});
  for (int i = 0; i < 6; ++i) send(*bob_room, {1, window, body::StartRequest{}});
  ASSERT_TRUE(eventually([&] { return logs.contains("ai_chat: rate-limited start/stop requests from 'bob'"); }));
  EXPECT_TRUE(logs.contains("ai_chat: nothing to do for a message from 'bob': NotTheOwner"));
  EXPECT_EQ(alice.starts, 5);

  // Each refusal reaches the requester as an inactive state with its
  // reason, which the requester remembers.
  ASSERT_TRUE(eventually([&] { return bob.seen("ai-chat-remote-state", "error", "not-shared").size() == 5; }));
  EXPECT_EQ(json::dump(bob.seen("ai-chat-remote-state", "error", "not-shared").front()),
            R"({"windowId":7,"ownerIdentity":"alice","active":false,"error":"not-shared"})");
  ASSERT_TRUE(bob.state.remote_session_entry(window));
  EXPECT_EQ(remote_session(bob.context(), window)->dump(), bob.seen("ai-chat-remote-state", "error", "not-shared")
                                                               .front()
                                                               .dump());
  EXPECT_EQ(remote_session(bob.context(), {8, "alice"}), std::nullopt);

  // The owner leaves: her remembered session goes with an inactive state.
  leave(alice_room);
  ASSERT_TRUE(eventually([&] { return logs.contains("ai_chat: cleared session for window 7 -- host left"); }));
  EXPECT_EQ(bob.events.named("ai-chat-remote-state").back().text(),
            R"({"windowId":7,"ownerIdentity":"alice","active":false})");
  EXPECT_FALSE(bob.state.remote_session_entry(window));
}

}  // namespace
}  // namespace tavix::ai_chat::topic
