// Replay shards over the real core with a recording injection backend whose
// calls can be held: order per process, the shard cap, the queue bound,
// coalescing behind a slow job, text pieces, stale epochs, the deadline and
// a busy target, the outcome texts and idle shards ending.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/thread.hpp"
#include "base/unicode.hpp"
#include "remote_control/sessions/replay.hpp"
#include "stand_in.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/temp_dir.hpp"
#include "telemetry/analytics/analytics.hpp"
#include "world.hpp"

namespace tavix::remote_control::sessions {
namespace {

using namespace rc_test;
using namespace std::chrono_literals;
using F = RemoteControlFailureCode;

// Records every injection (with its thread's name) and can hold them until
// released, or fail those whose text says so.
class Backend final : public ReplayHost {
 public:
  // What one injection was given, and the name of the thread that made it; the tests read order
  // and shard placement from a list of these.
  struct Call {
    RemoteControlMessage message;
    std::optional<std::uint32_t> pid;
    std::string thread;
  };
  // Read by window_control_mode without the lock, so a test sets it before its first dispatch.
  ShareControlMode mode = ShareControlMode::cursorPreserving;
  std::optional<std::chrono::milliseconds> sleep;

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    cv_.notify_all();
  }
  // Returns a copy made under the lock, so a test can look at it while shard threads go on
  // recording.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  std::vector<RemoteControlMessage> results() const {
    std::lock_guard lock(mutex_);
    return results_;
  }

