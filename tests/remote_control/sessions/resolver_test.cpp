// The resolve queue and the resolver: coalescing and the bound of the
// high-rate part, reliable input first, then one job at a time through the
// re-checks, the share target, the text bound, the pointer memory and the
// hand-over to the replay shards. The resolver runs on the test's thread
// here (`resolve`), except where the thread itself is the point.

#include <gtest/gtest.h>

#include <thread>

#include "remote_control/sessions/resolver.hpp"
#include "tavix_test/log_capture.hpp"
#include "world.hpp"

namespace tavix::remote_control::sessions {
namespace {

using namespace rc_test;
using namespace std::chrono_literals;
using K = ShareTargetAnswer::Kind;
using F = RemoteControlFailureCode;

// Drives the resolve queue on its own, then the resolver over a real core with a recording host.
// Small builders wrap messages as jobs that carry this token. `Resolution` feeds the resolver a
// share target and a process that the test can change, and keeps what comes back: replay jobs,
// statuses, notices, results and activity. Cases that expect a replay grant control first, then
// read those records. The last two cases go through `enqueue`, where the resolver's own thread
// takes the jobs, so the queue has to be arranged before that call.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// The envelope slot stays empty, which makes this a legacy job: a refusal shows up as a status or
// a notice, not as a result. The last "host" is the reply identity that comes out again beside the
// replay job. A token already in the message is overwritten, so a test of a stale grant has to
// change the core and not the job.
ResolveJob resolve_job(RemoteControlMessage m) {
  m.grant_token = std::string(kToken);
  return ResolveJob{std::move(m), "host", std::nullopt, std::string("host"), {}};
}

// Two plain moves of one controller coalesce when they name the same window, so a test varies
// `window` to get separate entries and keeps it to get one.
RemoteControlMessage move_to(double x, std::string controller = "ctl", std::uint32_t window = 7) {
  auto m = pointer(RemoteControlAction::move, x, 0.5);
  m.controller_id = std::move(controller);
  m.window_id = window;
  return m;
}

// The arguments are optional because absent and zero differ: an absent delta stays absent when
// nothing is summed into it, while an absent mode is matched with mode 0.
RemoteControlMessage wheel(std::optional<double> dx, std::optional<double> dy, std::optional<std::uint8_t> mode) {
  auto m = message(RemoteControlType::wheel);
  m.delta_x = dx;
  m.delta_y = dy;
  m.delta_mode = mode;
  return m;
}

TEST(ResolveQueue, HighRateJobsCoalesceInPlaceAndWheelsSumTheirDeltas) {
  ResolveQueue q;
  EXPECT_EQ(q.push(resolve_job(move_to(0.1))), ResolveQueue::Pushed::queued);
  EXPECT_EQ(q.push(resolve_job(move_to(0.1, "ctl", 8))), ResolveQueue::Pushed::queued);
  EXPECT_EQ(q.push(resolve_job(move_to(0.9))), ResolveQueue::Pushed::coalesced);
  EXPECT_EQ(q.push(resolve_job(wheel(1, std::nullopt, std::nullopt))), ResolveQueue::Pushed::queued);
  EXPECT_EQ(q.push(resolve_job(wheel(2, 3, 0))), ResolveQueue::Pushed::coalesced);  // absent mode counts as 0
  // A held button puts the move in the reliable part, so pushing the very same job twice leaves
  // two entries.
  auto drag = move_to(0.3);
  drag.buttons = 1;
  EXPECT_EQ(q.push(resolve_job(drag)), ResolveQueue::Pushed::queued);
  EXPECT_EQ(q.push(resolve_job(drag)), ResolveQueue::Pushed::queued) << "a drag is never coalesced";
  EXPECT_EQ(q.push(resolve_job(pointer(RemoteControlAction::click))), ResolveQueue::Pushed::queued);

  // Reliable input first, in arrival order; then high-rate in place order.
  std::vector<std::string> order;
  while (auto j = q.try_take()) {
    const auto& m = j->message;
    order.push_back(std::string(remote_control::protocol::as_str(m.kind)) + ":" +
                    (m.action ? std::string(remote_control::protocol::as_str(*m.action)) : "-"));
    // Drags are pointer moves too, but sit at x 0.3, so the button test keeps them out. Window 7
    // must show the later 0.9, window 8 its untouched 0.1.
    if (m.kind == RemoteControlType::pointer && m.action == RemoteControlAction::move && !m.buttons) {
      EXPECT_EQ(m.x, m.window_id == 7 ? 0.9 : 0.1);
    }
    if (m.kind == RemoteControlType::wheel) {
      // Both pushes add up: 1 + 2 for x, and absent + 3 for y.
      EXPECT_EQ(m.delta_x, 3.0);
      EXPECT_EQ(m.delta_y, 3.0);
    }
  }
  // Eight pushes leave six jobs, as one move and one wheel were merged. The two drags and the
  // click come first although they were pushed last; then follow window 7, window 8 and the wheel,
  // each at the place of its first push.
  EXPECT_EQ(order, (std::vector<std::string>{"pointer:move", "pointer:move", "pointer:click", "pointer:move",
                                             "pointer:move", "wheel:-"}));

  // Different delta modes: the newer replaces the older, no sum.
  q.push(resolve_job(wheel(1, 1, 1)));
  q.push(resolve_job(wheel(2, std::nullopt, 0)));
  const auto w = q.try_take();
  EXPECT_EQ(w->message.delta_x, 2.0);
  // A sum would have given 1 here; the absent value shows that nothing of the older wheel
  // survives.
  EXPECT_EQ(w->message.delta_y, std::nullopt);
}

// A sharer's resolution over the real core; the share target, the process
// and what went out are recorded.
class Resolution final : public ResolveHost {
 public:
  // Declared before the resolver, which is built from its core, clocks and revocations; members
  // are initialized in declaration order.
  World world;
  Resolver resolver{world.core, world.clocks, world.revocations, *this};
  ShareTargetAnswer target{K::found, {10, 20, 640, 480}};
  std::optional<std::uint32_t> pid = 4242;
  bool display = false;

