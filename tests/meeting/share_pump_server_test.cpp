// A running share end to end below the share start: a test-pattern window
// under Xvfb and openbox, captured by a real capture session, pumped into a
// real publication in the test media server, and decoded by a second room.
// A still window's refresh, alone and under remote control. Then the
// wedged-encoder recovery swaps the publication under the running pump, and
// its stale, superseded and hanging cases.

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <map>
#include <set>

#include "meeting/share_pump.hpp"
#include "meeting/wedge_recovery.hpp"
#include "remote_control/sessions/service.hpp"
#include "share/capture/capture_session.hpp"
#include "share/publisher/publication.hpp"
#include "tavix_test/fake_room.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/recording_events.hpp"
#include "tavix_test/state_steps.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/rtc/room/video_receiver.hpp"
#include "tests/support/e2e/room_fixture.hpp"

namespace tavix::meeting {
namespace {

using namespace std::chrono_literals;
using room::test::block;
using room::test::join;
using room::test::runtime;
using room::test::test_options;
using test::XTestClient;
namespace room_event = room::room_event;

class SharePumpServerTest : public test::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!wm_started_) {
      wm_started_ = true;
      wm_ = xvfb_->start_window_manager();
    }
    if (!wm_) TAVIX_PRECONDITION_MISSING("openbox is not installed");
  }
  static inline bool wm_started_ = false;
  static inline bool wm_ = false;
};

// A window shared the way a share start leaves it: registered, captured
// into its slot, published, and its pump running.
struct RunningShare {
  RunningShare(room::Room room, std::uint32_t x_window, pid_t pid) {
    auto registered = capture::capture_targets().register_window(x_window, static_cast<std::uint32_t>(pid));
    if (!registered) throw std::runtime_error("register: " + registered.error().text());
    token = *registered;
    auto sink = std::make_unique<capture::FrameSink>();
    auto first = std::make_shared<std::promise<std::pair<std::uint32_t, std::uint32_t>>>();
    sink->first_frame = [first](std::uint32_t w, std::uint32_t h) { first->set_value({w, h}); };
    wakeup = std::make_shared<PumpWakeup>(runtime().executor());
    sink->frame_ready = [w = wakeup] { w->notify(); };
    slot = sink->slot;
    auto first_size = first->get_future();
    auto started = capture::start_capture(token, true, std::move(sink));
    if (!started) throw std::runtime_error("capture: " + started.error());
    capture = std::move(*started);
    if (first_size.wait_for(5s) != std::future_status::ready) throw std::runtime_error("no first frame");
    size = first_size.get();

    publisher::WindowShareRequest request;
    request.window_id = token;
    request.width = size.first;
    request.height = size.second;
    request.requested_fps = 30;
    auto published = runtime().block_on([&]() -> Task<std::optional<Result<publisher::PublishedVideo>>> {
      co_return co_await publisher::publish_window_share(room, request);
    }());
    if (!*published) throw std::runtime_error("publish: " + published->error());
    track->record = std::make_shared<publisher::PublishedVideo>(std::move(**published));
    publisher::start_window_share_tasks(runtime(), *track->record, std::nullopt);
    track->width = size.first;
    track->height = size.second;
    track->frame_rate = 30;

    SharePumpInputs in;
    in.window_id = token;
    in.share_fps = 30;
    in.kind = publisher::ShareKind::window;
    in.generation = generation;
    in.start_generation = 0;
    in.published_track = track;
    in.slot = slot;
    in.wakeup = wakeup;
    MeetingApp app;
    app.runtime = &runtime();
    auto ports = share_pump_ports(app, in);
    // Counts the pushes that reached a video source, by the publication the
    // slot held at that moment.
    ports.push = [this, real = ports.push](const capture::CapturedFrame& frame, std::uint64_t n, std::uint64_t t) {
      const auto result = real(frame, n, t);
      std::lock_guard lock(track->mutex);
      if (result.outcome != PushOutcome::failed) {
        ++delivered[track->record.get()];
        pushed_at.push_back(std::chrono::steady_clock::now());
      }
      return result;
    };
    pump_done = runtime().spawn_future(run_share_frame_pump(in, std::move(ports), abort));
  }
  ~RunningShare() {
    abort.cancel();
    if (pump_done.valid()) pump_done.wait_for(5s);
    if (capture) capture->stop();
    capture::capture_targets().release(token);
  }
  std::string sid() {
    std::lock_guard lock(track->mutex);
    return track->record->sid;
  }
  int delivered_total() {
    std::lock_guard lock(track->mutex);
    int n = 0;
    for (const auto& [record, count] : delivered) n += count;
    return n;
  }

