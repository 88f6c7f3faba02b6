// Data tracks between rooms through the test media server: publishing and
// the announcement (also to a late joiner), subscribing, frames both ways
// in order and of every size up to the limit, unpublishing and a publisher
// leaving ending the readers, the refusals (names, sizes, the server's limit
// and permission), frames of someone else's track under the same handle,
// encrypted tracks, resumes and restarts on either side; and the packet
// form's reading of hostile bytes.

#include "rtc/e2ee/key_provider.hpp"
#include "rtc/room/room_session.hpp"
#include "tests/support/e2e/room_fixture.hpp"

namespace tavix::room::test {
namespace {

using K = DataTrackError::Kind;

template <class T>
T block_value(Task<T> task) {
  std::optional<T> out;
  runtime().block_on(
      [](Task<T> t, std::optional<T>* o) -> Task<void> { o->emplace(co_await std::move(t)); }(std::move(task), &out));
  return std::move(*out);
}

std::string pattern(std::size_t size, int seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7 + seed * 17) & 0xFF);
  return s;
}

// The next frame of a reader, or nothing when none came within `limit` (or
// the reader ended). Polled: a receive given up on would end the channel.
std::optional<std::string> next_frame(const DataTrackReader& reader, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    if (auto got = reader->try_receive()) return got;
    if (!reader->is_open()) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// Whether the reader ends (after what it still holds) within `limit`.
bool reader_ends(const DataTrackReader& reader, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!reader->is_open()) {
      while (reader->try_receive()) {
      }
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Closes the rooms when the test ends, however it ends: a room left open
// keeps its engine running into the process's exit.
class CloseAtEnd {
 public:
  explicit CloseAtEnd(std::vector<Joined*> rooms) : rooms_(std::move(rooms)) {}
  ~CloseAtEnd() {
    for (auto* r : rooms_) (void)block_result(r->room.close());
  }

 private:
  std::vector<Joined*> rooms_;
};

LocalDataTrack publish(Joined& who, const std::string& name) {
  auto r = block_value(who.room.local_participant().publish_data_track(name));
  if (!r) throw std::runtime_error("publish failed: " + r.error().display());
  return *r;
}

RemoteDataTrack announced(Joined& who, const std::string& sid) {
  auto got = who.events.take<room_event::DataTrackPublished>([&](const auto& e) { return e.track.sid() == sid; });
  if (!got) throw std::runtime_error("no announcement of " + sid);
  return got->track;
}

// The server forwards a track only once the subscription reached it: warm
// up with frames until one arrives. Returns the warm-up frames' content.
void until_flowing(LocalDataTrack& track, const DataTrackReader& reader) {
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(track.push_frame("warm-up"));
    if (auto f = next_frame(reader, 100ms)) {
      EXPECT_EQ(*f, "warm-up");
      // Drain the warm-ups still on their way.
      while (next_frame(reader, 200ms)) {
      }
      return;
    }
  }
  FAIL() << "no frame of " << track.sid() << " arrived";
}

// Pushes `frame` until it arrives (the channel never retransmits: a lost
// packet loses its frame), a few times at most; then reads what else comes,
// which may only be copies of it. False when it never arrived.
bool deliver(LocalDataTrack& track, const DataTrackReader& reader, const std::string& frame) {
  bool arrived = false;
  for (int attempt = 0; attempt < 5 && !arrived; ++attempt) {
    if (!track.push_frame(frame)) return false;
    auto got = next_frame(reader, 2s);
    if (!got) continue;
    if (*got != frame) return false;
    arrived = true;
  }
  while (auto late = next_frame(reader, 300ms))
    if (*late != frame) return false;
  return arrived;
}

room::E2eeOptions shared_key(const std::string& secret) {
  auto keys = std::make_shared<e2ee::KeyProvider>();
  keys->set_shared_key(0, e2ee::KeyMaterial::raw(e2ee::Bytes(secret.begin(), secret.end())));
  return {room::EncryptionType::Gcm,
          rtc::KeyProvider(rtc::SharedHandle<lf::KeyProvider>(std::make_shared<lf::KeyProvider>(keys)))};
}

TEST(RoomDataTracks, PublishedTracksAreAnnouncedAndTheirFramesArriveBothWaysInOrderAndWhole) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "tracks");
  auto bob = join(sfu, "bob", "tracks");
  CloseAtEnd closing({&alice, &bob});
  ASSERT_TRUE(alice.events.take<room_event::ParticipantConnected>());

  auto telemetry = publish(alice, "telemetry");
  EXPECT_EQ(telemetry.sid().rfind("DTR_", 0), 0u);
  EXPECT_EQ(telemetry.name(), "telemetry");
  EXPECT_FALSE(telemetry.encrypted());
  auto commands = publish(bob, "commands");
  auto at_bob = announced(bob, telemetry.sid());
  EXPECT_EQ(at_bob.name(), "telemetry");
  EXPECT_EQ(at_bob.publisher_identity(), "alice");
  auto at_alice = announced(alice, commands.sid());
  EXPECT_EQ(at_alice.publisher_identity(), "bob");
  // Nobody hears of their own track.
  EXPECT_FALSE(alice.events.take<room_event::DataTrackPublished>(
      [&](const auto& e) { return e.track.sid() == telemetry.sid(); }, 300ms));
  EXPECT_EQ(alice.room.local_participant().published_data_tracks().size(), 1u);

  // A late joiner finds both in the room it joins.
  auto carol = join(sfu, "carol", "tracks");
  CloseAtEnd closing_carol({&carol});
  std::set<std::string> at_carol;
  for (auto i = 0; i < 2; ++i)
    if (auto e = carol.events.take<room_event::DataTrackPublished>()) at_carol.insert(e->track.name());
  EXPECT_EQ(at_carol, (std::set<std::string>{"telemetry", "commands"}));
  EXPECT_EQ(carol.room.remote_data_tracks().size(), 2u);

  // Each size around the packet and limit boundaries, one at a time, both ways.
  const std::vector<std::size_t> sizes = {0,
                                          1,
                                          kDataTrackPacketPayload - 1,
                                          kDataTrackPacketPayload,
                                          kDataTrackPacketPayload + 1,
                                          3 * kDataTrackPacketPayload + 5,
                                          kMaxDataTrackFrameBytes};
  for (auto [track, remote] : {std::pair{&telemetry, &at_bob}, std::pair{&commands, &at_alice}}) {
    auto reader = remote->subscribe();
    ASSERT_TRUE(reader) << reader.error().display();
    until_flowing(*track, *reader);
    int seed = 0;
    for (auto size : sizes) {
      // The channel never retransmits: a frame whose packet was lost is
      // given up whole, so a lost one is sent again (a few times at most).
      std::set<std::string> sent;
      std::optional<std::string> got;
      for (int attempt = 0; attempt < 5 && !got; ++attempt) {
        const auto frame = pattern(size, ++seed);
        sent.insert(frame);
        ASSERT_TRUE(track->push_frame(frame));
        got = next_frame(*reader, 2s);
      }
      ASSERT_TRUE(got) << "frame of " << size << " bytes on " << track->name();
      EXPECT_EQ(got->size(), size);
      EXPECT_TRUE(sent.count(*got)) << "frame of " << size << " bytes arrived changed";
      while (auto late = next_frame(*reader, 200ms)) EXPECT_TRUE(sent.count(*late)) << "a frame never sent";
    }
  }

  // A burst faster than the channel drains: the queue gives older frames up
  // for newer ones, and what arrives keeps its order, each frame once.
  auto reader = at_bob.subscribe();  // a second reader of the same track
  ASSERT_TRUE(reader);
  // The number ends at a space: a pattern may begin with a digit (frame 18's
  // does), which would otherwise read as part of it.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(telemetry.push_frame("burst " + std::to_string(i) + " " + pattern(3000, i)));
  int last = -1;
  int arrived = 0;
  while (auto f = next_frame(*reader, 1s)) {
    ASSERT_EQ(f->rfind("burst ", 0), 0u);
    const int n = std::stoi(f->substr(6));
    EXPECT_GT(n, last) << "frames out of order";
    last = n;
    ++arrived;
  }
  EXPECT_GT(arrived, 0);
}

