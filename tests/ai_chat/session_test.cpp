/*
 * Takes a SessionSlot through its life: claimed by begin_connecting, made live by promote_live,
 * and emptied by a stop, a failed start or the end of the live loop. What the slot does is seen in
 * three places: messages for the model in the session's OutgoingQueue, events in the recorder, and
 * requests to other parts in `calls`, written by the hooks. A session can be promoted only after
 * its attempt has claimed the slot, which go_live does for the tests that need a live one. The
 * io_context is never run; it lends its executor to the queues, and drain takes messages out
 * directly.
 */
#include "ai_chat/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "tavix_test/recording_events.hpp"

namespace tavix::ai_chat {
namespace {

// A slot with recorded events and hooks that note what was asked of the
// other parts, in order.
struct SlotFixture : ::testing::Test {
  // Declared first so that it is destroyed last, after the slot and any session whose queue was
  // made on its executor.
  boost::asio::io_context io;
  test::RecordingEvents events;
  // Guards `calls` while the hooks write to it, which happens from two threads in the test of
  // concurrent ends. The tests themselves read `calls` without the lock, at points where no other
  // thread is running.
  std::mutex calls_mutex;
  std::vector<std::string> calls;
  int captures = 0;
  // Declared last because it receives the address of `events` and hooks that write to `calls` and
  // `captures`. Those members must be constructed before it and outlive it.
  SessionSlot slot{&events, recording_hooks()};

  void note(std::string what) {
    std::lock_guard lock(calls_mutex);
    calls.push_back(std::move(what));
  }

  SessionHooks recording_hooks() {
    SessionHooks h;
    h.stop_local_playout = [this] { note("stop_local_playout"); };
    h.release_ducking = [this] { note("release_ducking"); };
    h.stop_voice = [this] { note("stop_voice"); };
    h.close_microphone = [this] { note("close_microphone"); };
    h.stop_forwarding = [this] { note("stop_forwarding"); };
    h.reset_control = [this] { note("reset_control"); };
    h.announce_ended = [this](std::uint32_t w, EndReason r) {
      note("announce_ended " + std::to_string(w) + " " + std::string(json_form(r)));
    };
    // The window and the final flag are left out of the note; the event payloads cover them.
    h.announce_transcript = [this](std::uint32_t, std::string_view role, std::string_view text, bool) {
      note("announce_transcript " + std::string(role) + " " + std::string(text));
    };
    h.open_microphone = [this] { note("open_microphone"); };
    h.refresh_heartbeat = [this](const std::string& s) { note("heartbeat " + s); };
    // Counts each request and returns a fixed image, so a test can tell a frame that was not
    // captured from one that was captured and then not sent.
    h.capture_frame = [this](std::uint32_t) -> Result<std::string> {
      ++captures;
      return std::string("PNG");
    };
    return h;
  }

  // What a test keeps of a session after handing it to the slot. The flags are shared with the
  // session, so a change the slot makes is visible through them, and end_live gets `stop` passed
  // back as the session's own flag.
  struct Live {
    std::shared_ptr<OutgoingQueue> queue;
    Flag stop;
    Flag turn_open;
  };

  // Connects and promotes a session for `window`, as the start would.
  Live go_live(std::uint32_t window, std::uint64_t attempt) {
    // Claims the slot first, as promote_live refuses a session for which no attempt is connecting.
    auto connecting = slot.begin_connecting(window, attempt);
    EXPECT_TRUE(std::holds_alternative<ConnectingHandles>(connecting));
    auto queue = std::make_shared<OutgoingQueue>(io.get_executor());
    LiveSession s;
    s.window_id = window;
    s.attempt = attempt;
    s.outgoing = OutgoingSender(queue);
    // Copied before the session is moved into the slot; afterwards `s` must not be read.
    Live live{queue, s.stop, s.turn.open};
    EXPECT_TRUE(slot.promote_live(std::move(s)));
    return live;
  }

  // Empties the queue as well as listing it, so each call shows just what was sent since the
  // previous one.
  std::vector<std::string> drain(OutgoingQueue& q) {
    std::vector<std::string> out;
    while (auto m = q.try_receive()) out.push_back(*m);
    return out;
  }

  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& e : events.named("ai-chat-state")) out.push_back(e.text());
    return out;
  }
};

