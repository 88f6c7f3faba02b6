// Rooms of the room model in one room of the test media server: who is
// there and their metadata, a published video received at its size, audio,
// data packets with topics and destinations, mute seen by the other side,
// the layer the server forwards following quality and size, a dropped
// signalling connection resumed with media and reliable data intact, a
// restart that republishes, and the time limit of a publish the server
// never answers.

#include <algorithm>
#include <cmath>

#include "rtc/bindings/audio_source.hpp"
#include "rtc/bindings/audio_stream.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"
#include "tavix_test/eventually.hpp"
#include "tavix_test/log_capture.hpp"
#include "tests/support/e2e/room_fixture.hpp"

namespace tavix::room::test {
namespace {

bool is(const std::optional<RemoteParticipant>& p, const std::string& identity) {
  return p && p->identity() == identity;
}

// Bob subscribes to the first video publication of `publisher` and returns
// it with its track once attached.
std::pair<RemoteTrackPublication, RemoteTrack> subscribe_video(Joined& bob, const std::string& publisher) {
  auto published = bob.events.take<room_event::TrackPublished>(
      [&](const auto& e) { return e.participant.identity() == publisher && e.publication.kind() == MediaKind::Video; });
  if (!published) throw std::runtime_error("no video publication of " + publisher);
  EXPECT_FALSE(published->publication.is_desired()) << "joined without automatic subscription";
  published->publication.set_subscribed(true);
  auto subscribed = bob.events.take<room_event::TrackSubscribed>(
      [&](const auto& e) { return e.publication.sid() == published->publication.sid(); });
  if (!subscribed) throw std::runtime_error("the video of " + publisher + " was never attached");
  EXPECT_TRUE(subscribed->publication.is_subscribed());
  return {subscribed->publication, subscribed->track};
}

TEST(Room, ParticipantsAndMetadataOnBothSides) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "people", test_options(), {{"canUpdateOwnMetadata", true}});
  auto bob = join(sfu, "bob", "people");

  // Alice was there first: Bob has her from the join, Alice learns of Bob by an update.
  auto connected = bob.events.take<room_event::Connected>(5s);
  ASSERT_TRUE(connected);
  ASSERT_EQ(connected->participants_with_tracks.size(), 1u);
  EXPECT_EQ(connected->participants_with_tracks[0].first.identity(), "alice");
  auto state = bob.events.take<room_event::ConnectionStateChanged>(5s);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, ConnectionState::Connected);
  auto bob_joined = alice.events.take<room_event::ParticipantConnected>();
  ASSERT_TRUE(bob_joined);
  EXPECT_EQ(bob_joined->participant.identity(), "bob");
  EXPECT_EQ(bob_joined->participant.sid().rfind("PA_", 0), 0u);
  EXPECT_EQ(alice.room.remote_participants().count("bob"), 1u);
  EXPECT_EQ(bob.room.remote_participants().count("alice"), 1u);
  EXPECT_EQ(bob.room.connection_state(), ConnectionState::Connected);
  EXPECT_EQ(bob.room.name(), "people");
  EXPECT_EQ(bob.room.sid().value_or("").rfind("RM_", 0), 0u);

  // Metadata goes to the server, which tells everyone, Alice included.
  auto set = block_result(alice.room.local_participant().set_metadata("{\"share\":1}"));
  ASSERT_TRUE(set) << set.error().display();
  auto seen = bob.events.take<room_event::ParticipantMetadataChanged>(
      [](const auto& e) { return participant_identity(e.participant) == "alice"; });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->old_metadata, "");
  EXPECT_EQ(seen->metadata, "{\"share\":1}");
  EXPECT_EQ(bob.room.remote_participant("alice")->metadata(), "{\"share\":1}");
  auto own = alice.events.take<room_event::ParticipantMetadataChanged>(
      [](const auto& e) { return std::holds_alternative<LocalParticipant>(e.participant); });
  ASSERT_TRUE(own);
  EXPECT_EQ(alice.room.local_participant().metadata(), "{\"share\":1}");

  // Without the grant the server refuses, and the refusal names its reason.
  auto refused = block_result(bob.room.local_participant().set_metadata("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RoomModelError::Kind::Request);
  EXPECT_EQ(refused.error().display().rfind("request error: NotAllowed - ", 0), 0u) << refused.error().display();
  EXPECT_EQ(bob.room.local_participant().metadata(), "");

  // Leaving: the other side sees the participant go, the leaver's listeners end.
  ASSERT_TRUE(block_result(bob.room.close()));
  EXPECT_TRUE(alice.events.take<room_event::ParticipantDisconnected>(
      [](const auto& e) { return e.participant.identity() == "bob"; }));
  EXPECT_EQ(alice.room.remote_participants().count("bob"), 0u);
  EXPECT_TRUE(bob.events.wait_ended(5s));
  EXPECT_EQ(bob.room.connection_state(), ConnectionState::Disconnected);
  auto again = block_result(bob.room.close());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "already closed");
  block_result(alice.room.close());
}