  // The call is recorded before it is held, so wait_calls can tell that a shard has taken the job
  // and is now stuck in it. The flag passed in is ignored: a held call ends only through
  // release(), which lets the deadline test keep one running past its time.
  InjectionResult inject(const ReplayJob& job, const std::atomic<bool>&) override {
    std::unique_lock lock(mutex_);
    calls_.push_back({job.message, job.target_pid, current_thread_name()});
    cv_.notify_all();
    // Waiting gives up the mutex, so the accessors and other injections still get in during a
    // hold.
    cv_.wait(lock, [&] { return !held_; });
    if (sleep) {
      lock.unlock();
      std::this_thread::sleep_for(*sleep);
      lock.lock();
    }
    // An exclamation mark in the text makes that piece fail; other messages and texts succeed.
    if (job.message.text && job.message.text->find('!') != std::string::npos)
      return InjectionResult{"target window is unavailable"};
    return InjectionResult{std::nullopt, false, 2, 7};
  }
  void publish_result(const RemoteControlMessage& r) override {
    std::lock_guard lock(mutex_);
    results_.push_back(r);
  }
  void status_for_failure(const RemoteControlMessage&, std::string_view e) override {
    std::lock_guard lock(mutex_);
    failures_.emplace_back(e);
  }
  ShareControlMode window_control_mode(std::uint32_t) override { return mode; }
  // Returns quietly after 5 s even if the calls never came, leaving it to the test's next
  // expectations to fail.
  void wait_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 5s, [&] { return calls_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<Call> calls_;
  std::vector<std::string> failures_;
  std::vector<RemoteControlMessage> results_;
};

// The default process id puts jobs on one shard, and epoch 0 is what a new core starts with, so a
// plain job is current until the epoch is bumped.
ReplayJob job(RemoteControlMessage m, std::uint32_t pid = 4242, std::uint64_t epoch = 0) {
  ReplayJob j;
  j.message = std::move(m);
  j.target_pid = pid;
  j.replay_epoch = epoch;
  return j;
}

// Polls for about 5 s at least before giving up. The assertion ends only this helper, so on a
// failure the calling test still runs on.
void wait_idle(const ReplayShards& shards) {
  for (int i = 0; i < 5000 && !shards.idle(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(shards.idle());
}

RemoteControlMessage text(std::string t) {
  auto m = message(RemoteControlType::text);
  m.text = std::move(t);
  return m;
}

TEST(ReplayShards, OneShardPerProcessRunsItsJobsInOrderOnNamedThreads) {
  World w;
  Backend b;
  ReplayShards shards(w.core, w.clocks, b);
  // Jobs for the two processes alternate. Order is promised only within a process, so the check
  // below picks out process 100 and ignores how the two mix.
  for (int i = 0; i < 5; ++i) {
    auto k = key_down("Key" + std::string(1, static_cast<char>('A' + i)));
    shards.dispatch(job(k, 100), std::nullopt);
    shards.dispatch(job(k, 200), std::nullopt);
  }
  wait_idle(shards);
  std::vector<std::string> at100;
  for (const auto& c : b.calls()) {
    EXPECT_EQ(c.thread, "tavix-rc-inject");
    if (c.pid == 100u) at100.push_back(*c.message.code);
  }
  EXPECT_EQ(at100, (std::vector<std::string>{"KeyA", "KeyB", "KeyC", "KeyD", "KeyE"}));
  EXPECT_EQ(shards.shard_count(), 2u);
  EXPECT_EQ(shards.take_stats().successes, 10u);
}

TEST(ReplayShards, PastSixteenProcessesJobsShareTheOverflowShardAndStillRun) {
  World w;
  Backend b;
  test::LogCapture logs;
  ReplayShards shards(w.core, w.clocks, b);
  // Processes 1001 to 1016 fill the pool to its cap of 16, which makes 5000 the first one without
  // room for its own shard.
  for (std::uint32_t pid = 1; pid <= 16; ++pid) shards.dispatch(job(key_down(), 1000 + pid), std::nullopt);
  wait_idle(shards);
  shards.dispatch(job(key_down(), 5000), std::nullopt);
  wait_idle(shards);
  EXPECT_TRUE(logs.contains("replay shard pool at cap (16); routing Pid(5000) through the shared overflow shard"));
  // The overflow shard is counted too: 16 + 1.
  EXPECT_EQ(shards.shard_count(), 17u);
  EXPECT_EQ(b.calls().size(), 17u);
}

TEST(ReplayShards, AFullQueueDropsAndCountsWithoutWaiting) {
  World w;
  Backend b;
  test::LogCapture logs(logging::LevelFilter::warn);
  // The held job must not time out while the test queues behind it.
  ReplayShards shards(w.core, w.clocks, b, ReplayShards::Options{60s, kShardIdleLife});
  b.hold();
  shards.dispatch(job(key_down()), std::nullopt);  // taken by the shard, held in injection
  // The first job must have left the queue before the filling starts. If it still took a place
  // there, one more job would be dropped and the count below would be 65.
  b.wait_calls(1);
  for (std::size_t i = 0; i < kShardQueueCapacity; ++i) shards.dispatch(job(key_down()), std::nullopt);
  for (int i = 0; i < 64; ++i) shards.dispatch(job(key_down()), std::nullopt);
  // The queue holds exactly kShardQueueCapacity jobs, so each of the 64 extra ones is dropped, and
  // dispatch returns although the shard is stuck.
  EXPECT_EQ(shards.high_rate_drops(), 64u);
  EXPECT_EQ(logs.count("saturated high-rate replay event(s)"), 2u);  // the 1st and the 64th
  b.release();
  wait_idle(shards);
}

TEST(ReplayShards, MotionBehindASlowJobCollapsesAndWheelsKeepTheirDistance) {
  World w;
  Backend b;
  // The held job must not time out while the test queues behind it.
  ReplayShards shards(w.core, w.clocks, b, ReplayShards::Options{60s, kShardIdleLife});
  b.hold();
  shards.dispatch(job(key_down()), std::nullopt);
  b.wait_calls(1);
  // Plain moves replace one another while they wait, so of these three only the last, seq 3, is
  // injected.
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    auto m = pointer(RemoteControlAction::move, 0.1 * static_cast<double>(seq));
    m.seq = seq;
    shards.dispatch(job(m), std::nullopt);
  }
  // With a button down each move is part of a drag's path, so both are kept.
  auto drag = pointer(RemoteControlAction::move);
  drag.buttons = 1;
  shards.dispatch(job(drag), std::nullopt);
  shards.dispatch(job(drag), std::nullopt);
  // Waiting wheels with the same delta mode are summed, 40 + 80 = 120, because dropping one would
  // lose distance.
  auto wheel = message(RemoteControlType::wheel);
  wheel.delta_y = 40;
  shards.dispatch(job(wheel), std::nullopt);
  wheel.delta_y = 80;
  shards.dispatch(job(wheel), std::nullopt);
  // A key between wheels keeps its place, so the 40 that follows is not added to the 120 ahead of
  // it.
  shards.dispatch(job(key_down("KeyB")), std::nullopt);
  wheel.delta_y = 40;
  shards.dispatch(job(wheel), std::nullopt);
  // Deltas in different modes cannot be added, so this 3 takes the place of the waiting 40.
  wheel.delta_mode = 1;
  wheel.delta_y = 3;
  shards.dispatch(job(wheel), std::nullopt);
  b.release();
  wait_idle(shards);
  const auto calls = b.calls();
  // The held key, one move, two drags, the wheel of 120, KeyB and the wheel of 3.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[1].message.seq, 3u);
  EXPECT_EQ(calls[2].message.buttons, 1);
  EXPECT_EQ(calls[3].message.buttons, 1);
  EXPECT_EQ(calls[4].message.delta_y, 120.0);
  EXPECT_EQ(calls[5].message.code, "KeyB");
  EXPECT_EQ(calls[6].message.delta_y, 3.0) << "another delta mode replaces without a sum";
}

TEST(ReplayShards, TextGoesInPiecesOf32AndAFailedPieceEndsItsText) {
  World w;
  Backend b;
  ReplayShards shards(w.core, w.clocks, b);
  std::string seventy;
  // 70 characters but 80 bytes, since ten of them are a two-byte "ß". Cutting by characters gives
  // 32, 32 and 6; cutting by bytes would also give three pieces, but with 16 characters or bytes'
  // worth at the end, so the last piece is counted below.
  for (int i = 0; i < 70; ++i) seventy += (i % 7 == 0 ? "ß" : "x");
  shards.dispatch(job(text(seventy)), std::nullopt);
  wait_idle(shards);
  auto calls = b.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].message.text->size() + calls[1].message.text->size() + calls[2].message.text->size(),
            seventy.size());
  // Joined in order the pieces give the text back, so nothing is lost, repeated or cut inside a
  // character.
  EXPECT_EQ(*calls[0].message.text + *calls[1].message.text + *calls[2].message.text, seventy);
  std::size_t pos = 0, count = 0;
  while (pos < calls[2].message.text->size()) {
    decode_utf8(*calls[2].message.text, pos);
    ++count;
  }
  EXPECT_EQ(count, 6u);

