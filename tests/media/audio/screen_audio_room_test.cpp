// Window audio between two rooms on the test media server: Alice shares two
// windows of one playing program (tests/support's player, 1000 Hz, on a
// private sound server) and turns their audio on and off; Bob, in the same
// room, receives the one track of that program. Then the room's
// misbehaviours: actions of an older room generation, a server that never
// answers the track, a signal drop and a full reconnect, a program that
// exits mid-meeting.
#include <gtest/gtest.h>

#include "media/audio/audio_session.hpp"
#include "media/audio/screen_audio.hpp"
#include "rtc/bindings/audio_stream.hpp"
#include "session/room_connection/room_connection.hpp"
#include "sound_server.hpp"
#include "tavix_test/audio_player.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/recording_events.hpp"
#include "tavix_test/state_steps.hpp"
#include "tests/support/e2e/room_fixture.hpp"

namespace tavix::audio {
namespace {

using namespace std::chrono_literals;
using room::test::block_result;
using room::test::join;
using room::test::runtime;
using room::test::test_options;
using session::ScreenAudioScope;
using test::eventually;

class ScreenAudioRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVIX_REQUIRE_SOUND_SERVER();
    server_.emplace();
    sfu_.emplace();
    player_.emplace(std::vector<std::string>{"--frequency", "1000"});
    ASSERT_GT(player_->pid(), 0u);
    label_ = "tavix-window-audio-process-" + std::to_string(player_->pid());
  }

  // Alice in `room_name` with two shared windows (7 and 8) of the player.
  void join_alice(const std::string& room_name) {
    alice_.emplace(join(*sfu_, "alice", room_name));
    session_ = std::make_shared<session::SessionState>(runtime().executor());
    session::JoinedRoom joined;
    joined.identity = "alice";
    joined.room = std::make_shared<room_connection::RoomConnection>(alice_->room);
    for (uint32_t window : {7u, 8u}) {
      session::ShareEntry share;
      share.serial = window * 10;
      share.window_id = window;
      share.audio_scope = ScreenAudioScope::process(player_->pid());
      share.audio_available = true;
      joined.shares.push_back(share);
    }
    test::state_step(*session_, session_->set_joined(std::move(joined)));
    session_->room_generation->store(3);
  }

  ScreenAudioContext context() {
    ScreenAudioContext c;
    c.session = session_.get();
    c.runtime = &runtime();
    auto events = events_;
    c.emit = [events](std::string_view name, const json::OrderedJson& payload) { events->emit_all(name, payload); };
    return c;
  }

  ShareAudioState set(uint32_t window, bool enabled) {
    return runtime().block_on(set_share_audio(context(), window, enabled));
  }

  // Alice's published track names, as the room model lists them.
  std::vector<std::string> published() {
    std::vector<std::string> names;
    for (const auto& [sid, pub] : alice_->room.local_participant().track_publications()) names.push_back(pub.name());
    return names;
  }

  bool server_lists_track(const std::string& identity, std::size_t count) {
    auto state = sfu_->state();
    for (const auto& room : state["rooms"])
      for (const auto& p : room["participants"])
        if (p["identity"] == identity) return p["tracks"].size() == count;
    return false;
  }

  // Waits for Bob's subscription to the program's track and for 1000 Hz in
  // half a second of what comes out of it.
  void expect_bob_hears(room::test::Joined& bob) {
    auto subscribed = bob.events.take<room::room_event::TrackSubscribed>(
        [&](const auto& e) { return e.publication.name() == label_; }, 20s);
    ASSERT_TRUE(subscribed) << "Bob never got " << label_;
    EXPECT_EQ(subscribed->publication.source(), room::TrackSource::ScreenShareAudio);
    rtc::NativeAudioStream heard(*subscribed->track.rtc_track().audio(), 48000, 2, 200);
    std::vector<int16_t> samples;
    ASSERT_TRUE(eventually(
        [&] {
          while (auto frame = heard.try_next()) {
            // Skip the decoder's start-up silence.
            if (samples.empty() && frame_peak(frame->data) < 1000) continue;
            samples.insert(samples.end(), frame->data.begin(), frame->data.end());
          }
          return samples.size() >= 48000;
        },
        20s))
        << "no audio from " << label_;
    const double at = test::goertzel(samples, 2, 48000, 1000);
    EXPECT_GT(at, 100 * test::goertzel(samples, 2, 48000, 1500));
    EXPECT_GT(at, 100 * test::goertzel(samples, 2, 48000, 440));
  }

  std::optional<test::SoundServer> server_;
  std::optional<test::SfuServer> sfu_;
  std::optional<test::Player> player_;
  std::string label_;
  std::optional<room::test::Joined> alice_;
  std::shared_ptr<session::SessionState> session_;
  std::shared_ptr<test::RecordingEvents> events_ = std::make_shared<test::RecordingEvents>();
};