TEST(Room, ATokenRefreshIsAnnouncedAndTheServerEndingTheRoomClosesIt) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "ending");
  auto bob = join(sfu, "bob", "ending");
  ASSERT_EQ(sfu.admin("refresh-token", {{"identity", "alice"}}), 200);
  auto refreshed = alice.events.take<room_event::TokenRefreshed>();
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(std::count(refreshed->token.begin(), refreshed->token.end(), '.'), 2) << "a signed token";

  // The server removes Alice: her room says why, closes itself and ends
  // every listener; Bob sees her leave.
  auto second = Listener(alice.room.subscribe());
  ASSERT_EQ(sfu.admin("leave", {{"identity", "alice"}, {"action", "disconnect"}}), 200);
  auto state = alice.events.take<room_event::ConnectionStateChanged>(
      [](const auto& e) { return e.state == ConnectionState::Disconnected; });
  ASSERT_TRUE(state);
  auto disconnected = alice.events.take<room_event::Disconnected>();
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(disconnected->reason, livekit::PARTICIPANT_REMOVED);
  EXPECT_TRUE(alice.events.wait_ended(10s));
  EXPECT_TRUE(second.wait_ended(10s));
  EXPECT_TRUE(alice.room.engine().is_closed());
  EXPECT_TRUE(bob.events.take<room_event::ParticipantDisconnected>(
      [](const auto& e) { return e.participant.identity() == "alice"; }));
  auto closed = block_result(alice.room.close());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "already closed");
  auto late = block_result(
      alice.room.local_participant().publish_data({"late", std::nullopt, DataPacketKind::Reliable, {}}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "engine: connection error: engine is closed");
  block_result(bob.room.close());
}

TEST(Room, VideoIsReceivedAtItsSizeAndMuteIsSeenByTheOther) {
  constexpr uint32_t kWidth = 320, kHeight = 180;
  SfuServer sfu;
  auto alice = join(sfu, "alice", "video");
  auto bob = join(sfu, "bob", "video");
  SyntheticVideo camera("camera", kWidth, kHeight);

  TrackPublishOptions options;
  options.source = TrackSource::Camera;
  options.simulcast = false;
  auto pub = block_result(alice.room.local_participant().publish_track(camera.track(), options));
  ASSERT_TRUE(pub) << pub.error().display();
  EXPECT_EQ(pub->sid().rfind("TR_", 0), 0u);
  EXPECT_EQ(camera.track().sid(), pub->sid());
  EXPECT_TRUE(camera.track().transceiver());
  auto local = alice.events.take<room_event::LocalTrackPublished>(5s);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->publication.sid(), pub->sid());
  EXPECT_EQ(alice.room.local_participant().track_publications().count(pub->sid()), 1u);

  auto [remote_pub, remote_track] = subscribe_video(bob, "alice");
  EXPECT_EQ(remote_pub.sid(), pub->sid());
  EXPECT_EQ(remote_pub.source(), TrackSource::Camera);
  EXPECT_EQ(remote_pub.dimension(), std::make_pair(kWidth, kHeight));
  EXPECT_EQ(remote_track.kind(), MediaKind::Video);
  FrameCounter frames(remote_track);
  EXPECT_TRUE(frames.wait_more(kWidth, kHeight, 15)) << frames.sizes();
  // The server tells the publisher that somebody took its track.
  auto taken = alice.events.take<room_event::LocalTrackSubscribed>();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->track.sid(), pub->sid());

  camera.track().mute();
  auto muted = bob.events.take<room_event::TrackMuted>();
  ASSERT_TRUE(muted);
  EXPECT_EQ(participant_identity(muted->participant), "alice");
  EXPECT_TRUE(remote_pub.is_muted());
  EXPECT_TRUE(alice.events.take<room_event::TrackMuted>(5s)) << "the publisher's own room reports it too";
  camera.track().unmute();
  EXPECT_TRUE(bob.events.take<room_event::TrackUnmuted>());
  EXPECT_FALSE(remote_pub.is_muted());
  EXPECT_TRUE(frames.wait_more(kWidth, kHeight, 5)) << "frames flow again after unmuting";

  // Unsubscribing detaches at once; unpublishing takes the publication away.
  remote_pub.set_subscribed(false);
  EXPECT_FALSE(remote_pub.is_subscribed());
  EXPECT_TRUE(bob.events.take<room_event::TrackUnsubscribed>(5s));
  auto removed = block_result(alice.room.local_participant().unpublish_track(pub->sid()));
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_FALSE(camera.track().transceiver());
  EXPECT_TRUE(alice.events.take<room_event::LocalTrackUnpublished>(5s));
  EXPECT_TRUE(bob.events.take<room_event::TrackUnpublished>());
  EXPECT_FALSE(bob.room.remote_participant("alice")->get_track_publication(pub->sid()));
  auto unknown = block_result(alice.room.local_participant().unpublish_track(pub->sid()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "room failure: track not found");

  // The same track publishes again with a new publication.
  auto again = block_result(alice.room.local_participant().publish_track(camera.track(), options));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_NE(again->sid(), pub->sid());
  block_result(alice.room.close());
  block_result(bob.room.close());
}