  // The first piece fails: nothing after it is typed.
  std::string failing = "!" + std::string(40, 'y');
  shards.dispatch(job(text(failing)), std::nullopt);
  wait_idle(shards);
  EXPECT_EQ(b.calls().size(), 4u);
  EXPECT_EQ(b.failures(), (std::vector<std::string>{"target window is unavailable"}));
}

// The process's analytics client reads its ingest host once, when its
// worker starts, as the app does for a run: every run of the test in this
// process (a repeated run included) reaches the one service it was first
// pointed at, emptied before each.
test::StandIn& process_analytics_service() {
  // Deliberately never deleted: the analytics worker may use the service for as long as the
  // process lives.
  static auto* service = new test::StandIn("analytics");
  return *service;
}

// Each injected input is one usage event with the route that delivered it:
// a click, and a text typed in three pieces counted once.
TEST(ReplayShards, InjectedInputsReachTheAnalyticsServiceOncePerInput) {
  auto& service = process_analytics_service();
  ASSERT_TRUE(service.ok()) << service.error();
  // Drops what an earlier run in this process stored, which would otherwise be counted below.
  service.reset();
  ::setenv("TAVIX_POSTHOG_HOST", service.origin().c_str(), 1);
  ::setenv("TAVIX_POSTHOG_KEY", "phc_tavixreplaytest0000000000000000000000000000", 1);
  test::TempDir data;
  analytics::init_anonymous_id(data.path());
  analytics::process_analytics().set_usage_stats_enabled(true);

  World w;
  Backend b;
  ReplayShards shards(w.core, w.clocks, b);
  shards.dispatch(job(pointer(RemoteControlAction::click)), std::nullopt);
  wait_idle(shards);
  shards.dispatch(job(text(std::string(70, 'x'))), std::nullopt);
  wait_idle(shards);
  // One call for the click and three for the text, 32 + 32 + 6 characters, yet only two usage
  // events may come of them.
  EXPECT_EQ(b.calls().size(), 4u);
  auto stored = service.wait_stored(2, 10000);
  ::unsetenv("TAVIX_POSTHOG_HOST");
  ::unsetenv("TAVIX_POSTHOG_KEY");
  std::vector<json::Json> inputs;
  // Other events may be stored as well, so only the input events are kept for the count.
  for (const auto& entry : stored)
    if (entry["body"]["event"] == "remote_control_input") inputs.push_back(entry["body"]["properties"]);
  ASSERT_EQ(inputs.size(), 2u) << stored.dump();
  EXPECT_EQ(inputs[0]["kind"], "click");
  EXPECT_EQ(inputs[0]["route"], "send_input");
  EXPECT_FALSE(inputs[0].contains("focus_moved")) << "the backend did not know";
  EXPECT_EQ(inputs[1]["kind"], "paste");
}

