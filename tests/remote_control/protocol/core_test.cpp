// The remote-control core's tables: grants, replay epochs, pending consents,
// the stale-sequence gate, version-2 admission with its expiry and overload
// back-off, and the controller side's remote window grants. Time is moved by
// hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "remote_control/protocol/core.hpp"
#include "tavix_test/log_capture.hpp"

namespace tavix::remote_control::protocol {
namespace {

using namespace std::chrono_literals;
using Verdict = SequenceVerdict::Verdict;
using Kind = ResendDecision::Kind;

// Drives one core per test through its tables with hand-built messages and explicit times, and
// reads back the verdicts, counts and log lines. Moves built here carry a plain sequence number
// for the stale-sequence gate, whereas clicks carry a full identity, from which the envelope for
// grant matching and admission is derived. Admission calls take their time as an argument, so
// retention limits are tested to the millisecond or closer without sleeping. Two tests use real
// threads, to check the numbering of drafts and the creation of the shared instance.
RemoteControlMessage pointer_move(std::uint64_t seq, std::optional<std::uint16_t> buttons = std::nullopt) {
  RemoteControlMessage m;
  m.kind = RemoteControlType::pointer;
  m.action = RemoteControlAction::move;
  m.controller_id = "ctl";
  m.target_user_id = "host";
  m.window_id = 7;
  m.seq = seq;
  m.x = 0.5;
  m.y = 0.5;
  m.buttons = buttons;
  return m;
}

// A complete version-2 click with its fingerprint stamped.
RemoteControlMessage click(std::string input_id, std::string session = "session-1") {
  RemoteControlMessage m;
  m.kind = RemoteControlType::pointer;
  m.action = RemoteControlAction::click;
  m.controller_id = "ctl";
  m.target_user_id = "host";
  m.window_id = 7;
  m.x = 0.25;
  m.y = 0.75;
  m.button = 0;
  // A parameter, so that a test can use one input id in two sessions.
  m.control_session_id = std::move(session);
  m.input_id = std::move(input_id);
  m.input_seq = 1;
  m.operation_fingerprint_version = 1;
  // Set but still empty while the envelope is taken, because the fingerprint is computed from the
  // message and that envelope together.
  m.operation_fingerprint = "";
  m.target_kind = RemoteControlTargetKind::window;
  m.share_instance_id = "share-1";
  auto e = operation_envelope(m);
  m.operation_fingerprint = operation_fingerprint(m, *e);
  return m;
}

// Call it on a finished message: the envelope built inside click() was taken before the
// fingerprint was stamped.
AdmissionEnvelope envelope_of(const RemoteControlMessage& m) {
  auto e = operation_envelope(m);
  EXPECT_TRUE(e);
  return *e;
}

// An epoch that was never bumped reads as 0 and has no entry. Bumping a whole window touches
// existing entries only, while bumping one pair creates its entry.
TEST(CoreReplayEpochs, StartAtZeroGrowOnBumpsAndLogEachChange) {
  ManualClocks clocks;
  RemoteControlCore core(clocks);
  test::LogCapture logs;
  EXPECT_EQ(core.replay_epoch(7, "a"), 0u);
  // Window 9 has no entries, so there is nothing to raise and nothing to log.
  core.bump_window_replay_epochs(9, "window control drained");
  EXPECT_TRUE(logs.lines().empty());
  core.bump_replay_epoch(7, "a", "controller revoked");
  EXPECT_EQ(core.replay_epoch(7, "a"), 1u);
  core.bump_replay_epoch(8, "b", "x");  // created at 1
  EXPECT_EQ(core.replay_epoch(8, "b"), 1u);
  core.bump_window_replay_epochs(7, "window control drained");
  core.bump_all_replay_epochs("all control revoked");
  // Window 7 was raised by its own bump, the window bump and the global one, which makes 3. Window
  // 8 saw only its own and the global one, which makes 2.
  EXPECT_EQ(core.replay_epoch(7, "a"), 3u);
  EXPECT_EQ(core.replay_epoch(8, "b"), 2u);
  EXPECT_EQ(logs.count("remote-control: replay epoch for window 7 controller='a' -> 3 (all control revoked)"), 1u);
  // One line per changed entry, not per call: three for window 7 and two for window 8.
  EXPECT_EQ(logs.count("replay epoch for window"), 5u);
}

// A sequence number below the watermark is stale, unless it looks like a sender that started over.
TEST(CoreSequenceGate, PointerMovesAndWheelsKeepWatermarksPerLane) {
  ManualClocks clocks;
  RemoteControlCore core(clocks);
  // The previous watermark is only compared when the verdict is not accept, so the zeros beside
  // accepted steps carry no meaning.
  struct Step {
    std::uint64_t seq;
    Verdict verdict;
    std::uint64_t previous;
  };
  // Each run uses a window of its own. Watermarks are kept per window, so the runs can share one
  // core without affecting each other.
  const auto run = [&](std::uint32_t window, std::vector<Step> steps, const char* name) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      auto m = pointer_move(steps[i].seq);
      m.window_id = window;
      const auto v = core.check_input_seq(m);
      EXPECT_EQ(v.verdict, steps[i].verdict) << name << " step " << i;
      if (v.verdict != Verdict::accept) {
        EXPECT_EQ(v.previous_watermark, steps[i].previous) << name << " step " << i;
        EXPECT_EQ(v.lane, UnreliableLane::PointerMove);
      }
    }
  };
  // An equal number passes, so a repeated 11 is accepted, and only the lower 9 is stale.
  run(1, {{10, Verdict::accept, 0}, {11, Verdict::accept, 0}, {11, Verdict::accept, 0}, {9, Verdict::stale, 11}},
      "equal_accepted_lower_stale");
  // A restart needs both a watermark of at least 1000 and a new number of at most 2. It also
  // lowers the watermark: after 1500 and then 2, the 3 is accepted, where it would be stale
  // against 1500. The two runs below each break one half of the condition.
  run(2, {{1500, Verdict::accept, 0}, {2, Verdict::restart, 1500}, {3, Verdict::accept, 0}}, "restart");
  run(3, {{1500, Verdict::accept, 0}, {3, Verdict::stale, 1500}}, "restart_needs_seq_up_to_2");
  run(4, {{999, Verdict::accept, 0}, {1, Verdict::stale, 999}}, "restart_needs_watermark_1000");

