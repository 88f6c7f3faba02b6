// What the test media server makes of a room's video layers and of its
// single peer connection: dynacast switching a publisher's simulcast layers
// as a subscriber asks for less or more, a server that answers fewer layers
// than were offered, and a room on one connection end to end, resumed.

#include <algorithm>

#include "tavix_test/eventually.hpp"
#include "tavix_test/log_capture.hpp"
#include "tests/support/e2e/room_fixture.hpp"

namespace tavix::room::test {
namespace {

// The sender's layers of a published track as "rid=on|off ...", in the
// sender's order (the best layer first).
std::string layer_states(const LocalTrack& track) {
  auto t = track.transceiver();
  if (!t) return "unpublished";
  std::string out;
  for (const auto& e : t->sender().parameters().encodings)
    out += (out.empty() ? "" : " ") + e.rid + (e.active ? "=on" : "=off");
  return out;
}

// Waits (up to `limit`) until the sender's layers read `want`; the last
// reading either way.
std::string wait_layers(const LocalTrack& track, const std::string& want, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string now = layer_states(track);
  while (now != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    now = layer_states(track);
  }
  return now;
}

RoomOptions with_dynacast(bool on) {
  auto o = test_options();
  o.dynacast = on;
  return o;
}

TrackPublishOptions three_layers() {
  TrackPublishOptions options;
  options.source = TrackSource::Camera;
  options.video_encoding = VideoEncoding{160'000, 30};
  options.simulcast_layers = std::vector<VideoPreset>{{{40'000, 15}, 240, 135}, {{70'000, 15}, 480, 270}};
  options.degradation_preference = rtc::DegradationPreference::MaintainResolution;
  return options;
}

std::pair<RemoteTrackPublication, RemoteTrack> subscribe_to(Joined& who, const std::string& sid) {
  auto published = who.events.take<room_event::TrackPublished>(
      [&](const auto& e) { return e.publication.sid() == sid; });
  if (!published) throw std::runtime_error("no publication " + sid);
  published->publication.set_subscribed(true);
  auto subscribed = who.events.take<room_event::TrackSubscribed>(
      [&](const auto& e) { return e.publication.sid() == sid; });
  if (!subscribed) throw std::runtime_error("publication " + sid + " was never attached");
  return {subscribed->publication, subscribed->track};
}

// The server reports which layers anyone receives; with dynacast on the
// publisher switches its sender's layers to match, and with it off keeps
// every layer on.
TEST(RoomLayers, DynacastSwitchesThePublishersLayersAsTheSubscriberAsksForLessOrMore) {
  constexpr uint32_t kWidth = 960, kHeight = 540;
  SfuServer sfu;
  auto alice = join(sfu, "alice", "dynacast", with_dynacast(true));
  auto carol = join(sfu, "carol", "dynacast", with_dynacast(false));
  auto bob = join(sfu, "bob", "dynacast");
  SyntheticVideo camera("camera", kWidth, kHeight);
  SyntheticVideo other("other", kWidth, kHeight);
  auto pub = block_result(alice.room.local_participant().publish_track(camera.track(), three_layers()));
  ASSERT_TRUE(pub) << pub.error().display();
  auto carols = block_result(carol.room.local_participant().publish_track(other.track(), three_layers()));
  ASSERT_TRUE(carols) << carols.error().display();

  // Nobody receives yet: every layer goes off.
  EXPECT_EQ(wait_layers(camera.track(), "f=off h=off q=off"), "f=off h=off q=off");
  // A later negotiation of alice's publisher (another track) applies an
  // answer, which switches every layer it names back on; the server does
  // not report again, as nothing changed for the camera, so the report
  // must hold.
  SyntheticVideo extra("extra", 320, 180);
  TrackPublishOptions one_layer;
  one_layer.simulcast = false;
  auto extra_pub = block_result(alice.room.local_participant().publish_track(extra.track(), one_layer));
  ASSERT_TRUE(extra_pub) << extra_pub.error().display();
  // Bob receives it, so that its media flows, which it does only once alice
  // has applied the answer.
  auto extra_subscription = subscribe_to(bob, extra_pub->sid());
  const auto extra_flows = [&] {
    const auto state = sfu.state();
    for (const auto& r : state["rooms"])
      for (const auto& p : r["participants"])
        for (const auto& t : p["tracks"])
          if (t["sid"] == extra_pub->sid() && !t["flowing"].empty()) return true;
    return false;
  };
  ASSERT_TRUE(tavix::test::eventually(extra_flows, 15s)) << "the second track never reached the server";
  EXPECT_EQ(wait_layers(camera.track(), "f=off h=off q=off", 2s), "f=off h=off q=off");
  auto [remote, track] = subscribe_to(bob, pub->sid());
  FrameCounter frames(track);
  struct Step {
    const char* what;
    std::function<void()> ask;
    const char* want;
  };
  const Step steps[] = {
      {"subscribed at the best quality", [] {}, "f=on h=on q=on"},
      {"low quality", [&] { remote.set_video_quality(VideoQuality::Low); }, "f=off h=off q=on"},
      {"medium quality", [&] { remote.set_video_quality(VideoQuality::Medium); }, "f=off h=on q=on"},
      {"paused", [&] { remote.set_enabled(false); }, "f=off h=off q=off"},
      // Resuming asks again for the publication's full size.
      {"resumed", [&] { remote.set_enabled(true); }, "f=on h=on q=on"},
      {"the size of the lowest layer", [&] { remote.set_video_dimensions(240, 135); }, "f=off h=off q=on"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.ask();
    EXPECT_EQ(wait_layers(camera.track(), step.want), step.want);
  }
  // What is on still reaches the subscriber.
  EXPECT_TRUE(frames.wait_more(240, 135, 10)) << frames.sizes();
  // Unsubscribed, nobody receives.
  remote.set_subscribed(false);
  EXPECT_EQ(wait_layers(camera.track(), "f=off h=off q=off"), "f=off h=off q=off");
  // Carol's room ignores the reports: her track has had no subscriber all along.
  EXPECT_EQ(layer_states(other.track()), "f=on h=on q=on");
  block_result(alice.room.close());
  block_result(bob.room.close());
  block_result(carol.room.close());
}

// The sender's layer caps as the publisher reads and sets them: each layer
// named by rid takes its caps, a rid no layer has changes nothing, the one
// unnamed layer of a sender without simulcast takes any rid's, and a track
// without a sender refuses every operation with its own text.
TEST(RoomLayers, TheSendersLayerCapsAreReadAndSetByRid) {
  SyntheticVideo camera("camera", 960, 540);
  const std::vector<SubscribedQuality> all_on{{VideoQuality::High, true}};
  struct Refusal {
    const char* what;
    std::function<std::optional<std::string>()> act;
    const char* text;
  } refusals[] = {
      {"caps",
       [&]() -> std::optional<std::string> {
         auto r = camera.track().set_encoding_parameters({{"f", 1, 1}});
         return r ? std::nullopt : std::optional(r.error().display());
       },
       "room failure: cannot set publishing parameters: no transceiver"},
      {"minimums",
       [&]() -> std::optional<std::string> {
         auto r = camera.track().clear_min_bitrate();
         return r ? std::nullopt : std::optional(r.error().display());
       },
       "room failure: cannot clear min bitrate: no transceiver"},
      {"layers",
       [&]() -> std::optional<std::string> {
         auto r = camera.track().set_publishing_layers(all_on);
         return r ? std::nullopt : std::optional(r.error().display());
       },
       "room failure: cannot set publishing layers: no transceiver"},
  };
  for (const auto& r : refusals) EXPECT_EQ(r.act(), std::optional<std::string>(r.text)) << r.what;
  EXPECT_TRUE(camera.track().sender_encodings().empty());

  SfuServer sfu;
  auto alice = join(sfu, "alice", "caps");
  auto pub = block_result(alice.room.local_participant().publish_track(camera.track(), three_layers()));
  ASSERT_TRUE(pub) << pub.error().display();
  using L = PublishingLayerParameters;
  EXPECT_EQ(camera.track().sender_encodings(),
            (std::vector<L>{{"f", 160'000, 30}, {"h", 70'000, 15}, {"q", 40'000, 15}}));
  ASSERT_TRUE(camera.track().set_encoding_parameters({{"h", 90'000, 20}, {"x", 1, 1}}));
  EXPECT_EQ(camera.track().sender_encodings(),
            (std::vector<L>{{"f", 160'000, 30}, {"h", 90'000, 20}, {"q", 40'000, 15}}));
  // The same caps again, and no caps at all, succeed as they are.
  EXPECT_TRUE(camera.track().set_encoding_parameters({{"h", 90'000, 20}}));
  EXPECT_TRUE(camera.track().set_encoding_parameters({}));
  auto cleared = camera.track().clear_min_bitrate();
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(*cleared) << "no layer had a minimum";

  // Without simulcast the sender's only layer has no rid, and takes the
  // caps asked of any (a share's publisher names its layer as it reads it).
  SyntheticVideo share("share", 960, 540);
  TrackPublishOptions single;
  single.simulcast = false;
  single.source = TrackSource::ScreenShare;
  single.video_encoding = VideoEncoding{900'000, 30};
  auto shared = block_result(alice.room.local_participant().publish_track(share.track(), single));
  ASSERT_TRUE(shared) << shared.error().display();
  ASSERT_EQ(share.track().sender_encodings(), (std::vector<L>{{"", 900'000, 30}}));
  ASSERT_TRUE(share.track().set_encoding_parameters({{"f", 600'000, 12}}));
  EXPECT_EQ(share.track().sender_encodings(), (std::vector<L>{{"", 600'000, 12}}));
  block_result(alice.room.close());
}

// A server whose answer takes fewer of the offered layers than were
// offered: the publish goes on with the layers answered, the sender reports
// those, and dynacast over them neither fails nor ends the room. What the
// server receives is checked on its side: each layer it asked for arrives
// under its rid, also when one layer is left (a server that took the
// offer's simulcast routes by rid and drops a stream without one), and the
// subscriber sees frames. An answer that also drops the rid header
// extension makes the engine refuse simulcast outright: the sender then
// sends one plain layer, which no write may touch (the engine's check on
// its layer count ends the process).
TEST(RoomLayers, AnAnswerWithFewerSimulcastLayersThanOfferedLeavesThePublishWorking) {
  constexpr uint32_t kWidth = 960, kHeight = 540;
  struct Case {
    int answered;
    bool drop_rid_extension;  // the engine then refuses simulcast outright
    const char* layers;
    std::vector<std::string> rids;  // what the server receives
  } cases[] = {
      {2, false, "f=on h=on", {"f", "h"}},
      {1, false, "f=on", {"f"}},
      {1, true, "f=on", {"f"}},
  };
  SfuServer sfu;
  for (const auto& c : cases) {
    tavix::test::LogCapture log(logging::LevelFilter::warn);
    SCOPED_TRACE(std::to_string(c.answered) + (c.drop_rid_extension ? " without the rid extension" : ""));
    const std::string room = "few-layers-" + std::to_string(c.answered) +
                             (c.drop_rid_extension ? "-no-rid-extension" : "");
    auto alice = join(sfu, "alice", room, with_dynacast(true));
    auto bob = join(sfu, "bob", room);
    ASSERT_EQ(sfu.admin("faults", {{"identity", "alice"},
                                   {"answerSimulcastLayers", c.answered},
                                   {"answerDropRidExtension", c.drop_rid_extension}}),
              200);
    SyntheticVideo camera("camera", kWidth, kHeight);
    auto pub = block_result(alice.room.local_participant().publish_track(camera.track(), three_layers()));
    ASSERT_TRUE(pub) << pub.error().display();
    auto [remote, track] = subscribe_to(bob, pub->sid());
    FrameCounter frames(track);
    EXPECT_EQ(wait_layers(camera.track(), c.layers), c.layers);
    EXPECT_EQ(camera.track().sender_encodings().size(), std::size_t(c.answered));
    EXPECT_TRUE(frames.wait_total_more(15)) << frames.sizes();
    // Per video track of alice's, the rids the server receives packets under.
    auto received = [&] {
      std::vector<std::vector<std::string>> out;
      const auto state = sfu.state();
      for (const auto& r : state["rooms"])
        for (const auto& p : r["participants"])
          if (p["identity"] == "alice")
            for (const auto& t : p["tracks"]) {
              if (t["kind"] != "video") continue;
              std::vector<std::string> rids;
              for (const auto& l : t["flowing"]) rids.push_back(l.get<std::string>());
              std::sort(rids.begin(), rids.end());
              out.push_back(std::move(rids));
            }
      return out;
    };
    auto want = c.rids;
    std::sort(want.begin(), want.end());
    std::vector<std::vector<std::string>> got;
    EXPECT_TRUE(
        tavix::test::eventually([&] { return (got = received()) == std::vector<std::vector<std::string>>{want}; }, 10s))
        << "the layers the server receives, by rid: " << testing::PrintToString(got);
    // Medium keeps the answered middle layer on and the best one off.
    remote.set_video_quality(VideoQuality::Medium);
    if (c.answered == 2) {
      EXPECT_EQ(wait_layers(camera.track(), "f=off h=on"), "f=off h=on");
      EXPECT_TRUE(frames.wait_total_more(10)) << frames.sizes();
    }
    if (c.drop_rid_extension) {
      // The one plain layer is left as negotiated: dynacast's change, the
      // caps and the minimum's clearing are skipped, logged once.
      EXPECT_TRUE(camera.track().set_encoding_parameters({{"f", 100'000, 15}}));
      auto cleared = camera.track().clear_min_bitrate();
      ASSERT_TRUE(cleared);
      EXPECT_TRUE(frames.wait_total_more(10)) << frames.sizes();
      EXPECT_EQ(layer_states(camera.track()), "f=on");
      EXPECT_EQ(log.count("the answer refused simulcast for track"), 1u);
    }
    EXPECT_EQ(alice.room.connection_state(), ConnectionState::Connected);
    block_result(alice.room.close());
    block_result(bob.room.close());
    ASSERT_EQ(sfu.admin("faults", {{"identity", "alice"}}), 200);
  }
}

// Two rooms on one peer connection each: the subscriber names the track by
// the section's mid from the server's answer, video and data flow both
// ways, and a dropped signalling connection resumes with the sync state of
// that one connection.
TEST(RoomLayers, ARoomOnOnePeerConnectionPublishesReceivesAndResumes) {
  constexpr uint32_t kWidth = 320, kHeight = 180;
  SfuServer sfu;
  tavix::test::LogCapture log(logging::LevelFilter::debug);
  auto options = test_options();
  options.single_pc_mode = true;
  auto alice = join(sfu, "alice", "one-pc", options);
  auto bob = join(sfu, "bob", "one-pc", options);
  for (auto* who : {&alice, &bob}) {
    auto s = who->room.engine().session();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->single_pc_mode());
  }
  SyntheticVideo camera("camera", kWidth, kHeight);
  TrackPublishOptions single;
  single.simulcast = false;
  single.source = TrackSource::ScreenShare;
  auto pub = block_result(alice.room.local_participant().publish_track(camera.track(), single));
  ASSERT_TRUE(pub) << pub.error().display();
  EXPECT_EQ(camera.track().source(), TrackSource::ScreenShare);
  auto [remote, track] = subscribe_to(bob, pub->sid());
  EXPECT_EQ(track.sid(), pub->sid());
  EXPECT_EQ(track.source(), TrackSource::ScreenShare);
  EXPECT_TRUE(log.contains("resolved track_id from mid: mid=")) << "the track was not named by its section";
  FrameCounter frames(track);
  ASSERT_TRUE(frames.wait_more(kWidth, kHeight, 10)) << frames.sizes();

  ASSERT_EQ(sfu.admin("drop-signal", {{"identity", "bob"}}), 200);
  ASSERT_TRUE(bob.events.take<room_event::Reconnecting>());
  ASSERT_TRUE(bob.events.take<room_event::Reconnected>(30s));
  EXPECT_FALSE(log.contains("skipping sendSyncState")) << "the resume sent no sync state";
  EXPECT_TRUE(log.contains("sending sync state"));
  EXPECT_TRUE(remote.is_subscribed());
  EXPECT_TRUE(frames.wait_more(kWidth, kHeight, 10)) << "after the resume: " << frames.sizes();
  for (auto* from : {&alice, &bob}) {
    auto& to = from == &alice ? bob : alice;
    const std::string text = "one connection from " + from->room.local_participant().identity();
    ASSERT_TRUE(block_result(from->room.local_participant().publish_data({text, "pc", DataPacketKind::Reliable, {}})));
    EXPECT_TRUE(to.events.take<room_event::DataReceived>([&](const auto& e) { return *e.payload == text; })) << text;
  }
  block_result(alice.room.close());
  block_result(bob.room.close());
}

}  // namespace
}  // namespace tavix::room::test