TEST_F(SlotFixture, OneSessionAtATimeAndWhatTheQueriesSee) {
  EXPECT_EQ(slot.active_window(), std::nullopt);
  auto first = slot.begin_connecting(5, 1);
  ASSERT_TRUE(std::holds_alternative<ConnectingHandles>(first));
  EXPECT_EQ(slot.active_window(), 5u);
  EXPECT_EQ(slot.live_window(), std::nullopt);
  EXPECT_EQ(slot.control_status(), std::nullopt);
  // A connecting session already blocks others, and further down a live one blocks even a new
  // attempt for its own window.
  EXPECT_EQ(std::get<EndReason>(slot.begin_connecting(6, 2)), EndReason::busy);

  LiveSession s;
  s.window_id = 5;
  s.attempt = 1;
  s.control_session_id = 77;
  s.started_by = "bob";
  ASSERT_TRUE(slot.promote_live(std::move(s)));
  EXPECT_EQ(slot.live_window(), 5u);
  EXPECT_EQ(slot.control_status()->control_session_id, 77u);
  EXPECT_EQ(slot.started_by(), "bob");
  EXPECT_EQ(std::get<EndReason>(slot.begin_connecting(5, 3)), EndReason::busy);
  EXPECT_TRUE(events.events().empty());  // the start and the live loop emit these phases
}

TEST_F(SlotFixture, AStopWhileConnectingEndsOnceAndTheStartCannotInstallItsSession) {
  slot.stop(EndReason::stopped);  // nothing to stop: nothing emitted
  EXPECT_TRUE(events.events().empty());

  auto handles = std::get<ConnectingHandles>(slot.begin_connecting(9, 4));
  bool woken = false;
  // The callback runs within stop(): `woken` is checked right after it, with no other thread and
  // no running io_context that could have called it later.
  handles.wake->on_fire([&] { woken = true; });
  slot.stop(EndReason::stopped);
  EXPECT_TRUE(handles.cancel->load());
  EXPECT_TRUE(woken);
  EXPECT_EQ(slot.active_window(), std::nullopt);

  // The start notices late: its failure and its promote change nothing.
  EXPECT_EQ(slot.fail_start(9, 4, handles.cancel, EndReason::offline), EndReason::offline);
  auto queue = std::make_shared<OutgoingQueue>(io.get_executor());
  LiveSession s;
  s.window_id = 9;
  s.attempt = 4;
  s.outgoing = OutgoingSender(queue);
  EXPECT_FALSE(slot.promote_live(std::move(s)));
  EXPECT_EQ(slot.active_window(), std::nullopt);
  EXPECT_FALSE(queue->is_open());  // the dropped session let go of its queue

  EXPECT_EQ(states(), std::vector<std::string>{R"({"windowId":9,"state":{"phase":"ended","reason":"stopped"}})"});
  // No hook that stops a part is expected, since the session never became live and had started
  // none of them.
  EXPECT_EQ(calls, std::vector<std::string>{"announce_ended 9 stopped"});
}

TEST_F(SlotFixture, AFailedStartReportsItsReasonAndFreesTheSlotOnlyForItsOwnAttempt) {
  auto handles = std::get<ConnectingHandles>(slot.begin_connecting(3, 10));
  // A stale failure of another attempt leaves this one in place.
  slot.fail_start(3, 11, make_flag(), EndReason::mint_failed);
  EXPECT_EQ(slot.active_window(), 3u);
  slot.fail_start(3, 10, handles.cancel, EndReason::rate_limited);
  EXPECT_EQ(slot.active_window(), std::nullopt);
  EXPECT_EQ(states(),
            (std::vector<std::string>{R"({"windowId":3,"state":{"phase":"ended","reason":"mint-failed"}})",
                                      R"({"windowId":3,"state":{"phase":"ended","reason":"rate-limited"}})"}));
}

TEST_F(SlotFixture, EndingALiveSessionStopsEveryPartOnceAndClosesItsQueue) {
  auto live = go_live(2, 1);
  slot.stop(EndReason::disabled);
  // Comes after the slot is empty and must change nothing: the hooks are noted once, and the
  // reason stays "disabled" instead of becoming "time-limit".
  slot.end_live(2, 1, live.stop, EndReason::time_limit);  // the live loop, late
  EXPECT_TRUE(live.stop->load());
  EXPECT_EQ(slot.active_window(), std::nullopt);
  // The order is part of the check: the parts are stopped first and the end is announced last.
  EXPECT_EQ(calls, (std::vector<std::string>{"stop_local_playout", "release_ducking", "stop_voice", "close_microphone",
                                             "stop_forwarding", "reset_control", "announce_ended 2 disabled"}));
  EXPECT_EQ(states(), std::vector<std::string>{R"({"windowId":2,"state":{"phase":"ended","reason":"disabled"}})"});
  EXPECT_FALSE(live.queue->is_open());
}