TEST(Room, TrackStatisticsComeFromTheSenderAndTheReceiverOfAPublication) {
  constexpr uint32_t kWidth = 320, kHeight = 180;
  SfuServer sfu;
  auto alice = join(sfu, "alice", "stats");
  auto bob = join(sfu, "bob", "stats");
  SyntheticVideo camera("camera", kWidth, kHeight);
  TrackPublishOptions options;
  options.simulcast = false;
  auto pub = block_result(alice.room.local_participant().publish_track(camera.track(), options));
  ASSERT_TRUE(pub) << pub.error().display();
  auto [remote_pub, remote_track] = subscribe_video(bob, "alice");
  FrameCounter frames(remote_track);
  ASSERT_TRUE(frames.wait_more(kWidth, kHeight, 10)) << frames.sizes();

  // Through the services' view of the room.
  auto stats = [](RoomView& room, std::string sid) { return block_result(room.track_stats(std::move(sid))); };
  auto sent = stats(alice.room, pub->sid());
  ASSERT_TRUE(sent) << sent.error().display();
  auto outbound = std::find_if(sent->begin(), sent->end(),
                               [](const auto& e) { return std::holds_alternative<rtc::OutboundRtpStats>(e); });
  ASSERT_NE(outbound, sent->end());
  EXPECT_GT(std::get<rtc::OutboundRtpStats>(*outbound).sent.bytes_sent, 0u);
  auto received = stats(bob.room, pub->sid());
  ASSERT_TRUE(received) << received.error().display();
  auto inbound = std::find_if(received->begin(), received->end(),
                              [](const auto& e) { return std::holds_alternative<rtc::InboundRtpStats>(e); });
  ASSERT_NE(inbound, received->end());
  EXPECT_GT(std::get<rtc::InboundRtpStats>(*inbound).inbound.frames_decoded, 0u);
  auto unknown = stats(bob.room, "TR_nothing");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().reason, livekit::RequestResponse_Reason_NOT_FOUND);
  block_result(alice.room.close());
  block_result(bob.room.close());
}

// Publishes a microphone track fed by `source` from `room`.
std::pair<LocalTrack, RoomResult<LocalTrackPublication>> publish_microphone(Room& room, rtc::NativeAudioSource& source,
                                                                            bool preconnect_buffer = false) {
  auto rt = rtc_engine::LkRuntime::get();
  auto native = rtc::create_audio_track(rt->factory(), rtc::PeerConnectionFactory::create_random_uuid(), source);
  auto mic = LocalTrack::audio("microphone", native);
  TrackPublishOptions options;
  options.source = TrackSource::Microphone;
  options.preconnect_buffer = preconnect_buffer;
  auto pub = block_result(room.local_participant().publish_track(mic, options));
  return {mic, std::move(pub)};
}

// What the server's record says of a participant's track: muted or not.
std::optional<bool> server_says_muted(SfuServer& sfu, const std::string& identity, const std::string& sid) {
  const auto state = sfu.state();
  for (const auto& room : state["rooms"])
    for (const auto& p : room["participants"])
      if (p["identity"] == identity)
        for (const auto& t : p["tracks"])
          if (t["sid"] == sid) return t["muted"].get<bool>();
  return std::nullopt;
}

TEST(Room, TheServerMayMuteALocalMicrophoneButNeverOpensOneTheUserMuted) {
  struct Case {
    const char* name;
    bool user_muted;   // the user muted the microphone before the request
    bool server_asks;  // the server asks for muted (true) or unmuted
    bool stays_muted;  // the track, the publication and the server afterwards
    bool refused;      // the refusal is logged
  };
  const std::vector<Case> cases = {
      {"a server mute of an open microphone", false, true, true, false},
      {"a server unmute of a microphone the user muted", true, false, true, true},
      {"a server unmute of an open microphone", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavix::test::LogCapture logs;
    SfuServer sfu;
    const std::string room_name = "server-mute";
    auto alice = join(sfu, "alice", room_name);
    auto bob = join(sfu, "bob", room_name);
    rtc::NativeAudioSource source({}, 48000, 1, 0);
    auto [mic, pub] = publish_microphone(alice.room, source, true);
    ASSERT_TRUE(pub) << pub.error().display();
    const auto sid = pub->sid();
    // The microphone sends (silence) throughout; the server records a track
    // once its connection carries media.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
      while (!stop) {
        (void)block(source.capture_frame(rtc::AudioFrame::silent(48000, 1, 480)));
        std::this_thread::sleep_for(10ms);
      }
    });
    struct Join {
      std::atomic<bool>& stop;
      std::thread& thread;
      ~Join() {
        stop = true;
        thread.join();
      }
    } join_feeder{stop, feeder};
    ASSERT_TRUE(tavix::test::eventually([&] { return server_says_muted(sfu, "alice", sid).has_value(); }, 10s));
    if (c.user_muted) {
      mic.mute();
      ASSERT_TRUE(tavix::test::eventually([&] { return server_says_muted(sfu, "alice", sid) == true; }, 5s));
    }

    const auto admin = token_with("admin", room_name, {{"roomAdmin", true}});
    ASSERT_EQ(sfu.room_service(
                  "MutePublishedTrack",
                  {{"room", room_name}, {"identity", "alice"}, {"trackSid", sid}, {"muted", c.server_asks}}, admin),
              200);
    if (c.stays_muted) {
      // The request reaches alice's room; for a refused unmute the server
      // hears back that the track stays muted.
      ASSERT_TRUE(tavix::test::eventually([&] { return mic.is_muted() && pub->is_muted(); }, 5s));
      if (c.refused) {
        ASSERT_TRUE(tavix::test::eventually([&] { return logs.contains("server asked to unmute local track"); }, 5s));
      }
      ASSERT_TRUE(tavix::test::eventually([&] { return server_says_muted(sfu, "alice", sid) == true; }, 5s));
      std::this_thread::sleep_for(500ms);  // nothing turns it back on later
    } else {
      std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(mic.is_muted(), c.stays_muted);
    EXPECT_EQ(pub->is_muted(), c.stays_muted);
    EXPECT_EQ(server_says_muted(sfu, "alice", sid), c.stays_muted);
    EXPECT_EQ(logs.contains("server asked to unmute local track"), c.refused);
    block_result(alice.room.close());
    block_result(bob.room.close());
  }
}