  // Held buttons and a complete version-2 wheel never reach the table.
  EXPECT_EQ(core.check_input_seq(pointer_move(0, 1)).verdict, Verdict::accept);
  // Turned into a wheel below, the click keeps its complete identity, and that is what exempts it
  // from the gate.
  auto wheel = click("w");
  wheel.kind = RemoteControlType::wheel;
  wheel.action.reset();
  wheel.seq = 0;
  EXPECT_EQ(core.check_input_seq(wheel).verdict, Verdict::accept);
  // Without a complete identity the wheel is gated on its own lane.
  wheel.share_instance_id = "";
  // The first gated wheel sets the lane's watermark to 50, so the 40 that follows is stale.
  wheel.seq = 50;
  EXPECT_EQ(core.check_input_seq(wheel).verdict, Verdict::accept);
  wheel.seq = 40;
  const auto stale = core.check_input_seq(wheel);
  EXPECT_EQ(stale.verdict, Verdict::stale);
  EXPECT_EQ(stale.lane, UnreliableLane::Wheel);
  // Window 7's pointer lane is untouched by the wheel's 50.
  EXPECT_EQ(core.check_input_seq(pointer_move(45)).verdict, Verdict::accept);

  // Window 1 stood at 11, too low for a restart, so without the reset the 1 below would be stale.
  core.reset_sequence_watermarks(1, "ctl");
  EXPECT_EQ(core.check_input_seq([] {
                  auto m = pointer_move(1);
                  m.window_id = 1;
                  return m;
                }())
                .verdict,
            Verdict::accept);
  // Window 7's pointer lane stood at 45, so the 0 below is accepted only because the controller's
  // entries are gone.
  core.purge_controller_entries("ctl");
  EXPECT_EQ(core.check_input_seq(pointer_move(0)).verdict, Verdict::accept);
}