TEST(RoomDataTracks, UnpublishingOrLeavingEndsTheRemoteTrackAndItsReaders) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "ending");
  auto bob = join(sfu, "bob", "ending");
  CloseAtEnd closing({&alice, &bob});
  auto first = publish(alice, "first");
  auto second = publish(bob, "second");
  auto first_at_bob = announced(bob, first.sid());
  auto second_at_alice = announced(alice, second.sid());
  auto first_reader = first_at_bob.subscribe();
  auto second_reader = second_at_alice.subscribe();
  ASSERT_TRUE(first_reader && second_reader);
  until_flowing(first, *first_reader);

  first.unpublish();
  EXPECT_FALSE(first.is_published());
  auto refused = first.push_frame("after the end");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, K::NotPublished);
  EXPECT_TRUE(bob.events.take<room_event::DataTrackUnpublished>([&](const auto& e) { return e.sid == first.sid(); }));
  EXPECT_TRUE(reader_ends(*first_reader));
  EXPECT_FALSE(first_at_bob.is_published());
  EXPECT_TRUE(bob.room.remote_data_tracks().empty());
  auto again = first_at_bob.subscribe();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, K::UnknownTrack);
  EXPECT_TRUE(alice.room.local_participant().published_data_tracks().empty());

  // The publisher leaves: its track goes with it.
  ASSERT_TRUE(block_result(bob.room.close()));
  EXPECT_TRUE(
      alice.events.take<room_event::DataTrackUnpublished>([&](const auto& e) { return e.sid == second.sid(); }));
  EXPECT_TRUE(reader_ends(*second_reader));
  // And the closed room's own track refuses frames.
  EXPECT_EQ(second.push_frame("x").error().kind, K::NotPublished);
}

