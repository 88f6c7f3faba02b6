/*
 * Drives a room's diagnostics from join to leave and checks the journal, network snapshot, log and
 * analytics that come out. Joining starts two tasks: a loop that turns room events into journal
 * lines, and a poller that samples stats after each sleep. Most room tests run both on one thread,
 * where an event or a released sleep is followed by draining the queue, so every effect is visible
 * before the next check. A generation number ties tasks to their join, and stale tasks end when
 * they next wake. The last test repeats this on real threads and timers.
 */
#include <gtest/gtest.h>

#include <thread>

#include "diagnostics/cockpit/analysis.hpp"
#include "diagnostics/cockpit/journal.hpp"
#include "diagnostics/cockpit/room_start.hpp"
#include "fakes.hpp"

namespace tavix::diagnostics {
namespace {

using namespace testing;
using K = JournalEvent::Kind;
namespace re = room::room_event;

// The room-model event of this kind about `identity` (named `name`) and the
// track `track`.
room::RoomEvent event(K kind, std::string identity = "", std::string name = "", std::string track = "") {
  // One description serves both sides: a remote and a local participant are built from it, each
  // with the single track TR_x, and the switch picks the one that the event kind needs.
  livekit::ParticipantInfo info;
  info.set_identity(identity);
  info.set_name(name);
  auto* t = info.add_tracks();
  t->set_sid("TR_x");
  t->set_name(track);
  auto remote = room::detached_remote_participant(info);
  auto local = room::detached_local_participant(info);
  // The lookup is dereferenced unchecked, which holds because the track with this SID was added
  // above.
  auto remote_pub = *remote.get_track_publication("TR_x");
  auto local_pub = *local.get_track_publication("TR_x");
  switch (kind) {
    case K::ParticipantConnected: return re::ParticipantConnected{remote};
    case K::ParticipantDisconnected: return re::ParticipantDisconnected{remote};
    case K::LocalTrackPublished: return re::LocalTrackPublished{local_pub, *local_pub.track(), local};
    case K::LocalTrackUnpublished: return re::LocalTrackUnpublished{local_pub, local};
    case K::TrackSubscribed: return re::TrackSubscribed{*remote_pub.track(), remote_pub, remote};
    case K::TrackUnsubscribed: return re::TrackUnsubscribed{*remote_pub.track(), remote_pub, remote};
    case K::TrackMuted: return re::TrackMuted{remote, remote_pub};
    case K::TrackUnmuted: return re::TrackUnmuted{remote, remote_pub};
    case K::ConnectionQualityChanged: return re::ConnectionQualityChanged{room::ConnectionQuality::Good, remote};
    case K::Reconnecting: return re::Reconnecting{};
    case K::Reconnected: return re::Reconnected{};
    case K::Disconnected: return re::Disconnected{livekit::UNKNOWN_REASON};
    // Leaves the switch and falls to the metadata event below, a kind that must produce no journal
    // line.
    case K::Other: break;
  }
  return re::RoomMetadataChanged{"", "x"};
}

// Needed beside event(), which fixes the quality at Good.
room::RoomEvent quality(std::string identity, room::ConnectionQuality q) {
  livekit::ParticipantInfo info;
  info.set_identity(std::move(identity));
  return re::ConnectionQualityChanged{q, room::detached_remote_participant(info)};
}

room::RoomEvent disconnected(room::DisconnectReason r) { return re::Disconnected{r}; }

// Puts the category in front of the text, so one comparison covers both, as in "presence: bob
// joined".
std::vector<std::string> messages(DiagnosticsState& state) {
  std::vector<std::string> out;
  for (auto& e : event_journal(state)) out.push_back(e.category + ": " + e.message);
  return out;
}

// A joined room driven on one thread: the journal loop and the poller run
// only when the test lets them.
class JoinedRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    app.state = state;
    // A plain pointer to a fixture member, so the recorder has to outlive the tasks that use the
    // app.
    app.events = &events;
    app.analytics = analytics;
    app.sleeper = sleeper;
    app.executor = io.get_executor();
  }
  // Draining lets the two new tasks run up to their first wait: the loop for an event, the poller
  // for its sleep. Joining alone therefore takes no sample.
  void join(std::string name = "Design review", std::string identity = "alice") {
    start_for_room(app, room, std::move(name), "wss://sfu.example.test/rtc", std::move(identity));
    drain(io);
  }
  // Dispatches and then drains, so the event has been handled completely when this returns.
  void send(const room::RoomEvent& e) {
    room->dispatch(e);
    drain(io);
  }
  // Releases one sleep, which gives one sample per running poller: two calls after a join leave a
  // history of two.
  void poll() {
    sleeper->release();
    drain(io);
  }