// A grant counts only when it is stored under the envelope's exact target and its token equals the
// envelope's session id.
TEST(CoreGrants, MatchAnEnvelopeOnlyThroughItsTargetAndSessionToken) {
  ManualClocks clocks;
  RemoteControlCore core(clocks);
  const auto m = click("i1");
  const auto e = envelope_of(m);
  EXPECT_FALSE(core.input_grant_matches(e));
  core.record_grant(*grant_key(m), "other-token");
  EXPECT_FALSE(core.input_grant_matches(e));
  core.record_grant(*grant_key(m), "session-1");  // replaces
  EXPECT_TRUE(core.input_grant_matches(e));
  EXPECT_EQ(core.lookup_grant_token(*grant_key(m)), "session-1");

  // An empty share id never matches, not even when a grant with the right token is stored under
  // that very key.
  auto empty_share = e;
  empty_share.share_instance_id = "";
  core.record_grant(GrantKey{"ctl", "", 7, RemoteControlTargetKind::window}, "session-1");
  EXPECT_FALSE(core.input_grant_matches(empty_share));
  // A share id without a target kind is an incomplete target and is refused as well.
  auto share_without_kind = e;
  share_without_kind.target_kind.reset();
  EXPECT_FALSE(core.input_grant_matches(share_without_kind));

  core.record_grant(GrantKey{"ctl", std::nullopt, 7, std::nullopt}, "t2");
  core.record_grant(GrantKey{"ctl", std::nullopt, 8, std::nullopt}, "t3");
  core.record_grant(GrantKey{"other", std::nullopt, 7, std::nullopt}, "t4");
  // The three are the grants with share "share-1", with the empty share and with no share.
  EXPECT_EQ(core.grant_keys_of_window_controller(7, "ctl").size(), 3u);
  // Removal by window crosses controllers, so "other" is the fourth. That leaves only window 8's
  // grant for the removal by controller below.
  EXPECT_EQ(core.remove_grants_of_window(7).size(), 4u);
  EXPECT_EQ(core.remove_grants_of_controller("ctl").size(), 1u);
}

// Taking a consent removes it, so whichever of several takers comes first gets the request and the
// others get nothing.
TEST(CorePendingConsents, TakenOnceByPairWindowControllerOrAll) {
  ManualClocks clocks;
  RemoteControlCore core(clocks);
  const auto request = [](std::uint32_t window, std::string controller, std::uint64_t seq) {
    RemoteControlMessage m;
    m.kind = RemoteControlType::request;
    m.window_id = window;
    m.controller_id = std::move(controller);
    m.seq = seq;
    return m;
  };
  // The key is derived from the request itself, so two requests of one controller for one window
  // land on the same entry.
  const auto put = [&](std::uint32_t window, std::string controller, std::uint64_t seq) {
    auto m = request(window, controller, seq);
    core.insert_pending_consent(*grant_key(m), m);
  };
  put(7, "a", 1);
  put(7, "a", 2);  // the same key: replaces
  // The lookup yields the sequence number of the held request, which shows that the second one
  // replaced the first.
  EXPECT_EQ(core.pending_consent(7, "a"), 2u);
  EXPECT_FALSE(core.pending_consent(7, "b"));
  auto taken = core.take_pending_consent(7, "a");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->seq, 2u);
  EXPECT_FALSE(core.take_pending_consent(7, "a"));  // an answer and a time-out meet here

  put(7, "a", 3);
  put(7, "b", 4);
  put(8, "a", 5);
  put(9, "c", 6);
  // Takes 3 and 4. Controller "a" then has only its request for window 8 left, and the final take
  // finds only window 9's.
  EXPECT_EQ(core.take_pending_consents_of_window(7).size(), 2u);
  auto of_a = core.take_pending_consents_of_controller("a");
  ASSERT_EQ(of_a.size(), 1u);
  EXPECT_EQ(of_a[0].seq, 5u);
  EXPECT_EQ(core.take_all_pending_consents().size(), 1u);
  EXPECT_FALSE(core.pending_consent(9, "c"));
}

