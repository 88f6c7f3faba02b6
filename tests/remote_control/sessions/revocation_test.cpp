// The ends of control: all of it, one window, one controller, one pair, and
// the sharer's revoke; what each takes away, what it lets go of and what it
// says.

#include <gtest/gtest.h>

#include "tavix_test/log_capture.hpp"
#include "world.hpp"

namespace tavix::remote_control::sessions {
namespace {

using namespace rc_test;

// Checks each way of ending control against one `World`, which joins the core, the consent desk,
// the throttle and the revocations, and records what they emit. A case sets up grants, pending
// requests or a held key, clears `published` where the setup wrote to it, revokes, and then
// compares what is gone with what must remain. `published` holds answers sent to requesters,
// `local` what the sharer is shown, and `releases` the synthesized releases of held input. This
// builder makes a request for a window share that the desk can keep pending.
RemoteControlMessage request(std::string controller, std::uint32_t window = 7) {
  auto r = message(RemoteControlType::request, std::move(controller), window);
  r.target_kind = RemoteControlTargetKind::window;
  r.share_instance_id = "share-1";
  return r;
}

TEST(RevokeAll, PendingRequestsAreDeniedGrantsStopOnceAndEveryTableEmpties) {
  World w;
  test::LogCapture logs;
  // The pending requests are on window 8 and the grant on window 7, so denials and stops can be
  // told apart.
  w.desk.handle_request(request("ctl", 8));
  w.desk.handle_request(request("other", 8));
  w.grant("ctl", 7);  // two grant entries of one pair
  w.core.reconcile_held_inputs(key_down(), {}, 4242);
  w.throttle.pass(7, "ctl", w.clocks.mono_now());
  // Taken before the revoke, because replay jobs that carry this epoch have to become outdated by
  // it.
  const auto epoch = w.core.replay_epoch(7, "ctl");
  w.published.clear();

  w.revocations.revoke_all();
  ASSERT_EQ(w.published.size(), 2u);
  for (const auto& d : w.published) {
    EXPECT_EQ(d.status, "denied");
    EXPECT_EQ(d.reason, RemoteControlReason::consentDenied);
    EXPECT_EQ(d.message, text::kDisabled);
  }
  // One line although the pair had two grant entries: stops are shown per pair of window and
  // controller.
  EXPECT_EQ(w.statuses(w.local), (std::vector<std::string>{"stopped"}));
  EXPECT_EQ(w.local[0].message, text::kStoppedDisabled);
  EXPECT_EQ(w.releases.size(), 1u);
  EXPECT_TRUE(w.releases[0].release);
  EXPECT_TRUE(logs.contains("synthesizing 1 release event(s) (all control revoked)"));
  EXPECT_GT(w.core.replay_epoch(7, "ctl"), epoch);
  EXPECT_TRUE(w.core.grant_keys_of_window_controller(7, "ctl").empty());
  EXPECT_FALSE(w.core.pending_consent(8, "ctl"));
  EXPECT_EQ(w.throttle.size(), 0u);
  // The time-outs of the denied requests find nothing.
  w.clocks.advance(std::chrono::seconds(30));
  w.desk.run_due();
  EXPECT_EQ(w.published.size(), 2u);
}

// Window 8 has both a grant and a pending request, so it shows that neither is touched while
// window 7 is revoked. The same window is then revoked itself to see its request denied.
TEST(RevokeWindow, EndsEveryControllerOfTheWindowAndNoOtherWindow) {
  World w;
  test::LogCapture logs;
  w.grant("ctl", 7);
  w.grant("other", 7);
  w.grant("ctl", 8);
  w.desk.handle_request(request("other", 8));
  w.core.reconcile_held_inputs(key_down(), {}, 4242);
  w.published.clear();

  w.revocations.revoke_window(7, reason::kShareStopped);
  EXPECT_TRUE(w.core.grant_keys_of_window_controller(7, "ctl").empty());
  EXPECT_TRUE(w.core.grant_keys_of_window_controller(7, "other").empty());
  EXPECT_FALSE(w.core.grant_keys_of_window_controller(8, "ctl").empty());
  EXPECT_TRUE(w.core.pending_consent(8, "other"));
  // The number counts grant entries: two controllers with two entries each give 4, while the
  // sharer sees two stops.
  EXPECT_TRUE(logs.contains("revoking 4 active controller(s) for window 7 (share stopped)"));
  EXPECT_EQ(w.statuses(w.local), (std::vector<std::string>{"stopped", "stopped"})) << "one per controller";
  EXPECT_EQ(w.local[0].message, text::kStoppedSharingEnded);
  EXPECT_TRUE(logs.contains("synthesizing 1 release event(s) (share stopped)"));
  ASSERT_FALSE(w.lifted.empty());
  EXPECT_EQ(w.lifted.back().window_id, 7u);

  // A window nobody controls: only the quiet line, and nothing shown.
  w.revocations.revoke_window(9, reason::kShareStopped);
  EXPECT_TRUE(logs.contains("revoke_window(9) no active controllers (share stopped)"));
  EXPECT_EQ(w.local.size(), 2u);

  // Pending requests of a stopped share are denied.
  w.revocations.revoke_window(8, reason::kShareStopped);
  ASSERT_EQ(w.published.size(), 1u);
  EXPECT_EQ(w.published[0].message, text::kRequestEndedShareStopped);
}

// Spreads one controller over two granted windows and one pending request, with a second
// controller on window 7 as the one that must stay.
TEST(RevokeController, EndsThatControllerEverywhereAndKeepsOthers) {
  World w;
  test::LogCapture logs;
  w.grant("ctl", 7);
  w.grant("ctl", 8);
  w.grant("other", 7);
  w.shares.insert(9);
  w.desk.handle_request(request("ctl", 9));
  w.published.clear();
  w.revocations.revoke_controller("ctl", reason::kControllerDisconnected);
  EXPECT_TRUE(w.core.grant_keys_of_window_controller(7, "ctl").empty());
  EXPECT_TRUE(w.core.grant_keys_of_window_controller(8, "ctl").empty());
  EXPECT_FALSE(w.core.grant_keys_of_window_controller(7, "other").empty());
  // Again grant entries are counted: two windows with two entries each give 4. The pending window
  // 9 is not part of it.
  EXPECT_TRUE(logs.contains("revoking controller 'ctl' for 4 window(s) (controller disconnected)"));
  EXPECT_EQ(w.statuses(w.local), (std::vector<std::string>{"stopped", "stopped"}));
  EXPECT_EQ(w.local[0].message, text::kStoppedControllerLeft);
  ASSERT_EQ(w.published.size(), 1u);
  EXPECT_EQ(w.published[0].message, text::kRequestEndedRequesterLeft);
}

// The first half revokes a pair without a grant or held input, the second a pair with both. An
// unchanged epoch in the first half means that a revoke with nothing to end does not outdate
// replay jobs.
TEST(RevokePair, BumpsTheEpochOnlyWhenThereWasSomethingAndAlwaysForgetsThePairsState) {
  World w;
  const auto before = w.core.replay_epoch(7, "ctl");
  w.core.remember_status(7, "ctl", "active");
  w.throttle.pass(7, "ctl", w.clocks.mono_now());
  w.revocations.revoke_window_controller(7, "ctl");
  EXPECT_EQ(w.core.replay_epoch(7, "ctl"), before);
  EXPECT_EQ(w.throttle.size(), 0u);
  // "active" was remembered above, so it would be held back as a repeat if the revoke had kept the
  // pair's status.
  EXPECT_TRUE(should_emit_status(w.core, status_event("ctl", RemoteControlStatus::active, "", 7), false));

  w.grant();
  w.core.reconcile_held_inputs(key_down(), {}, 4242);
  w.revocations.revoke_window_controller(7, "ctl");
  EXPECT_GT(w.core.replay_epoch(7, "ctl"), before);
  ASSERT_EQ(w.releases.size(), 1u);
  // The revoke has just raised the epoch, so a release subject to that check would count as
  // outdated and the key would stay down.
  EXPECT_TRUE(w.releases[0].release) << "exempt from the epoch check";
  EXPECT_TRUE(w.local.empty()) << "the pair form shows nothing";
}

// The stop is shown on the sharer's side by the command itself, unlike the pair form, which shows
// nothing.
TEST(RevokeCommand, TheSharersRevokeShowsStoppedHereAndSendsNothing) {
  World w;
  w.grant();
  w.revocations.revoke_command(7, "ctl");
  EXPECT_TRUE(w.published.empty());
  EXPECT_EQ(w.statuses(w.local), (std::vector<std::string>{"stopped"}));
  EXPECT_EQ(w.local[0].message, text::kStopped);
  EXPECT_TRUE(w.core.grant_keys_of_window_controller(7, "ctl").empty());
}

// Letting go of held input is separate from ending control: the key is released and the grant
// stays usable. The log starts before the grant, so its emptiness covers the call without held
// input.
TEST(ReleaseHeldInput, AnOrphanedReleaseKeepsTheGrantAndAnEmptyOneSaysNothing) {
  World w;
  test::LogCapture logs;
  w.grant();
  w.revocations.synthesize_release_events(7, "ctl");
  EXPECT_TRUE(logs.lines().empty());
  w.core.reconcile_held_inputs(key_down(), {}, 4242);
  w.revocations.synthesize_release_events(7, "ctl");
  EXPECT_EQ(w.releases.size(), 1u);
  EXPECT_TRUE(logs.contains("(held-input-orphaned-ax-revoked)"));
  EXPECT_FALSE(w.core.grant_keys_of_window_controller(7, "ctl").empty());
}

}  // namespace
}  // namespace tavix::remote_control::sessions
