// The analytics worker against the loopback stand-in of the ingest service.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "stand_in.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/temp_dir.hpp"
#include "telemetry/analytics/analytics.hpp"
#include "telemetry/crash_reports/diagnostic_event.hpp"
#include "telemetry/settings/build_settings.hpp"

namespace tavix::analytics {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Clocks moved by hand that count how often the monotonic time was read, so a
// test knows when a waiting task has taken the time it waits from.
class CountedClocks final : public Clocks {
 public:
  MonoTime mono_now() override {
    ++mono_reads;
    return clocks_.mono_now();
  }
  WallTime wall_now() override { return clocks_.wall_now(); }
  LocalDate local_date(WallTime t) override { return clocks_.local_date(t); }
  std::int64_t utc_offset_seconds(WallTime t) override { return clocks_.utc_offset_seconds(t); }
  void advance(std::chrono::nanoseconds d) { clocks_.advance(d); }

  // Waits (at most 10 s) until the time was read more than `reads` times.
  bool read_since(int reads) {
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(1ms))
      if (mono_reads.load() > reads) return true;
    return false;
  }

  std::atomic<int> mono_reads{0};

 private:
  ManualClocks clocks_;
};

class SenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new test::StandIn("analytics"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << server_->error();
    server_->reset();
  }

  Analytics& start(Clocks* clocks = nullptr) {
    Analytics::Options o;
    o.runtime = &runtime_;
    o.clocks = clocks;
    o.project_key = [] { return std::optional<std::string>("phc_testkey"); };
    std::string origin = server_->origin() + "//";  // trailing slashes are the host's own business
    o.ingest_host = [origin] {
      std::string h = origin;
      while (h.back() == '/') h.pop_back();
      return h;
    };
    analytics_ = std::make_unique<Analytics>(o);
    analytics_->init_anonymous_id(dir_.path());
    return *analytics_;
  }

  // Waits until nothing is pending (or `limit` passed).
  bool settle(Clock::duration limit = 5s) {
    auto deadline = Clock::now() + limit;
    while (analytics_->pending_count() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return analytics_->pending_count() == 0;
  }

  static test::StandIn* server_;
  test::LogCapture logs_;
  test::TempDir dir_;
  Runtime runtime_{Runtime::Options{.workers = 2, .blocking_threads = 2, .name = "an-test"}};
  CountedClocks clocks_;  // for the tests that move time by hand; outlives analytics_
  std::unique_ptr<Analytics> analytics_;
};
test::StandIn* SenderTest::server_ = nullptr;

TEST_F(SenderTest, EventArrivesWithTheExactShape) {
  auto& a = start();
  EXPECT_TRUE(a.worker_ready());
  a.set_usage_stats_enabled(true);
  a.capture(product_event::join_failed(JoinFailReason::no_backend));
  ASSERT_TRUE(settle());
  auto stored = server_->wait_stored(1);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["contentType"], "application/json");
  json::Json want = {{"api_key", "phc_testkey"},
                     {"event", "join_failed"},
                     {"distinct_id", a.anonymous_id().value()},
                     {"properties",
                      {{"$geoip_disable", true},
                       {"$ip", nullptr},
                       {"build_version", std::string(telemetry::settings::build_version())},
                       {"os", "linux"},
                       {"os_version", os_version()},
                       {"arch", "x86_64"},
                       {"client", "native"},
                       {"reason", "no_backend"}}}};
  EXPECT_EQ(stored[0]["body"], want);
  EXPECT_TRUE(crash_reports::sanitize_properties("os_version", os_version()));
  EXPECT_EQ(server_->received()[0]["path"], "/i/v0/e/");
  EXPECT_EQ(logs_.count("INFO desktop_lib::analytics analytics: worker started"), 1u);
}

