// The room's side of engine events, driven without a server: participant
// updates and the order of the events they raise, the attribution of data,
// speakers, and the dispatcher's fan-out to listeners.

#include <gtest/gtest.h>

#include "rtc/room/room_session.hpp"
#include "tests/support/e2e/room_fixture.hpp"

namespace tavix::room_model::test {
namespace {

namespace ev = rtc_engine::ev;

// A session with a local participant "me" and no engine: only handlers that
// never reach the server are driven here.
std::shared_ptr<RoomSession> offline_session() {
  auto s = std::make_shared<RoomSession>(runtime().executor(), rtc_engine::RtcEngine{}, test_options());
  s->local = std::make_shared<ParticipantInner>(true);
  s->local->sid = "PA_me";
  s->local->identity = "me";
  s->local->session = s;
  return s;
}

livekit::ParticipantInfo info(std::string sid, std::string identity,
                              livekit::ParticipantInfo_State state = livekit::ParticipantInfo_State_ACTIVE) {
  livekit::ParticipantInfo p;
  p.set_sid(std::move(sid));
  p.set_identity(std::move(identity));
  p.set_state(state);
  return p;
}

livekit::TrackInfo track(std::string sid, bool muted = false) {
  livekit::TrackInfo t;
  t.set_sid(std::move(sid));
  t.set_type(livekit::VIDEO);
  t.set_muted(muted);
  return t;
}

// The names of every event the listener got so far; waits for `n` of them.
std::vector<std::string> names(Listener& l, std::size_t n) {
  for (int i = 0; i < 100 && l.names().size() < n; ++i) std::this_thread::sleep_for(10ms);
  return l.names();
}

using Names = std::vector<std::string>;

TEST(RoomEvents, ParticipantUpdatesRaiseTheirEventsInOrder) {
  auto s = offline_session();
  Listener l(s->dispatcher.register_listener());

  auto first = info("PA_a1", "ann");
  *first.add_tracks() = track("TR_v");
  *first.add_tracks() = track("TR_w");
  s->on_engine_event(ev::ParticipantUpdate{{first}});
  EXPECT_EQ(names(l, 4), (Names{"ParticipantConnected", "ParticipantActive", "TrackPublished", "TrackPublished"}));

  // A changed name, a mute, and a track no longer listed; then the local
  // participant under another sid; a departure nobody knew of raises nothing.
  auto second = info("PA_a1", "ann");
  second.set_name("Ann");
  (*second.mutable_attributes())["k"] = "v";
  *second.add_tracks() = track("TR_v", true);
  auto me = info("PA_me_new", "me");
  me.set_metadata("mine");
  s->on_engine_event(
      ev::ParticipantUpdate{{second, me, info("PA_ghost", "ghost", livekit::ParticipantInfo_State_DISCONNECTED)}});
  EXPECT_EQ(names(l, 10), (Names{"ParticipantConnected", "ParticipantActive", "TrackPublished", "TrackPublished",
                                 "ParticipantNameChanged", "ParticipantAttributesChanged", "TrackMuted",
                                 "TrackUnpublished", "ParticipantMetadataChanged", "ParticipantsUpdated"}));
  auto updated = l.take<room_event::ParticipantsUpdated>(0ms);
  ASSERT_TRUE(updated);
  ASSERT_EQ(updated->participants.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<LocalParticipant>(updated->participants[1]));
  EXPECT_EQ(LocalParticipant(s->local).sid(), "PA_me_new");
  EXPECT_EQ(s->remote.size(), 1u) << "neither the local participant nor the ghost became remote";

  // The same identity under a new sid is a new participant: the old one goes first.
  auto rejoined = info("PA_a2", "ann");
  s->on_engine_event(ev::ParticipantUpdate{{rejoined}});
  auto all = names(l, 13);
  EXPECT_EQ(Names(all.begin() + 9, all.end()),  // ParticipantsUpdated was taken out above
            (Names{"TrackUnpublished", "ParticipantDisconnected", "ParticipantConnected", "ParticipantActive"}));
  EXPECT_EQ(s->get_participant_by_identity("ann")->sid(), "PA_a2");

  // Malformed input is skipped without ending anything.
  s->on_engine_event(ev::ParticipantUpdate{{info("bad", "mallory")}});
  EXPECT_FALSE(s->get_participant_by_identity("mallory"));
}

TEST(RoomEvents, DataIsAttributedToTheServerStampedSenderOnly) {
  auto s = offline_session();
  s->on_engine_event(ev::ParticipantUpdate{{info("PA_a1", "ann"), info("PA_b1", "ben"), info("PA_c1", "cy")}});
  Listener l(s->dispatcher.register_listener());
  struct Case {
    std::optional<std::string> sid, identity;
    std::optional<std::string> want;
  } cases[] = {
      {"PA_b1", "ann", "ann"},     // the identity wins over the sid
      {"PA_b1", "nobody", "ben"},  // an unknown identity falls back to the sid
      {std::nullopt, std::nullopt, std::nullopt},
      {"PA_zz", "nobody", std::nullopt},
  };
  for (const auto& c : cases) {
    ev::Data d;
    d.participant_sid = c.sid;
    d.participant_identity = c.identity;
    d.payload = "p";
    s->on_engine_event(std::move(d));
    auto got = l.take<room_event::DataReceived>(2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->participant ? std::optional(got->participant->identity()) : std::nullopt, c.want);
  }

  // Encryption state: encrypted, plain, encrypted gives true then false, and stays false.
  for (auto type : {EncryptionType::Gcm, EncryptionType::None, EncryptionType::Gcm}) {
    ev::Data d;
    d.participant_identity = "cy";
    d.encryption_type = type;
    s->on_engine_event(std::move(d));
  }
  std::vector<bool> flips;
  while (auto e = l.take<room_event::ParticipantEncryptionStatusChanged>(500ms)) flips.push_back(e->is_encrypted);
  EXPECT_EQ(flips, (std::vector<bool>{true, false}));

  // Chat from a stranger is dropped; a tone without an identity is kept.
  s->on_engine_event(ev::ChatMessage{"stranger", {}});
  EXPECT_FALSE(l.take<room_event::ChatMessageReceived>(200ms));
  s->on_engine_event(ev::SipDTMF{std::nullopt, 5, "5"});
  auto tone = l.take<room_event::SipDtmfReceived>(2s);
  ASSERT_TRUE(tone);
  EXPECT_FALSE(tone->participant);
  s->on_engine_event(ev::SipDTMF{"stranger", 5, "5"});
  EXPECT_FALSE(l.take<room_event::SipDtmfReceived>(200ms));
}

TEST(RoomEvents, StreamFramesOfRpcStreamsAreNotAnnounced) {
  auto s = offline_session();
  std::vector<std::string> seen;
  RoomStreamHooks hooks;
  hooks.on_header = [&](const auto& h, const auto& who, auto) {
    seen.push_back("header " + h.stream_id() + " " + who);
  };
  hooks.on_chunk = [&](const auto& c, const auto&, auto) { seen.push_back("chunk " + c.stream_id()); };
  hooks.on_trailer = [&](const auto& t, const auto&) { seen.push_back("trailer " + t.stream_id()); };
  hooks.is_rpc_stream = [](const std::string& id) { return id == "rpc-1"; };
  Room(s).set_stream_hooks(hooks);
  Listener l(s->dispatcher.register_listener());
  for (auto [id, topic] : {std::pair{"rpc-1", "lk.rpc_request"}, std::pair{"s-1", "lk.rpc_requestx"}}) {
    ev::DataStreamHeader h;
    h.header.set_stream_id(id);
    h.header.set_topic(topic);
    h.participant_identity = "ann";
    s->on_engine_event(std::move(h));
    ev::DataStreamChunk c;
    c.chunk.set_stream_id(id);
    s->on_engine_event(std::move(c));
    ev::DataStreamTrailer t;
    t.trailer.set_stream_id(id);
    s->on_engine_event(std::move(t));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"header rpc-1 ann", "chunk rpc-1", "trailer rpc-1", "header s-1 ann",
                                            "chunk s-1", "trailer s-1"}));
  EXPECT_EQ(names(l, 3), (Names{"StreamHeaderReceived", "StreamChunkReceived", "StreamTrailerReceived"}));
}