  std::vector<std::pair<ReplayJob, std::optional<std::string>>> replays;
  // `sent` and `local` hold statuses that passed the repeat filter, so their sizes count changes
  // of status and not calls. `notices` is unfiltered.
  std::vector<RemoteControlStatusEvent> sent, notices, local;
  std::vector<RemoteControlMessage> results;
  std::vector<std::tuple<double, double, std::string>> activity;
  int key_releases = 0;

  bool session_available() override { return true; }
  ShareTargetAnswer visible_share_target(std::uint32_t) override { return target; }
  bool is_display_share(std::uint32_t) override { return display; }
  std::optional<std::uint32_t> owner_pid(std::uint32_t) override { return pid; }
  void release_window_keys(std::uint32_t) override { ++key_releases; }
  void send_status(const RemoteControlStatusEvent& e) override {
    // Uses the same core as the resolver, so the status remembered for a pair decides here whether
    // a repeat is recorded.
    if (should_emit_status(world.core, e, false)) sent.push_back(e);
  }
  void publish_failure_notice(const RemoteControlMessage&, const RemoteControlStatusEvent& e) override {
    notices.push_back(e);
  }
  void emit_local_status(const RemoteControlStatusEvent& e) override {
    if (should_emit_status(world.core, e, false)) local.push_back(e);
  }
  void publish_activity(std::uint32_t, const std::string&, double x, double y, std::string_view a) override {
    activity.emplace_back(x, y, std::string(a));
  }
  void publish_result(const RemoteControlMessage& r) override { results.push_back(r); }
  void dispatch_to_replay_shard(ReplayJob j, std::optional<std::string> reply) override {
    replays.emplace_back(std::move(j), std::move(reply));
  }
};

TEST(Resolver, AGrantedInputBecomesAReplayJobWithItsFrameProcessAndEpoch) {
  Resolution r;
  r.world.grant();
  // Moves the pair's epoch from 0 to 1, so the check below can tell a captured epoch from a
  // default one.
  r.world.core.bump_replay_epoch(7, "ctl", "test");
  r.resolver.resolve(resolve_job(key_down()));
  ASSERT_EQ(r.replays.size(), 1u);
  const auto& [replay, reply] = r.replays[0];
  EXPECT_EQ(replay.target_pid, 4242u);
  EXPECT_EQ(replay.target_frame, (TargetFrame{10, 20, 640, 480}));
  EXPECT_EQ(replay.replay_epoch, 1u);
  EXPECT_FALSE(replay.release);
  EXPECT_EQ(reply, "host");
  // The local `active` is shown once, carrying the token; a key press is
  // shown to the room where the pointer is not known: the middle.
  EXPECT_EQ(r.world.statuses(r.local), (std::vector<std::string>{"active"}));
  EXPECT_EQ(r.local[0].grant_token, std::string(kToken));
  EXPECT_EQ(r.activity, (std::vector<std::tuple<double, double, std::string>>{{0.5, 0.5, "type"}}));
  // Both coordinates lie outside the unit range: 1.7 is clamped to 1.0 and -0.2 to 0.0 before the
  // position is remembered.
  r.resolver.resolve(resolve_job(pointer(RemoteControlAction::move, 1.7, -0.2)));
  EXPECT_EQ(r.world.core.last_pointer_position(7, "ctl"), (std::pair{1.0, 0.0}));
  r.resolver.resolve(resolve_job(pointer(RemoteControlAction::down, 0.2, 0.4)));
  EXPECT_EQ(std::get<2>(r.activity.back()), "click");
  EXPECT_EQ(r.local.size(), 1u) << "a repeated active is not shown again";
}

// One held key is set up for each row, so a release is visible if the refusal causes one. A window
// that is hidden or gone releases it; a window that is not shared, or one without a known process,
// does not. The status goes either to `sent` or to `notices`, never to both in these rows.
TEST(Resolver, TheShareTargetDecidesAndAHiddenOrClosedWindowLetsGoOfHeldInputFirst) {
  const struct {
    const char* name;
    K kind;
    std::optional<std::uint32_t> pid;
    std::vector<std::string> sent;
    std::vector<std::string> notices;
    std::size_t releases;
  } rows[] = {
      {"off screen", K::off_screen, 4242, {}, {"targetPaused"}, 1},
      {"closed", K::unavailable, 4242, {}, {"targetUnavailable"}, 1},
      {"not shared", K::not_shared, 4242, {"stopped"}, {}, 0},
      {"no process", K::found, std::nullopt, {}, {"targetUnavailable"}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Resolution r;
    r.world.grant();
    // Without a held key the release count would be 0 in each row and would prove nothing.
    r.world.core.reconcile_held_inputs(key_down(), {}, 4242);
    r.target.kind = row.kind;
    r.pid = row.pid;
    r.resolver.resolve(resolve_job(pointer(RemoteControlAction::click)));
    EXPECT_TRUE(r.replays.empty());
    EXPECT_EQ(r.world.releases.size(), row.releases);
    EXPECT_EQ(r.world.statuses(r.sent), row.sent);
    EXPECT_EQ(r.world.statuses(r.notices), row.notices);
    EXPECT_TRUE(r.results.empty()) << "a legacy input gets no result";
  }
}

// Builds an input with session, sequence and fingerprint, has the core admit it, and then resolves
// it against an off-screen target. The refusal must come back as a result that names the stage
// where it ended.
TEST(Resolver, RefusedVersionTwoJobsAreAnsweredOnceWithTheRouteResolve) {
  Resolution r;
  r.world.grant();
  auto m = pointer(RemoteControlAction::click);
  m.grant_token = std::string(kToken);
  m.control_session_id = std::string(kToken);
  m.input_id = "in-1";
  m.input_seq = 1;
  m.operation_fingerprint_version = 1;
  m.operation_fingerprint = "";
  m.target_kind = RemoteControlTargetKind::window;
  m.share_instance_id = "share-1";
  // The fingerprint is computed from an envelope, yet is itself a field of the message. So it
  // starts out empty, is filled from this first envelope, and the envelope is then derived again
  // from the finished message.
  const auto e = *remote_control::protocol::operation_envelope(m);
  m.operation_fingerprint = remote_control::protocol::operation_fingerprint(m, e);
  const auto envelope = *remote_control::protocol::operation_envelope(m);
  // Admission puts the input in flight, which the resolver checks again when the job is taken.
  // Skipping this step would make the first resolve see an input that is not in flight.
  ASSERT_EQ(r.world.core.resolve_resend(m, envelope, r.world.clocks.mono_now()).kind, ResendDecision::Kind::admitted);

  r.target.kind = K::off_screen;
  ResolveJob j{m, "host", envelope, std::string("host"), {}};
  r.resolver.resolve(j);
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].failure_code, F::targetOffScreen);
  EXPECT_EQ(r.results[0].delivery_route, RemoteControlDeliveryRoute::resolve);
  // Stored: the same job again is no longer in flight and is superseded,
  // answered without being stored.
  r.resolver.resolve(j);
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[1].failure_code, F::superseded);
}

