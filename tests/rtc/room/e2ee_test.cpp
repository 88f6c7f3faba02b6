// An encrypted room through the test media server: video and data packets
// between two rooms that share a key arrive, a third room with another key
// gets neither, and the cryptor states are announced.

#include "rtc/e2ee/key_provider.hpp"
#include "tests/support/e2e/room_fixture.hpp"

namespace tavix::room::test {
namespace {

// Each call builds its own provider, and the rooms agree because equal strings give equal raw key
// bytes at index 0. The secret's characters are used as they are, so any difference between two
// strings is a different key.
room::E2eeOptions shared_key(const std::string& secret) {
  auto keys = std::make_shared<e2ee::KeyProvider>();
  keys->set_shared_key(0, e2ee::KeyMaterial::raw(e2ee::Bytes(secret.begin(), secret.end())));
  return {room::EncryptionType::Gcm,
          rtc::KeyProvider(rtc::SharedHandle<lf::KeyProvider>(std::make_shared<lf::KeyProvider>(keys)))};
}

// Every caller lands in the room "sealed" with the same options apart from the key, so a
// difference in what two participants receive comes from the secret alone.
Joined join_encrypted(const SfuServer& sfu, const std::string& identity, const std::string& secret) {
  auto options = test_options();
  options.encryption = shared_key(secret);
  return join(sfu, identity, "sealed", options);
}

TEST(RoomEncryption, OnlyTheRoomsWithTheSameKeySeeTheVideoAndTheData) {
  constexpr uint32_t kWidth = 320, kHeight = 180;
  // Declared before the rooms, so it is destroyed after them and outlives their connections even
  // when an ASSERT leaves the test early.
  SfuServer sfu;
  auto alice = join_encrypted(sfu, "alice", "room secret");
  auto bob = join_encrypted(sfu, "bob", "room secret");
  auto eve = join_encrypted(sfu, "eve", "another secret");
  // Eve joins last; once both key holders have seen her, nothing below can be missing at her end
  // just because she was late.
  for (auto* who : {&alice, &bob})
    ASSERT_TRUE(who->events.take<room_event::ParticipantConnected>(
        [](const auto& e) { return e.participant.identity() == "eve"; }));
  ASSERT_TRUE(alice.room.e2ee_manager().enabled());
  ASSERT_TRUE(alice.room.e2ee_manager().data_encryption_enabled());

  SyntheticVideo camera("camera", kWidth, kHeight);
  TrackPublishOptions publish;
  // One layer keeps the picture at 320x180, the size wait_more is asked for below; a simulcast
  // layer could arrive smaller.
  publish.simulcast = false;
  auto pub = block_result(alice.room.local_participant().publish_track(camera.track(), publish));
  ASSERT_TRUE(pub) << pub.error().display();
  EXPECT_EQ(pub->info().encryption(), livekit::Encryption_Type_GCM) << "the server is told the track is encrypted";
  // Guards the next check: with red already off in the options, disable_red would prove nothing
  // about encryption.
  ASSERT_TRUE(publish.red);
  EXPECT_TRUE(pub->info().disable_red()) << "no redundant encoding under the frame cryptor, whatever the options say";

  struct Receiver {
    Joined* who;
    bool decodes;
  };
  std::vector<std::unique_ptr<FrameCounter>> counters;
  // The order fixes the indexes used below: counters[0] is bob's, counters[1] is eve's.
  for (auto [who, decodes] : {Receiver{&bob, true}, Receiver{&eve, false}}) {
    auto published = who->events.take<room_event::TrackPublished>(
        [&](const auto& e) { return e.publication.sid() == pub->sid(); });
    ASSERT_TRUE(published);
    published->publication.set_subscribed(true);
    auto subscribed = who->events.take<room_event::TrackSubscribed>(
        [&](const auto& e) { return e.publication.sid() == pub->sid(); });
    ASSERT_TRUE(subscribed);
    counters.push_back(std::make_unique<FrameCounter>(subscribed->track));
  }
  EXPECT_TRUE(counters[0]->wait_more(kWidth, kHeight, 15)) << counters[0]->sizes();
  // Bob's frames have shown that video flows. Waiting for eve's failure report before reading her
  // count makes the zero mean frames were refused, not that none had come yet.
  auto failed = eve.events.take<room_event::E2eeStateChanged>(
      [](const auto& e) { return e.state == rtc::FrameCryptionState::DecryptionFailed; }, 15s);
  ASSERT_TRUE(failed) << "the wrong key is reported";
  // The event eve receives names the sender whose frames could not be opened, not eve herself.
  EXPECT_EQ(participant_identity(failed->participant), "alice");
  EXPECT_EQ(counters[1]->total(), 0) << counters[1]->sizes();
  // No wait is needed: bob has already counted decoded frames, so his Ok state must be queued by
  // now.
  EXPECT_TRUE(bob.events.take<room_event::E2eeStateChanged>(
      [](const auto& e) { return e.state == rtc::FrameCryptionState::Ok; }, 0ms));

  // Data packets: the key holders read them, the other key opens none.
  ASSERT_TRUE(block_result(
      alice.room.local_participant().publish_data({"sealed words", "note", DataPacketKind::Reliable, {}})));
  ASSERT_TRUE(
      block_result(bob.room.local_participant().publish_data({"bob's reply", "note", DataPacketKind::Reliable, {}})));
  auto got = bob.events.take<room_event::DataReceived>([](const auto& e) { return e.topic == "note"; });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->payload, "sealed words");
  ASSERT_TRUE(alice.events.take<room_event::DataReceived>([](const auto& e) { return *e.payload == "bob's reply"; }));
  // Checked after both key holders have their packets, so the two seconds are extra time for a
  // packet that should not appear.
  EXPECT_FALSE(eve.events.take<room_event::DataReceived>(2s));
  for (auto* who : {&alice, &bob, &eve}) block_result(who->room.close());
}

}  // namespace
}  // namespace tavix::room::test