TEST(RoomDataTracks, BadNamesOversizeFramesTheServersLimitAndAMissingPermissionAreRefused) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "limits");
  CloseAtEnd closing({&alice});
  auto lp = alice.room.local_participant();
  auto track = publish(alice, "only");

  struct Case {
    std::string name;
    K kind;
  };
  for (const auto& c : std::vector<Case>{{"", K::InvalidName},
                                         {std::string(kMaxDataTrackNameBytes + 1, 'n'), K::InvalidName},
                                         {"only", K::DuplicateName}}) {
    auto r = block_value(lp.publish_data_track(c.name));
    ASSERT_FALSE(r) << "name of " << c.name.size() << " bytes";
    EXPECT_EQ(r.error().kind, c.kind) << r.error().display();
    EXPECT_FALSE(r.error().message.empty());
  }
  EXPECT_TRUE(block_value(lp.publish_data_track(std::string(kMaxDataTrackNameBytes, 'n'))));

  auto big = track.push_frame(std::string(kMaxDataTrackFrameBytes + 1, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, K::FrameTooLarge);
  EXPECT_NE(big.error().display().find(std::to_string(kMaxDataTrackFrameBytes)), std::string::npos)
      << big.error().display();

  // The server's limit of 16 a participant: two are out, 14 more fit.
  for (int i = 0; i < 14; ++i) ASSERT_TRUE(block_value(lp.publish_data_track("t" + std::to_string(i))));
  auto over = block_value(lp.publish_data_track("one too many"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, K::LimitReached) << over.error().display();
  // An unpublished track frees its place.
  track.unpublish();
  std::optional<DataTrackResult<LocalDataTrack>> after;
  for (int i = 0; i < 50 && !(after && *after); ++i) {
    after = block_value(lp.publish_data_track("one too many"));
    if (!*after) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(*after) << after->error().display();

  // A participant without data permission.
  auto mute = join(sfu, "mute", "limits", test_options(), {{"canPublishData", false}});
  CloseAtEnd closing_mute({&mute});
  auto refused = block_value(mute.room.local_participant().publish_data_track("telemetry"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, K::NotAllowed) << refused.error().display();
  // The refused publish left nothing behind: the name is free for the next try.
  auto retry = block_value(mute.room.local_participant().publish_data_track("telemetry"));
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().kind, K::NotAllowed);
}

TEST(RoomDataTracks, FramesOfAnotherParticipantsTrackUnderTheSameHandleNeverReachTheSubscriber) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "handles");
  auto bob = join(sfu, "bob", "handles");
  auto carol = join(sfu, "carol", "handles");
  CloseAtEnd closing({&alice, &bob, &carol});
  auto real = publish(alice, "position");
  auto other = publish(carol, "position");
  ASSERT_EQ(real.handle(), other.handle()) << "both start from the first handle";
  auto at_bob = announced(bob, real.sid());
  auto reader = at_bob.subscribe();
  ASSERT_TRUE(reader);
  until_flowing(real, *reader);
  // Carol's frames under the same handle number, and raw packets naming it,
  // pushed straight through her engine.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(other.push_frame("from carol " + std::to_string(i)));
    auto session = carol.room.engine().session();
    ASSERT_TRUE(session);
    rtc_engine::data_track::Frame forged;
    for (auto& p : packetize_data_track_frame(real.handle(), static_cast<uint16_t>(1000 + i), "forged"))
      forged.push_back(rtc_engine::data_track::make_packet(std::move(p)));
    session->push_data_track_frame(std::move(forged));
    std::this_thread::sleep_for(10ms);
  }
  // Only alice's frame comes, and nothing of carol's behind it.
  EXPECT_TRUE(deliver(real, *reader, "from alice"));
}