TEST(Room, AudioIsReceived) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "audio");
  auto bob = join(sfu, "bob", "audio", test_options(true));
  rtc::NativeAudioSource source({}, 48000, 1, 0);
  auto [mic, pub] = publish_microphone(alice.room, source, true);
  ASSERT_TRUE(pub) << pub.error().display();
  EXPECT_EQ(pub->kind(), MediaKind::Audio);
  // The track takes its source and audio features from the server's record.
  const std::vector<livekit::AudioTrackFeature> features{livekit::TF_PRECONNECT_BUFFER};
  EXPECT_EQ(mic.source(), TrackSource::Microphone);
  EXPECT_EQ(mic.audio_features(), features);

  // Bob joined with automatic subscription: the track comes without asking.
  auto subscribed = bob.events.take<room_event::TrackSubscribed>();
  ASSERT_TRUE(subscribed);
  EXPECT_TRUE(subscribed->publication.is_desired());
  EXPECT_EQ(subscribed->track.kind(), MediaKind::Audio);
  EXPECT_EQ(subscribed->publication.source(), TrackSource::Microphone);
  EXPECT_EQ(subscribed->track.source(), TrackSource::Microphone);
  EXPECT_EQ(subscribed->track.audio_features(), features);
  rtc::NativeAudioStream heard(*subscribed->track.rtc_track().audio(), 48000, 1);

  // A 440 Hz tone in 10 ms frames for up to 10 s, until audio comes out at Bob.
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    uint64_t n = 0;
    while (!stop) {
      auto frame = rtc::AudioFrame::silent(48000, 1, 480);
      for (auto& s : frame.data) s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * double(n++) / 48000));
      (void)block(source.capture_frame(frame));
      std::this_thread::sleep_for(10ms);
    }
  });
  int received = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline && received < 20;) {
    if (heard.try_next()) ++received;
    else std::this_thread::sleep_for(5ms);
  }
  stop = true;
  feeder.join();
  EXPECT_GE(received, 20);
  block_result(alice.room.close());
  block_result(bob.room.close());
}

TEST(Room, DataPacketsCarryTopicsReachTheirDestinationsAndNameTheServerStampedSender) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "data");
  auto bob = join(sfu, "bob", "data");
  auto carol = join(sfu, "carol", "data");
  ASSERT_TRUE(alice.events.take<room_event::ParticipantConnected>(
      [](const auto& e) { return e.participant.identity() == "carol"; }));
  ASSERT_TRUE(bob.events.take<room_event::ParticipantConnected>(
      [](const auto& e) { return e.participant.identity() == "carol"; }));

  struct Case {
    DataPacket packet;
    bool bob_gets, carol_gets;
  } cases[] = {
      {{"to everyone", "chat", DataPacketKind::Reliable, {}}, true, true},
      {{"only carol", "chat", DataPacketKind::Reliable, {"carol"}}, false, true},
      {{"no topic", std::nullopt, DataPacketKind::Reliable, {"bob"}}, true, false},
      {{"", "empty", DataPacketKind::Reliable, {}}, true, true},
  };
  for (auto& c : cases) {
    auto sent = block_result(alice.room.local_participant().publish_data(c.packet));
    ASSERT_TRUE(sent) << sent.error().display();
  }
  // A last packet to both marks the end: what has not come before it, never comes.
  ASSERT_TRUE(block_result(alice.room.local_participant().publish_data({"end", "mark", DataPacketKind::Reliable, {}})));
  for (auto* who : {&bob, &carol}) {
    auto mark = who->events.take<room_event::DataReceived>([](const auto& e) { return *e.payload == "end"; });
    ASSERT_TRUE(mark);
    EXPECT_TRUE(is(mark->participant, "alice"));
  }
  for (const auto& c : cases) {
    for (auto [who, wanted] : {std::pair{&bob, c.bob_gets}, std::pair{&carol, c.carol_gets}}) {
      auto got = who->events.take<room_event::DataReceived>(
          [&](const auto& e) { return *e.payload == c.packet.payload; }, 0ms);
      EXPECT_EQ(got.has_value(), wanted) << c.packet.payload;
      if (!got) continue;
      EXPECT_EQ(got->topic, c.packet.topic);
      EXPECT_EQ(got->kind, DataPacketKind::Reliable);
      EXPECT_TRUE(is(got->participant, "alice"));
    }
  }

  // Lossy packets arrive on their own channel; a few of many suffice.
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(block_result(alice.room.local_participant().publish_data(
        {"lossy " + std::to_string(i), "fast", DataPacketKind::Lossy, {}})));
  auto lossy = bob.events.take<room_event::DataReceived>([](const auto& e) { return e.topic == "fast"; });
  ASSERT_TRUE(lossy);
  EXPECT_EQ(lossy->kind, DataPacketKind::Lossy);
  EXPECT_TRUE(is(lossy->participant, "alice"));

  // A packet that claims another sender inside its user part is still
  // Alice's: only the server's stamp counts.
  livekit::DataPacket forged;
  forged.set_kind(livekit::DataPacket_Kind_RELIABLE);
  forged.set_participant_identity("carol");
  forged.mutable_user()->set_participant_identity("carol");
  forged.mutable_user()->set_payload("forged");
  auto forged_sent = block_result([](rtc_engine::RtcEngine e, livekit::DataPacket p) -> Task<RoomResult<>> {
    auto r = co_await e.publish_data(std::move(p), DataPacketKind::Reliable);
    if (!r) co_return tavix::unexpected(RoomModelError::from_engine(r.error()));
    co_return RoomResult<>{};
  }(alice.room.engine(), forged));
  ASSERT_TRUE(forged_sent);
  auto got = bob.events.take<room_event::DataReceived>([](const auto& e) { return *e.payload == "forged"; });
  ASSERT_TRUE(got);
  EXPECT_TRUE(is(got->participant, "alice"));

  for (auto* who : {&alice, &bob, &carol}) block_result(who->room.close());
}