  test::LogCapture log{logging::LevelFilter::debug};
  // Declared before the sleeper, the room and the app, which take its executor, so it exists when
  // they are built and is destroyed after them.
  asio::io_context io;
  ManualClocks clocks{test_epoch()};
  std::shared_ptr<DiagnosticsState> state = std::make_shared<DiagnosticsState>(clocks);
  RecordingEvents events;
  std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
  std::shared_ptr<GateSleeper> sleeper = std::make_shared<GateSleeper>(io.get_executor(), clocks);
  std::shared_ptr<FakeRoom> room = std::make_shared<FakeRoom>(io.get_executor());
  DiagnosticsApp app;
};

TEST(Journal, RingKeepsTheNewest500AndEmitsEachEntry) {
  ManualClocks clocks(test_epoch());
  DiagnosticsState state(clocks);
  RecordingEvents events;
  DiagnosticsApp app;
  app.events = &events;
  for (int i = 1; i <= 501; ++i) journal_append(state, app, "media", "line " + std::to_string(i));
  auto j = event_journal(state);
  ASSERT_EQ(j.size(), 500u);
  EXPECT_EQ(j.front().message, "line 2");
  EXPECT_EQ(j.back().message, "line 501");
  auto emitted = events.named("journal-appended");
  ASSERT_EQ(emitted.size(), 501u);
  // The manual clock is not advanced, so the time in the payload is the start time the clocks were
  // given.
  EXPECT_EQ(json::dump(emitted.back().payload), R"({"tMs":1767225600000,"category":"media","message":"line 501"})");
}

TEST(Journal, Labels) {
  EXPECT_EQ(participant_label("", "bob"), "bob");
  // A name made of blanks counts as missing and the identity is used. A name with real text is
  // kept as it is, leading spaces included.
  EXPECT_EQ(participant_label(" \t", "bob"), "bob");
  EXPECT_EQ(participant_label("  Bob B", "bob"), "  Bob B");
  EXPECT_EQ(track_label("tavix-window-42"), "window 42 share");
  // The prefix alone is enough for the webcam label; what follows it is not shown. Names that
  // match no known prefix are quoted.
  EXPECT_EQ(track_label("tavix-camera-"), "webcam");
  EXPECT_EQ(track_label("tavix-camera-bob"), "webcam");
  EXPECT_EQ(track_label(""), "a track");
  EXPECT_EQ(track_label("mic-1"), "'mic-1'");
}

