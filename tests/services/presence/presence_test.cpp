#include "services/presence/presence.hpp"

#include <gtest/gtest.h>

#include "tavix_test/fake_room.hpp"
#include "tavix_test/recording_events.hpp"

using namespace std::chrono_literals;

namespace tavix::presence {
namespace {

using test::mic;
using test::participant;
using test::publication;
namespace room_event = room::room_event;

// A participant with its microphone, and that microphone's publication.
std::pair<room::RemoteParticipant, room::TrackPublication> with_mic(std::string identity, std::string name,
                                                                    bool muted) {
  auto p = participant(std::move(identity), std::move(name), "", {mic(muted)});
  return {p, publication(p, "TR_mic")};
}

room_event::TrackMuted mic_muted(std::string identity, std::string name) {
  auto [p, pub] = with_mic(std::move(identity), std::move(name), true);
  return {p, pub};
}

room_event::TrackUnmuted mic_unmuted(std::string identity, std::string name) {
  auto [p, pub] = with_mic(std::move(identity), std::move(name), false);
  return {p, pub};
}

TEST(Presence, PaletteIndexFromMetadata) {
  const std::pair<const char*, std::optional<std::uint8_t>> cases[] = {
      {R"({"tavixIdentityPaletteIndex":5})", 5},
      {R"({"tavixIdentityPaletteIndex":0,"x":1})", 0},
      {R"({"tavixIdentityPaletteIndex":6})", std::nullopt},
      {R"({"tavixIdentityPaletteIndex":-1})", std::nullopt},
      {R"({"tavixIdentityPaletteIndex":2.5})", std::nullopt},
      {R"({"tavixIdentityPaletteIndex":"3"})", std::nullopt},
      {R"({"tavixIdentityPaletteIndex":2.0})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {"[2]", std::nullopt},
  };
  for (auto [meta, want] : cases) EXPECT_EQ(palette_index(meta), want) << meta;
}

TEST(Presence, EntryJsonKeepsKeyOrderAndNullIndex) {
  PresenceParticipant p{"id-1", "Ada", false, false, true, std::nullopt};
  EXPECT_EQ(json::dump(to_json(p)),
            R"({"identity":"id-1","name":"Ada","isLocal":false,"speaking":false,"micMuted":true,"paletteIndex":null})");
}

class PresenceWatch : public ::testing::Test {
 protected:
  PresenceWatch() : room(std::make_shared<test::FakeRoom>(rt.executor())) {}

  WatchContext context() { return {&events, room, roster, "Design", generation, 1}; }
  std::vector<PresenceParticipant> last_emitted() {
    auto all = events.events();
    EXPECT_EQ(all.back().name, "presence-update");
    EXPECT_EQ(all.back().label, "");  // to every window
    const auto& doc = all.back().payload;
    EXPECT_EQ(doc["roomName"], "Design");
    std::vector<PresenceParticipant> out;
    for (const auto& p : doc["participants"]) {
      PresenceParticipant e{p["identity"], p["name"], p["isLocal"], p["speaking"], p["micMuted"], std::nullopt};
      if (!p["paletteIndex"].is_null()) e.palette_index = p["paletteIndex"].get<std::uint8_t>();
      out.push_back(e);
    }
    return out;
  }
  // Runs the watcher over `events_in`, then closes the room and waits for it.
  void run_watcher(std::vector<room::RoomEvent> events_in) {
    auto receiver = room->subscribe();
    auto done = rt.spawn_future(watch_room(context(), receiver));
    for (auto& e : events_in) room->push(std::move(e));
    room->close_events();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  }

  test::RecordingEvents events;  // before the runtime: its tasks emit into it
  Runtime rt{{.workers = 2, .blocking_threads = 1, .name = "presence-rt"}};
  std::shared_ptr<test::FakeRoom> room;
  std::shared_ptr<PresenceRoster> roster = std::make_shared<PresenceRoster>();
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(1);
};

TEST_F(PresenceWatch, StartListsRemotesThenLocalAndDisconnectClearsAndStops) {
  room->remotes.insert_or_assign("bob", participant("bob", "Bob", R"({"tavixIdentityPaletteIndex":2})", {mic(false)}));
  room->local = test::local_participant("me", "ignored", R"({"tavixIdentityPaletteIndex":4})", {mic(true)});
  start_for_room(rt, context(), "me", "Me");
  ASSERT_TRUE(events.wait_for(1));
  auto list = last_emitted();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (PresenceParticipant{"bob", "Bob", false, false, false, 2}));
  EXPECT_EQ(list[1], (PresenceParticipant{"me", "Me", true, false, true, 4}));

  room->push(room_event::Disconnected{livekit::CLIENT_INITIATED});
  ASSERT_TRUE(events.wait_for(2));
  EXPECT_TRUE(last_emitted().empty());
  EXPECT_TRUE(roster->snapshot().empty());
  // The watcher has ended: later events change nothing.
  room->push(room_event::ParticipantConnected{participant("carol", "Carol")});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events.events().size(), 2u);
}

TEST_F(PresenceWatch, DuplicateJoinIsIgnoredAndUnknownLeaveEmitsNothing) {
  using namespace room_event;
  run_watcher({ParticipantConnected{participant("ann", "Ann")}, ParticipantConnected{participant("ann", "Ann 2")},
               ParticipantDisconnected{participant("ghost", "Ghost")},
               ParticipantDisconnected{participant("ann", "Ann")}});
  auto all = events.events();
  ASSERT_EQ(all.size(), 2u);  // the join and the real leave
  EXPECT_TRUE(roster->snapshot().empty());
}

TEST_F(PresenceWatch, SpeakingNeedsAnUnmutedMicrophone) {
  using namespace room_event;
  roster->store(
      {{"a", "A", false, false, false, {}}, {"b", "B", false, false, true, {}}, {"me", "Me", true, false, false, {}}});
  run_watcher({ActiveSpeakersChanged{{participant("a", "A"), participant("b", "B")}}, mic_muted("a", "A"),
               ActiveSpeakersChanged{{participant("a", "A")}}, mic_unmuted("a", "A"), ActiveSpeakersChanged{{}}});
  auto all = events.events();
  // 1: a speaks (b muted stays silent); 2: a muted (speaking not recomputed);
  // 3: speakers [a] with a muted -> a stops; 4: a unmuted; 5: [] changes nothing.
  ASSERT_EQ(all.size(), 4u);
  auto list = roster->snapshot();
  EXPECT_FALSE(list[0].speaking);
  EXPECT_FALSE(list[0].mic_muted);
  EXPECT_FALSE(list[1].speaking);
}

TEST_F(PresenceWatch, MicrophonePublicationsAndMetadataAndNames) {
  using namespace room_event;
  auto [carol_with_mic, carol_mic] = with_mic("c", "Carol", false);
  auto camera = test::track_info("TR_cam", "cam", livekit::CAMERA, false);
  run_watcher({ParticipantConnected{participant("c", "Carol")},  // no microphone: muted
               TrackPublished{std::get<room::RemoteTrackPublication>(carol_mic), carol_with_mic},
               TrackPublished{publication(camera), participant("c", "Carol", "", {camera})},
               TrackUnpublished{publication(mic(false)), participant("c", "Carol")},
               ParticipantMetadataChanged{participant("c", "Carol"), "", R"({"tavixIdentityPaletteIndex":3})"},
               ParticipantMetadataChanged{participant("c", "Carol"), "", R"({"tavixIdentityPaletteIndex":3})"},
               ParticipantNameChanged{participant("c", "Carol"), "Carol", "Carol"},
               ParticipantNameChanged{participant("c", "Carol"), "Carol", "Caz"}});
  // joined, mic published (unmuted), mic unpublished (muted), palette 3, rename
  EXPECT_EQ(events.events().size(), 5u);
  EXPECT_EQ(roster->snapshot().at(0), (PresenceParticipant{"c", "Caz", false, false, true, 3}));
}

TEST_F(PresenceWatch, StaleGenerationEndsTheWatcherAtItsNextEvent) {
  generation->store(2);
  run_watcher({room_event::ParticipantConnected{participant("x", "X")}});
  EXPECT_TRUE(events.events().empty());
}

TEST_F(PresenceWatch, LocalRenameUpdatesOnlyOnChange) {
  roster->store({{"bob", "Bob", false, false, true, {}}, {"me", "Me", true, false, true, {}}});
  presence_locked_update(events, *roster, "Design", "Me");
  EXPECT_TRUE(events.events().empty());
  presence_locked_update(events, *roster, "Design", "New Me");
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(
      events.events()[0].text(),
      R"({"roomName":"Design","participants":[)"
      R"({"identity":"bob","name":"Bob","isLocal":false,"speaking":false,"micMuted":true,"paletteIndex":null},)"
      R"({"identity":"me","name":"New Me","isLocal":true,"speaking":false,"micMuted":true,"paletteIndex":null}]})");
  EXPECT_EQ(roster->snapshot()[1].name, "New Me");
}

}  // namespace
}  // namespace tavix::presence