  std::uint32_t token = 0;
  std::pair<std::uint32_t, std::uint32_t> size;
  std::shared_ptr<PumpWakeup> wakeup;
  std::shared_ptr<capture::LatestFrameSlot> slot;
  std::unique_ptr<capture::CaptureHandle> capture;
  std::shared_ptr<session::PublishedTrackSlot> track = std::make_shared<session::PublishedTrackSlot>();
  Generation generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  CancellationToken abort;
  std::future<void> pump_done;
  std::map<const publisher::PublishedVideo*, int> delivered;     // guarded by track->mutex
  std::vector<std::chrono::steady_clock::time_point> pushed_at;  // guarded by track->mutex
  // The pushes in [from, to).
  std::vector<std::chrono::steady_clock::time_point> pushes_between(std::chrono::steady_clock::time_point from,
                                                                    std::chrono::steady_clock::time_point to) {
    std::lock_guard lock(track->mutex);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (auto t : pushed_at)
      if (t >= from && t < to) out.push_back(t);
    return out;
  }
};

// What the second room decodes of one track; a track that never comes
// fails the test where it is awaited.
class Receiver : public room::test::VideoReceiver {
 public:
  Receiver(room::test::Joined& bob, const std::string& track_name)
      : VideoReceiver(bob, track_name, std::chrono::seconds(20)) {
    if (!ok()) throw std::runtime_error("not announced or not subscribed: " + track_name);
  }
};

TEST_F(SharePumpServerTest, TheWindowReachesTheRoomHoldsWhileMinimisedAndFollowsItsSize) {
  tavix::test::LogCapture logs(logging::LevelFilter::info);
  room::test::SfuServer sfu;
  auto alice = join(sfu, "alice", "pump");
  auto bob = join(sfu, "bob", "pump");
  XTestClient client(320, 240, 40, 40, "pattern");
  ASSERT_TRUE(client.ok());
  RunningShare share(alice.room, client.window(), client.pid());
  ASSERT_EQ(share.size, (std::pair<std::uint32_t, std::uint32_t>{320, 240}));

  Receiver receiver(bob, "tavix-window-" + std::to_string(share.token));
  EXPECT_EQ(receiver.dimension(), share.size) << "announced at the window's size";

  // Frames arrive at the window's size with its colours, and the client's
  // counter and the trailer's frame id both advance.
  auto frames = receiver.read(40, 20s);
  ASSERT_GE(frames.size(), 40u);
  std::set<std::uint32_t> counters;
  std::optional<std::uint32_t> last_id;
  int id_steps = 0;
  for (const auto& f : frames) {
    EXPECT_EQ(f.width, 320u);
    EXPECT_EQ(f.height, 240u);
    EXPECT_LE(f.quadrant_error, 8);
    counters.insert(f.counter);
    if (f.frame_id && last_id) {
      EXPECT_GT(*f.frame_id, *last_id);
      ++id_steps;
    }
    if (f.frame_id) last_id = f.frame_id;
  }
  EXPECT_GE(counters.size(), 20u) << "the picture changes from frame to frame";
  EXPECT_GE(id_steps, 30);
  EXPECT_EQ(logs.count("windows session: share " + std::to_string(share.token) + " pushed first frame 320x240"), 1u);

  // Minimised: after what was in flight, nothing more arrives, although the
  // pump is past its first 5 s and would otherwise refresh every second.
  std::this_thread::sleep_for(5s);
  // The window manager takes its time under load: wait until it has put the
  // window in IconicState, then let what was in flight drain.
  ASSERT_TRUE(test::iconify_through_window_manager(client.window(), 10s))
      << "the window manager never minimised the window";
  std::this_thread::sleep_for(700ms);
  (void)receiver.read(1000, 300ms);
  const int pushed_before = share.delivered_total();
  EXPECT_TRUE(receiver.read(1, 4500ms).empty()) << "frames came while the window was minimised";
  EXPECT_EQ(share.delivered_total(), pushed_before) << "the pump pushed (refreshed) while the window was minimised";

  client.send("restore");
  EXPECT_EQ(receiver.read(10, 10s).size(), 10u) << "frames resume on restore";

  // A new size: letterboxed at first, then the track follows the window.
  client.send("resize 480 360");
  bool resized = false;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!resized && std::chrono::steady_clock::now() < until) {
    for (const auto& f : receiver.read(5, 1s)) resized = resized || (f.width == 480 && f.height == 360);
  }
  EXPECT_TRUE(resized) << "the receiver never saw 480x360";
  auto after = receiver.read(10, 10s);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().width, 480u);
  EXPECT_LE(after.back().quadrant_error, 8) << "the resized window fills the frame";
}