TEST_F(JoinedRoom, RoomEventsBecomeJournalLines) {
  // The apostrophe is deliberate: in journal and log lines it must appear as a typographic quote,
  // while the snapshot keeps the plain name.
  join("O'Brien");
  send(event(K::ParticipantConnected, "bob", ""));
  send(event(K::LocalTrackPublished, "", "", "tavix-window-42"));
  send(event(K::TrackSubscribed, "bob", "Bob", "tavix-camera-bob"));
  send(event(K::TrackMuted, "bob", "Bob", "mic"));
  send(event(K::TrackUnmuted, "alice", "Alice", "mic"));
  // Good quality is recorded without a journal line; the later lines for lost and poor are the
  // ones expected.
  send(quality("bob", room::ConnectionQuality::Good));
  send(quality("carol", room::ConnectionQuality::Lost));
  send(quality("bob", room::ConnectionQuality::Poor));
  send(event(K::Reconnecting));
  send(event(K::Reconnecting));
  send(event(K::Reconnecting));
  send(event(K::Reconnected));
  send(event(K::TrackUnsubscribed, "bob", "Bob", ""));
  send(event(K::LocalTrackUnpublished, "", "", "tavix-window-42"));
  send(event(K::Other));

  // The escapes are UTF-8 bytes, \xE2\x80\x99 being the typographic apostrophe. The literal is
  // split right after it because the B of Brien is a hex digit and would otherwise be read as part
  // of the escape.
  EXPECT_EQ(messages(*state), (std::vector<std::string>{
                                  "connection: Joined room 'O\xE2\x80\x99"
                                  "Brien' as 'alice'",
                                  "presence: bob joined",
                                  "shares: Started publishing window 42 share",
                                  "shares: Receiving webcam from Bob",
                                  "media: Bob muted 'mic'",
                                  "media: Alice unmuted 'mic'",
                                  "connection: Connection quality for carol dropped to lost",
                                  "connection: Connection quality for bob dropped to poor",
                                  "connection: Reconnecting\xE2\x80\xA6",
                                  "connection: Reconnecting\xE2\x80\xA6",
                                  "connection: Reconnecting\xE2\x80\xA6",
                                  "connection: Reconnected",
                                  "shares: Stopped receiving a track from Bob",
                                  "shares: Stopped publishing window 42 share",
                              }));
  auto snap = analyze_network(*state);
  EXPECT_EQ(snap.room_name, "O'Brien");  // the state keeps the name as it is
  EXPECT_EQ(snap.reconnect_count, 3u);
  // One entry per participant with the latest value: bob was good and then poor, so just poor
  // remains.
  EXPECT_EQ(snap.quality, (std::vector<records::ParticipantQuality>{{"bob", "poor"}, {"carol", "lost"}}));
  EXPECT_EQ(log.containing("diagnostics: started for room 'O\xE2\x80\x99"
                           "Brien' (generation 1)")
                .size(),
            1u);
  EXPECT_EQ(log.containing("diagnostics: bob joined 'O\xE2\x80\x99"
                           "Brien' (generation 1)")
                .size(),
            1u);
  // Three Reconnecting events raise the counter to 3 but give a single analytics event, recorded
  // once the connection is back.
  EXPECT_EQ(analytics->all(),
            (std::vector<std::pair<std::string, std::string>>{{"reconnect", R"({"outcome":"recovered"})"}}));

  send(event(K::ParticipantDisconnected, "bob", ""));
  EXPECT_EQ(messages(*state).back(), "presence: bob left");
  // Leaving also removes the participant's quality entry, so the snapshot no longer lists bob.
  EXPECT_EQ(analyze_network(*state).quality, (std::vector<records::ParticipantQuality>{{"carol", "lost"}}));
  EXPECT_EQ(log.containing("diagnostics: bob disconnected from 'O\xE2\x80\x99"
                           "Brien' (generation 1)")
                .size(),
            1u);
}

TEST_F(JoinedRoom, ParticipantLeavingPurgesItsReports) {
  join();
  {
    // The scope releases the lock before the event is sent, since handling it works on these same
    // tables.
    auto lock = state->lock();
    auto& t = state->data().tables;
    t.clock_sync_peers["bob"] = {1};
    t.clock_sync_peers["carol"] = {1};
    // Bob is the reporter here and the owner in the next entry. Both must go when he leaves; the
    // third, about alice and by carol, must stay.
    t.remote_capture_reports[{"alice", "bob", "e1", std::nullopt, 1}] = {};
    t.remote_capture_reports[{"bob", "carol", "e1", std::nullopt, 1}] = {};
    t.remote_capture_reports[{"alice", "carol", "e1", std::nullopt, 1}] = {};
    t.remote_stage_reports[{{"alice", "bob", "e1", std::nullopt, 1}, 2}] = {};
  }
  send(event(K::ParticipantDisconnected, "bob"));
  // Held to the end of the test, so the references into the tables stay valid while they are
  // checked.
  auto lock = state->lock();
  auto& t = state->data().tables;
  EXPECT_EQ(t.clock_sync_peers.size(), 1u);
  EXPECT_EQ(t.remote_capture_reports.size(), 1u);
  EXPECT_EQ(t.remote_capture_reports.begin()->first.reporter, "carol");
  EXPECT_TRUE(t.remote_stage_reports.empty());
}

