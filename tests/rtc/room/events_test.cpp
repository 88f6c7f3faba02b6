// The room's side of engine events, driven without a server: participant
// updates and the order of the events they raise, the attribution of data,
// speakers, and the dispatcher's fan-out to listeners.

#include <gtest/gtest.h>

#include "rtc/room/room_session.hpp"
#include "tavix_test/log_capture.hpp"
#include "tests/support/e2e/room_fixture.hpp"

namespace tavix::room::test {
namespace {

namespace ev = rtc_engine::ev;

// A session with a local participant "me" and no engine: only handlers that
// never reach the server are driven here.
std::shared_ptr<RoomSession> offline_session() {
  // The engine is default-constructed and connects to nothing. The identity "me" matters: an
  // update carrying it is applied to this participant instead of creating a remote one, whatever
  // sid it brings.
  auto s = std::make_shared<RoomSession>(runtime().executor(), rtc_engine::RtcEngine{}, test_options());
  s->local = std::make_shared<ParticipantInner>(true);
  s->local->sid = "PA_me";
  s->local->identity = "me";
  s->local->session = s;
  return s;
}

// The state defaults to ACTIVE, which is why a first record raises ParticipantActive right after
// ParticipantConnected. Real-looking sids start with "PA_"; a record with the sid "bad" is skipped
// in the first test.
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
  // Polls for at most about a second (100 times 10 ms) and then returns whatever is there, fewer
  // or more than `n`. Callers compare the whole list, so a missing event and a surplus one already
  // queued both fail.
  for (int i = 0; i < 100 && l.names().size() < n; ++i) std::this_thread::sleep_for(10ms);
  return l.names();
}

using Names = std::vector<std::string>;

TEST(RoomEvents, ParticipantUpdatesRaiseTheirEventsInOrder) {
  auto s = offline_session();
  // Registered before the first update, because a listener gets no events dispatched before it
  // existed.
  Listener l(s->dispatcher.register_listener());

  auto first = info("PA_a1", "ann");
  *first.add_tracks() = track("TR_v");
  *first.add_tracks() = track("TR_w");
  // One record yields four events: the participant is announced before its tracks, so a listener
  // can already look up the owner when TrackPublished arrives.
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
  // One update with three records. Ann's gives four events: name, attributes, TR_v muted, and TR_w
  // unpublished because the record no longer lists it. The local record gives the metadata change,
  // the ghost nothing, and a single ParticipantsUpdated closes the batch. With the four from
  // before that makes ten.
  s->on_engine_event(
      ev::ParticipantUpdate{{second, me, info("PA_ghost", "ghost", livekit::ParticipantInfo_State_DISCONNECTED)}});
  EXPECT_EQ(names(l, 10), (Names{"ParticipantConnected", "ParticipantActive", "TrackPublished", "TrackPublished",
                                 "ParticipantNameChanged", "ParticipantAttributesChanged", "TrackMuted",
                                 "TrackUnpublished", "ParticipantMetadataChanged", "ParticipantsUpdated"}));
  // Zero wait, since names() has already seen the event. Taking it removes it from the listener,
  // leaving nine, and the offset of 9 further down depends on that.
  auto updated = l.take<room_event::ParticipantsUpdated>(0ms);
  ASSERT_TRUE(updated);
  // Ann and the local participant, in the order of the records; the ghost is not counted as
  // updated.
  ASSERT_EQ(updated->participants.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<LocalParticipant>(updated->participants[1]));
  // The local participant was matched by identity, so its sid was replaced in place.
  EXPECT_EQ(LocalParticipant(s->local).sid(), "PA_me_new");
  EXPECT_EQ(s->remote.size(), 1u) << "neither the local participant nor the ghost became remote";

  // The same identity under a new sid is a new participant: the old one goes first.
  auto rejoined = info("PA_a2", "ann");
  s->on_engine_event(ev::ParticipantUpdate{{rejoined}});
  // Nine events are left and four more are expected, hence 13. There is one TrackUnpublished
  // because TR_w had already gone with the second update and only TR_v remained under the old sid.
  auto all = names(l, 13);
  EXPECT_EQ(Names(all.begin() + 9, all.end()),  // ParticipantsUpdated was taken out above
            (Names{"TrackUnpublished", "ParticipantDisconnected", "ParticipantConnected", "ParticipantActive"}));
  // The identity must now lead to the new participant; a removal that ran after the insertion
  // could have wiped the fresh entry.
  EXPECT_EQ(s->get_participant_by_identity("ann")->sid(), "PA_a2");

  // Malformed input is skipped without ending anything.
  s->on_engine_event(ev::ParticipantUpdate{{info("bad", "mallory")}});
  EXPECT_FALSE(s->get_participant_by_identity("mallory"));
}

TEST(RoomEvents, DataIsAttributedToTheServerStampedSenderOnly) {
  auto s = offline_session();
  // The three join before the listener is registered, so their connection events are not in its
  // queue.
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
  // The last two cases still expect an event: data whose sender cannot be found is delivered
  // without a participant, not dropped. For {"PA_b1", "nobody"} the identity lookup fails, the sid
  // finds ben, and ben is the answer.
  for (const auto& c : cases) {
    ev::Data d;
    d.participant_sid = c.sid;
    d.participant_identity = c.identity;
    d.payload = "p";
    s->on_engine_event(std::move(d));
    auto got = l.take<room_event::DataReceived>(2s);
    ASSERT_TRUE(got);
    // Both sides are optionals, so an absent participant compares equal to a nullopt in the table
    // instead of being dereferenced.
    EXPECT_EQ(got->participant ? std::optional(got->participant->identity()) : std::nullopt, c.want);
  }

  // Data alone never makes a participant without publications encrypted
  // (the encryption status is covered in its own test below).
  for (auto type : {EncryptionType::Gcm, EncryptionType::None, EncryptionType::Gcm}) {
    ev::Data d;
    d.participant_identity = "cy";
    d.encryption_type = type;
    s->on_engine_event(std::move(d));
  }
  // Cy starts out unencrypted and has no publications, so none of the three packets changes the
  // status and there is no flip to announce. Proving an absence costs the full 300 ms.
  EXPECT_FALSE(l.take<room_event::ParticipantEncryptionStatusChanged>(300ms));
  EXPECT_FALSE(s->get_participant_by_identity("cy")->is_encrypted());

  // Chat from a stranger is dropped; a tone without an identity is kept.
  s->on_engine_event(ev::ChatMessage{"stranger", {}});
  EXPECT_FALSE(l.take<room_event::ChatMessageReceived>(200ms));
  s->on_engine_event(ev::SipDTMF{std::nullopt, 5, "5"});
  auto tone = l.take<room_event::SipDtmfReceived>(2s);
  ASSERT_TRUE(tone);
  EXPECT_FALSE(tone->participant);
  // Unlike the tone above, this one names a sender. A name that matches nobody drops the event,
  // while no name at all lets it through with an empty participant.
  s->on_engine_event(ev::SipDTMF{"stranger", 5, "5"});
  EXPECT_FALSE(l.take<room_event::SipDtmfReceived>(200ms));
}

TEST(RoomEvents, StreamFramesOfRpcStreamsAreNotAnnounced) {
  auto s = offline_session();
  // The hooks append here by reference, and the vector is read below with no wait and no lock. The
  // test therefore relies on the hooks running on the calling thread before on_engine_event
  // returns.
  std::vector<std::string> seen;
  RoomStreamHooks hooks;
  hooks.on_header = [&](const auto& h, const auto& who, auto) {
    seen.push_back("header " + h.stream_id() + " " + who);
  };
  hooks.on_chunk = [&](const auto& c, const auto&, auto) { seen.push_back("chunk " + c.stream_id()); };
  hooks.on_trailer = [&](const auto& t, const auto&) { seen.push_back("trailer " + t.stream_id()); };
  // Chunks and trailers carry just a stream id in this test, so this predicate is what tells the
  // session that they belong to an RPC stream.
  hooks.is_rpc_stream = [](const std::string& id) { return id == "rpc-1"; };
  Room(s).set_stream_hooks(hooks);
  Listener l(s->dispatcher.register_listener());
  // The second topic is the first plus one letter: a prefix match on the topic would wrongly
  // silence "s-1". The RPC stream goes first, so any announcement leaking from it would stand
  // ahead of the three expected names.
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
  // The hooks see both streams in full; being an RPC stream suppresses the room events, not the
  // hooks.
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
  // Of the four, cy is inactive and PA_unknown matches no participant, so both are left out. Ben
  // at 0.2 then comes before ann at 0.9, although the server listed ann first.
  s->on_engine_event(ev::SpeakersChanged{{speaker("PA_a1", 0.9f, true), speaker("PA_b1", 0.2f, true),
                                          speaker("PA_c1", 0.5f, false), speaker("PA_unknown", 1, true)}});
  auto got = l.take<room_event::ActiveSpeakersChanged>(2s);
  ASSERT_TRUE(got);
  std::vector<std::string> order;
  for (const auto& p : got->speakers) order.push_back(participant_identity(p));
  EXPECT_EQ(order, (std::vector<std::string>{"ben", "ann"}));
  // Being left out of the list does not mean being ignored: cy's level of 0.5 is still stored,
  // with the speaking flag off.
  EXPECT_FALSE(s->get_participant_by_identity("cy")->is_speaking());
  EXPECT_FLOAT_EQ(s->get_participant_by_identity("cy")->audio_level(), 0.5f);
}

TEST(RoomEvents, EveryListenerGetsLaterEventsInOneOrderAndAGoneListenerIsDropped) {
  RoomEventDispatcher d(runtime().executor());
  auto a = d.register_listener();
  auto b = d.register_listener();
  // Goes to a and b; `late` registers afterwards and must not have it replayed.
  d.dispatch(room_event::Reconnecting{});
  auto late = d.register_listener();
  b.reset();
  d.dispatch(room_event::Reconnected{});
  // Three receivers were registered and b was reset. The count is read after another dispatch, so
  // the test does not settle whether the reset or that dispatch removes the entry.
  EXPECT_EQ(d.listener_count(), 2u);
  // try_receive does not wait, so the checks below also require that dispatch has queued the event
  // by the time it returns.
  auto next = [](RoomEventReceiver& rx) {
    auto e = rx->try_receive();
    return e ? room_event_name(*e) : std::string("none");
  };
  EXPECT_EQ(next(a), "Reconnecting");
  EXPECT_EQ(next(a), "Reconnected");
  EXPECT_EQ(next(late), "Reconnected");
  EXPECT_EQ(next(late), "none");
  // Drops the listeners although a and late still hold their receivers.
  d.clear();
  EXPECT_EQ(d.listener_count(), 0u);
}

livekit::TrackInfo encrypted_track(std::string sid, bool encrypted) {
  auto t = track(std::move(sid));
  t.set_encryption(encrypted ? livekit::Encryption_Type_GCM : livekit::Encryption_Type_NONE);
  return t;
}

TEST(RoomEvents, ParticipantsKeepTheServersFactsWithUnknownCodesReadLeniently) {
  // The inputs are plain ints so that the table can hold codes the protocol's enums do not define,
  // such as kind 5 or state 9.
  struct Case {
    const char* name;
    int kind;
    std::vector<int> details;
    int state;
    int reason;
    ParticipantKind want_kind;
    std::vector<livekit::ParticipantInfo_KindDetail> want_details;
    ParticipantState want_state;
    DisconnectReason want_reason;
  } cases[] = {
      {"standard", 0, {}, 2, 0, ParticipantKind::Standard, {}, ParticipantState::Active, livekit::UNKNOWN_REASON},
      {"agent with details",
       4,
       {0, 1},
       1,
       0,
       ParticipantKind::Agent,
       {livekit::ParticipantInfo_KindDetail_CLOUD_AGENT, livekit::ParticipantInfo_KindDetail_FORWARDED},
       ParticipantState::Joined,
       livekit::UNKNOWN_REASON},
      // The protocol's 7 and 8 have compact codes of their own.
      {"connector",
       7,
       {2},
       2,
       0,
       ParticipantKind::Connector,
       {livekit::ParticipantInfo_KindDetail_CONNECTOR_WHATSAPP},
       ParticipantState::Active,
       livekit::UNKNOWN_REASON},
      {"bridge",
       8,
       {4},
       2,
       0,
       ParticipantKind::Bridge,
       {livekit::ParticipantInfo_KindDetail_BRIDGE_RTSP},
       ParticipantState::Active,
       livekit::UNKNOWN_REASON},
      // Unknown kinds read as standard, unknown details are dropped in place,
      // an unknown state as joining and an unknown reason as none.
      {"unknown codes",
       5,
       {99, 3, -1},
       9,
       77,
       ParticipantKind::Standard,
       {livekit::ParticipantInfo_KindDetail_CONNECTOR_TWILIO},
       ParticipantState::Joining,
       livekit::UNKNOWN_REASON},
      {"a reason kept", 3, {}, 2, 15, ParticipantKind::Sip, {}, ParticipantState::Active, livekit::MEDIA_FAILURE},
  };
  // One session serves all cases. The counter gives each its own sid and identity, so no case
  // updates a participant left by an earlier one.
  auto s = offline_session();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = info("PA_f" + std::to_string(n), "facts" + std::to_string(n));
    // Raised before the fields below use it: the first case has the sid PA_f0 but client protocol
    // 1 and a join time ending in 124. The protocol is thus never 0, which an unset field would
    // also read as.
    ++n;
    p.set_kind(static_cast<livekit::ParticipantInfo_Kind>(c.kind));
    // Added through the underlying integer field, so that 99 and -1 are stored as they stand and
    // reach the session's own filtering. From {99, 3, -1} only the 3 survives.
    for (int d : c.details) p.mutable_kind_details()->Add(d);
    p.set_state(static_cast<livekit::ParticipantInfo_State>(c.state));
    p.set_disconnect_reason(static_cast<livekit::DisconnectReason>(c.reason));
    p.set_joined_at_ms(1700000000123 + n);
    p.set_client_protocol(n);
    // Created from the first record, then the same facts from an update
    // over a record that said otherwise.
    auto before = p;
    // Kind, join time, protocol and reason get values that no case expects, so a field the second
    // record fails to overwrite shows up. The state is ACTIVE so that the participant exists
    // before the real record arrives.
    before.set_kind(livekit::ParticipantInfo_Kind_EGRESS);
    before.clear_kind_details();
    before.set_joined_at_ms(1);
    before.set_client_protocol(99);
    before.set_state(livekit::ParticipantInfo_State_ACTIVE);
    before.set_disconnect_reason(livekit::ROOM_DELETED);
    for (const auto& record : {before, p}) s->on_engine_event(ev::ParticipantUpdate{{record}});
    auto got = s->get_participant_by_identity(p.identity());
    if (c.want_state == ParticipantState::Joining && !got) continue;
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind(), c.want_kind);
    EXPECT_EQ(got->kind_details(), c.want_details);
    EXPECT_EQ(got->state(), c.want_state);
    EXPECT_EQ(got->disconnect_reason(), c.want_reason);
    EXPECT_EQ(got->joined_at_ms(), p.joined_at_ms());
    EXPECT_EQ(got->client_protocol(), n);
  }
  // The local participant keeps the same facts from its own records.
  auto me = info("PA_me", "me");
  me.set_kind(livekit::ParticipantInfo_Kind_BRIDGE);
  me.set_joined_at_ms(42);
  me.set_client_protocol(16);
  // The sid is the one the session already has, so this changes facts on the existing local
  // participant; the handle below reads them from the same inner object.
  s->on_engine_event(ev::ParticipantUpdate{{me}});
  LocalParticipant lp(s->local);
  EXPECT_EQ(lp.kind(), ParticipantKind::Bridge);
  EXPECT_EQ(lp.joined_at_ms(), 42);
  EXPECT_EQ(lp.client_protocol(), 16);
}