TEST(RoomDataTracks, AnEncryptedRoomsTracksAreSealedAndOnlyTheSameKeyOpensThem) {
  SfuServer sfu;
  auto sealed = [&](const std::string& identity, const std::string& secret) {
    auto options = test_options();
    options.encryption = shared_key(secret);
    return join(sfu, identity, "sealed", options);
  };
  auto alice = sealed("alice", "room secret");
  auto bob = sealed("bob", "room secret");
  auto eve = sealed("eve", "another secret");
  CloseAtEnd closing({&alice, &bob, &eve});
  auto track = publish(alice, "secret telemetry");
  EXPECT_TRUE(track.encrypted());
  auto at_bob = announced(bob, track.sid());
  auto at_eve = announced(eve, track.sid());
  EXPECT_TRUE(at_bob.encrypted());
  auto bob_reader = at_bob.subscribe();
  auto eve_reader = at_eve.subscribe();
  ASSERT_TRUE(bob_reader && eve_reader);
  until_flowing(track, *bob_reader);
  const auto frame = pattern(2 * kDataTrackPacketPayload + 9, 3);
  EXPECT_TRUE(deliver(track, *bob_reader, frame));
  // Eve's key opens nothing: she gets no frame at all, not a garbled one.
  EXPECT_FALSE(next_frame(*eve_reader, 500ms));
  EXPECT_GT(eve.room.session()->remote_data_tracks->dropped_frames(), 0u);
}