TEST_F(JoinedRoom, DisconnectResetsTheRoomAndStopsThePoller) {
  room->locals = {{"TR_a", "tavix-window-1", true, false}};
  // Gives the poller a published track to report, so the later check for an empty track list means
  // that it was cleared.
  room->set_report("TR_a", {outbound("video", 1000, 640, 360, true, "vaapi")});
  join();
  poll();
  poll();
  ASSERT_EQ(analyze_network(*state).tracks.size(), 1u);
  {
    // Seeds a stream state that the disconnect has to clear along with the tracks.
    auto lock = state->lock();
    state->data().tables.video_stream_states["x"] = {"active", "gallery"};
  }
  send(disconnected(livekit::SERVER_SHUTDOWN));
  EXPECT_EQ(messages(*state).back(), "connection: Left room (ServerShutdown)");
  // Recorded as a failed reconnect although no Reconnecting event came first. A leave that the
  // client started itself records nothing, as the next test shows.
  EXPECT_EQ(analytics->all().back(), (std::pair<std::string, std::string>{"reconnect", R"({"outcome":"failed"})"}));
  // The join made the generation 1 and the disconnect moves it on to 2, so the sleeping poller no
  // longer belongs to the current one.
  EXPECT_EQ(state->diagnostics_generation.load(), 2u);
  auto snap = analyze_network(*state);
  EXPECT_FALSE(snap.connected);
  EXPECT_TRUE(snap.tracks.empty());
  EXPECT_EQ(snap.history.size(), 2u);  // the history stays
  EXPECT_EQ(snap.room_name, "Design review");
  EXPECT_EQ(log.containing("event journal loop stopped (generation 1)").size(), 1u);
  {
    auto lock = state->lock();
    EXPECT_TRUE(state->data().tables.video_stream_states.empty());
  }
  // The journal loop ended at the disconnect, but the poller is still asleep. It notices the
  // change when this release wakes it, and stops without adding a sample.
  poll();
  EXPECT_EQ(log.containing("diagnostics: stats poller stopped (generation 1)").size(), 1u);
  poll();
  EXPECT_EQ(analyze_network(*state).history.size(), 2u);  // no more polls
}

TEST_F(JoinedRoom, ClientInitiatedLeaveRecordsNoAnalytics) {
  join();
  send(disconnected(livekit::CLIENT_INITIATED));
  EXPECT_EQ(messages(*state).back(), "connection: Left room (ClientInitiated)");
  EXPECT_TRUE(analytics->all().empty());
}

TEST_F(JoinedRoom, EventChannelClosingWithoutDisconnectStopsThePoller) {
  join();
  poll();
  room->close_events();
  drain(io);
  EXPECT_EQ(log.containing("event journal loop stopped (generation 1)").size(), 1u);
  EXPECT_FALSE(analyze_network(*state).connected);
  poll();
  EXPECT_EQ(log.containing("diagnostics: stats poller stopped (generation 1)").size(), 1u);
  // The one sample is from before the channel closed; the wake-up after it ends the poller instead
  // of polling.
  EXPECT_EQ(analyze_network(*state).history.size(), 1u);
  EXPECT_EQ(messages(*state).size(), 1u);  // no "Left room" line: the room never said why
}

TEST_F(JoinedRoom, SecondJoinStartsFreshAndEndsTheFirstRoomsTasks) {
  room->locals = {{"TR_a", "tavix-window-1", true, false}};
  room->set_report("TR_a", {outbound("video", 1000, 640, 360, true, "vaapi")});
  // This join, the poll and the two events leave history, tracks, quality and a reconnect count
  // behind, so each reset checked after the second join has something to clear.
  join("first", "alice");
  poll();
  send(quality("bob", room::ConnectionQuality::Good));
  send(event(K::Reconnecting));

  auto second_room = std::make_shared<FakeRoom>(io.get_executor());
  // Same app and state, new room. The URL has no scheme, so the server host must come out empty.
  start_for_room(app, second_room, "second", "no-scheme-url", "alice");
  drain(io);
  auto snap = analyze_network(*state);
  EXPECT_TRUE(snap.connected);
  EXPECT_EQ(snap.room_name, "second");
  EXPECT_FALSE(snap.server_host);
  EXPECT_EQ(snap.reconnect_count, 0u);
  EXPECT_TRUE(snap.history.empty());
  EXPECT_TRUE(snap.tracks.empty());
  EXPECT_TRUE(snap.quality.empty());

  // The first room's loop ends at its next event, without a line for it.
  send(event(K::ParticipantConnected, "zed"));
  EXPECT_EQ(log.containing("event journal loop stopped (generation 1)").size(), 1u);
  // The journal is not reset by a join: lines from the first room stay in front of the second
  // room's, and zed's arrival is missing.
  EXPECT_EQ(messages(*state), (std::vector<std::string>{"connection: Joined room 'first' as 'alice'",
                                                        "connection: Reconnecting\xE2\x80\xA6",
                                                        "connection: Joined room 'second' as 'alice'"}));
  // Still 2: the end of the first room's loop must not advance the generation, or it would stop
  // the second room's poller as well.
  EXPECT_EQ(state->diagnostics_generation.load(), 2u);

  // Both pollers wake; only the first one stops.
  sleeper->release(2);
  // Both pollers share the sleeper, hence two releases. The history then holds one sample, taken
  // by the second room's poller.
  drain(io);
  EXPECT_EQ(log.containing("stats poller stopped (generation 1)").size(), 1u);
  EXPECT_TRUE(log.containing("stats poller stopped (generation 2)").empty());
  EXPECT_EQ(analyze_network(*state).history.size(), 1u);
}

