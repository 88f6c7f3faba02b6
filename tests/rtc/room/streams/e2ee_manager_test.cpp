// The encryption manager's data-packet path between two rooms that share a
// key, a manager without options, and what decides the packet trailer.

#include <gtest/gtest.h>

#include "rtc/room/streams/e2ee_manager.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"
#include "tavix_test/log_capture.hpp"

namespace tavix::room {
namespace {

namespace lf = livekit_ffi;

// Checks E2eeManager from two sides: data packets sealed by one manager and opened by another, and
// the frame cryptors it keeps under a participant identity and track sid. The packet tests need
// only managers and a key provider built from a secret string. The track test takes senders and
// receivers from Transceivers, passes them in as tracks are subscribed or published, and follows
// the cryptor count through replacement, removal and cleanup. Managers built without options run
// beside these to show which results depend on the options.
rtc::KeyProvider shared_key(const std::string& secret) {
  auto keys = std::make_shared<e2ee::KeyProvider>();
  // The key goes in at index 0, the same index the tests pass to encrypt_data_packet.
  keys->set_shared_key(0, e2ee::KeyMaterial::raw(e2ee::Bytes(secret.begin(), secret.end())));
  return rtc::KeyProvider(rtc::SharedHandle<lf::KeyProvider>(std::make_shared<lf::KeyProvider>(keys)));
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(E2eeManager, DataPacketsEncryptedInOneRoomDecryptInAnotherWithTheSameKeyOnly) {
  // Each manager gets its own provider from a separate call, so bob can open alice's packet only
  // because the secret bytes are equal, not because an object is shared.
  E2eeManager alice(E2eeOptions{EncryptionType::Gcm, shared_key("room secret")}, true);
  E2eeManager bob(E2eeOptions{EncryptionType::Gcm, shared_key("room secret")}, true);
  E2eeManager eve(E2eeOptions{EncryptionType::Gcm, shared_key("another secret")}, false);
  EXPECT_TRUE(alice.enabled());
  EXPECT_TRUE(alice.data_encryption_enabled());
  EXPECT_FALSE(eve.data_encryption_enabled());  // not asked for
  EXPECT_EQ(alice.encryption_type(), EncryptionType::Gcm);
  ASSERT_TRUE(alice.key_provider());

  auto sealed = alice.encrypt_data_packet(bytes("hello bob"), "alice", 0);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_NE(sealed->data, bytes("hello bob"));
  // The iv and key index come from the sealed packet, and the identity is the sender's, the one
  // given when encrypting.
  auto opened = bob.decrypt_data_packet(sealed->data, sealed->iv, sealed->key_index, "alice");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, bytes("hello bob"));

  // The capture starts after bob's successful decryption, so the single warning counted below
  // comes from eve's attempt. Her false flag does not stop that attempt; it fails on the key and
  // is logged.
  tavix::test::LogCapture log;
  EXPECT_EQ(eve.decrypt_data_packet(sealed->data, sealed->iv, sealed->key_index, "alice"), std::nullopt);
  const auto warnings = log.messages(logging::Level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  // rfind with position 0 is a starts-with test; the cause that follows the prefix is left open.
  EXPECT_EQ(warnings[0].rfind("handle_encrypted_data error: ", 0), 0u);
}

TEST(E2eeManager, WithoutOptionsNothingIsEncryptedAndDecryptingSaysNothing) {
  tavix::test::LogCapture log;
  // The true asks for data encryption, yet without options it stays off.
  E2eeManager none(std::nullopt, true);
  EXPECT_FALSE(none.enabled());
  EXPECT_FALSE(none.data_encryption_enabled());
  EXPECT_EQ(none.encryption_type(), EncryptionType::None);
  EXPECT_FALSE(none.key_provider());
  auto sealed = none.encrypt_data_packet(bytes("x"), "alice", 0);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), "DataPacketCryptor is not initialized");
  // Gives the same empty result as a wrong key, but without the warning, which the empty warn list
  // below confirms.
  EXPECT_EQ(none.decrypt_data_packet(bytes("x"), bytes("iv"), 0, "alice"), std::nullopt);
  none.remove_frame_cryptor("alice", "TR_x");  // a key never stored: only its debug line
  none.cleanup();
  EXPECT_EQ(none.frame_cryptors(), 0u);
  EXPECT_TRUE(log.messages(logging::Level::warn).empty());
  EXPECT_TRUE(log.messages(logging::Level::error).empty());
  EXPECT_EQ(log.messages("livekit::room::e2ee::manager"),
            (std::vector<std::string>{"removing frame cryptor for alice"}));
}

TEST(E2eeManager, OnlyTheUserTimestampOrFrameIdAdvertiseThePacketTrailer) {
  struct Case {
    std::vector<livekit::PacketTrailerFeature> features;
    bool want;
  };
  // One qualifying feature is enough: user data alone gives false, while user data together with
  // the frame id gives true.
  const Case cases[] = {{{}, false},
                        {{livekit::PTF_USER_DATA}, false},
                        {{livekit::PTF_USER_DATA, livekit::PTF_FRAME_ID}, true},
                        {{livekit::PTF_USER_TIMESTAMP}, true}};
  for (const auto& c : cases) {
    livekit::TrackInfo info;
    for (auto f : c.features) info.add_packet_trailer_features(f);
    EXPECT_EQ(advertises_packet_trailer(info), c.want) << c.features.size();
  }
}

// Real senders and receivers: transceivers of one peer connection of the
// process's factory (no negotiation is needed to hold them).
struct Transceivers {
  // Members are destroyed in reverse order, so the runtime, declared first, outlives the
  // connection and the transceivers made from its factory.
  std::shared_ptr<rtc_engine::LkRuntime> runtime = rtc_engine::LkRuntime::get();
  std::optional<rtc::PeerConnection> pc;
  std::optional<rtc::RtpTransceiver> video, audio;
  Transceivers() {
    auto made = runtime->factory().create_peer_connection({});
    // Throws because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    if (!made) throw std::runtime_error(made.error().message);
    pc = std::move(*made);
    video = pc->add_transceiver_for_media(rtc::MediaKind::Video, {}).value();
    audio = pc->add_transceiver_for_media(rtc::MediaKind::Audio, {}).value();
  }
  // The body runs before the members are destroyed, so the connection is closed while its
  // transceivers still exist.
  ~Transceivers() { pc->close(); }
};

// Sets nothing but the features; the track's encryption is passed separately in SubscribedTrack.
livekit::TrackInfo with_features(std::vector<livekit::PacketTrailerFeature> features) {
  livekit::TrackInfo info;
  for (auto f : features) info.add_packet_trailer_features(f);
  return info;
}

TEST(E2eeManager, SubscribedTracksGetACryptorWhenEncryptedAndVideoGetsTheTrailerWhenAdvertised) {
  // Declared before the manager and so destroyed after it: the cryptors go before the receivers
  // and senders they were made for.
  Transceivers t;
  E2eeManager manager(E2eeOptions{EncryptionType::Gcm, shared_key("k")}, false);
  // The two outcomes are independent. A trailer needs video and an advertised feature, whatever
  // the encryption; a cryptor needs an encrypted track, whether audio or video.
  struct Case {
    const char* name;
    bool video;
    std::vector<livekit::PacketTrailerFeature> features;
    EncryptionType encryption;
    bool want_trailer;
    bool want_cryptor;
  };
  const Case cases[] = {
      {"encrypted video with the frame id",
       true,
       {livekit::PTF_USER_DATA, livekit::PTF_FRAME_ID},
       EncryptionType::Gcm,
       true,
       true},
      {"encrypted video with user data only", true, {livekit::PTF_USER_DATA}, EncryptionType::Gcm, false, true},
      {"clear video with the timestamp", true, {livekit::PTF_USER_TIMESTAMP}, EncryptionType::None, true, false},
      {"encrypted audio listing features", false, {livekit::PTF_USER_TIMESTAMP}, EncryptionType::Gcm, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own sid, TR_0 to TR_3, so the entries stay apart although the three video
    // cases use the same receiver.
    const std::string sid = "TR_" + std::to_string(n++);
    auto trailer = manager.on_track_subscribed(SubscribedTrack{
        "bob", sid, c.video, with_features(c.features), c.encryption, (c.video ? t.video : t.audio)->receiver()});
    EXPECT_EQ(trailer.has_value(), c.want_trailer);
    EXPECT_EQ(manager.has_frame_cryptor("bob", sid), c.want_cryptor);
  }
  // TR_0, TR_1 and TR_3 are encrypted; TR_2 is the clear video and adds nothing.
  EXPECT_EQ(manager.frame_cryptors(), 3u);
  // The same track again replaces its cryptor.
  manager.on_track_subscribed(SubscribedTrack{"bob", "TR_0", true, {}, EncryptionType::Gcm, t.video->receiver()});
  EXPECT_EQ(manager.frame_cryptors(), 3u);
  manager.remove_frame_cryptor("bob", "TR_0");
  EXPECT_FALSE(manager.has_frame_cryptor("bob", "TR_0"));

  // Published tracks: a cryptor on the sender when encrypted.
  manager.on_local_track_published(
      PublishedTrack{"alice", "TR_local", true, EncryptionType::Gcm, t.video->sender(), {}});
  // The manager has Gcm options, but the track's own encryption of None decides that no cryptor is
  // made.
  manager.on_local_track_published(
      PublishedTrack{"alice", "TR_clear", false, EncryptionType::None, t.audio->sender(), {}});
  EXPECT_TRUE(manager.has_frame_cryptor("alice", "TR_local"));
  EXPECT_FALSE(manager.has_frame_cryptor("alice", "TR_clear"));

  // Set while cryptors exist: TR_1 and TR_3 from bob and TR_local from alice. The cleanup then has
  // to drop subscribed and published entries alike.
  manager.set_state_changed([](const std::string&, rtc::FrameCryptionState) {});
  manager.cleanup();
  EXPECT_EQ(manager.frame_cryptors(), 0u);
  // Still usable after the clean-up.
  manager.on_track_subscribed(SubscribedTrack{"bob", "TR_9", false, {}, EncryptionType::Gcm, t.audio->receiver()});
  EXPECT_EQ(manager.frame_cryptors(), 1u);

  // Without options, the trailer is still attached and no cryptor made.
  E2eeManager clear(std::nullopt, false);
  // The track claims Gcm, but a manager without options makes no cryptor for it.
  auto trailer = clear.on_track_subscribed(SubscribedTrack{
      "bob", "TR_c", true, with_features({livekit::PTF_USER_TIMESTAMP}), EncryptionType::Gcm, t.video->receiver()});
  EXPECT_TRUE(trailer.has_value());
  EXPECT_EQ(clear.frame_cryptors(), 0u);
}

}  // namespace
}  // namespace tavix::room