TEST(Room, SubscriptionPermissionsStopAndResumeWhatTheOtherReceives) {
  constexpr uint32_t kWidth = 320, kHeight = 180;
  SfuServer sfu;
  auto alice = join(sfu, "alice", "permissions");
  auto bob = join(sfu, "bob", "permissions");
  SyntheticVideo camera("camera", kWidth, kHeight);
  TrackPublishOptions options;
  options.simulcast = false;
  auto pub = block_result(alice.room.local_participant().publish_track(camera.track(), options));
  ASSERT_TRUE(pub) << pub.error().display();
  auto [remote_pub, remote_track] = subscribe_video(bob, "alice");
  FrameCounter frames(remote_track);
  ASSERT_TRUE(frames.wait_more(kWidth, kHeight, 10)) << frames.sizes();

  // Nobody may subscribe: the server stops forwarding to Bob.
  alice.room.local_participant().set_track_subscription_permissions(false, {});
  std::this_thread::sleep_for(1500ms);
  const int denied_at = frames.total();
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(frames.total(), denied_at + 1) << frames.sizes();

  // Bob by name may: what he wanted meanwhile comes back as a new track.
  alice.room.local_participant().set_track_subscription_permissions(false, {{"bob", true, {}}});
  auto again = bob.events.take<room_event::TrackSubscribed>(
      [&](const auto& e) { return e.publication.sid() == pub->sid(); }, 20s);
  ASSERT_TRUE(again);
  FrameCounter resumed(again->track);
  EXPECT_TRUE(resumed.wait_more(kWidth, kHeight, 10)) << resumed.sizes();
  block_result(alice.room.close());
  block_result(bob.room.close());
}

TEST(Room, ACallToARoomWithoutMethodsIsAcknowledgedAndRefused) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "rpc");
  auto bob = join(sfu, "bob", "rpc");
  ASSERT_TRUE(alice.events.take<room_event::ParticipantConnected>());

  // Alice's side of the call is the RPC component's; here the hooks stand in.
  struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> acks;
    std::vector<livekit::RpcResponse> responses;
  };
  auto seen = std::make_shared<Seen>();
  RoomStreamHooks hooks;
  hooks.on_rpc_ack = [seen](rtc_engine::ev::RpcAck a) {
    std::lock_guard lock(seen->mutex);
    seen->acks.push_back(a.request_id);
    seen->cv.notify_all();
  };
  hooks.on_rpc_response = [seen](rtc_engine::ev::RpcResponse r) {
    std::lock_guard lock(seen->mutex);
    seen->responses.push_back(r.response);
    seen->cv.notify_all();
  };
  alice.room.set_stream_hooks(hooks);

  struct Case {
    const char* id;
    uint32_t version;
    uint32_t code;
    const char* message;
  } cases[] = {{"call-1", 1, 1400, "Method not supported at destination"},
               {"call-2", 7, 1404, "Unsupported RPC version"}};
  for (const auto& c : cases) {
    livekit::DataPacket call;
    call.set_kind(livekit::DataPacket_Kind_RELIABLE);
    call.add_destination_identities("bob");
    auto* r = call.mutable_rpc_request();
    r->set_id(c.id);
    r->set_method("greet");
    r->set_payload("hi");
    r->set_response_timeout_ms(5000);
    r->set_version(c.version);
    auto sent = block_result([](rtc_engine::RtcEngine e, livekit::DataPacket p) -> Task<RoomResult<>> {
      auto done = co_await e.publish_data(std::move(p), DataPacketKind::Reliable);
      if (!done) co_return tavix::unexpected(RoomModelError::from_engine(done.error()));
      co_return RoomResult<>{};
    }(alice.room.engine(), call));
    ASSERT_TRUE(sent) << sent.error().display();
  }
  std::unique_lock lock(seen->mutex);
  ASSERT_TRUE(seen->cv.wait_for(lock, 10s, [&] { return seen->responses.size() == 2 && seen->acks.size() == 2; }));
  // Bob answers each call as it comes, and two answers may pass each other
  // on the way: each is matched to its call by id, as a caller does.
  std::vector<std::string> acks = seen->acks;
  std::sort(acks.begin(), acks.end());
  EXPECT_EQ(acks, (std::vector<std::string>{"call-1", "call-2"}));
  for (const auto& c : cases) {
    auto it = std::find_if(seen->responses.begin(), seen->responses.end(),
                           [&](const livekit::RpcResponse& r) { return r.request_id() == c.id; });
    ASSERT_NE(it, seen->responses.end()) << "no answer to " << c.id;
    EXPECT_EQ(it->error().code(), c.code) << c.id;
    EXPECT_EQ(it->error().message(), c.message) << c.id;
  }
  lock.unlock();
  block_result(alice.room.close());
  block_result(bob.room.close());
}