// Whether the pump's pushes reach the video source of the publication the
// slot holds now: ten of them within 10 s.
bool pushes_advance(RunningShare& share) {
  auto count = [&] {
    std::lock_guard lock(share.track->mutex);
    return share.delivered[share.track->record.get()];
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (count() >= 10) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A session whose joined room holds `share` under instance "i-1".
struct RecoverySession {
  RecoverySession(room::Room room, RunningShare& share) {
    connection = std::make_shared<room_connection::RoomConnection>(room);
    session::JoinedRoom joined;
    joined.room = connection;
    session::ShareEntry entry;
    entry.window_id = share.token;
    entry.share_instance = "i-1";
    entry.published_track = share.track;
    joined.shares.push_back(entry);
    test::state_step(*state, state->set_joined(std::move(joined)));
    auto a = std::make_shared<MeetingApp>();
    a->runtime = &runtime();
    app = a;
  }
  WedgeRecoveryOutcome recover(std::uint32_t token, std::uint32_t generation, std::uint32_t step,
                               WedgeRecoveryPorts ports = {}) {
    return runtime().block_on(recover_wedged_encoder(app, state, {token, "i-1", generation, step}, std::move(ports)));
  }
  std::shared_ptr<SessionState> state = std::make_shared<SessionState>(runtime().executor());
  std::shared_ptr<room_connection::RoomConnection> connection;
  std::shared_ptr<const MeetingApp> app;
};

// The longest time between two pushes, in milliseconds (0 for fewer than
// two).
double longest_gap_ms(const std::vector<std::chrono::steady_clock::time_point>& pushes) {
  double longest = 0;
  for (std::size_t i = 1; i < pushes.size(); ++i)
    longest = std::max(longest, std::chrono::duration<double, std::milli>(pushes[i] - pushes[i - 1]).count());
  return longest;
}

// A still window under remote control: the sharer's remote-control service
// admits a granted controller's pointer moves (over an in-memory room; the
// injection does nothing), and the running pump of the real share, which
// refreshes the unchanged picture every 33 ms in the share's first 5 s and
// once a second on its own after them, pushes it every 33 ms while the
// moves come and for 750 ms after the last. Each stretch is bounded from
// both sides: a pump that never refreshes a still window fails as surely
// as one that refreshes it too often, and so does one whose refreshes of a
// still window come more than 3 s apart (the viewer's engine asks for a key
// frame then).
TEST_F(SharePumpServerTest, AStillWindowRefreshesEverySecondAloneAndEvery33msWhileControlled) {
  using Clock = std::chrono::steady_clock;
  room::test::SfuServer sfu;
  auto alice = join(sfu, "alice", "still");
  XTestClient client(320, 240, 40, 40, "still pattern");
  ASSERT_TRUE(client.ok());
  client.send("still");
  RunningShare share(alice.room, client.window(), client.pid());
  const auto started = Clock::now();

  auto session = std::make_shared<session::SessionState>(runtime().executor());
  auto room = std::make_shared<test::FakeRoom>(runtime().executor());
  room->remotes.emplace("ctl", test::participant("ctl", "Cleo"));
  {
    session::JoinedRoom joined;
    joined.identity = "host";
    joined.view = room;
    session::ShareEntry entry;
    entry.window_id = share.token;
    entry.share_instance = "still-1";
    entry.full_control = 1;
    entry.remote_control_allowed->store(1);
    joined.shares.push_back(entry);
    test::state_step(*session, session->set_joined(std::move(joined)));
  }
  remote_control::protocol::RemoteControlCore core(system_clocks());
  test::RecordingEvents events;
  remote_control::sessions::Injection injection;
  injection.inject = [](const remote_control::sessions::ReplayJob&, const std::atomic<bool>&) {
    return remote_control::sessions::InjectionResult{};
  };
  remote_control::sessions::Service service(session, events, runtime(), core, system_clocks(), std::move(injection));
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  service.start_receiver({room, "host", generation, 1});
  core.record_grant({"ctl", std::nullopt, share.token, std::nullopt}, "tok");

  // The pump's first 5 s, alone: the unchanged picture every 33 ms.
  std::this_thread::sleep_until(started + 4500ms);
  const auto early = share.pushes_between(started + 500ms, started + 4500ms);
  // Past them, alone: every second, whatever else wakes the pump (its 5 s
  // statistics tick falls inside this stretch).
  std::this_thread::sleep_until(started + 5500ms);
  const auto idle_from = Clock::now();
  std::this_thread::sleep_for(5500ms);
  const auto idle = share.pushes_between(idle_from, Clock::now());
  std::printf("still window: %zu pushes in 4 s of its first 5 s, %zu in 5.5 s alone after them (longest gap %.0f ms)\n",
              early.size(), idle.size(), longest_gap_ms(idle));
  // 4 s at 33 ms are 121 pushes (measured: 113-120); half of them is a pump
  // that misses every other refresh, more than 130 one faster than 33 ms.
  EXPECT_GE(early.size(), 60u) << "a still window was not refreshed every 33 ms in its first 5 s";
  EXPECT_LE(early.size(), 130u);
  // 5.5 s hold five refreshes a second apart, or six.
  EXPECT_GE(idle.size(), 5u) << "a still window was not refreshed every second";
  EXPECT_LE(idle.size(), 6u) << "a still window was pushed more often than every second";
  EXPECT_LT(longest_gap_ms(idle), 1500.0) << "a refresh of a still window was put off";

  // Moves every 100 ms for 2 s.
  const auto control_from = Clock::now();
  for (std::uint64_t seq = 1; seq <= 20; ++seq) {
    remote_control::protocol::RemoteControlMessage move;
    move.kind = remote_control::protocol::RemoteControlType::pointer;
    move.action = remote_control::protocol::RemoteControlAction::move;
    move.controller_id = "ctl";
    move.target_user_id = "host";
    move.window_id = share.token;
    move.grant_token = "tok";
    move.seq = seq;
    move.x = 0.1 + 0.04 * double(seq);
    move.y = 0.5;
    room::room_event::DataReceived d;
    d.payload = std::make_shared<const std::string>(move.serialize());
    d.topic = "tavix.remote-control";
    d.participant = test::participant("ctl", "");
    room->push(room::RoomEvent{d});
    std::this_thread::sleep_for(100ms);
  }
  const auto control_to = Clock::now();
  const auto controlled = share.pushes_between(control_from, control_to);
  std::vector<double> gaps;
  for (std::size_t i = 1; i < controlled.size(); ++i)
    gaps.push_back(std::chrono::duration<double, std::milli>(controlled[i] - controlled[i - 1]).count());
  std::sort(gaps.begin(), gaps.end());
  ASSERT_GE(controlled.size(), 30u) << "pushes while controlled: " << controlled.size();
  const double median = gaps[gaps.size() / 2];
  EXPECT_GT(median, 25.0) << "refreshes faster than the 33 ms period";
  EXPECT_LT(median, 60.0) << "refreshes slower than the 33 ms period";

  // 750 ms after the last move the pump is back to its slow refresh.
  std::this_thread::sleep_until(control_to + 1s);
  const auto after_from = Clock::now();
  std::this_thread::sleep_for(3500ms);
  const auto after = share.pushes_between(after_from, Clock::now());
  std::printf("still window: %zu pushes while controlled (median gap %.1f ms), %zu in 3.5 s after\n", controlled.size(),
              median, after.size());
  EXPECT_GE(after.size(), 3u) << "a still window was not refreshed every second after control";
  EXPECT_LE(after.size(), 4u) << "a still window stayed on its fast refresh after control";
  room->close_events();
}

TEST_F(SharePumpServerTest, ARecoveryRepublishesUnderTheRunningPumpAndOlderCallsAreStale) {
  tavix::test::LogCapture logs(logging::LevelFilter::info);
  room::test::SfuServer sfu;
  auto alice = join(sfu, "alice", "wedge");
  auto bob = join(sfu, "bob", "wedge");
  XTestClient client(320, 240, 40, 40, "pattern");
  ASSERT_TRUE(client.ok());
  RunningShare share(alice.room, client.window(), client.pid());
  RecoverySession session(alice.room, share);
  const std::string name = "tavix-window-" + std::to_string(share.token);
  Receiver first(bob, name);
  ASSERT_EQ(first.read(5, 20s).size(), 5u);

  // Step 0: a new publication of the same name takes the pump's frames; the
  // old one leaves the room.
  const std::string old_sid = share.sid();
  EXPECT_EQ(session.recover(share.token, 0, 0), WedgeRecoveryOutcome::replaced);
  EXPECT_NE(share.sid(), old_sid);
  EXPECT_EQ(share.track->recovery_generation, 1u);
  EXPECT_TRUE(
      bob.events.take<room_event::TrackUnpublished>([&](const auto& e) { return e.publication.sid() == old_sid; }));
  auto announced = bob.events.take<room_event::TrackPublished>(
      [&](const auto& e) { return e.publication.sid() == share.sid(); });
  ASSERT_TRUE(announced) << "the replacement is in the room under the same name";
  EXPECT_EQ(announced->publication.name(), name);
  EXPECT_TRUE(pushes_advance(share)) << "the running pump feeds the replacement";
  EXPECT_EQ(logs.count("windows session: share " + std::to_string(share.token) +
                       " wedged-encoder recovery (recreate the encoder) republished the track"),
            1u);

  // A late call of the first callback is stale now.
  EXPECT_EQ(session.recover(share.token, 0, 0), WedgeRecoveryOutcome::skipped);
  EXPECT_EQ(logs.count("windows session: skipping wedged-encoder recovery for stale share " +
                       std::to_string(share.token) + " (recreate the encoder)"),
            1u);

  // Step 1 forces the software encoder.
  logs.clear();
  EXPECT_EQ(session.recover(share.token, 1, 1), WedgeRecoveryOutcome::replaced);
  EXPECT_EQ(share.track->recovery_generation, 2u);
  EXPECT_EQ(logs.count("requested encoder: Software"), 1u);
  EXPECT_TRUE(pushes_advance(share));

  // The share stopped (another instance of the window now), then a call.
  {
    test::change_joined(*session.state, [&](auto* joined) { joined->shares[0].share_instance = "i-2"; });
  }
  EXPECT_EQ(session.recover(share.token, 2, 0), WedgeRecoveryOutcome::skipped);
}

TEST_F(SharePumpServerTest, ARecoveryOvertakenByAStopOrASwitchDropsItsReplacement) {
  tavix::test::LogCapture logs(logging::LevelFilter::info);
  room::test::SfuServer sfu;
  auto alice = join(sfu, "alice", "overtaken");
  auto bob = join(sfu, "bob", "overtaken");
  XTestClient client(320, 240, 40, 40, "pattern");
  ASSERT_TRUE(client.ok());
  RunningShare share(alice.room, client.window(), client.pid());
  const std::string name = "tavix-window-" + std::to_string(share.token);
  const std::string sid = share.sid();
  Receiver receiver(bob, name);
  ASSERT_EQ(receiver.sid(), sid);

  struct Case {
    const char* what;
    std::function<void(RecoverySession&)> meanwhile;  // while the replacement is published
  };
  const Case cases[] = {
      {"the share stopped",
       [](RecoverySession& s) { test::change_joined(*s.state, [&](auto* joined) { joined->shares.clear(); }); }},
      {"the room switched",
       [&](RecoverySession& s) {
         test::change_joined(*s.state, [&](auto* joined) {
           joined->room = std::make_shared<room_connection::RoomConnection>(alice.room);
         });
       }},
  };
  for (const auto& c : cases) {
    RecoverySession session(alice.room, share);
    std::string replacement_sid;
    WedgeRecoveryPorts ports;
    ports.publish = [&](room::Room room,
                        publisher::WindowShareRequest request) -> Task<Result<publisher::PublishedVideo>> {
      auto published = co_await publisher::publish_window_share(room, request);
      if (published) replacement_sid = published->sid;
      c.meanwhile(session);
      co_return published;
    };
    EXPECT_EQ(session.recover(share.token, 0, 0, ports), WedgeRecoveryOutcome::superseded) << c.what;
    EXPECT_EQ(share.sid(), sid) << c.what << ": the slot keeps the share's own track";
    EXPECT_EQ(share.track->recovery_generation, 0u) << c.what;
    ASSERT_FALSE(replacement_sid.empty());
    EXPECT_FALSE(alice.room.local_participant().get_track_publication(replacement_sid))
        << c.what << ": the replacement was unpublished";
    EXPECT_TRUE(alice.room.local_participant().get_track_publication(sid)) << c.what;
  }
  EXPECT_EQ(logs.count("wedged-encoder recovery (recreate the encoder) was superseded (share stopped or already "
                       "replaced); dropped the replacement"),
            2u);
  // The share's own track is still there and still fed.
  (void)receiver.read(1000, 200ms);
  EXPECT_EQ(receiver.read(5, 20s).size(), 5u);

  // An unpublish that hangs: three attempts, two pauses, then the last line.
  RecoverySession session(alice.room, share);
  WedgeRecoveryPorts hanging;
  hanging.attempt_limit = 300ms;
  hanging.retry_pause = 100ms;
  hanging.unpublish =
      [](const publisher::PublishedVideo&,
         std::chrono::steady_clock::duration limit) -> Task<tavix::expected<void, publisher::RecoveryUnpublishError>> {
    co_await sleep_for(limit);
    co_return tl::make_unexpected(publisher::RecoveryUnpublishError(publisher::UnpublishTimedOut{}));
  };
  logs.clear();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(session.recover(share.token, 0, 0, hanging), WedgeRecoveryOutcome::replaced);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1100ms) << "3 × 300 ms and 2 × 100 ms, besides the publish";
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_EQ(logs.count("wedged-encoder recovery unpublish attempt " + std::to_string(attempt) + "/3 timed out"), 1u);
  }
  EXPECT_EQ(logs.count("wedged-encoder recovery (recreate the encoder) republished the track"), 1u);
}

}  // namespace
}  // namespace tavix::meeting