// The job's token is compared with the current grant when it is resolved, not when it was queued.
// A release is the exception, but just for a key the core still records as held: otherwise that
// key would stay down on the sharer's machine after the grant changed.
TEST(Resolver, AGrantReplacedWhileQueuedRefusesTheInputButNotTheReleaseOfAHeldKey) {
  Resolution r;
  test::LogCapture logs;
  r.world.grant();
  r.world.core.reconcile_held_inputs(key_down(), {}, 4242);
  // Same controller and window with another token, so jobs carrying `kToken` no longer match.
  r.world.core.record_grant(GrantKey{"ctl", std::nullopt, 7, std::nullopt}, "newer");
  r.resolver.resolve(resolve_job(key_down("KeyB")));
  EXPECT_TRUE(r.replays.empty());
  EXPECT_TRUE(logs.contains("dropping resolved input from 'ctl' for window 7, no longer authorized"));
  auto up = key_down();
  up.action = RemoteControlAction::up;
  r.resolver.resolve(resolve_job(up));
  ASSERT_EQ(r.replays.size(), 1u);
  // Also a release, but of a key that was never pressed here; it has no held entry to justify it
  // and is dropped, so the count stays at 1.
  auto other_up = up;
  other_up.code = "KeyC";
  other_up.key = "c";
  r.resolver.resolve(resolve_job(other_up));
  EXPECT_EQ(r.replays.size(), 1u);
  EXPECT_TRUE(logs.contains("dropping resolved release kind=Key action=Some(Up)"));
}

