// Remote-control traffic through an in-memory room on a real runtime: the
// lanes and forms the core's encoding picks, the request retries, a result
// retried once, status lanes that keep each controller's order, and the
// room receive loop feeding the dispatcher with the server-stamped sender.

#include <gtest/gtest.h>

#include <thread>

#include "remote_control/sessions/publish.hpp"
#include "remote_control/sessions/receiver.hpp"
#include "tavix_test/fake_room.hpp"
#include "tavix_test/log_capture.hpp"
#include "world.hpp"

namespace tavix::remote_control::sessions {
namespace {

using namespace rc_test;
using namespace std::chrono_literals;

// Order matters here: the core is built on the clocks and the room on the runtime's executor, so
// both must be declared first. Members are destroyed in reverse, which keeps the runtime until
// last.
class Publishing : public ::testing::Test {
 protected:
  Runtime rt{{.workers = 2, .blocking_threads = 1, .name = "rc-pub-rt"}};
  ManualClocks clocks;
  RemoteControlCore core{clocks};
  std::shared_ptr<test::FakeRoom> room = std::make_shared<test::FakeRoom>(rt.executor());
};

TEST_F(Publishing, HoverMovesGoLossyEverythingElseReliableAndEachToItsAddressee) {
  auto hover = pointer(RemoteControlAction::move);
  hover.target_user_id = "host";
  auto drag = hover;
  // A held button is the sole difference from the hover, and it is enough to move the message to
  // the reliable lane.
  drag.buttons = 1;
  auto click = pointer(RemoteControlAction::click);
  auto everyone = key_down();
  everyone.target_user_id = "";
  // Each publish is waited for before the next starts, so the indexes below follow the order of
  // this list.
  for (const auto& m : {hover, drag, click, everyone}) ASSERT_TRUE(rt.block_on(encode_and_publish(core, room, m)));
  ASSERT_EQ(room->published.size(), 4u);
  EXPECT_EQ(room->published[0].kind, room::DataPacketKind::Lossy);
  EXPECT_EQ(room->published[1].kind, room::DataPacketKind::Reliable);
  EXPECT_EQ(room->published[2].kind, room::DataPacketKind::Reliable);
  EXPECT_EQ(room->published[0].topic, "tavix.remote-control");
  EXPECT_EQ(room->published[0].destination_identities, std::vector<std::string>{"host"});
  // An empty addressee becomes an empty destination list, not a list holding an empty name.
  EXPECT_TRUE(room->published[3].destination_identities.empty());
  EXPECT_EQ(RemoteControlMessage::from_packet(room->published[2].payload).value(), click);

  // A host that reads frames gets the 27 bytes.
  core.packet_tables().binary_hot_path_peers.insert(7, "host");
  // The same hover, now with a grant token and its host entered in the table, goes out as a binary
  // frame.
  hover.grant_token = "tok";
  ASSERT_TRUE(rt.block_on(encode_and_publish(core, room, hover)));
  EXPECT_EQ(room->published.back().payload.size(), 27u);
}

TEST_F(Publishing, ARequestIsTriedFiveTimesAndAResultTwice) {
  test::LogCapture logs;
  // While this is set each publish fails, so the attempts can be counted in the log.
  room->publish_error = "data channel closed";
  auto request = message(RemoteControlType::request);
  const auto started = std::chrono::steady_clock::now();
  auto sent = rt.block_on(publish_with_retry(core, room, request, 5, 20ms));
  // Five attempts have four pauses between them: 4 * 20 = 80 ms. The pauses run on real time, not
  // on the manual clocks, hence the steady clock.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 80ms);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().find("publish remote-control data: "), std::string::npos);
  EXPECT_EQ(logs.count("publish attempt"), 5u);
  EXPECT_TRUE(logs.contains("publish attempt 5/5 failed for kind=Request"));

  auto result = message(RemoteControlType::result);
  // No outcome is checked from the call itself; the retry and the final failure show up in the
  // log.
  rt.block_on(publish_result(core, room, result, clocks.mono_now(), clocks));
  EXPECT_EQ(logs.count("retrying once"), 1u);
  EXPECT_EQ(logs.count("result publish recovery failed"), 1u);

  room->publish_error.reset();
  clocks.advance(42ms);
  // Passes the moment before the 42 ms advance as the start of the hold, so the published result
  // must carry 42.
  rt.block_on(publish_result(core, room, result, clocks.mono_now() - 42ms, clocks));
  ASSERT_EQ(room->published.size(), 1u);
  EXPECT_EQ(RemoteControlMessage::from_packet(room->published[0].payload)->host_hold_ms, 42u);
}

TEST_F(Publishing, StatusLanesKeepEachControllersOrderAndEndWhenEmpty) {
  // Each controller gets its own lane. The pushes alternate between "a" and "b", so both lanes
  // fill at the same time.
  StatusLanes lanes(core, rt);
  for (int i = 0; i < 50; ++i) {
    for (const char* who : {"a", "b"}) {
      auto s = message(RemoteControlType::status, "host");
      s.target_user_id = who;
      s.seq = static_cast<std::uint64_t>(i);
      s.status = "requestFailed";
      lanes.push(who, s, room);
    }
  }
  // The lanes publish from the runtime's workers while this thread polls,
  // so it reads a copy taken under the room's lock.
  for (int i = 0; i < 2000 && (room->published_copy().size() < 100 || lanes.lane_count() > 0); ++i)
    std::this_thread::sleep_for(1ms);
  // The polling above is bounded, so a stuck lane fails here instead of hanging the test. It also
  // waits for the lanes to go, as the last message can be out before its lane is removed.
  auto published = room->published_copy();
  ASSERT_EQ(published.size(), 100u);
  EXPECT_EQ(lanes.lane_count(), 0u);
  std::map<std::string, std::vector<std::uint64_t>> seen;
  for (const auto& p : published) {
    auto m = RemoteControlMessage::from_packet(p.payload).value();
    // Grouped by addressee because the order between the two controllers is open; just the order
    // within each one is promised.
    seen[m.target_user_id].push_back(m.seq);
  }
  for (const auto& [who, seqs] : seen) {
    EXPECT_EQ(seqs.size(), 50u) << who;
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end())) << who;
  }
}