// A resend of a known operation is answered from the table and not admitted again. Once its
// retention has passed, the same input counts as new.
TEST(CoreAdmission, DeduplicatesResendsWithinTheirRetention) {
  ManualClocks clocks;
  RemoteControlCore core(clocks);
  const auto m = click("i1");
  const auto e = envelope_of(m);
  MonoTime t = clocks.mono_now();
  // Besides giving the verdict, this call stores the operation when it admits it. The later calls
  // depend on that entry.
  EXPECT_EQ(core.resolve_resend(m, e, t).kind, Kind::admitted);
  EXPECT_TRUE(core.operation_in_flight(e, t));
  EXPECT_EQ(core.operation_admitted_at(e), t);
  EXPECT_EQ(core.resolve_resend(m, e, t + 400ms).kind, Kind::in_flight);

  const OperationResult applied{.outcome = "applied",
                                .failure_code = std::nullopt,
                                .delivery_route = RemoteControlDeliveryRoute::replay,
                                .message = std::nullopt};
  EXPECT_TRUE(core.record_operation_result(e, applied));
  // Only the first result is taken. The refused second one must not overwrite it, as the resend
  // below confirms.
  EXPECT_FALSE(core.record_operation_result(e, OperationResult{.outcome = "occluded"}));
  // Both retentions count from the admission: a finished operation answers
  // resends until 750 ms after it was admitted.
  const auto done = core.resolve_resend(m, e, t + 750ms);
  EXPECT_EQ(done.kind, Kind::completed);
  EXPECT_EQ(done.result, applied);  // the first result is kept
  EXPECT_FALSE(core.operation_in_flight(e, t + 750ms));
  // One millisecond later the finished entry is gone, so the same click is admitted afresh and its
  // admission time starts over.
  EXPECT_EQ(core.resolve_resend(m, e, t + 751ms).kind, Kind::admitted);
  EXPECT_EQ(core.operation_admitted_at(e), t + 751ms);

  // In flight for more than 5 s: gone, and a late result is not stored.
  const auto m2 = click("i2");
  const auto e2 = envelope_of(m2);
  EXPECT_EQ(core.resolve_resend(m2, e2, t).kind, Kind::admitted);
  // The limit belongs to the retention: 5 s is still in flight, and 1 ns more is not.
  EXPECT_EQ(core.resolve_resend(m2, e2, t + 5s).kind, Kind::in_flight);  // exactly 5 s stays
  EXPECT_FALSE(core.operation_in_flight(e2, t + 5s + 1ns));
  // Recording takes no time argument and the manual clock still stands at t. The entry is already
  // gone because the query just above, at 5 s and 1 ns, applied the expiry, so the order of these
  // two lines matters.
  EXPECT_FALSE(core.record_operation_result(e2, applied));

  // The first click was admitted again at 751 ms and is still within its 5 s, so it is the purge
  // that removes it and not expiry.
  core.purge_session(7, "ctl");
  EXPECT_FALSE(core.operation_admitted_at(e));
}

