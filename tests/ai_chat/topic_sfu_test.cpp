// The assistant's topic between real rooms joined to the test media server:
// a participant asks the window's owner for a session, takes and gives back
// the push-to-talk floor and types a turn; the owner's state and transcript
// reach the others' pages; a claim on a held floor is refused as busy; a
// forged state is rejected; requests are rate-limited per sender; and
// departures free the floor and forget the owner's sessions.
#include <gtest/gtest.h>

#include "ai_chat/remote_audio.hpp"
#include "ai_chat/topic_receiver.hpp"
#include "ai_chat/voice_track.hpp"
#include "rtc/bindings/audio_source.hpp"
#include "rtc/bindings/audio_stream.hpp"
#include "rtc/bindings/peer_connection_factory.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/recording_events.hpp"
#include "tests/rtc/native/tone.hpp"
#include "tests/support/e2e/room_fixture.hpp"

namespace tavix::ai_chat::topic {
namespace {

using room::test::block_result;
using room::test::join;
using room::test::Joined;
using room::test::runtime;
using tavix::test::RecordingEvents;
using namespace std::chrono_literals;

// Polls every 10 ms, since messages cross a real server and take effect on other threads. The
// condition is tested before the clock, so it runs at least once, and it may run many times: a
// call that consumes what it reads, such as sent(), does not belong in it.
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
  std::shared_ptr<room::Room> room;
  RecordingEvents events;
  TopicState state;
  SessionSlot slot;
  // Null until a session goes live on this side; sent() then reports nothing.
  std::shared_ptr<OutgoingQueue> queue;
  std::mutex mutex;
  std::vector<std::string> calls;
  int starts = 0;
  std::optional<AiChatStartResult> start_answer;  // none: the session goes live
  // The real forwarding of remote audio; none: attaching is only noted.
  std::unique_ptr<remote_audio::RemoteAudioForward> forward;

  void note(std::string s) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so a test can compare it while callbacks go on adding
  // notes.
  std::vector<std::string> noted() {
    std::lock_guard lock(mutex);
    return calls;
  }

  // Gives the topic code its way into this side. The pointers and lambdas refer to members, so the
  // Side must stay in place and outlive each context made from it.
  TopicContext context() {
    TopicContext c;
    c.runtime = &runtime();
    c.events = &events;
    c.state = &state;
    c.slot = &slot;
    c.current_room = [this]() -> std::optional<std::pair<std::shared_ptr<room::RoomView>, std::string>> {
      return std::make_pair(std::static_pointer_cast<room::RoomView>(room), identity);
    };
    // Replaces the real start of a session. It notes who asked and then either returns the
    // prepared answer or makes the slot live at once.
    c.start_session = [this](std::uint32_t window, std::string starter) -> Task<AiChatStartResult> {
      note("start " + std::to_string(window) + " by " + starter);
      ++starts;
      // A prepared answer leaves the slot and the queue untouched, so a refused start creates no
      // session.
      if (start_answer) co_return *start_answer;
      (void)slot.begin_connecting(window, 1);
      LiveSession live;
      live.window_id = window;
      live.attempt = 1;
      live.started_by = starter;
      // Set before promote_live, because a test that waits for the live window may call sent() as
      // soon as the slot reports it.
      queue = std::make_shared<OutgoingQueue>(runtime().executor());
      live.outgoing = OutgoingSender(queue);
      slot.promote_live(std::move(live));
      co_return AiChatStartResult{true, EndReason::stopped};
    };
    // The result is the reason for a failure, or none on success. Without a real forward each
    // attach counts as a success, which is enough for tests that deal with the floor alone.
    c.attach_remote_audio = [this](const std::string& who) -> std::optional<std::string> {
      note("attach " + who);
      if (forward) return forward->attach(who);
      return std::nullopt;
    };
    c.stop_forwarding = [this] {
      note("stop_forwarding");
      if (forward) forward->stop_forwarding();
    };
    return c;
  }