TEST(Room, QualityDimensionsAndEnabledChooseWhatTheServerForwards) {
  // Three small layers (240x135, 480x270, 960x540), the resolution held so
  // a busy machine's encoder keeps the layer sizes. Only the lowest layer is
  // sure to flow on a loaded loopback (the sender's bandwidth estimate may
  // pause the upper ones at any time, and the server then forwards what
  // flows), so the requests are checked by what they make the server send
  // of it.
  constexpr uint32_t kWidth = 960, kHeight = 540;
  SfuServer sfu;
  auto alice = join(sfu, "alice", "layers");
  auto bob = join(sfu, "bob", "layers");
  SyntheticVideo camera("camera", kWidth, kHeight);
  TrackPublishOptions options;
  options.source = TrackSource::Camera;
  options.video_encoding = VideoEncoding{160'000, 30};
  options.simulcast_layers = std::vector<VideoPreset>{{{40'000, 15}, 240, 135}, {{70'000, 15}, 480, 270}};
  options.degradation_preference = rtc::DegradationPreference::MaintainResolution;
  auto pub = block_result(alice.room.local_participant().publish_track(camera.track(), options));
  ASSERT_TRUE(pub) << pub.error().display();
  EXPECT_TRUE(pub->simulcasted());
  ASSERT_EQ(pub->info().layers_size(), 3);
  EXPECT_EQ(pub->info().layers(0).width(), 960u);
  EXPECT_EQ(pub->info().layers(2).width(), 240u);

  auto [remote_pub, remote_track] = subscribe_video(bob, "alice");
  ASSERT_TRUE(remote_pub.simulcasted());
  FrameCounter frames(remote_track);

  // The size asked for picks the lowest layer; so does the quality.
  remote_pub.set_video_dimensions(240, 135);
  EXPECT_TRUE(frames.wait_more(240, 135, 10)) << frames.sizes();
  remote_pub.set_video_quality(VideoQuality::Low);
  EXPECT_EQ(remote_pub.preferred_quality(), VideoQuality::Low);
  EXPECT_TRUE(frames.wait_more(240, 135, 10)) << frames.sizes();

  // Disabled, the server forwards nothing. (That it resumes once enabled
  // again waits on a keyframe from the sender, which a loaded machine does
  // not always send in time; the request itself is what is checked here.)
  remote_pub.set_enabled(false);
  std::this_thread::sleep_for(1500ms);
  const int paused_at = frames.total();
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(frames.total(), paused_at + 1) << "frames kept coming while disabled: " << frames.sizes();
  EXPECT_FALSE(remote_pub.is_enabled());
  remote_pub.set_enabled(true);
  EXPECT_TRUE(remote_pub.is_enabled());

  // A publication that is not simulcast refuses a quality and keeps High.
  SyntheticVideo other("other", 320, 180);
  TrackPublishOptions single;
  single.simulcast = false;
  auto one = block_result(alice.room.local_participant().publish_track(other.track(), single));
  ASSERT_TRUE(one) << one.error().display();
  auto published = bob.events.take<room_event::TrackPublished>(
      [&](const auto& e) { return e.publication.sid() == one->sid(); });
  ASSERT_TRUE(published);
  EXPECT_FALSE(published->publication.simulcasted());
  published->publication.set_video_quality(VideoQuality::Low);
  EXPECT_EQ(published->publication.preferred_quality(), VideoQuality::High);
  block_result(alice.room.close());
  block_result(bob.room.close());
}

TEST(Room, ADroppedSignalConnectionResumesWithMediaAndReliableDataIntact) {
  constexpr uint32_t kWidth = 320, kHeight = 180;
  SfuServer sfu;
  auto alice = join(sfu, "alice", "resume");
  auto bob = join(sfu, "bob", "resume");
  SyntheticVideo camera("camera", kWidth, kHeight);
  TrackPublishOptions options;
  options.simulcast = false;
  auto pub = block_result(alice.room.local_participant().publish_track(camera.track(), options));
  ASSERT_TRUE(pub) << pub.error().display();
  auto [remote_pub, remote_track] = subscribe_video(bob, "alice");
  FrameCounter frames(remote_track);
  ASSERT_TRUE(frames.wait_more(kWidth, kHeight, 10)) << frames.sizes();

  // Both sides lose their signalling once, one after the other.
  for (const char* dropped : {"bob", "alice"}) {
    auto& who = std::string(dropped) == "bob" ? bob : alice;
    ASSERT_EQ(sfu.admin("drop-signal", {{"identity", dropped}}), 200);
    ASSERT_TRUE(who.events.take<room_event::Reconnecting>()) << dropped;
    ASSERT_TRUE(who.events.take<room_event::Reconnected>(30s)) << dropped;
    EXPECT_EQ(who.room.connection_state(), ConnectionState::Connected);
    // No restart: the publication keeps its sid and the subscription its track.
    EXPECT_FALSE(who.events.take<room_event::LocalTrackRepublished>(0ms));
    EXPECT_EQ(remote_pub.sid(), pub->sid());
    EXPECT_TRUE(remote_pub.is_subscribed());
    EXPECT_TRUE(frames.wait_more(kWidth, kHeight, 10)) << "after dropping " << dropped << ": " << frames.sizes();
    for (int i = 0; i < 5; ++i) {
      auto text = std::string("after ") + dropped + " " + std::to_string(i);
      ASSERT_TRUE(
          block_result(alice.room.local_participant().publish_data({text, "resume", DataPacketKind::Reliable, {}})));
    }
    for (int i = 0; i < 5; ++i) {
      auto text = std::string("after ") + dropped + " " + std::to_string(i);
      EXPECT_TRUE(bob.events.take<room_event::DataReceived>([&](const auto& e) { return *e.payload == text; })) << text;
    }
  }
  // Nobody left on either side.
  EXPECT_FALSE(bob.events.take<room_event::ParticipantDisconnected>(0ms));
  EXPECT_FALSE(alice.events.take<room_event::ParticipantDisconnected>(0ms));
  block_result(alice.room.close());
  block_result(bob.room.close());
}

TEST(Room, ALeaveWithReconnectRestartsAndRepublishes) {
  constexpr uint32_t kWidth = 320, kHeight = 180;
  SfuServer sfu;
  auto alice = join(sfu, "alice", "restart", test_options(), {{"canUpdateOwnMetadata", true}});
  auto bob = join(sfu, "bob", "restart");
  const std::string kShareMetadata = "{\"tavixWindowTitles\":{\"7\":\"Notes\"}}";
  ASSERT_TRUE(block_result(alice.room.local_participant().set_metadata(kShareMetadata)));
  ASSERT_TRUE(bob.events.take<room_event::ParticipantMetadataChanged>(
      [&](const auto& e) { return participant_identity(e.participant) == "alice" && e.metadata == kShareMetadata; }));
  SyntheticVideo camera("camera", kWidth, kHeight);
  TrackPublishOptions options;
  options.simulcast = false;
  auto pub = block_result(alice.room.local_participant().publish_track(camera.track(), options));
  ASSERT_TRUE(pub) << pub.error().display();
  auto first = subscribe_video(bob, "alice");
  (void)first;

  ASSERT_EQ(sfu.admin("leave", {{"identity", "alice"}, {"action", "reconnect"}}), 200);
  ASSERT_TRUE(alice.events.take<room_event::Reconnecting>());
  // Bob, who was there before, is removed and comes again with the new join.
  EXPECT_TRUE(alice.events.take<room_event::ParticipantDisconnected>(
      [](const auto& e) { return e.participant.identity() == "bob"; }));
  auto republished = alice.events.take<room_event::LocalTrackRepublished>(30s);
  ASSERT_TRUE(republished);
  EXPECT_EQ(republished->previous_sid, pub->sid());
  EXPECT_NE(republished->publication.sid(), pub->sid());
  EXPECT_TRUE(republished->track.same(camera.track()));
  ASSERT_TRUE(alice.events.take<room_event::Reconnected>(30s));
  EXPECT_EQ(alice.room.connection_state(), ConnectionState::Connected);
  auto pubs = alice.room.local_participant().track_publications();
  ASSERT_EQ(pubs.size(), 1u) << "the old publication went with the old session";
  EXPECT_EQ(pubs.begin()->first, republished->publication.sid());
  EXPECT_EQ(alice.room.remote_participants().count("bob"), 1u);
  // The new session began empty: the metadata Alice had set goes to the
  // server again, for Bob and for her own record.
  EXPECT_TRUE(bob.events.take<room_event::ParticipantMetadataChanged>(
      [&](const auto& e) { return participant_identity(e.participant) == "alice" && e.metadata == kShareMetadata; },
      10s))
      << "Bob never saw Alice's metadata come back";
  EXPECT_EQ(bob.room.remote_participant("alice")->metadata(), kShareMetadata);
  EXPECT_TRUE(alice.events.take<room_event::ParticipantMetadataChanged>(
      [&](const auto& e) {
        return std::holds_alternative<LocalParticipant>(e.participant) && e.metadata == kShareMetadata;
      },
      10s));
  EXPECT_EQ(alice.room.local_participant().metadata(), kShareMetadata);

  // Bob sees the new publication and receives it.
  auto published = bob.events.take<room_event::TrackPublished>(
      [&](const auto& e) { return e.publication.sid() == republished->publication.sid(); });
  ASSERT_TRUE(published);
  published->publication.set_subscribed(true);
  auto subscribed = bob.events.take<room_event::TrackSubscribed>(
      [&](const auto& e) { return e.publication.sid() == republished->publication.sid(); });
  ASSERT_TRUE(subscribed);
  FrameCounter frames(subscribed->track);
  EXPECT_TRUE(frames.wait_more(kWidth, kHeight, 10)) << frames.sizes();
  block_result(alice.room.close());
  block_result(bob.room.close());
}

TEST(Room, AnUnansweredPublishEndsAfterTenSecondsAndFreesItsTrack) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "unanswered");
  SyntheticVideo camera("camera", 320, 180);
  TrackPublishOptions options;
  options.simulcast = false;
  ASSERT_EQ(sfu.admin("faults", {{"identity", "alice"}, {"ignoreAddTrack", true}}), 200);

  // The caller gives up after one second; the announcement goes on alone.
  auto started = std::chrono::steady_clock::now();
  auto abandoned = block(with_timeout(
      [](LocalParticipant lp, LocalTrack t, TrackPublishOptions o) -> Task<bool> {
        auto r = co_await lp.publish_track(t, o);
        co_return r.has_value();
      }(alice.room.local_participant(), camera.track(), options),
      1s));
  EXPECT_FALSE(abandoned);
  // While its limit runs, the same track is refused at once.
  auto refused = block_result(alice.room.local_participant().publish_track(camera.track(), options));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "engine: internal error: track already published");
  // Once the limit has passed, nothing of the abandoned publish is left.
  std::this_thread::sleep_until(started + rtc_engine::kTrackPublishTimeout + 500ms);
  ASSERT_EQ(sfu.admin("faults", {{"identity", "alice"}, {"ignoreAddTrack", false}}), 200);
  auto accepted = block_result(alice.room.local_participant().publish_track(camera.track(), options));
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_FALSE(alice.events.take<room_event::LocalTrackPublished>(
      [&](const auto& e) { return e.publication.sid() != accepted->sid(); }, 0ms))
      << "only the accepted publish is announced";
  block_result(alice.room.close());
}