TEST(RoomStart, ServerHost) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  };
  for (const auto& c : std::vector<Case>{{"wss://sfu.example.com", "sfu.example.com"},
                                         {"wss://sfu.example.com:7880/rtc?x=1", "sfu.example.com:7880"},
                                         {"ws://h?token=1", "h"},
                                         {"wss://a://b", "a"},
                                         {"sfu.example.com", std::nullopt},
                                         {"wss://", std::nullopt},
                                         {"wss:///path", std::nullopt}})
    EXPECT_EQ(server_host_of(c.url), c.host) << c.url;
}

TEST(RoomStart, WithoutManagedStateNothingStarts) {
  test::LogCapture log{logging::LevelFilter::debug};
  asio::io_context io;
  DiagnosticsApp app;
  app.executor = io.get_executor();
  auto room = std::make_shared<FakeRoom>(io.get_executor());
  start_for_room(app, room, "r", "wss://h", "me");
  EXPECT_EQ(log.containing("diagnostics: DiagnosticsState not managed -- cockpit disabled this run").size(), 1u);
  // Zero handlers run means that nothing was queued on the executor: neither task was started.
  EXPECT_EQ(io.poll(), 0u);
}

}  // namespace
}  // namespace tavix::diagnostics

namespace tavix::diagnostics {
namespace {

// The same life on the real runtime, its worker pool and its timers: polls
// a second apart, and a room that vanishes without a word ends both tasks.
TEST(RoomOnRuntime, PollsEverySecondAndStopsWhenTheRoomGoesAway) {
  // Captures from before the runtime starts, because the test later waits for a log line to learn
  // that the poller has stopped.
  test::LogCapture log{logging::LevelFilter::debug};
  Runtime rt(Runtime::Options{2, 1, "diag-test"});
  auto state = std::make_shared<DiagnosticsState>();
  RecordingEvents events;
  auto room = std::make_shared<FakeRoom>(rt.executor());
  room->locals = {{"TR_a", "tavix-window-1", true, false}};
  room->set_report("TR_a", {outbound("video", 1000, 640, 360, true, "vaapi")});
  DiagnosticsApp app;
  app.state = state;
  app.events = &events;
  app.sleeper = runtime_sleeper();
  app.executor = rt.executor();
  state->cockpit_open = true;
  start_for_room(app, room, "r", "wss://h", "alice");

  // Checks every 20 ms until the limit. The condition is evaluated once more at the end, so a
  // result that arrives during the last sleep still counts.
  auto wait_until = [](auto done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };
  auto started = std::chrono::steady_clock::now();
  // A poll records its sample, then tells the page: wait for both.
  ASSERT_TRUE(wait_until(
      [&] { return analyze_network(*state).history.size() >= 2 && events.named("network-stats").size() >= 2; },
      std::chrono::seconds(5)));
  // The poller sleeps before each sample, so the second one is due about 2 s after the join. The
  // clock is read just after the join, and the 100 ms of slack allows for that.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));

  // The poller is usually asleep at this point and notices at its next wake-up, up to a second
  // later, which the 3 s limit covers.
  room->close_events();
  ASSERT_TRUE(wait_until([&] { return !log.containing("stats poller stopped (generation 1)").empty(); },
                         std::chrono::seconds(3)));
  // Checked without a wait of its own: the loop's end is what makes the poller stop, so its line
  // is expected to be there first.
  EXPECT_EQ(log.containing("event journal loop stopped (generation 1)").size(), 1u);
  EXPECT_FALSE(analyze_network(*state).connected);
  // Stops the workers while the recorder that the app points to still exists. It was declared
  // after the runtime and would otherwise be destroyed before it.
  rt.shutdown();
}

}  // namespace
}  // namespace tavix::diagnostics