  // Installs the events and hooks before the receiver is spawned, since a message may start a
  // session as soon as the loop runs. The room and identity must be set by then too, because the
  // context reads them.
  void start(const std::shared_ptr<std::atomic<std::uint64_t>>& generation) {
    SessionHooks h;
    auto c = context();
    h.stop_forwarding = [this] {
      note("stop_forwarding");
      if (forward) forward->stop_forwarding();
    };
    // Stamps the heartbeat with the monotonic clock, the same one the audio test uses when it asks
    // whether the floor has expired.
    h.refresh_heartbeat = [this](const std::string& speaker) { state.heartbeat(speaker, system_clocks().mono_now()); };
    h.announce_transcript = [c](std::uint32_t w, std::string_view role, std::string_view text, bool final) {
      announce_transcript(c, w, role, text, final);
    };
    slot.set_events(&events);
    slot.set_hooks(std::move(h));
    // The final 1 equals the starting value of the shared generation counter. Once TearDown raises
    // the counter the two differ, which is how the timers learn to stop.
    spawn_receiver(c, room, generation, 1);
  }

  // Empties the queue, so each call returns just the messages added since the last one. A test can
  // also call it and drop the result to clear what earlier steps sent.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    if (!queue) return out;
    while (auto m = queue->try_receive()) out.push_back(*m);
    return out;
  }

  // The page events of one name whose payload has `key` equal to `value`.
  std::vector<json::OrderedJson> seen(const std::string& name, const std::string& key, const json::OrderedJson& value) {
    // Consumes nothing, so it can be polled, and its result covers the whole test so far. Events
    // without the key are skipped before the key is read.
    std::vector<json::OrderedJson> out;
    for (const auto& e : events.named(name))
      if (e.payload.contains(key) && e.payload[key] == value) out.push_back(e.payload);
    return out;
  }
};

class AssistantTopicSfu : public ::testing::Test {
 protected:
  void TearDown() override {
    // Rooms that were never entered, or that leave() has reset, are null and skipped.
    for (auto* j : {alice_room.get(), bob_room.get(), carol_room.get()})
      if (j) (void)block_result(j->room.close());
    // The receivers end with their rooms and the timers at their next tick,
    // before the sides they use go.
    generation->fetch_add(1);
    // Two periods leave room for at least one tick of each timer after the counter has changed.
    std::this_thread::sleep_for(2 * kSafetyTimerPeriod);
  }

  // Joins first, fills in the side next and starts the receiver last, as its context needs the
  // room and identity. Subscribing is off by default; tests that need a remote track turn it on
  // for the side that listens.
  void enter(std::unique_ptr<Joined>& joined, Side& side, const std::string& identity, bool subscribe = false) {
    joined = std::make_unique<Joined>(join(sfu, identity, "assistant", room::test::test_options(subscribe)));
    side.identity = identity;
    side.room = std::make_shared<room::Room>(joined->room);
    side.start(generation);
  }

  static void leave(std::unique_ptr<Joined>& joined) {
    (void)block_result(joined->room.close());
    joined.reset();
  }

  // Publishes whatever message it is given, with none of the topic's own checks on the sending
  // side; this is what lets Carol send a forged state. A failed ASSERT leaves this helper, not the
  // test that called it.
  static void send(Joined& j, AiChatTopicMessage m) {
    ASSERT_TRUE(block_result(j.room.local_participant().publish_data(
                                 room::DataPacket{encode(m), std::string(kTopic), room::DataPacketKind::Reliable, {}}))
                    .has_value());
  }

  // Declared first and so destroyed last, after the rooms that are connected to it.
  tavix::test::SfuServer sfu;
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  // The sides outlive the receive loops, which end as the rooms close.
  Side alice, bob, carol;
  std::unique_ptr<Joined> alice_room, bob_room, carol_room;
};