TEST(RoomDataTracks, ATrackFlowsOnAfterResumesAndIsPublishedAndSubscribedAgainAfterRestarts) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "again");
  auto bob = join(sfu, "bob", "again");
  CloseAtEnd closing({&alice, &bob});
  auto track = publish(alice, "telemetry");
  const auto first_sid = track.sid();
  auto remote = announced(bob, first_sid);
  auto reader = remote.subscribe();
  ASSERT_TRUE(reader);
  until_flowing(track, *reader);

  // Lost signalling on either side resumes: same track, same subscription.
  for (auto* who : {&alice, &bob}) {
    const auto identity = who->room.local_participant().identity();
    ASSERT_EQ(sfu.admin("drop-signal", {{"identity", identity}}), 200);
    ASSERT_TRUE(who->events.take<room_event::Reconnected>(30s)) << identity;
    EXPECT_EQ(track.sid(), first_sid);
    EXPECT_TRUE(deliver(track, *reader, "after " + identity + " resumed")) << identity;
  }

  // The subscriber restarts: it joins anew and asks for the track again; its
  // reader goes on.
  ASSERT_EQ(sfu.admin("leave", {{"identity", "bob"}, {"action", "reconnect"}}), 200);
  ASSERT_TRUE(bob.events.take<room_event::Reconnected>(30s));
  EXPECT_TRUE(remote.is_published());
  std::optional<std::string> got;
  for (int i = 0; i < 100 && !got; ++i) {
    ASSERT_TRUE(track.push_frame("after bob restarted"));
    got = next_frame(*reader, 100ms);
  }
  ASSERT_TRUE(got) << "nothing after the subscriber's restart";
  EXPECT_EQ(*got, "after bob restarted");

  // The publisher restarts: the track is announced again under a new sid.
  ASSERT_EQ(sfu.admin("leave", {{"identity", "alice"}, {"action", "reconnect"}}), 200);
  ASSERT_TRUE(alice.events.take<room_event::Reconnected>(30s));
  EXPECT_TRUE(bob.events.take<room_event::DataTrackUnpublished>([&](const auto& e) { return e.sid == first_sid; }));
  EXPECT_TRUE(reader_ends(*reader));
  auto again = bob.events.take<room_event::DataTrackPublished>(
      [&](const auto& e) { return e.track.name() == "telemetry" && e.track.sid() != first_sid; });
  ASSERT_TRUE(again);
  for (int i = 0; i < 50 && track.sid() != again->track.sid(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(track.sid(), again->track.sid()) << "the local track learns its new sid";
  EXPECT_TRUE(track.is_published());
  auto new_reader = again->track.subscribe();
  ASSERT_TRUE(new_reader);
  until_flowing(track, *new_reader);
}

TEST(DataTrackPackets, AFrameSplitsIntoPacketsThatReadBackAndHostileBytesAreRefused) {
  const auto frame = pattern(2 * kDataTrackPacketPayload + 10, 1);
  auto packets = packetize_data_track_frame(7, 65535, frame, uint8_t{3}, std::string(12, 'i'));
  ASSERT_EQ(packets.size(), 3u);
  std::string joined;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    auto p = parse_data_track_packet(packets[i]);
    ASSERT_TRUE(p) << i;
    EXPECT_EQ(p->handle, 7);
    EXPECT_EQ(p->frame, 65535);
    EXPECT_EQ(p->index, i);
    EXPECT_EQ(p->last, i == 2);
    EXPECT_EQ(p->key_index, uint8_t{3});
    EXPECT_EQ(p->iv, std::string(12, 'i'));
    joined += p->payload;
  }
  EXPECT_TRUE(joined == frame);
  auto empty = packetize_data_track_frame(1, 0, "");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].size(), kDataTrackHeaderBytes);
  ASSERT_TRUE(parse_data_track_packet(empty[0]));
  EXPECT_TRUE(parse_data_track_packet(empty[0])->last);

  const std::string good = packetize_data_track_frame(1, 0, "abc", uint8_t{0}, "123456789012")[0];
  auto with = [](std::string s, std::size_t at, char c) {
    s[at] = c;
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  for (const auto& c : std::vector<Case>{
           {"empty", ""},
           {"shorter than the header", good.substr(0, kDataTrackHeaderBytes - 1)},
           {"another version", with(good, 0, 2)},
           {"handle 0", with(with(good, 2, 0), 3, 0)},
           {"a packet index no frame within the limit has", with(good, 6, 0x7f)},
           {"extensions without their length", good.substr(0, kDataTrackHeaderBytes + 1)},
           {"an extension length beyond the packet", with(good, kDataTrackHeaderBytes, 0x7f)},
           {"an extension value beyond the extensions", with(good, kDataTrackHeaderBytes + 3, 0x40)},
           {"an empty encryption extension", with(good, kDataTrackHeaderBytes + 3, 0)},
           {"a payload above a packet's",
            packetize_data_track_frame(1, 0, "")[0] + std::string(kDataTrackPacketPayload + 1, 'p')},
       })
    EXPECT_FALSE(parse_data_track_packet(c.bytes)) << c.what;
}

}  // namespace
}  // namespace tavix::room::test