TEST_F(ScreenAudioRoom, OneTrackPerProgramReachesTheOtherAndGoesWithTheLastShare) {
  test::LogCapture logs;
  join_alice("audio-share");
  auto bob = join(*sfu_, "bob", "audio-share", test_options(true));

  auto first = set(7, true);
  EXPECT_EQ(first.to_json().dump(),
            R"({"windowId":7,"enabled":true,"available":true,"publishing":true,"scope":"process","error":null})");
  auto second = set(8, true);
  EXPECT_TRUE(second.publishing);
  EXPECT_EQ(published(), std::vector<std::string>{label_}) << "one track for the two windows of one program";
  ASSERT_NO_FATAL_FAILURE(expect_bob_hears(bob));
  EXPECT_EQ(events_->named("share-audio-state-changed").size(), 2u);

  // One window off: the other still wants the program's audio.
  EXPECT_FALSE(set(7, false).enabled);
  EXPECT_EQ(published(), std::vector<std::string>{label_});
  EXPECT_TRUE(share_audio_state(*session_, 8).publishing);
  // The last one off: the track goes, at Bob too.
  auto off = set(8, false);
  EXPECT_FALSE(off.publishing);
  EXPECT_TRUE(published().empty());
  EXPECT_TRUE(bob.events.take<room::room_event::TrackUnpublished>(
      [&](const auto& e) { return e.publication.name() == label_; }, 10s));
  bool published_line = false, stopped_line = false;
  for (const auto& m : logs.messages(std::string_view(audio::kLogTarget))) {
    if (m.rfind("audio: screen-audio published scope=process track=" + label_ + " sid=TR_", 0) == 0)
      published_line = true;
    if (m == "audio: screen-audio stopped scope=process track=" + label_) stopped_line = true;
  }
  EXPECT_TRUE(published_line);
  EXPECT_TRUE(stopped_line);
}

TEST_F(ScreenAudioRoom, AStalePublishIsSkippedAndAStaleUnpublishStillRuns) {
  join_alice("audio-stale");
  ASSERT_TRUE(set(7, true).publishing);
  const auto room = alice_->room;
  const GenerationStamp stale{session_->room_generation, 2};  // computed before the generation moved to 3
  std::vector<ScreenAudioAction> actions = {
      {ScreenAudioAction::Kind::Unpublish, ScreenAudioScope::process(player_->pid())},
      {ScreenAudioAction::Kind::Publish, ScreenAudioScope::system()}};
  runtime().block_on(apply_screen_audio_actions(context(), actions, room, stale));
  EXPECT_TRUE(published().empty()) << "the unpublish ran and the publish of the system scope did not";
  EXPECT_TRUE(session_->read_joined([](auto* joined) { return joined->screen_audio_publications.empty(); }));
}

TEST_F(ScreenAudioRoom, AServerThatNeverAnswersTheTrackGivesTheTimeOut) {
  join_alice("audio-ignored");
  ASSERT_EQ(sfu_->admin("faults", {{"identity", "alice"}, {"ignoreAddTrack", true}}), 200);
  const auto started = std::chrono::steady_clock::now();
  auto state = set(7, true);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 20s);  // the time-out, not a wait of its own
  EXPECT_FALSE(state.available);
  EXPECT_FALSE(state.publishing);
  EXPECT_EQ(state.error, std::optional<std::string>("timed out publishing screen audio '" + label_ + "'"));
  EXPECT_TRUE(session_->read_joined([](auto* joined) { return joined->screen_audio_publications.empty(); }));
}

TEST_F(ScreenAudioRoom, AfterASignalDropAndAFullReconnectTheTrackIsBackAtTheOther) {
  test::LogCapture logs;
  join_alice("audio-repair");
  auto bob = join(*sfu_, "bob", "audio-repair", test_options(true));
  ASSERT_TRUE(set(7, true).publishing);
  ASSERT_NO_FATAL_FAILURE(expect_bob_hears(bob));
  const GenerationStamp generation{session_->room_generation, 3};
  runtime().spawn("repair", repair_screen_audio_after_reconnect(context(), alice_->room.subscribe(), generation));

  // A dropped signal connection resumes: the track never left, nothing to do.
  ASSERT_EQ(sfu_->admin("drop-signal", {{"identity", "alice"}}), 200);
  ASSERT_TRUE(alice_->events.take<room::room_event::Reconnected>(20s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(published(), std::vector<std::string>{label_});
  EXPECT_TRUE(server_lists_track("alice", 1));

  // A full reconnect: Alice comes back as a new participant, and Bob gets the
  // program's audio again.
  ASSERT_EQ(sfu_->admin("leave", {{"identity", "alice"}, {"action", "reconnect"}}), 200);
  ASSERT_TRUE(alice_->events.take<room::room_event::Reconnected>(30s));
  ASSERT_NO_FATAL_FAILURE(expect_bob_hears(bob));
  EXPECT_TRUE(eventually([&] { return server_lists_track("alice", 1); }, 10s));
  EXPECT_TRUE(share_audio_state(*session_, 7).publishing);
  for (const auto& m : logs.messages(std::string_view("desktop_lib::session")))
    EXPECT_EQ(m.find("reconnect repair failed"), std::string::npos) << m;
}

TEST_F(ScreenAudioRoom, AProgramThatExitsMarksBothSharesAndTheRepairReportsIt) {
  join_alice("audio-exit");
  ASSERT_TRUE(set(7, true).publishing);
  ASSERT_TRUE(set(8, true).publishing);
  const auto before = events_->named("share-audio-state-changed").size();
  player_->kill();
  // One event per window that uses the program's audio.
  ASSERT_TRUE(eventually([&] { return events_->named("share-audio-state-changed").size() == before + 2; }, 5s));
  for (uint32_t window : {7u, 8u}) {
    auto state = share_audio_state(*session_, window);
    EXPECT_EQ(state.error, std::optional<std::string>("captured process exited")) << window;
    EXPECT_FALSE(state.available);
    EXPECT_FALSE(state.publishing) << "a failed capture is not publishing";
  }
  // The repair takes the failed publication down and tries anew; the program
  // is gone, so the start's own error lands on the shares.
  runtime().block_on(repair_screen_audio(context(), GenerationStamp{session_->room_generation, 3}));
  EXPECT_TRUE(published().empty());
  const std::string gone = "process " + label_.substr(std::string("tavix-window-audio-process-").size()) +
                           " is not running";
  EXPECT_EQ(share_audio_state(*session_, 7).error, std::optional<std::string>(gone));
}

}  // namespace
}  // namespace tavix::audio