TEST_F(AssistantTopicSfu, ARequestedSessionSharesItsFloorAndAnnouncesItsStateAndTranscript) {
  // Capturing begins before anyone joins, because several steps below can be told from a log line
  // alone.
  tavix::test::LogCapture logs;
  enter(alice_room, alice, "alice");
  enter(bob_room, bob, "bob");
  enter(carol_room, carol, "carol");
  // Messages sent earlier could arrive before Alice's room knows their senders.
  ASSERT_TRUE(eventually([&] { return alice_room->room.remote_participants().size() == 2; }));
  const WindowKey window{7, "alice"};

  send(*bob_room, {1, window, body::StartRequest{}});
  ASSERT_TRUE(eventually([&] { return alice.slot.live_window() == 7u; }));
  // The request itself carries no name, so the starter is the participant it came from.
  EXPECT_EQ(alice.noted(), std::vector<std::string>{"start 7 by bob"});

  // Bob takes the floor: his audio is attached and his turn opens.
  send(*bob_room, {1, window, body::PttStart{}});
  ASSERT_TRUE(eventually([&] { return alice.slot.turn_speaker() == "bob"; }));
  // The turn opens with these two messages in this order. Nothing precedes them, so starting the
  // session put nothing in the queue.
  EXPECT_EQ(alice.sent(), (std::vector<std::string>{protocol::activity_start(), protocol::speaker_context("bob")}));
  ASSERT_TRUE(eventually([&] { return !bob.seen("ai-chat-remote-state", "activeSpeaker", "bob").empty(); }));
  EXPECT_EQ(json::dump(bob.seen("ai-chat-remote-state", "activeSpeaker", "bob").front()),
            R"({"windowId":7,"ownerIdentity":"alice","active":true,"startedBy":"bob","activeSpeaker":"bob"})");
  // The owner's own page gets a different event, without an ownerIdentity.
  EXPECT_EQ(json::dump(alice.events.named("ai-chat-state").back().payload), R"({"windowId":7,"activeSpeaker":"bob"})");

  // Carol's claim finds the floor held: busy, and who holds it.
  send(*carol_room, {1, window, body::PttStart{}});
  ASSERT_TRUE(eventually([&] { return !carol.seen("ai-chat-remote-state", "error", "busy").empty(); }));
  EXPECT_EQ(carol.seen("ai-chat-remote-state", "error", "busy").front()["activeSpeaker"], "bob");
  EXPECT_TRUE(logs.contains("ai_chat: 'carol' asked for the floor; 'bob' has it"));
  // Bob's renewed claim changes nothing; a typed turn waits for the floor.
  send(*bob_room, {1, window, body::PttStart{}});
  send(*bob_room, {1, window, body::SendText{"too early"}});
  // Bob's text was sent after his renewed claim over reliable delivery, so once its refusal is
  // logged the claim has been handled as well, and the checks that nothing changed are not made
  // too early.
  ASSERT_TRUE(eventually([&] { return logs.contains("ai_chat: 'bob' sent text but it was not accepted"); }));
  EXPECT_EQ(alice.noted(), (std::vector<std::string>{"start 7 by bob", "attach bob"}));
  EXPECT_TRUE(alice.sent().empty());

  // Carol's pttEnd is not hers to give; Bob's ends the turn.
  send(*carol_room, {1, window, body::PttEnd{}});
  send(*bob_room, {1, window, body::PttEnd{}});
  ASSERT_TRUE(eventually([&] { return alice.slot.turn_speaker() == std::nullopt; }));
  // A single activity_end shows that Carol's message did not close the turn.
  EXPECT_EQ(alice.sent(), std::vector<std::string>{protocol::activity_end()});
  EXPECT_EQ(alice.state.holder(), std::nullopt);
  EXPECT_TRUE(logs.contains("ai_chat: nothing to do for a message from 'carol': NotTheHolder"));

  // A typed turn reaches the model and, as a transcript line, the room.
  send(*bob_room, {1, window, body::SendText{"  what is on screen?  "}});
  ASSERT_TRUE(eventually([&] { return !carol.events.named("ai-chat-remote-transcript").empty(); }));
  // The transcript line keeps the spaces around the text, while the model is sent the trimmed
  // version below, preceded by the speaker's name.
  EXPECT_EQ(carol.events.named("ai-chat-remote-transcript").front().text(),
            R"({"windowId":7,"ownerIdentity":"alice","role":"user","text":"  what is on screen?  ","final":true})");
  EXPECT_EQ(alice.sent(),
            (std::vector<std::string>{protocol::speaker_context("bob"), protocol::text_turn("what is on screen?")}));

  // Carol forges a state of Alice's window: every receiver rejects it.
  body::State forged;
  forged.active = false;
  forged.error = "quota";
  send(*carol_room, {1, window, forged});
  // Two rejections are expected because Alice and Bob both receive the forgery and log into the
  // same capture.
  ASSERT_TRUE(eventually([&] { return logs.count("ai_chat: rejected message from 'carol': NotWindowOwner") >= 2; }));
  EXPECT_TRUE(bob.seen("ai-chat-remote-state", "error", "quota").empty());

  // Bob holds the floor and leaves: it is freed and his turn closed.
  send(*bob_room, {1, window, body::PttStart{}});
  // Waits until the claim has taken effect and then drops its opening messages, so the next sent()
  // shows just what Bob's departure caused.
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
  // From here on, each start asked of Alice is refused with this reason.
  alice.start_answer = AiChatStartResult{false, EndReason::not_shared};
  enter(bob_room, bob, "bob");
  ASSERT_TRUE(eventually([&] { return alice_room->room.remote_participants().size() == 1; }));
  const WindowKey window{7, "alice"};

  // A request for another owner's window is nobody's business here.
  send(*bob_room, {1, {7, "zed"}, body::StartRequest{}});
  // Six requests are one too many: five reach start_session and the sixth is limited. The request
  // for zed's window does not use up the allowance, or fewer than five starts would be counted.
  for (int i = 0; i < 6; ++i) send(*bob_room, {1, window, body::StartRequest{}});
  ASSERT_TRUE(eventually([&] { return logs.contains("ai_chat: rate-limited start/stop requests from 'bob'"); }));
  EXPECT_TRUE(logs.contains("ai_chat: nothing to do for a message from 'bob': NotTheOwner"));
  EXPECT_EQ(alice.starts, 5);

  // Each refusal reaches the requester as an inactive state with its
  // reason, which the requester remembers.
  ASSERT_TRUE(eventually([&] { return bob.seen("ai-chat-remote-state", "error", "not-shared").size() == 5; }));
  // The reason not_shared travels as not-shared. No session was started, so the state has no
  // startedBy.
  EXPECT_EQ(json::dump(bob.seen("ai-chat-remote-state", "error", "not-shared").front()),
            R"({"windowId":7,"ownerIdentity":"alice","active":false,"error":"not-shared"})");
  // Must hold before the next check, which dereferences the session built for this window. That
  // session has to match the payload of the event already shown, so a page that asks later gets
  // the same JSON; window 8 was never announced and yields nothing.
  ASSERT_TRUE(bob.state.remote_session_entry(window));
  EXPECT_EQ(remote_session(bob.context(), window)->dump(),
            bob.seen("ai-chat-remote-state", "error", "not-shared").front().dump());
  EXPECT_EQ(remote_session(bob.context(), {8, "alice"}), std::nullopt);

  // The owner leaves: her remembered session goes with an inactive state.
  leave(alice_room);
  ASSERT_TRUE(eventually([&] { return logs.contains("ai_chat: cleared session for window 7 -- host left"); }));
  // This closing state carries no error, which sets it apart from the refusals before it.
  EXPECT_EQ(bob.events.named("ai-chat-remote-state").back().text(),
            R"({"windowId":7,"ownerIdentity":"alice","active":false})");
  EXPECT_FALSE(bob.state.remote_session_entry(window));
}