TEST(Resolver, TextIsBoundToAThousandCharactersAndTheControllerIsTold) {
  // Alternates a one-byte and a two-byte character in UTF-8, so 1000 characters take 1500 bytes. A
  // bound counted in bytes would cut the text too early and could split a character.
  const auto text_of = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += (i % 2 ? "ü" : "a");
    return s;
  };
  // At the bound, one above it and well above it: 1000 passes whole and silently, 1001 loses 1
  // character, 1500 loses 500. The cut text is still replayed.
  for (std::size_t n : {1000u, 1001u, 1500u}) {
    SCOPED_TRACE(n);
    Resolution r;
    r.world.grant();
    auto m = message(RemoteControlType::text);
    m.text = text_of(n);
    r.resolver.resolve(resolve_job(m));
    ASSERT_EQ(r.replays.size(), 1u);
    EXPECT_EQ(*r.replays[0].first.message.text, text_of(std::min<std::size_t>(n, 1000)));
    if (n == 1000) {
      EXPECT_TRUE(r.sent.empty());
      continue;
    }
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0].status, "textTruncated");
    EXPECT_EQ(r.sent[0].message, "Remote paste was limited to 1000 characters; " + std::to_string(n - 1000) +
                                     " characters were not inserted.");
  }
}

TEST(Resolver, TheTargetCacheLastsASecondAndAProcessIsRememberedFor250Ms) {
  Resolution r;
  EXPECT_EQ(r.resolver.cached_share_target(7).frame, (TargetFrame{10, 20, 640, 480}));
  // Counts lookups that were not served from the cache: each of them lets go of the window's keys,
  // while a cached answer leaves the count alone.
  EXPECT_EQ(r.key_releases, 1);
  r.target.frame = {0, 0, 100, 100};
  r.world.clocks.advance(500ms);
  EXPECT_EQ(r.resolver.cached_share_target(7).frame, (TargetFrame{10, 20, 640, 480}));
  EXPECT_EQ(r.key_releases, 1);
  // 500 ms + 700 ms is 1200 ms since the first lookup, past the one-second life, so the new frame
  // is read.
  r.world.clocks.advance(700ms);
  EXPECT_EQ(r.resolver.cached_share_target(7).frame, (TargetFrame{0, 0, 100, 100}));
  EXPECT_EQ(r.key_releases, 2);
  r.target.kind = K::off_screen;
  EXPECT_EQ(r.resolver.cached_share_target(7).kind, K::off_screen);
  EXPECT_EQ(r.key_releases, 3);

  // A momentarily unknown owner: the process of the last resolution holds
  // for 250 ms.
  r.target.kind = K::found;
  r.world.grant();
  // Resolving a job is what records process 4242 with the current time; the 250 ms below run from
  // here.
  r.resolver.resolve(resolve_job(key_down()));
  r.pid.reset();
  r.world.clocks.advance(250ms);
  // The limit is inclusive: at exactly 250 ms the process still holds, at 251 ms it is gone.
  EXPECT_EQ(r.resolver.share_target_pid(7), 4242u);
  r.world.clocks.advance(1ms);
  EXPECT_EQ(r.resolver.share_target_pid(7), std::nullopt);
  // The owner process is still unknown at this point, so a job can go out only because a display
  // share does not need one.
  r.display = true;
  r.resolver.resolve(resolve_job(key_down("KeyB")));
  EXPECT_EQ(r.replays.back().first.target_pid, 1u) << "a display share is its own target";
}