// A participant counts as encrypted only while it has publications, all of
// them encrypted, and none of its data so far came in the clear.
TEST(RoomEvents, AParticipantIsEncryptedOnlyWithPublicationsThatAllAreAndNoDataInTheClear) {
  struct Step {
    // The list is the complete set of publications, so a shorter one unpublishes the rest. Nullopt
    // and an empty vector differ: the first sends no update, the second sends one that removes
    // every track.
    std::optional<std::vector<bool>> tracks;  // a participant update with these publications
    std::optional<EncryptionType> data;       // a data packet of this encryption
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Counted from an unencrypted start. In "then data in the clear, for good" the first track
    // gives true and the clear packet false; the later encrypted packet and second encrypted track
    // add nothing, because clear data is not forgotten.
    std::vector<bool> flips;  // the status events raised, in order
    bool encrypted;
  } cases[] = {
      {"no publications, encrypted data", {{std::nullopt, EncryptionType::Gcm}}, {}, false},
      {"one encrypted publication", {{std::vector{true}, std::nullopt}}, {true}, true},
      {"then encrypted data", {{std::vector{true}, std::nullopt}, {std::nullopt, EncryptionType::Gcm}}, {true}, true},
      {"then data in the clear, for good",
       {{std::vector{true}, std::nullopt},
        {std::nullopt, EncryptionType::None},
        {std::nullopt, EncryptionType::Gcm},
        {std::vector{true, true}, std::nullopt}},
       {true, false},
       false},
      {"one of two in the clear", {{std::vector{true, false}, std::nullopt}}, {}, false},
      {"the clear one unpublished",
       {{std::vector{true, false}, std::nullopt}, {std::vector{true}, std::nullopt}},
       {true},
       true},
      {"every publication gone",
       {{std::vector{true}, std::nullopt}, {std::vector<bool>{}, std::nullopt}},
       {true, false},
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session for each case, so clear data or publications from one case cannot weigh on
    // the next.
    auto s = offline_session();
    Listener l(s->dispatcher.register_listener());
    const std::string sid = "PA_e" + std::to_string(n), identity = "enc" + std::to_string(n);
    ++n;
    // The participant joins without tracks first, so a step that sends data alone has somebody to
    // attribute it to.
    s->on_engine_event(ev::ParticipantUpdate{{info(sid, identity)}});
    for (const auto& step : c.steps) {
      if (step.tracks) {
        auto p = info(sid, identity);
        // The sid comes from the index, so a track keeps it from step to step: {true, false}
        // followed by {true} keeps TR_0 and unpublishes TR_1. The case with one of two in the
        // clear expects no flip at all, so the status must be judged after the whole record, not
        // after TR_0 alone.
        for (std::size_t i = 0; i < step.tracks->size(); ++i)
          *p.add_tracks() = encrypted_track("TR_" + std::to_string(i), (*step.tracks)[i]);
        s->on_engine_event(ev::ParticipantUpdate{{p}});
      }
      if (step.data) {
        ev::Data d;
        d.participant_identity = identity;
        d.encryption_type = *step.data;
        s->on_engine_event(std::move(d));
      }
    }
    // The loop ends at the first 300 ms without an event, so a surplus flip is collected too and
    // fails the comparison.
    std::vector<bool> flips;
    while (auto e = l.take<room_event::ParticipantEncryptionStatusChanged>(300ms)) flips.push_back(e->is_encrypted);
    EXPECT_EQ(flips, c.flips);
    EXPECT_EQ(s->get_participant_by_identity(identity)->is_encrypted(), c.encrypted);
  }
}

// The server's requests about this client's own tracks that cannot be
// applied say why in the log and change nothing.
TEST(RoomEvents, MuteAndDynacastRequestsThatCannotBeAppliedAreLoggedAndIgnored) {
  auto s = offline_session();
  // Puts a publication straight into the local participant's map, as no server is there to accept
  // a publish. The key must equal the sid in its info, because requests find the publication by
  // sid.
  auto add_local = [&](MediaKind kind, const std::string& sid) {
    auto pub = std::make_shared<LocalPublicationInner>();
    pub->info.set_sid(sid);
    pub->track = detached_local_track(kind, sid, sid);
    pub->participant = s->local;
    s->local->local_publications[sid] = pub;
  };
  add_local(MediaKind::Audio, "TR_mic");
  add_local(MediaKind::Video, "TR_screen");  // VP8 by its default options; never got a sender

  auto quality = [](livekit::VideoQuality q, bool on) {
    livekit::SubscribedQuality out;
    out.set_quality(q);
    out.set_enabled(on);
    return out;
  };
  // The two legacy qualities are always filled in; whether codecs are present decides the form
  // that gets used. With an empty codec list the log shows the legacy [Low=true, High=false].
  auto update = [&](std::string sid, std::vector<std::pair<std::string, bool>> codecs) {
    livekit::SubscribedQualityUpdate u;
    u.set_track_sid(std::move(sid));
    *u.add_subscribed_qualities() = quality(livekit::LOW, true);
    *u.add_subscribed_qualities() = quality(livekit::HIGH, false);
    // Each codec gets Medium as given plus the undefined quality 7, switched on. {"H264", false}
    // is logged as H264:[Medium=false, High=true], so the unknown code reads as High.
    for (const auto& [codec, on] : codecs) {
      auto* c = u.add_subscribed_codecs();
      c->set_codec(codec);
      *c->add_qualities() = quality(livekit::MEDIUM, on);
      *c->add_qualities() = quality(static_cast<livekit::VideoQuality>(7), true);
    }
    return u;
  };
  struct Case {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> logged;  // in order, each a part of one line
  };
  // The actions are stored and run later, in this order. "dynacast off" has to stay ahead of the
  // other dynacast cases, since the option is not switched off again once they begin. An empty
  // `logged` means that no line may appear.
  const std::vector<Case> cases = {
      {"mute with a bad sid",
       [&] {
         s->on_engine_event(ev::TrackMuted{"mic", true});
       },
       {"WARN livekit::room Invalid track sid in mute request: mic"}},
      {"mute of a track not published",
       [&] {
         s->on_engine_event(ev::TrackMuted{"TR_gone", false});
       },
       {"WARN livekit::room Track not found in mute request: TR_gone"}},
      {"dynacast off", [&] { s->on_engine_event(ev::SubscribedQualityUpdate{update("TR_screen", {})}); }, {}},
      {"dynacast with a bad sid",
       [&] { s->on_engine_event(ev::SubscribedQualityUpdate{update("screen", {})}); },
       {"WARN livekit::room dynacast: invalid track sid in subscribed quality update: screen"}},
      {"dynacast for no publication",
       [&] { s->on_engine_event(ev::SubscribedQualityUpdate{update("TR_gone", {})}); },
       {"WARN livekit::room dynacast: local track publication not found for sid TR_gone"}},
      {"dynacast for audio",
       [&] { s->on_engine_event(ev::SubscribedQualityUpdate{update("TR_mic", {})}); },
       {"DEBUG livekit::room dynacast: track TR_mic is not a local video track, ignoring quality update"}},
      {"dynacast, legacy form",
       [&] { s->on_engine_event(ev::SubscribedQualityUpdate{update("TR_screen", {})}); },
       {"INFO livekit::room dynacast: SFU quality update for TR_screen (legacy): [Low=true, High=false]",
        "ERROR livekit::room dynacast: failed to set publishing layers for TR_screen: room failure: cannot set "
        "publishing layers: no transceiver"}},
      {"dynacast, the publication's codec among others",
       [&] {
         // The codec is looked up as 'vp8' and the server says "VP8". No fallback warning is
         // listed, and the line count must match, so the comparison has to ignore case. Reaching
         // the publishing-layers error shows that the request got as far as the absent sender.
         s->on_engine_event(ev::SubscribedQualityUpdate{update("TR_screen", {{"H264", false}, {"VP8", true}})});
       },
       {"INFO livekit::room dynacast: SFU quality update for TR_screen: subscribed_codecs=\"H264:[Medium=false, "
        "High=true]; VP8:[Medium=true, High=true]\", looking for codec 'vp8'",
        "ERROR livekit::room dynacast: failed to set publishing layers"}},
      {"dynacast, the publication's codec missing",
       [&] {
         // Neither codec is vp8, so a warning precedes the fallback to the first entry, vp9, which
         // then ends in the same error.
         s->on_engine_event(ev::SubscribedQualityUpdate{update("TR_screen", {{"vp9", true}, {"av1", true}})});
       },
       {"looking for codec 'vp8'",
        "WARN livekit::room dynacast: codec 'vp8' not found in subscribed_codecs, falling back to first",
        "ERROR livekit::room dynacast: failed to set publishing layers"}},
  };
  // Debug level is needed because the audio case logs its refusal at DEBUG.
  tavix::test::LogCapture log(logging::LevelFilter::debug);
  bool dynacast_on = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Turns dynacast on once, at the first case whose name starts with "dynacast" other than
    // "dynacast off". The case names therefore steer the test: renaming one can change which
    // option it runs under.
    if (std::string(c.name) != "dynacast off" && !dynacast_on && std::string(c.name).rfind("dynacast", 0) == 0) {
      s->options.dynacast = true;
      dynacast_on = true;
    }
    // Lines of the previous case would otherwise be counted in this one.
    log.clear();
    c.act();
    std::vector<std::string> lines;
    // Keeps the room's own targets, so that lines logged by other parts meanwhile do not upset the
    // count.
    for (const auto& line : log.lines())
      if (line.target == "livekit::room" || line.target.rfind("livekit::room::track", 0) == 0)
        lines.push_back(line.text());
    // Must stay an ASSERT: the loop below indexes both vectors by the same i and relies on equal
    // sizes.
    ASSERT_EQ(lines.size(), c.logged.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(c.logged[i]), std::string::npos) << lines[i];
  }
  // The mute requests named "mic" and "TR_gone"; neither may have been taken for the real
  // microphone track.
  EXPECT_FALSE(LocalParticipant(s->local).get_track_publication("TR_mic")->is_muted());
}

}  // namespace
}  // namespace tavix::room::test
