// The topic state on an injected clock: the push-to-talk floor and its two
// safety limits, the per-sender limits, the remote-session table, and the
// decision what a received message asks of this participant.
#include "ai_chat/topic_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavix_test/log_capture.hpp"

namespace tavix::ai_chat::topic {
namespace {

using namespace std::chrono_literals;
using K = AiChatIgnoreReason::Kind;

// 1000 s past the clock's zero, so no moment in these tests equals a default-constructed MonoTime.
const MonoTime t0 = MonoTime{} + 1000s;

TEST(TopicFloor, ClaimsReleasesAndTheTwoSafetyLimits) {
  TopicState s;
  EXPECT_TRUE(s.claim("bob", t0).granted);
  auto refused = s.claim("carol", t0 + 1s);
  EXPECT_FALSE(refused.granted);
  EXPECT_EQ(refused.holder, "bob");
  EXPECT_FALSE(s.release("carol"));
  EXPECT_EQ(s.holder(), "bob");

  // Audio keeps the heartbeat fresh; the claim limit still ends it at 60 s.
  for (auto t = 1s; t < 60s; t += 1s) {
    // The audio is refreshed before each check, so its age is 0 whenever expire looks.
    s.heartbeat("bob", t0 + t);
    EXPECT_EQ(s.expire(t0 + t), std::nullopt) << t.count();
  }
  // At the next check the audio is only 1 s old, so nothing but the age of the claim can end it.
  // The limit is inclusive: exactly 60 s is enough.
  s.heartbeat("bob", t0 + 59s);
  EXPECT_EQ(s.expire(t0 + 60s), "bob");
  EXPECT_EQ(s.holder(), std::nullopt);

  // A renewed claim restarts the 60 s but keeps the heartbeat.
  ASSERT_TRUE(s.claim("bob", t0 + 100s).granted);
  s.heartbeat("bob", t0 + 103s);
  ASSERT_TRUE(s.claim("bob", t0 + 104s).granted);
  // The last audio was at 103 s, so the floor ends at 108 s. Had the renewal at 104 s counted as
  // audio, bob would have kept it until 109 s.
  EXPECT_EQ(s.expire(t0 + 107999ms), std::nullopt);
  EXPECT_EQ(s.expire(t0 + 108s), "bob") << "5 s after the last audio";

  // A heartbeat of someone else keeps nothing alive.
  ASSERT_TRUE(s.claim("bob", t0 + 200s).granted);
  // Bob sent no audio after claiming, so his 5 s run from the claim at 200 s. Were carol's
  // heartbeat counted, the age at 205 s would be only 1 s.
  s.heartbeat("carol", t0 + 204s);
  EXPECT_EQ(s.expire(t0 + 205s), "bob");

  EXPECT_TRUE(s.claim("dave", t0 + 300s).granted);
  EXPECT_TRUE(s.release("dave"));
  // A release succeeds only for the current holder, so repeating it on the now free floor returns
  // false.
  EXPECT_FALSE(s.release("dave"));
}

TEST(TopicLimits, EachLimitCountsPerSenderOverASlidingMinute) {
  struct Row {
    const char* name;
    std::size_t limit;
    // The three limiters have the same signature, so one loop body can drive each of them through
    // this pointer.
    bool (TopicState::*allow)(const std::string&, MonoTime);
    const char* warning;
  };
  for (const Row& row : {
           Row{"start/stop", 5, &TopicState::allow_start_stop, "ai_chat: rate-limited start/stop requests from 'bob'"},
           Row{"claims", 30, &TopicState::allow_claim, "ai_chat: rate-limited push-to-talk claims from 'bob'"},
           Row{"typed", 20, &TopicState::allow_typed_turn, "ai_chat: rate-limited typed turns from 'bob'"},
       }) {
    SCOPED_TRACE(row.name);
    TopicState s;
    test::LogCapture logs;
    // The passes are 1 s apart. With the largest limit, 30, the last falls at 29 s, so the refusal
    // at 30 s still comes later in time.
    for (std::size_t i = 0; i < row.limit; ++i) EXPECT_TRUE((s.*row.allow)("bob", t0 + std::chrono::seconds(i)));
    EXPECT_FALSE((s.*row.allow)("bob", t0 + 30s));
    EXPECT_TRUE(logs.contains(row.warning));
    EXPECT_TRUE((s.*row.allow)("carol", t0 + 30s)) << "another sender has a limit of its own";
    // A refusal uses nothing: the oldest pass leaves at 60 s and one more fits.
    EXPECT_FALSE((s.*row.allow)("bob", t0 + 59999ms));
    // The pass made at t0 is now exactly 60 s old and no longer counts, while the one from 1 s
    // still does. That frees a single place, which this call takes, and the next call at the same
    // moment is refused.
    EXPECT_TRUE((s.*row.allow)("bob", t0 + 60s));
    EXPECT_FALSE((s.*row.allow)("bob", t0 + 60s));
    s.reset();
    EXPECT_TRUE((s.*row.allow)("bob", t0 + 60s)) << "a join forgets every limit";
  }
}

TEST(TopicRemoteSessions, UpsertSweepAndRemoveByOwner) {
  TopicState s;
  // The keys a and b share an owner, a and c a window number, so a lookup or removal that used
  // just one half of the key would hit the wrong entry.
  const WindowKey a{7, "alice"}, b{8, "alice"}, c{7, "carol"};
  body::State live;
  live.active = true;
  live.seconds_left = 290;
  body::State ended_stopped;
  ended_stopped.error = "stopped";

  s.upsert(a, live, t0);
  s.upsert(b, ended_stopped, t0);
  s.upsert(c, live, t0 + 10s);
  ASSERT_TRUE(s.remote_session_entry(a));
  EXPECT_EQ(s.remote_session_entry(a)->state.seconds_left, 290u);
  ASSERT_TRUE(s.remote_session_entry(b)) << "an inactive state with an error is kept";

  // This also takes a out of the table before the sweeps below, which leaves b as the only entry
  // old enough to go.
  s.upsert(a, body::State{}, t0 + 1s);
  EXPECT_FALSE(s.remote_session_entry(a)) << "inactive without error removes at once";

  EXPECT_TRUE(s.sweep(t0 + 14999ms).empty());
  // An entry goes once its last update is 15 s old. Here b, from t0, is exactly that old, while c,
  // from 10 s, has only 5 s behind it. The result lists the keys removed.
  EXPECT_EQ(s.sweep(t0 + 15s), (std::vector<WindowKey>{b}));
  EXPECT_TRUE(s.remote_session_entry(c));

  // Back in the table under the same window number as c, a shows that removal goes by owner alone.
  s.upsert(a, live, t0 + 20s);
  EXPECT_EQ(s.remove_by_owner("carol"), (std::vector<WindowKey>{c}));
  EXPECT_TRUE(s.remote_session_entry(a));
  s.reset();
  EXPECT_FALSE(s.remote_session_entry(a));
}

TEST(TopicRemoteSessions, PagePayloadsLeaveAbsentKeysOut) {
  body::State st;
  st.active = true;
  st.active_speaker = "bob";
  // The comparison is on the dumped text, so the order of the keys is checked too. Unset fields
  // have no key at all, not a null.
  EXPECT_EQ(remote_state_json({7, "alice"}, st).dump(),
            R"({"windowId":7,"ownerIdentity":"alice","active":true,"activeSpeaker":"bob"})");
  st.started_by = "carol";
  st.seconds_left = 12;
  st.error = "busy";
  EXPECT_EQ(remote_state_json({7, "alice"}, st).dump(),
            R"({"windowId":7,"ownerIdentity":"alice","active":true,"startedBy":"carol","secondsLeft":12,)"
            R"("activeSpeaker":"bob","error":"busy"})");
  EXPECT_EQ(inactive_state_json({7, "alice"}).dump(), R"({"windowId":7,"ownerIdentity":"alice","active":false})");
  EXPECT_EQ(remote_transcript_json({7, "alice"}, {"assistant", "hi", true}).dump(),
            R"({"windowId":7,"ownerIdentity":"alice","role":"assistant","text":"hi","final":true})");
}

// The defaults describe window 7 of alice in version 1, so a row spells out only what differs from
// that.
AiChatTopicMessage msg(Body b, std::string owner = "alice", std::uint32_t window = 7, std::uint8_t v = 1) {
  return {v, {window, std::move(owner)}, std::move(b)};
}

TEST(TopicDecision, WhatEachMessageAsksOfTheOwner) {
  body::State state;
  state.active = true;
  struct Row {
    const char* name;
    AiChatTopicMessage m;
    std::string sender;
    // Empty means this participant is in no room. Nobody can then be the owner, and a start is
    // ignored as NotTheOwner.
    std::optional<std::string> local;
    // While a session is still connecting, live is empty and active already holds its window. A
    // stop is matched against active and a claim against live, so with {} and 7 the stop gives
    // StopSession{7} but the claim WrongWindow.
    std::optional<std::uint32_t> live, active;
    AiChatTopicAction expected;
  };
  // The second field of GrantFloor is filled for a remote sender and empty for the local one. The
  // second field of an ignore reason is filled only along with Unauthorized.
  const std::vector<Row> rows = {
      {"start", msg(body::StartRequest{}), "bob", "alice", {}, {}, action::StartSession{"bob", 7}},
      {"start for another owner",
       msg(body::StartRequest{}, "zed"),
       "bob",
       "alice",
       {},
       {},
       action::Ignore{{K::NotTheOwner, {}}}},
      {"start outside a room", msg(body::StartRequest{}), "bob", {}, {}, {}, action::Ignore{{K::NotTheOwner, {}}}},
      {"stop while connecting", msg(body::StopRequest{}), "bob", "alice", {}, 7u, action::StopSession{7}},
      {"stop on another window", msg(body::StopRequest{}), "bob", "alice", 8u, 8u,
       action::Ignore{{K::WrongWindow, {}}}},
      {"claim while connecting", msg(body::PttStart{}), "bob", "alice", {}, 7u, action::Ignore{{K::WrongWindow, {}}}},
      {"remote claim", msg(body::PttStart{}), "bob", "alice", 7u, 7u, action::GrantFloor{"bob", "bob", 7}},
      {"own claim", msg(body::PttStart{}), "alice", "alice", 7u, 7u, action::GrantFloor{"alice", {}, 7}},
      {"claim with empty sender", msg(body::PttStart{}), "", "alice", 7u, 7u,
       action::Ignore{{K::Unauthorized, AiChatRejectReason::NotSelf}}},
      {"end by a non-holder", msg(body::PttEnd{}), "bob", "alice", 7u, 7u, action::Ignore{{K::NotTheHolder, {}}}},
      {"typed turn", msg(body::SendText{"hi"}), "bob", "alice", 7u, 7u, action::SubmitText{"bob", "hi", 7}},
      {"typed turn, no live session",
       msg(body::SendText{"hi"}),
       "bob",
       "alice",
       {},
       {},
       action::Ignore{{K::WrongWindow, {}}}},
      {"version 2",
       msg(body::StartRequest{}, "alice", 7, 2),
       "bob",
       "alice",
       {},
       {},
       action::Ignore{{K::Unauthorized, AiChatRejectReason::UnsupportedVersion}}},
      {"state from its owner", msg(state, "carol"), "carol", "alice", {}, {}, action::RemoteState{{7, "carol"}, state}},
      {"state for someone else's window",
       msg(state, "carol"),
       "bob",
       "alice",
       {},
       {},
       action::Ignore{{K::Unauthorized, AiChatRejectReason::NotWindowOwner}}},
      {"own echo", msg(state, "alice"), "alice", "alice", {}, {}, action::Ignore{{K::OwnEcho, {}}}},
      {"transcript",
       msg(body::Transcript{"assistant", "hi", false}, "carol"),
       "carol",
       "alice",
       {},
       {},
       action::RemoteTranscript{{7, "carol"}, {"assistant", "hi", false}}},
      {"transcript echo",
       msg(body::Transcript{"user", "x", true}, "alice"),
       "alice",
       "alice",
       {},
       {},
       action::Ignore{{K::OwnEcho, {}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new state for each row keeps floors and used limits from leaking into the next. It also
    // means that "end by a non-holder" runs with no holder at all.
    TopicState s;
    auto got = handle_owner_request(s, {row.m, row.sender, row.local, row.live, row.active, t0});
    // The index tells which alternative came back. If it is the expected one, the difference lies
    // in the fields.
    EXPECT_TRUE(got == row.expected) << "action index " << got.index();
  }
}

TEST(TopicDecision, FloorAndLimitsAcrossMessages) {
  TopicState s;
  // Every call works on the same state, so the order of the steps below matters. Window 7 is both
  // live and active, which makes any other number a wrong window.
  auto decide = [&](Body b, const std::string& sender, MonoTime now, std::uint32_t window = 7) {
    return handle_owner_request(s, {msg(std::move(b), "alice", window), sender, "alice", 7u, 7u, now});
  };
  auto expect = [](const AiChatTopicAction& got, const AiChatTopicAction& want, const char* note) {
    EXPECT_TRUE(got == want) << note << ": action index " << got.index();
  };
  expect(decide(body::PttStart{}, "bob", t0), action::GrantFloor{"bob", "bob", 7}, "a free floor");
  // The refusal names the holder, bob, not carol who asked.
  expect(decide(body::PttStart{}, "carol", t0), action::RefuseFloor{"bob", 7}, "held by bob");
  expect(decide(body::PttStart{}, "bob", t0 + 1s), action::GrantFloor{"bob", "bob", 7}, "the holder's renewed claim");
  expect(decide(body::PttEnd{}, "carol", t0), action::Ignore{{K::NotTheHolder, {}}}, "not the holder");
  expect(decide(body::PttEnd{}, "bob", t0), action::ReleaseFloor{"bob", 7}, "the holder");
  // Deciding on the end message has already freed the floor in the state. Frank's claim at the end
  // relies on this, since a held floor would be refused.
  EXPECT_EQ(s.holder(), std::nullopt);

  // Start/stop share one limit, used before the window check; the claim
  // limit only after it.
  for (int i = 0; i < 4; ++i) decide(body::StopRequest{}, "dave", t0, 9);
  // Dave's four stops for window 9 were ignored but still used four of his five places, and this
  // start takes the last.
  expect(decide(body::StartRequest{}, "dave", t0), action::StartSession{"dave", 7}, "the fifth");
  expect(decide(body::StartRequest{}, "dave", t0 + 1s), action::Ignore{{K::RateLimited, {}}}, "the sixth");
  expect(decide(body::StartRequest{}, "erin", t0 + 1s), action::StartSession{"erin", 7}, "another sender");
  // 40 is above the claim limit of 30, so if these counted, the claim below would come back as
  // RateLimited.
  for (int i = 0; i < 40; ++i) decide(body::PttStart{}, "frank", t0, 9);
  expect(decide(body::PttStart{}, "frank", t0), action::GrantFloor{"frank", "frank", 7},
         "claims on the wrong window use no claim");
}

}  // namespace
}  // namespace tavix::ai_chat::topic