TEST_F(AssistantTopicSfu, ARemoteSpeakersTrackReachesTheModelAs16kHzWhileTheirTurnIsOpen) {
  tavix::test::LogCapture logs;
  enter(alice_room, alice, "alice", true);
  std::mutex chunks_mutex;
  std::vector<std::string> chunks;
  // Keeps a copy of each chunk for the analysis below and then passes it on to the slot. The inner
  // braces release the mutex first, so the slot's work does not run under a lock that the test
  // polls.
  alice.forward = std::make_unique<remote_audio::RemoteAudioForward>(
      &runtime(), [&]() -> std::shared_ptr<room::RoomView> { return alice.room; },
      [&](std::string_view pcm) {
        {
          std::lock_guard lock(chunks_mutex);
          chunks.emplace_back(pcm);
        }
        alice.slot.forward_audio(pcm);
      });
  enter(bob_room, bob, "bob");
  enter(carol_room, carol, "carol");
  ASSERT_TRUE(eventually([&] { return alice_room->room.remote_participants().size() == 2; }));

  // Bob's microphone: a 440 Hz tone in 10 ms frames at 48 kHz; and a track
  // named like an assistant's voice, which is never a speaker's voice.
  auto engine = rtc_engine::LkRuntime::get();
  rtc::NativeAudioSource source({}, 48000, 1, 0);
  auto mic = room::LocalTrack::audio(
      "microphone",
      rtc::create_audio_track(engine->factory(), rtc::PeerConnectionFactory::create_random_uuid(), source));
  room::TrackPublishOptions options;
  options.source = room::TrackSource::Microphone;
  ASSERT_TRUE(block_result(bob_room->room.local_participant().publish_track(mic, options)));
  rtc::NativeAudioSource voice_source({}, 48000, 1, 0);
  auto voice = room::LocalTrack::audio(
      "tavix-ai-window-9",
      rtc::create_audio_track(engine->factory(), rtc::PeerConnectionFactory::create_random_uuid(), voice_source));
  // Published with the same options, and so also as a microphone; the source alone cannot tell
  // this track from a speaker's.
  ASSERT_TRUE(block_result(carol_room->room.local_participant().publish_track(voice, options)));
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    tavix::test::Tone tone(440, 48000, 8000);
    while (!stop) {
      // 480 samples at 48000 per second last 10 ms, the same as the sleep below, so the tone is
      // fed at roughly real-time speed.
      auto frame = rtc::AudioFrame::silent(48000, 1, 480);
      frame.data = tone.next(480);
      (void)room::test::block(source.capture_frame(frame));
      std::this_thread::sleep_for(10ms);
    }
  });
  // Ends the feeder on each way out of the test, failed ASSERTs included, since destroying a
  // thread that is still joinable terminates the process. It is declared after the flag, the
  // source and the thread, so it runs before they are destroyed.
  struct StopFeeder {
    std::atomic<bool>& stop;
    std::thread& feeder;
    ~StopFeeder() {
      stop = true;
      feeder.join();
    }
  } stop_feeder{stop, feeder};

  // What an attach finds, and that a failed one stops the forwarding before.
  auto has_audio = [&](const std::string& who) {
    // Fetched anew on each poll and kept in a local, so the iterator stays valid. A publication
    // can be listed before its track has arrived, which is why the track itself is checked.
    auto participants = alice_room->room.remote_participants();
    auto it = participants.find(who);
    if (it == participants.end()) return false;
    for (const auto& [sid, publication] : it->second.track_publications())
      if (publication.track()) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return has_audio("bob") && has_audio("carol"); }));
  // Zed is not in the room at all. Carol is, and the wait above has made sure that her track
  // arrived, so her refusal comes from the track's name and not from a late subscription.
  EXPECT_EQ(alice.forward->attach("zed"), "participant-unknown");
  EXPECT_EQ(alice.forward->attach("carol"), "no-subscribed-audio-track");

  send(*bob_room, {1, {7, "alice"}, body::StartRequest{}});
  ASSERT_TRUE(eventually([&] { return alice.slot.live_window() == 7u; }));
  send(*bob_room, {1, {7, "alice"}, body::PttStart{}});
  ASSERT_TRUE(eventually([&] { return alice.slot.turn_speaker() == "bob"; }));
  // Needs no wait: the audio is attached before the turn opens.
  EXPECT_EQ(alice.forward->forwarded_identity(), "bob");
  EXPECT_TRUE(logs.contains("ai_chat: forwarding 'bob' audio to the model"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(chunks_mutex);
    return chunks.size() >= 100;
  }));
  EXPECT_TRUE(logs.contains("ai_chat: 'bob' audio arriving at 48000Hz -> 16000Hz"));
  std::vector<int16_t> samples;
  {
    std::lock_guard lock(chunks_mutex);
    // Uses the last 50 chunks, half a second, which keeps the beginning of the stream out of the
    // measurement.
    for (std::size_t i = chunks.size() - 50; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].size(), 320u) << "160 samples per 10 ms frame";
      // Rebuilds 16-bit samples with the low byte first: 0x34 followed by 0x12 gives 0x1234. The
      // casts to uint8_t keep a byte above 127 from being sign-extended over the other half.
      for (std::size_t b = 0; b + 1 < chunks[i].size(); b += 2)
        samples.push_back(static_cast<int16_t>(static_cast<std::uint8_t>(chunks[i][b]) |
                                               (static_cast<std::uint8_t>(chunks[i][b + 1]) << 8)));
    }
  }
  // Compares the strength at 440 Hz with that at other frequencies. It also proves the conversion:
  // samples left at 48 kHz but read as 16 kHz would show the tone at 440 / 3, about 147 Hz.
  const double at = tavix::test::goertzel(samples, 1, 16000, 440);
  for (double other : {220.0, 1000.0, 3000.0})
    EXPECT_GT(at, 20.0 * tavix::test::goertzel(samples, 1, 16000, other)) << "at " << other;
  // The floor's heartbeat follows the audio.
  EXPECT_EQ(alice.state.expire(system_clocks().mono_now() + 4s), std::nullopt);
  const auto sent = alice.sent();
  // The queue also holds the messages that opened the turn, so audio is picked out by its media
  // type.
  EXPECT_GE(std::count_if(sent.begin(), sent.end(),
                          [](const std::string& m) { return m.find("audio/pcm;rate=16000") != std::string::npos; }),
            50);

  send(*bob_room, {1, {7, "alice"}, body::PttEnd{}});
  ASSERT_TRUE(eventually([&] { return logs.contains("ai_chat: stopped forwarding 'bob' audio"); }));
  // The wait matters for lifetime too: the forward's callback refers to the chunks and their
  // mutex, which are locals of this test, while the forward itself belongs to the fixture's side.
  ASSERT_TRUE(eventually([&] { return logs.contains("ai_chat: remote audio pump for 'bob' exited"); }, 2s));
  EXPECT_EQ(alice.forward->forwarded_identity(), std::nullopt);
}