TEST_F(SenderTest, RetriesOnceOn503ThenGivesUp) {
  auto& a = start();
  a.set_usage_stats_enabled(true);
  server_->script(json::Json::array({{{"status", 503}}, {{"status", 503}}}));
  a.capture(product_event::share_started(ShareSource::window));
  ASSERT_TRUE(settle());
  auto received = server_->wait_received(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_GE(received[1]["gapMs"].get<double>(), 480.0) << "the retry waits 500 ms";
  EXPECT_EQ(received[0]["body"], received[1]["body"]);
  EXPECT_EQ(logs_.count("WARN desktop_lib::analytics analytics: capture send failing (1 consecutive failure(s), "
                        "last error class: http_5xx)"),
            1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_->received().size(), 2u) << "a second attempt is never retried";

  // A 503 and then a 200: a success, and the recovery line.
  server_->script(json::Json::array({{{"status", 503}}}));
  a.capture(product_event::share_started(ShareSource::display));
  ASSERT_TRUE(settle());
  EXPECT_EQ(server_->wait_stored(1).size(), 1u);
  EXPECT_EQ(server_->received().size(), 4u);
  EXPECT_EQ(logs_.count("analytics: capture send recovered"), 0u) << "the last line was less than 60 s ago";

  // 401 is not retried.
  server_->script(json::Json::array({{{"status", 401}}}));
  a.capture(product_event::share_stopped(ShareStopReason::user));
  ASSERT_TRUE(settle());
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(server_->received().size(), 5u);
}

TEST_F(SenderTest, NothingIsSentBeforeTheChoiceAndAnOffChoiceDiscardsUnsent) {
  auto& a = start();
  for (int i = 0; i < 3; ++i) a.capture(product_event::reconnect(Outcome::failed));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(server_->received().size(), 0u);
  EXPECT_EQ(a.pending_count(), 3u);
  a.set_usage_stats_enabled(false);
  ASSERT_TRUE(settle());
  EXPECT_EQ(server_->received().size(), 0u);
  EXPECT_EQ(
      logs_.count("INFO desktop_lib::analytics analytics: usage stats off -- discarding events held since launch"), 1u);
  // Off: dropped at once, not counted.
  a.capture(product_event::reconnect(Outcome::failed));
  EXPECT_EQ(a.pending_count(), 0u);
  EXPECT_EQ(a.dropped_count(), 0u);
}

TEST_F(SenderTest, HeldEventsGoOutInOrderOnceAllowed) {
  auto& a = start();
  a.capture(product_event::share_started(ShareSource::window));
  a.capture(product_event::share_started(ShareSource::display));
  a.capture(product_event::share_stopped(ShareStopReason::capture_failed));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_->received().size(), 0u);
  a.set_usage_stats_enabled(true);
  ASSERT_TRUE(settle());
  auto stored = server_->wait_stored(3);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0]["body"]["properties"]["source"], "window");
  EXPECT_EQ(stored[1]["body"]["properties"]["source"], "display");
  EXPECT_EQ(stored[2]["body"]["event"], "share_stopped");
}

TEST_F(SenderTest, QueueOf64DropsAndReportsTheDrops) {
  auto& a = start();
  a.capture(product_event::meeting_joined());
  std::this_thread::sleep_for(200ms);  // the worker now holds it, waiting for the choice
  for (int i = 0; i < 65; ++i) a.capture(product_event::reconnect(Outcome::failed));
  EXPECT_EQ(a.pending_count(), 65u);
  EXPECT_EQ(a.dropped_count(), 1u) << "the 66th in a row does not fit";
  a.set_usage_stats_enabled(true);
  ASSERT_TRUE(settle(10s));
  EXPECT_EQ(server_->wait_stored(65).size(), 65u);

  // The next event reports the drop; when it finally fails, the count comes back.
  server_->script(json::Json::array({{{"status", 500}}, {{"status", 500}}}));
  a.capture(product_event::meeting_joined());
  ASSERT_TRUE(settle());
  auto received = server_->wait_received(67);
  ASSERT_EQ(received.size(), 67u);
  EXPECT_EQ(received[65]["body"]["properties"]["dropped_since_last"], 1);
  EXPECT_EQ(a.dropped_count(), 1u);
  a.capture(product_event::meeting_joined());
  ASSERT_TRUE(settle());
  auto stored = server_->wait_stored(66);
  ASSERT_EQ(stored.size(), 66u);
  EXPECT_EQ(stored[65]["body"]["properties"]["dropped_since_last"], 1);
  EXPECT_FALSE(stored[0]["body"]["properties"].contains("dropped_since_last"));
}