TEST(Resolver, TheThreadResolvesInOrderAndAFullHighRatePartDropsNewKeys) {
  Resolution r;
  test::LogCapture logs(logging::LevelFilter::warn);
  r.world.grant();
  // Fill the high-rate part before the thread starts taking: push straight
  // into the queue, then let the thread drain it.
  for (std::uint32_t w = 0; w < kHighRateCapacity; ++w)
    r.resolver.queue().push(resolve_job(move_to(0.5, "ctl", 1000 + w)));
  // All parts are taken by windows from 1000 upwards, and 5000 must not be among them, or this
  // push would coalesce instead of being refused. That holds while the capacity is at most 4000.
  EXPECT_EQ(r.resolver.queue().push(resolve_job(move_to(0.5, "ctl", 5000))), ResolveQueue::Pushed::refused);
  // Through enqueue, the thread starts and drains; wait until idle.
  r.resolver.enqueue(resolve_job(key_down()));
  // Waits for at least two seconds before giving up. The records have no lock, so they may be read
  // only after the thread has gone idle.
  for (int i = 0; i < 2000 && !r.resolver.idle(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(r.resolver.idle());
  ASSERT_FALSE(r.replays.empty());
  EXPECT_EQ(r.replays.front().first.message.kind, RemoteControlType::key) << "reliable input overtakes motion";
}

// Fills the high-rate part with distinct windows and stops the queue, so the 130 later jobs all
// find it full. Their windows start at 9000 to keep them from coalescing with the entries already
// there.
TEST(Resolver, SaturationIsCountedAndLoggedOnTheFirstAndEvery64thDrop) {
  Resolution r;
  test::LogCapture logs;
  for (std::uint32_t w = 0; w < kHighRateCapacity; ++w)
    r.resolver.queue().push(resolve_job(move_to(0.5, "ctl", 1000 + w)));
  r.resolver.queue().stop();  // nobody takes: the part stays full
  // enqueue starts the thread, which sees the stopped queue and ends.
  for (int i = 0; i < 130; ++i) r.resolver.enqueue(resolve_job(move_to(0.5, "ctl", 9000 + i)));
  EXPECT_EQ(r.resolver.dropped_high_rate(), 130u);
  EXPECT_EQ(logs.messages(logging::Level::warn).size(), 3u);  // 1st, 64th, 128th
  // The first drop is window 9000, so the 64th is 9000 + 63 = 9063.
  EXPECT_TRUE(logs.contains("dropped 64 saturated high-rate resolve event(s); latest window 9063"));
}

}  // namespace
}  // namespace tavix::remote_control::sessions