TEST_F(Publishing, TheReceiveLoopBindsEachPacketToItsSenderAndEndsWithTheGeneration) {
  World w;
  // The World owns the dispatcher, so this shared pointer has a deleter that does nothing. The
  // World must therefore outlive the loops, which is why the test waits for each to finish.
  auto dispatcher = std::shared_ptr<Dispatcher>(&w.dispatcher, [](Dispatcher*) {});
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(3);
  // The departed participant is gone from the roster.
  w.participants.erase("ctl");
  // Subscribes before anything is pushed, so the loop gets the events from the first one on. Its
  // generation, 3, matches the current one.
  auto done = rt.spawn_future(receive_loop(ReceiverContext{dispatcher, generation, 3}, room->subscribe()));
  w.grant();
  const auto packet = [](std::string payload, std::optional<std::string> sender) {
    room::room_event::DataReceived d;
    d.payload = std::make_shared<const std::string>(std::move(payload));
    d.topic = "tavix.remote-control";
    if (sender) d.participant = test::participant(*sender, "");
    return room::RoomEvent{d};
  };
  room->push(packet(key_down().serialize(), std::nullopt));  // anonymous: nothing
  room->push(packet(key_down().serialize(), "other"));       // claims "ctl", read as "other"
  room->push(packet(key_down().serialize(), "ctl"));
  room->push(room::RoomEvent{room::room_event::ParticipantDisconnected{test::participant("ctl", "")}});
  // Closing the stream ends the loop once it has worked through the queued events, which makes the
  // checks below free of races.
  room->close_events();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(w.dispatcher.pending_departures(), 1u);
  // Three packets went in and two inputs came out: the anonymous one was dropped. The second kept
  // its content but took the sender's identity in place of the "ctl" it claimed.
  ASSERT_EQ(w.inputs.size(), 2u);
  EXPECT_EQ(w.inputs[0].controller_id, "other");
  EXPECT_EQ(w.inputs[1].controller_id, "ctl");

  // A loop of an older join ends at its first event without reading it.
  auto other_room = std::make_shared<test::FakeRoom>(rt.executor());
  auto stale = rt.spawn_future(receive_loop(ReceiverContext{dispatcher, generation, 2}, other_room->subscribe()));
  // This room's events are never closed, so the loop can end only because its generation, 2, is
  // not the current 3. It notices that when an event arrives, hence the push.
  other_room->push(packet(key_down().serialize(), "ctl"));
  ASSERT_EQ(stale.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(w.inputs.size(), 2u);
}

}  // namespace
}  // namespace tavix::remote_control::sessions