TEST_F(SlotFixture, ConcurrentEndsOfOneSessionReportOneEnd) {
  // Repeated because one round may not make the two calls overlap. Both threads are joined before
  // the next round, since go_live needs an empty slot.
  for (int round = 0; round < 50; ++round) {
    auto live = go_live(1, round);
    std::thread a([&] { slot.stop(EndReason::stopped); });
    std::thread b([&] { slot.end_live(1, round, live.stop, EndReason::not_shared); });
    a.join();
    b.join();
  }
  // Either thread may win, so the reason is left open and only the number is fixed: one end for
  // each of the 50 rounds, and none from go_live itself.
  EXPECT_EQ(states().size(), 50u);
}

TEST_F(SlotFixture, AudioGoesOutOnlyInAnOpenTurnAndATurnClosesOnce) {
  auto live = go_live(4, 1);
  slot.forward_audio("ab");
  EXPECT_TRUE(drain(*live.queue).empty());
  EXPECT_TRUE(calls.empty());  // no heartbeat without a turn

  // A remote participant's turn.
  slot.with_live([](LiveSession& s) {
    s.turn.open->store(true);
    s.turn.speaker = "carol";
    s.turn.audio_source = "carol";
  });
  slot.forward_audio("ab");
  EXPECT_EQ(drain(*live.queue), std::vector<std::string>{protocol::audio_chunk("ab")});
  slot.close_turn();
  // The second call finds no open turn: one activity end is sent and forwarding is stopped once.
  slot.close_turn();
  EXPECT_EQ(drain(*live.queue), std::vector<std::string>{protocol::activity_end()});
  EXPECT_EQ(calls, (std::vector<std::string>{"heartbeat carol", "stop_forwarding"}));
  slot.forward_audio("ab");
  EXPECT_TRUE(drain(*live.queue).empty());

  // The local microphone's turn closes the microphone.
  calls.clear();
  // No audio source is set here. That the microphone is closed, and not the forwarding, also shows
  // that closing the previous turn cleared its source, "carol".
  slot.with_live([](LiveSession& s) {
    s.turn.open->store(true);
    s.turn.speaker = "You";
  });
  slot.close_turn();
  EXPECT_EQ(calls, std::vector<std::string>{"close_microphone"});
}

TEST_F(SlotFixture, TurnsOpenOnALiveSessionOnlyAndTypedTurnsWaitForTheFloor) {
  EXPECT_FALSE(slot.open_turn("alice", std::nullopt)) << "no session";
  EXPECT_FALSE(slot.submit_text("alice", "hi"));
  auto live = go_live(4, 1);

  // The local microphone: the assistant's voice stops before the capture
  // opens; the model hears the activity start, then who speaks, then audio.
  ASSERT_TRUE(slot.open_turn("alice", std::nullopt));
  // The refused turn must leave no trace: the speaker remains alice, and nothing of bob shows up
  // in the queue or the calls checked below.
  EXPECT_FALSE(slot.open_turn("bob", std::string("bob"))) << "one turn at a time";
  EXPECT_EQ(slot.turn_speaker(), "alice");
  EXPECT_FALSE(slot.submit_text("bob", "hi")) << "no typed turn while a turn is open";
  slot.forward_audio("ab");
  slot.close_turn();
  EXPECT_EQ(drain(*live.queue),
            (std::vector<std::string>{protocol::activity_start(), protocol::speaker_context("alice"),
                                      protocol::audio_chunk("ab"), protocol::activity_end()}));
  EXPECT_EQ(calls,
            (std::vector<std::string>{"stop_local_playout", "open_microphone", "heartbeat alice", "close_microphone"}));
  EXPECT_EQ(slot.turn_speaker(), std::nullopt);

  // A remote speaker's turn leaves the local devices alone.
  calls.clear();
  ASSERT_TRUE(slot.open_turn("bob", std::string("bob")));
  slot.close_turn();
  EXPECT_EQ(calls, (std::vector<std::string>{"stop_forwarding"}));
  // Throws away the messages of bob's turn so that the first row below sees only its own.
  drain(*live.queue);

  struct Row {
    std::string text;
    bool accepted;
    std::string sent;
  };
  // Each é takes two bytes in UTF-8, so 600 of them make 1,200 bytes. The row is accepted because
  // the limit counts characters.
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "\xc3\xa9";
  // White space at both ends is removed before the length is checked: the row with 600 letters
  // between two spaces is 602 characters long and still passes, while 601 letters do not. Text
  // that is empty after trimming is refused.
  const std::vector<Row> rows = {
      {"  hello  ", true, "hello"},
      {" \t\n ", false, ""},
      {std::string(600, 'x'), true, std::string(600, 'x')},
      {std::string(601, 'x'), false, ""},
      {" " + std::string(600, 'x') + " ", true, std::string(600, 'x')},
      {accents, true, accents},  // 600 characters, 1,200 bytes
  };
  for (const auto& row : rows) {
    // Names a failing row by its size in bytes, which keeps hundreds of repeated letters out of
    // the message.
    SCOPED_TRACE(row.text.size());
    EXPECT_EQ(slot.submit_text("carol", row.text), row.accepted);
    const auto sent = drain(*live.queue);
    if (row.accepted)
      EXPECT_EQ(sent, (std::vector<std::string>{protocol::speaker_context("carol"), protocol::text_turn(row.sent)}));
    else EXPECT_TRUE(sent.empty());
  }
}