// The drain's two-second bound is read from the injected clocks, so these
// tests move time by hand and hold no bound on how fast this machine is.
TEST_F(SenderTest, QuitDrainStopsAtTwoSeconds) {
  auto& clocks = clocks_;
  auto& a = start(&clocks);
  a.set_usage_stats_enabled(true);
  // Empty queue: no wait at all; time stands still, so waiting would never end.
  auto empty = runtime_.spawn_future(a.drain_for_quit());
  if (empty.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the drain waited with nothing queued";
    clocks.advance(1h);
    empty.wait();
  }

  server_->script(json::Json::array({{{"stall", true}}, {{"stall", true}}, {{"stall", true}}, {{"stall", true}}}));
  for (int i = 0; i < 3; ++i) a.capture(product_event::meeting_joined());
  const int reads = clocks.mono_reads;
  auto drain = runtime_.spawn_future(a.drain_for_quit());
  EXPECT_TRUE(clocks.read_since(reads)) << "the drain never read the time";
  clocks.advance(1999ms);
  EXPECT_EQ(drain.wait_for(200ms), std::future_status::timeout) << "the drain gave up before its two seconds";
  clocks.advance(1ms);
  EXPECT_EQ(drain.wait_for(10s), std::future_status::ready) << "the drain outlived its two seconds";
  EXPECT_GT(a.pending_count(), 0u);
  clocks.advance(1h);  // lets a drain that failed above end before the fixture goes
  drain.wait();
  server_->reset();
}

TEST_F(SenderTest, QuitDrainReturnsWhenTheLastEventIsDone) {
  auto& clocks = clocks_;  // never moves here: only an empty queue ends the drain
  auto& a = start(&clocks);
  a.set_usage_stats_enabled(true);
  server_->script(json::Json::array({{{"status", 200}, {"delayMs", 300}}}));
  for (int i = 0; i < 3; ++i) a.capture(product_event::meeting_joined());
  auto begin = Clock::now();
  auto drain = runtime_.spawn_future(a.drain_for_quit());
  EXPECT_EQ(drain.wait_for(20s), std::future_status::ready) << "the drain did not end with the last event";
  auto took = Clock::now() - begin;
  EXPECT_EQ(a.pending_count(), 0u);
  EXPECT_GE(took, 280ms) << "the first answer takes 300 ms";
  clocks.advance(1h);
  drain.wait();
}

TEST_F(SenderTest, QuitWithTheChoiceNeverSyncedDoesNotWait) {
  auto& a = start();
  a.capture(product_event::meeting_joined());
  a.capture(product_event::meeting_joined());
  auto begin = Clock::now();
  runtime_.block_on(a.drain_for_quit());
  // Far below the 2 s drain bound; a loaded machine may take a while to schedule.
  EXPECT_LT(Clock::now() - begin, 1000ms);
  EXPECT_EQ(logs_.count("INFO desktop_lib::analytics analytics: 2 event(s) held for the usage-stats choice discarded "
                        "at quit (choice never synced)"),
            1u);
}