TEST_F(AssistantTopicSfu, TheVoiceTrackIsHeardInTheRoomAndLeavesWithItsVoice) {
  enter(alice_room, alice, "alice");
  enter(bob_room, bob, "bob", true);
  // As a local it is destroyed before TearDown closes the room it publishes to.
  voice::VoiceOutput out(&runtime(), [&]() -> std::optional<room::Room> { return alice_room->room; });
  // Lists Alice's assistant tracks as Bob's room sees them. The result is empty while Alice is not
  // yet known there, so it can be polled from the start.
  auto voice_publications = [&] {
    std::vector<std::string> names;
    auto participants = bob_room->room.remote_participants();
    if (auto it = participants.find("alice"); it != participants.end())
      for (const auto& [sid, publication] : it->second.track_publications())
        if (publication.name().starts_with("tavix-ai-")) names.push_back(publication.name());
    return names;
  };

  // A stop while the publication is still under way leaves no track behind.
  out.start(3);
  out.stop();
  out.start(7);
  out.start(7);  // the voice for this window already exists
  ASSERT_TRUE(eventually([&] { return voice_publications() == std::vector<std::string>{"tavix-ai-window-7"}; }));
  // Gives a leftover track for window 3, or a second one for window 7, time to turn up before the
  // list is checked again.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(voice_publications(), std::vector<std::string>{"tavix-ai-window-7"});

  std::optional<room::RemoteTrack> track;
  // The name can be known before the audio is subscribed, so this waits for the track itself.
  // Alice has been seen publishing by now, which at() relies on, as it throws for an unknown key.
  ASSERT_TRUE(eventually([&] {
    auto participants = bob_room->room.remote_participants();
    for (const auto& [sid, publication] : participants.at("alice").track_publications())
      if (publication.name() == "tavix-ai-window-7") track = publication.track();
    return track.has_value();
  }));
  rtc::NativeAudioStream heard(*track->rtc_track().audio(), 48000, 1);
  std::vector<int16_t> samples;
  tavix::test::Tone tone(600, voice::kVoiceRate, 10000);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Feeds and listens in one loop, taking what has arrived without blocking, until a second of
  // sound at 48 kHz is collected or the deadline passes.
  while (samples.size() < 48000 && std::chrono::steady_clock::now() < deadline) {
    const auto chunk = tone.next(480);  // 20 ms, as the model sends it
    // The voice takes raw bytes, so the count is doubled: 480 samples of 16 bits make 960 bytes.
    out.enqueue(std::string(reinterpret_cast<const char*>(chunk.data()), chunk.size() * 2));
    std::this_thread::sleep_for(20ms);
    while (auto frame = heard.try_next()) {
      const bool loud = std::any_of(frame->data.begin(), frame->data.end(),
                                    [](int16_t v) { return std::abs(v) > 2000; });
      // Drops the silence before the tone arrives. From the first loud frame on, quiet frames are
      // kept as well, so the samples stay one continuous stretch for the measurement.
      if (loud || !samples.empty()) samples.insert(samples.end(), frame->data.begin(), frame->data.end());
    }
  }
  ASSERT_GE(samples.size(), 48000u) << "a second of the assistant's voice at the listener";
  // Measured at 48000, the rate the listener's stream was opened with, and not at the rate the
  // tone was produced in.
  const double at = tavix::test::goertzel(samples, 1, 48000, 600);
  for (double other : {300.0, 1200.0, 2500.0})
    EXPECT_GT(at, 20.0 * tavix::test::goertzel(samples, 1, 48000, other)) << "at " << other;

  out.stop();
  ASSERT_TRUE(eventually([&] { return voice_publications().empty(); }));
  out.stop();  // no voice: nothing happens
}

}  // namespace
}  // namespace tavix::ai_chat::topic