TEST_F(SlotFixture, FramesAreNotEvenCapturedWhenTheQueueIsFull) {
  auto live = go_live(8, 1);
  // This sender feeds the same queue that `live.queue` refers to, so filling it here is what the
  // slot finds when it wants to send a frame.
  OutgoingSender sender = slot.control_status()->outgoing;
  slot.send_window_frame(8, sender);
  EXPECT_EQ(captures, 1);
  EXPECT_EQ(drain(*live.queue), std::vector<std::string>{protocol::video_frame("PNG")});

  for (std::size_t i = 0; i < kOutgoingCapacity; ++i) EXPECT_TRUE(sender.offer("m"));
  EXPECT_FALSE(sender.offer("one too many"));
  slot.send_window_frame(8, sender);
  // Still 1: the room in the queue is checked before the capture, so a frame that could not be
  // sent costs no capture.
  EXPECT_EQ(captures, 1);
  // Exactly the capacity, so neither the refused message nor the second frame got in.
  EXPECT_EQ(drain(*live.queue).size(), kOutgoingCapacity);
  EXPECT_TRUE(sender.has_room());
}

TEST_F(SlotFixture, EventPayloads) {
  slot.append_transcript(7, "assistant", "", true);
  slot.append_transcript(7, "user", "hi", false);
  // The event keeps the role "model" as given, while the announcement below receives "assistant"
  // for it.
  slot.append_transcript(7, "model", "x", false);
  // Uses the same event name as the phases but carries no `state` key, so a reader has to tell the
  // two apart by their keys.
  slot.emit_seconds_left(7, 299);
  slot.emit_state(7, AiChatState::connecting());
  slot.emit_state(7, AiChatState::live());
  slot.emit_control_resolved(7, "call-1", "ControlNotArmed");
  std::vector<std::string> texts;
  for (const auto& e : events.events()) texts.push_back(e.name + " " + e.text());
  EXPECT_EQ(texts,
            (std::vector<std::string>{
                R"(ai-chat-transcript {"windowId":7,"role":"assistant","text":"","final":true})",
                R"(ai-chat-transcript {"windowId":7,"role":"user","text":"hi","final":false})",
                R"(ai-chat-transcript {"windowId":7,"role":"model","text":"x","final":false})",
                R"(ai-chat-state {"windowId":7,"secondsLeft":299})",
                R"(ai-chat-state {"windowId":7,"state":{"phase":"connecting"}})",
                R"(ai-chat-state {"windowId":7,"state":{"phase":"live"}})",
                R"(ai-chat-control-resolved {"windowId":7,"requestId":"call-1","ok":false,"code":"ControlNotArmed"})",
            }));
  EXPECT_EQ(calls, (std::vector<std::string>{"announce_transcript assistant ", "announce_transcript user hi",
                                             "announce_transcript assistant x"}));
}

TEST(EndReasons, BothFormsOfEveryReason) {
  // Row i stands for the enum value i, starting with `stopped` at 0. A reason added or moved in
  // the enum needs its row at the same position, or the later rows no longer match.
  const std::vector<std::pair<std::string, std::string>> forms{
      {"stopped", "Stopped"},
      {"time-limit", "TimeLimit"},
      {"disabled", "Disabled"},
      {"not-shared", "NotShared"},
      {"busy", "Busy"},
      {"rate-limited", "RateLimited"},
      {"hosted-unavailable", "HostedUnavailable"},
      {"offline", "Offline"},
      {"mint-failed", "MintFailed"},
      {"model-unavailable", "ModelUnavailable"},
      {"quota", "Quota"},
      {"error", "Error"},
  };
  for (std::size_t i = 0; i < forms.size(); ++i) {
    const auto r = static_cast<EndReason>(i);
    EXPECT_EQ(json_form(r), forms[i].first);
    EXPECT_EQ(log_form(r), forms[i].second);
    EXPECT_EQ(parse_end_reason(forms[i].first), r);
  }
  // Parsing accepts the JSON form and not the log form, and an unknown text gives no value instead
  // of a default reason.
  EXPECT_EQ(parse_end_reason("Stopped"), std::nullopt);
}

}  // namespace
}  // namespace tavix::ai_chat