// Timing records of a video's frames: the publisher's track given a channel
// before the publish gets its sender's records, also with no trailer asked
// for; the subscriber's track given one after it arrived gets its
// receiver's, once the publisher writes trailers. Both tracks take their
// source from the server's record of the publication.
TEST(Room, TimingChannelsGetTheRecordsOfTheSenderAndTheReceiver) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "timing");
  auto bob = join(sfu, "bob", "timing");
  struct Case {
    const char* name;
    bool trailer;
    bool subscriber_records;
  } cases[] = {{"no trailer asked for", false, false}, {"with the frame-id trailer", true, true}};
  // Waits for at least one record on `rx`; false when none came in time.
  auto got_record = [](const std::shared_ptr<UnboundedChannel<rtc::VideoTimingEvent>>& rx,
                       std::chrono::milliseconds limit) {
    return block(with_timeout(rx->receive(), limit)).has_value();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticVideo camera(c.name, 320, 180);
    EXPECT_FALSE(camera.track().has_publish_timing_observer());
    auto sent = std::make_shared<VideoTimingChannel>(runtime().executor());
    auto sent_rx = sent->subscribe();
    camera.track().set_timing_channel(sent);
    EXPECT_TRUE(camera.track().has_publish_timing_observer());
    TrackPublishOptions options;
    options.simulcast = false;
    options.source = TrackSource::ScreenShare;
    options.packet_trailer_frame_id = c.trailer;
    auto pub = block_result(alice.room.local_participant().publish_track(camera.track(), options));
    ASSERT_TRUE(pub) << pub.error().display();
    EXPECT_EQ(camera.track().source(), TrackSource::ScreenShare);
    EXPECT_TRUE(got_record(sent_rx, 20s)) << "the sender reported no timing";

    auto [remote_pub, remote_track] = subscribe_video(bob, "alice");
    EXPECT_EQ(remote_track.source(), TrackSource::ScreenShare);
    auto received = std::make_shared<VideoTimingChannel>(runtime().executor());
    auto received_rx = received->subscribe();
    remote_track.set_timing_channel(received);
    // A record needs a received frame; a busy machine may take a while.
    EXPECT_EQ(got_record(received_rx, c.subscriber_records ? 25s : 2s), c.subscriber_records);
    ASSERT_TRUE(block_result(alice.room.local_participant().unpublish_track(pub->sid())));
  }
  block_result(alice.room.close());
  block_result(bob.room.close());
}

}  // namespace
}  // namespace tavix::room::test