// The fingerprint has to be 64 lowercase hex digits and equal to the one recomputed from the
// message. A refused attempt must leave nothing in the table.
TEST(CoreAdmission, RefusesFingerprintsThatAreMalformedOrDoNotMatch) {
  ManualClocks clocks;
  RemoteControlCore core(clocks);
  const auto m = click("i1");
  const auto good = envelope_of(m);
  const auto t = clocks.mono_now();
  struct Case {
    const char* name;
    std::string fingerprint;
  } cases[] = {
      {"upper_case",
       [&] {
         std::string s = good.operation_fingerprint;
         // std::toupper is undefined for negative values other than EOF, hence the cast through
         // unsigned char.
         for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }()},
      {"63_long", good.operation_fingerprint.substr(0, 63)},
      {"65_long", good.operation_fingerprint + "0"},
      {"another_operations", std::string(64, 'a')},
  };
  for (const auto& c : cases) {
    auto e = good;
    // Only the envelope is altered. The message stays valid, so the refusal is due to the
    // fingerprint alone.
    e.operation_fingerprint = c.fingerprint;
    EXPECT_EQ(core.resolve_resend(m, e, t).kind, Kind::malformed) << c.name;
    EXPECT_FALSE(core.operation_admitted_at(e)) << c.name;
  }
  // The same identity coming back with other content is malformed too.
  EXPECT_EQ(core.resolve_resend(m, good, t).kind, Kind::admitted);
  auto changed = m;
  changed.x = 0.9;
  auto changed_env = good;
  // This fingerprint is correct for the changed content, so it would pass on its own. It is
  // refused because the same input id was already admitted with a different one.
  changed_env.operation_fingerprint = operation_fingerprint(changed, good);
  EXPECT_EQ(core.resolve_resend(changed, changed_env, t).kind, Kind::malformed);
}

// Two conditions must hold before a refused session is admitted again: it is below its limit, and
// 750 ms have passed since its last refusal.
TEST(CoreAdmission, OverloadBacksOffUntilQuietAndBelowTheLimit) {
  ManualClocks clocks;
  RemoteControlCore core(clocks);
  const auto t = clocks.mono_now();
  std::vector<AdmissionEnvelope> admitted;
  // All are admitted at the same instant, so none expires while the session is being filled.
  for (std::size_t i = 0; i < kAdmissionSessionLimit; ++i) {
    const auto m = click("op-" + std::to_string(i));
    admitted.push_back(envelope_of(m));
    ASSERT_EQ(core.resolve_resend(m, admitted.back(), t).kind, Kind::admitted) << i;
  }
  const auto extra = click("op-extra");
  const auto extra_env = envelope_of(extra);
  EXPECT_EQ(core.resolve_resend(extra, extra_env, t).kind, Kind::overloaded);
  // Another session of the same controller is not held back.
  const auto other = click("op-0", "session-2");
  // The input id repeats one from the full session, so this also shows that operations are told
  // apart by session.
  EXPECT_EQ(core.resolve_resend(other, envelope_of(other), t).kind, Kind::admitted);

  // Finish every operation: they are gone 750 ms later, but each refused
  // attempt extends the back-off.
  for (const auto& e : admitted) core.record_operation_result(e, OperationResult{.outcome = "applied"});
  // At 700 ms the finished operations are still retained, so the session is full as well as
  // backing off.
  EXPECT_EQ(core.resolve_resend(extra, extra_env, t + 700ms).kind, Kind::overloaded);
  // By 1400 ms the finished operations have expired, but only 700 ms have passed since the last
  // refusal. This attempt is refused for that alone and starts the wait again.
  EXPECT_EQ(core.resolve_resend(extra, extra_env, t + 1400ms).kind, Kind::overloaded);
  // The attempts at 0, 700 and 1400 ms. The other session's admission does not count here.
  EXPECT_EQ(core.overload_count(admission_session_key(extra_env)), 3u);
  // Exactly 750 ms after the last refusal is long enough.
  EXPECT_EQ(core.resolve_resend(extra, extra_env, t + 1400ms + 750ms).kind, Kind::admitted);
}