TEST(ReplayShards, AStaleEpochIsSupersededButAReleaseStillGoesOut) {
  World w;
  Backend b;
  test::LogCapture logs;
  ReplayShards shards(w.core, w.clocks, b);
  // Moves the epoch from 0 to 1, so both jobs below, made for epoch 0, are out of date when their
  // shard takes them.
  w.core.bump_replay_epoch(7, "ctl", "revoked");
  shards.dispatch(job(key_down(), 4242, 0), std::nullopt);
  auto release = job(key_down(), 4242, 0);
  release.message.action = RemoteControlAction::up;
  // This flag marks the job as a release, which has to go out even when stale: a key pressed
  // earlier would otherwise stay down at the target.
  release.release = true;
  shards.dispatch(std::move(release), std::nullopt);
  wait_idle(shards);
  ASSERT_EQ(b.calls().size(), 1u);
  EXPECT_EQ(b.calls()[0].message.action, RemoteControlAction::up);
  EXPECT_TRUE(logs.contains("dropping stale queued replay for window 7 controller='ctl' seq=1 epoch=0 current=1"));
}

TEST(ReplayShards, AnInjectionPastItsDeadlineTimesOutAndKeepsItsTargetBusyUntilItEnds) {
  World w;
  Backend b;
  // A deadline of 50 ms, far shorter than the hold, so the first injection is sure to overrun it.
  ReplayShards shards(w.core, w.clocks, b, ReplayShards::Options{50ms, kShardIdleLife});
  b.hold();
  shards.dispatch(job(key_down()), std::nullopt);
  b.wait_calls(1);
  // Queued for the same process while the first call is still stuck in the backend.
  shards.dispatch(job(key_down("KeyB")), std::nullopt);
  // The first times out; the second finds the target still busy.
  for (int i = 0; i < 2000 && b.failures().size() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(b.failures(), (std::vector<std::string>{"injection timeout: ax-sequence-exceeded-50ms-deadline",
                                                    "previous target injection is still in progress"}));
  // The timeout only gave up waiting; the call itself is still running. Until it returns the
  // target counts as busy, and KeyC would be refused as KeyB was.
  b.release();
  wait_idle(shards);
  shards.dispatch(job(key_down("KeyC")), std::nullopt);
  wait_idle(shards);
  EXPECT_EQ(b.calls().back().message.code, "KeyC");
}

TEST(ReplayShards, VersionTwoJobsAreAnsweredOnceWithTheirOutcome) {
  // Fills in what a version 2 input carries. The fingerprint is worked out last, from the message
  // and its envelope, so the other fields have to be set before it.
  const auto v2 = [](RemoteControlMessage m, std::string input_id) {
    m.grant_token = "t";
    m.control_session_id = "s";
    m.input_id = std::move(input_id);
    m.input_seq = 1;
    m.operation_fingerprint_version = 1;
    m.operation_fingerprint = "";
    // Keeps a kind that is already set, which the display row depends on.
    if (!m.target_kind) m.target_kind = RemoteControlTargetKind::window;
    m.share_instance_id = "share-1";
    const auto e = remote_control::protocol::operation_envelope(m);
    m.operation_fingerprint = remote_control::protocol::operation_fingerprint(m, *e);
    return m;
  };
  // The same click is only "submitted" when the cursor is preserved but "applied" under full
  // control. A wheel stays "submitted" even under full control, and a display target gives
  // "applied" whatever the window's mode says.
  const struct {
    const char* name;
    RemoteControlMessage m;
    ShareControlMode mode;
    std::string outcome;
  } rows[] = {
      {"a click, cursor-preserving", v2(pointer(RemoteControlAction::click), "a"), ShareControlMode::cursorPreserving,
       "submitted"},
      {"a click, full control", v2(pointer(RemoteControlAction::click), "b"), ShareControlMode::fullControl, "applied"},
      {"a wheel, full control", v2(message(RemoteControlType::wheel), "c"), ShareControlMode::fullControl, "submitted"},
      {"a display target",
       v2(
           [] {
             auto m = pointer(RemoteControlAction::click);
             m.target_kind = RemoteControlTargetKind::display;
             return m;
           }(),
           "d"),
       ShareControlMode::cursorPreserving, "applied"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new core for each row, so no row meets an input that another left behind.
    World w;
    Backend b;
    b.mode = row.mode;
    ReplayShards shards(w.core, w.clocks, b);
    auto j = job(row.m);
    j.envelope = remote_control::protocol::operation_envelope(row.m);
    // The input has to be admitted first: that puts it in flight, and a job whose input is not in
    // flight is answered as superseded, as the second dispatch shows.
    ASSERT_EQ(w.core.resolve_resend(row.m, *j.envelope, w.clocks.mono_now()).kind, ResendDecision::Kind::admitted);
    shards.dispatch(j, std::string("host"));
    wait_idle(shards);
    shards.dispatch(j, std::string("host"));  // a second run is no longer in flight
    wait_idle(shards);
    const auto results = b.results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].outcome, row.outcome);
    EXPECT_EQ(results[0].delivery_route, RemoteControlDeliveryRoute::replay);
    EXPECT_EQ(results[1].failure_code, F::superseded);
    // The repeated job got an answer but never reached the backend, so the click happened once.
    EXPECT_EQ(b.calls().size(), 1u);
  }
}

TEST(ReplayShards, AnIdleShardEndsAndALaterJobStartsAnother) {
  World w;
  Backend b;
  // The usual injection deadline with an idle life of only 30 ms, so the shard ends soon after its
  // job.
  ReplayShards shards(w.core, w.clocks, b, ReplayShards::Options{kInjectionDeadline, 30ms});
  shards.dispatch(job(key_down()), std::nullopt);
  wait_idle(shards);
  // Idle means no work is left, while the shard itself lives on for its idle life, so its end is
  // waited for separately.
  for (int i = 0; i < 2000 && shards.shard_count() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(shards.shard_count(), 0u);
  shards.dispatch(job(key_down("KeyB")), std::nullopt);
  wait_idle(shards);
  // The second job ran too, so a shard that ended does not leave its process without one.
  EXPECT_EQ(b.calls().size(), 2u);
}

}  // namespace
}  // namespace tavix::remote_control::sessions