TEST_F(SenderTest, RecordersBucketAndThrottle) {
  ManualClocks clocks;
  auto& a = start(&clocks);
  a.set_usage_stats_enabled(true);
  a.capture_meeting_left();                                            // no meeting: nothing
  a.capture_device_changed(DeviceKind::camera, DeviceChange::failed);  // no meeting: nothing
  a.capture_meeting_joined();
  clocks.advance(9900ms);
  a.capture_meeting_left();
  a.capture_meeting_joined();
  for (int i = 0; i < 3; ++i) a.capture_reconnect();
  clocks.advance(10s);
  a.capture_device_changed(DeviceKind::display, DeviceChange::reconfigured);
  clocks.advance(500ms);
  a.capture_device_changed(DeviceKind::display, DeviceChange::reconfigured);  // throttled
  a.capture_device_changed(DeviceKind::camera, DeviceChange::failed);
  a.capture_device_changed(DeviceKind::camera, DeviceChange::failed);
  a.capture_meeting_left();
  a.capture_reconnect();  // outside a meeting: recorded, counts nothing
  a.capture_meeting_joined();
  for (int i = 0; i < 5; ++i) a.capture_reconnect();
  clocks.advance(120s);
  a.capture_meeting_left();
  // Remote-control inputs.
  using K = RcMessageKind;
  using A = RemoteControlAction;
  auto rc = [&](K k, A act) { a.capture_remote_control_input(k, act, FocusMoved::no, InjectionRoute::send_input); };
  rc(K::pointer, A::down);
  rc(K::pointer, A::down);
  rc(K::pointer, A::up);          // one click
  rc(K::pointer, A::up);          // an up without a down: nothing
  for (int i = 0; i < 30; ++i) {  // wheel every 100 ms for 3 s: one scroll
    rc(K::wheel, A::unknown);
    clocks.advance(100ms);
  }
  clocks.advance(500ms);
  rc(K::wheel, A::unknown);  // 600 ms after the previous: another
  rc(K::key, A::down);
  clocks.advance(900ms);
  rc(K::key, A::down);  // throttled
  rc(K::key, A::up);
  rc(K::text, A::unknown);
  rc(K::pointer, A::click);
  rc(K::other, A::click);
  ASSERT_TRUE(settle());

  auto stored = server_->wait_stored(24);
  std::vector<std::string> got;
  for (const auto& s : stored) {
    std::string line = s["body"]["event"].get<std::string>();
    for (const char* key : {"duration_bucket", "reconnect_count_bucket", "outcome", "kind", "change"})
      if (s["body"]["properties"].contains(key)) line += " " + s["body"]["properties"][key].get<std::string>();
    got.push_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "meeting_joined",
                     "meeting_left 0_10s 0",
                     "meeting_joined",
                     "reconnect recovered",
                     "reconnect recovered",
                     "reconnect recovered",
                     "device_changed display reconfigured",
                     "device_changed camera failed",
                     "device_changed camera failed",
                     "meeting_left 10_30s 2_4",
                     "reconnect recovered",
                     "meeting_joined",
                     "reconnect recovered",
                     "reconnect recovered",
                     "reconnect recovered",
                     "reconnect recovered",
                     "reconnect recovered",
                     "meeting_left 120s_plus 5_plus",
                     "remote_control_input click",
                     "remote_control_input scroll",
                     "remote_control_input scroll",
                     "remote_control_input type",
                     "remote_control_input paste",
                     "remote_control_input click",
                 }));
  EXPECT_EQ(stored.back()["body"]["properties"]["route"], "send_input");
  EXPECT_EQ(stored.back()["body"]["properties"]["focus_moved"], "no");
}

TEST_F(SenderTest, LatencySummaryKeepsItsJsonTypes) {
  auto& a = start();
  a.set_usage_stats_enabled(true);
  a.capture(product_event::remote_control_latency_summary(
      {{"role", "host"}, {"rc_session_id", "abc"}, {"interval_s", 30}, {"final", true}, {"input_leg_ms_p50", 12}}));
  ASSERT_TRUE(settle());
  auto stored = server_->wait_stored(1);
  ASSERT_EQ(stored.size(), 1u);
  const auto& p = stored[0]["body"]["properties"];
  EXPECT_EQ(p["interval_s"], 30);
  EXPECT_EQ(p["final"], true);
  EXPECT_EQ(p["input_leg_ms_p50"], 12);
  EXPECT_EQ(p["role"], "host");
}

}  // namespace
}  // namespace tavix::analytics