TEST(CoreRemoteWindowGrants, DraftsNumberInputsAndWrapPastTheLargestSequence) {
  ManualClocks clocks;
  RemoteControlCore core(clocks);
  const WindowKey key{7, "host"};
  RemoteWindowGrant grant{
      "share-1", "sess", "tok", {RemoteControlCapability::discretePointerV1}, 1, RemoteControlTargetKind::window};
  core.record_remote_window_grant(key, grant);
  // grant_for_draft hands out the current number and advances the stored one. remote_window_grant
  // only reads, which is why the two reads below both give 3.
  EXPECT_EQ(core.grant_for_draft(key)->next_input_seq, 1u);
  EXPECT_EQ(core.grant_for_draft(key)->next_input_seq, 2u);
  EXPECT_EQ(core.remote_window_grant(key)->next_input_seq, 3u);
  EXPECT_EQ(core.remote_window_grant(key)->next_input_seq, 3u);

  // The largest number is still handed out. The counter then goes on at 1, not at the 0 that
  // unsigned overflow would give.
  grant.next_input_seq = std::numeric_limits<std::uint64_t>::max();
  core.record_remote_window_grant(key, grant);
  EXPECT_EQ(core.grant_for_draft(key)->next_input_seq, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(core.remote_window_grant(key)->next_input_seq, 1u);

  core.record_remote_window_grant({8, "host"}, grant);
  core.record_remote_window_grant({7, "other"}, grant);
  // Removal by window leaves the same host's grant for window 8 in place. The removal by peer
  // further down is what takes that one.
  core.purge_remote_window_grants_of_window(7);
  EXPECT_FALSE(core.remote_window_grant(key));
  EXPECT_TRUE(core.remote_window_grant({8, "host"}));
  core.purge_remote_window_grants_of_peer("host");
  EXPECT_FALSE(core.remote_window_grant({8, "host"}));
  EXPECT_FALSE(core.grant_for_draft({9, "x"}));
  core.record_remote_window_grant(key, grant);
  // Returns the grant it removed, so a second removal of the same key has nothing to return.
  EXPECT_EQ(core.remove_window_entry(key), grant);
  EXPECT_FALSE(core.remove_window_entry(key));
}

// Reading and advancing the counter must be one step. If two threads could read the same value,
// two inputs would share a number.
TEST(CoreRemoteWindowGrants, ConcurrentDraftsGetDistinctSequenceNumbers) {
  ManualClocks clocks;
  RemoteControlCore core(clocks);
  const WindowKey key{7, "host"};
  core.record_remote_window_grant(key, RemoteWindowGrant{});
  // Each thread writes to a vector of its own and the outer vector is not resized while they run,
  // so the test needs no lock.
  std::vector<std::vector<std::uint64_t>> taken(8);
  std::vector<std::thread> threads;
  for (auto& mine : taken)
    threads.emplace_back([&core, &key, &mine] {
      for (int i = 0; i < 200; ++i) mine.push_back(core.grant_for_draft(key)->next_input_seq);
    });
  for (auto& t : threads) t.join();
  std::vector<std::uint64_t> all;
  for (const auto& mine : taken) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  // Eight threads of 200 drafts give 1600 numbers. Sorted, they must be exactly 1 to 1600, so both
  // a duplicate and a gap fail here.
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
}

// Each call stores the new value and returns the one it replaced, or nothing the first time, so a
// caller can detect a change without a separate lookup.
TEST(CoreLastValues, ReturnThePreviousStatusAndPosition) {
  ManualClocks clocks;
  RemoteControlCore core(clocks);
  EXPECT_FALSE(core.remember_status(7, "c", "active"));
  EXPECT_EQ(core.remember_status(7, "c", "stopped"), "active");
  EXPECT_FALSE(core.remember_pointer_position(7, "c", 1, 2));
  EXPECT_EQ(core.remember_pointer_position(7, "c", 3, 4), (std::pair{1.0, 2.0}));
  // Clears the controller from both tables, so the next status again counts as the first.
  core.forget_controller("c");
  EXPECT_FALSE(core.remember_status(7, "c", "active"));
  EXPECT_FALSE(core.last_pointer_position(7, "c"));
}

// Each thread writes only its own slot and the slots are read after all joins, so the pointers can
// be compared without locking.
TEST(CoreInstance, IsCreatedOnceUnderConcurrentFirstCalls) {
  std::vector<RemoteControlCore*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &RemoteControlCore::instance(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace tavix::remote_control::protocol