TEST(RoomEvents, SpeakersAreListedQuietestFirst) {
  auto s = offline_session();
  s->on_engine_event(ev::ParticipantUpdate{{info("PA_a1", "ann"), info("PA_b1", "ben"), info("PA_c1", "cy")}});
  Listener l(s->dispatcher.register_listener());
  auto speaker = [](std::string sid, float level, bool active) {
    livekit::SpeakerInfo i;
    i.set_sid(std::move(sid));
    i.set_level(level);
    i.set_active(active);
    return i;
  };
  s->on_engine_event(ev::SpeakersChanged{{speaker("PA_a1", 0.9f, true), speaker("PA_b1", 0.2f, true),
                                          speaker("PA_c1", 0.5f, false), speaker("PA_unknown", 1, true)}});
  auto got = l.take<room_event::ActiveSpeakersChanged>(2s);
  ASSERT_TRUE(got);
  std::vector<std::string> order;
  for (const auto& p : got->speakers) order.push_back(participant_identity(p));
  EXPECT_EQ(order, (std::vector<std::string>{"ben", "ann"}));
  EXPECT_FALSE(s->get_participant_by_identity("cy")->is_speaking());
  EXPECT_FLOAT_EQ(s->get_participant_by_identity("cy")->audio_level(), 0.5f);
}

TEST(RoomEvents, EveryListenerGetsLaterEventsInOneOrderAndAGoneListenerIsDropped) {
  RoomEventDispatcher d(runtime().executor());
  auto a = d.register_listener();
  auto b = d.register_listener();
  d.dispatch(room_event::Reconnecting{});
  auto late = d.register_listener();
  b.reset();
  d.dispatch(room_event::Reconnected{});
  EXPECT_EQ(d.listener_count(), 2u);
  auto next = [](RoomEventReceiver& rx) {
    auto e = rx->try_receive();
    return e ? room_event_name(*e) : std::string("none");
  };
  EXPECT_EQ(next(a), "Reconnecting");
  EXPECT_EQ(next(a), "Reconnected");
  EXPECT_EQ(next(late), "Reconnected");
  EXPECT_EQ(next(late), "none");
  d.clear();
  EXPECT_EQ(d.listener_count(), 0u);
}

}  // namespace
}  // namespace tavix::room_model::test
