// The camera publication in a real room on the test media server, with the
// synthetic camera or a small scripted capture: start, first frame, publish,
// the settle and tasks; the no-op, "not in room" and cancelled starts; a
// leave mid-start; a failing capture taken down by the watch; the self-heal
// on recorded sleeps; and the health tick's rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "camera/self_view.hpp"
#include "camera/synthetic.hpp"
#include "camera_session/camera_session.hpp"
#include "publisher/diagnostic_events.hpp"
#include "rtc/bindings/video_stream.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/recording_events.hpp"
#include "tests/room/room_fixture.hpp"

namespace tavix::camera_session {
namespace {

using namespace std::chrono_literals;
using room_model::test::join;
using room_model::test::runtime;
namespace room_event = room_model::room_event;

// A capture that delivers bar frames at 30 fps until told to fail; or
// never delivers at all.
class ScriptedCapture final : public camera::CameraCapture {
 public:
  ScriptedCapture(camera::FrameSink sink, bool deliver) : sink_(std::move(sink)) {
    if (deliver) thread_ = std::thread([this] { run(); });
  }
  ~ScriptedCapture() override { stop(); }
  void stop() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::pair<std::uint32_t, std::uint32_t> frame_size() const override { return {320, 240}; }
  std::pair<std::uint32_t, std::uint32_t> frame_rate() const override { return {30, 0}; }
  std::string device_id() const override { return "scripted"; }
  bool used_default_fallback() const override { return true; }
  std::shared_ptr<camera::CaptureStatus> status() const override { return status_; }
  void fail(std::string text) {
    status_->set_error_once(std::move(text));
    failed_ = true;
  }

 private:
  void run() {
    for (std::uint64_t i = 0; !stop_ && !failed_; ++i) {
      camera::deliver_frame(sink_, camera::render_bar_frame(320, 240, i, camera::wall_clock_micros()));
      status_->frames.fetch_add(1);
      std::this_thread::sleep_for(33ms);
    }
  }
  camera::FrameSink sink_;
  std::shared_ptr<camera::CaptureStatus> status_ = std::make_shared<camera::CaptureStatus>();
  std::atomic<bool> stop_{false}, failed_{false};
  std::thread thread_;
};

struct ScriptedBackend final : camera::CaptureBackend {
  bool deliver = true;
  std::optional<std::string> refuse;  // the start's error
  std::atomic<int> starts{0};
  std::atomic<ScriptedCapture*> last{nullptr};
  camera::CameraResult<std::unique_ptr<camera::CameraCapture>> start(
      const std::optional<std::string>&, const std::optional<camera::CameraFormatPreference>&,
      camera::FrameSink sink) override {
    ++starts;
    if (refuse) return tl::unexpected(camera::CameraError::other(*refuse));
    auto capture = std::make_unique<ScriptedCapture>(std::move(sink), deliver);
    last = capture.get();
    return std::unique_ptr<camera::CameraCapture>(std::move(capture));
  }
};

class CameraInRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TAVIX_CAMERA_SYNTH_SOURCE");
    context_.session = session_.get();
    context_.preferences = &preferences_;
    context_.emit = [this](std::string_view name, const json::OrderedJson& payload) {
      events_.emit_all(name, payload);
    };
    context_.runtime = &runtime();
    context_.backend = &backend_;
  }
  // Every engine session ends with its test, not in the runtime's shutdown at exit.
  void TearDown() override {
    if (camera_published(*session_)) stop();
    for (auto& room : rooms_) (void)room_model::test::block_result(room.close());
    ::unsetenv("TAVIX_CAMERA_SYNTH_SOURCE");
  }
  room_model::test::Joined joined(const room_model::test::SfuServer& sfu, const std::string& identity) {
    auto j = join(sfu, identity, "cam");
    rooms_.push_back(j.room);
    return j;
  }

  void enter(room_model::Room room, std::string identity) {
    std::lock_guard lock(session_->mutex);
    session::JoinedRoom joined;
    joined.record.name = "Room";
    joined.identity = std::move(identity);
    joined.room = std::make_shared<room_connection::RoomConnection>(std::move(room));
    session_->joined = std::move(joined);
  }
  void leave() {
    std::lock_guard lock(session_->mutex);
    session_->joined.reset();
    session_->room_generation->fetch_add(1);
  }
  Result<bool> start() {
    return runtime().block_on([this]() -> Task<Result<bool>> {
      auto starting = start_camera_publish(context_, preferred_device_id(context_), preferred_format(context_));
      co_return co_await std::move(starting);
    }());
  }
  void stop() {
    runtime().block_on([this]() -> Task<void> { co_await stop_camera_publish(context_); }());
  }
  std::vector<std::string> camera_events() {
    std::vector<std::string> out;
    for (const auto& e : events_.events()) out.push_back(e.name + " " + e.text());
    return out;
  }
  template <class F>
  bool eventually(F f, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return f();
  }

  tavix::test::LogCapture logs_{logging::LevelFilter::info};
  std::shared_ptr<session::SessionState> session_ = std::make_shared<session::SessionState>(runtime().executor());
  session::CameraDevicePreferences preferences_;
  tavix::test::RecordingEvents events_;
  ScriptedBackend backend_;
  CameraContext context_;
  std::vector<room_model::Room> rooms_;
};

// The brightest column band of a decoded frame's luma, in 8-column steps.
int bar_position(const rtc::VideoFrame& frame) {
  auto i420 = frame.buffer->to_i420();
  auto d = i420.data();
  const auto stride = i420.strides().y;
  const std::uint32_t row = i420.height() / 2;
  int best = -1, best_value = 0;
  for (std::uint32_t x = 0; x < i420.width(); x += 8) {
    const int v = d.y[row * stride + x];
    if (v > best_value + 40 || best < 0) {
      best = static_cast<int>(x);
      best_value = v;
    }
  }
  return best;
}

TEST_F(CameraInRoom, TheSyntheticCameraIsPublishedAfterItsFirstFrameAndTheOtherRoomSeesTheBarMove) {
  room_model::test::SfuServer sfu;
  auto alice = joined(sfu, "alice");
  auto bob = joined(sfu, "bob");
  enter(alice.room, "Alice");
  ::setenv("TAVIX_CAMERA_SYNTH_SOURCE", "1", 1);

  // Without the intent nothing is opened.
  EXPECT_EQ(start().error(), "camera start cancelled");
  session_->camera_wanted = true;

  const auto began = std::chrono::steady_clock::now();
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(*started);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 500ms) << "the settle after the publish";
  EXPECT_TRUE(camera_published(*session_));
  EXPECT_EQ(logs_.containing("session: start_camera_publish succeeded (640x480)").size(), 1u);
  EXPECT_EQ(logs_.containing("Published camera track 'tavix-camera-alice' 640x480 (H.264").size(), 1u);

  auto announced = bob.events.take<room_event::TrackPublished>(
      [](const auto& e) { return e.publication.name() == "tavix-camera-alice"; });
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->publication.dimension(), (std::pair<std::uint32_t, std::uint32_t>{640, 480}));
  announced->publication.set_subscribed(true);
  auto subscribed = bob.events.take<room_event::TrackSubscribed>(
      [&](const auto& e) { return e.publication.sid() == announced->publication.sid(); });
  ASSERT_TRUE(subscribed);
  auto remote = subscribed->track.rtc_track();
  ASSERT_TRUE(remote.video());
  rtc::NativeVideoStream stream(*remote.video(), 0);
  // The engine may send below the published size (its adaptation under a
  // loaded machine); the picture keeps its shape and the bar moves.
  std::set<int> positions;
  int frames = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && (frames < 30 || positions.size() < 5)) {
    while (auto got = stream.try_next()) {
      auto i420 = got->buffer->to_i420();
      EXPECT_EQ(i420.width() * 3, i420.height() * 4);
      ++frames;
      positions.insert(bar_position(*got) * 640 / static_cast<int>(i420.width()) / 8);
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(frames, 30);
  EXPECT_GE(positions.size(), 5u) << "the bar moves across the received frames";

  // A second start while published changes nothing.
  auto again = start();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(logs_.containing("already publishing, no-op").size(), 1u);

  // The self-view holds the newest frame.
  EXPECT_EQ(camera_self_view::take_frame().size(), 460816u);

  stop();
  EXPECT_FALSE(camera_published(*session_));
  EXPECT_TRUE(bob.events.take<room_event::TrackUnpublished>(
      [&](const auto& e) { return e.publication.sid() == announced->publication.sid(); }));
  EXPECT_TRUE(session_->camera_wanted) << "stop never changes the intent";
  EXPECT_EQ(camera_events(), (std::vector<std::string>{R"(camera-intent-changed {"intended":true})"}));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(camera_self_view::take_frame().empty()) << "stop cleared the self-view";
  // The same name comes back on a restart.
  auto restarted = start();
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_TRUE(bob.events.take<room_event::TrackPublished>(
      [](const auto& e) { return e.publication.name() == "tavix-camera-alice"; }));
  stop();
}

TEST_F(CameraInRoom, StartsOutsideARoomOrWithoutFramesFailWithTheirTexts) {
  session_->camera_wanted = true;
  EXPECT_EQ(start().error(), "not in room");
  EXPECT_EQ(backend_.starts.load(), 0);

  room_model::test::SfuServer sfu;
  auto alice = joined(sfu, "alice");
  enter(alice.room, "alice");
  auto timing = std::make_shared<Timing>();
  timing->first_frame_limit = 1000ms;
  context_.timing = timing;
  backend_.deliver = false;
  EXPECT_EQ(start().error(),
            "no camera frames within 1s (camera held by another app, or the device never started streaming?)");
  backend_.refuse = "failed to open camera: No such device (19)";
  EXPECT_EQ(start().error(), "failed to open camera: No such device (19)");
  EXPECT_FALSE(camera_published(*session_));
}

TEST_F(CameraInRoom, LeavingMidStartTearsTheNewTrackDown) {
  room_model::test::SfuServer sfu;
  auto alice = joined(sfu, "alice");
  auto bob = joined(sfu, "bob");
  enter(alice.room, "alice");
  session_->camera_wanted = true;
  // The settle lasts until the test has left: under load the other room
  // could hear of the track only after a timed settle had ended.
  CancellationToken left;
  auto timing = std::make_shared<Timing>();
  timing->settle_sleep = [&left](std::chrono::milliseconds) -> Task<void> { co_await left.wait(); };
  context_.timing = timing;
  // The coroutine lambda outlives its task.
  auto body = [this]() -> Task<Result<bool>> {
    auto starting = start_camera_publish(context_, std::nullopt, std::nullopt);
    co_return co_await std::move(starting);
  };
  auto result = runtime().spawn_future(body());
  auto announced = bob.events.take<room_event::TrackPublished>(
      [](const auto& e) { return e.publication.name() == "tavix-camera-alice"; });
  leave();  // inside the settle
  left.cancel();
  ASSERT_TRUE(announced);
  auto r = result.get();
  ASSERT_FALSE(r) << "the start kept its publication after the leave";
  EXPECT_EQ(r.error(), "not in room");
  EXPECT_EQ(logs_.containing("mid-start; tearing down").size(), 1u);
  EXPECT_TRUE(bob.events.take<room_event::TrackUnpublished>(
      [&](const auto& e) { return e.publication.sid() == announced->publication.sid(); }));
}

TEST_F(CameraInRoom, AFailingCaptureIsUnpublishedByTheWatchWithBothEvents) {
  room_model::test::SfuServer sfu;
  auto alice = joined(sfu, "alice");
  auto bob = joined(sfu, "bob");
  enter(alice.room, "alice");
  session_->camera_wanted = true;
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(*started) << "the capture's default fallback";
  auto announced = bob.events.take<room_event::TrackPublished>(
      [](const auto& e) { return e.publication.name() == "tavix-camera-alice"; });
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->publication.dimension(), (std::pair<std::uint32_t, std::uint32_t>{320, 240}));

  const auto failed_at = std::chrono::steady_clock::now();
  backend_.last.load()->fail("failed to read a camera frame: No such device (19)");
  ASSERT_TRUE(eventually([&] { return !camera_published(*session_); }));
  EXPECT_LT(std::chrono::steady_clock::now() - failed_at, 1500ms);
  EXPECT_TRUE(bob.events.take<room_event::TrackUnpublished>(
      [&](const auto& e) { return e.publication.sid() == announced->publication.sid(); }));
  ASSERT_TRUE(eventually([&] { return camera_events().size() == 2; }));
  EXPECT_EQ(
      camera_events(),
      (std::vector<std::string>{
          R"(camera-intent-changed {"intended":false})",
          R"x(camera-publish-state {"publishing":false,"error":"failed to read a camera frame: No such device (19)"})x"}));
  EXPECT_FALSE(session_->camera_wanted);
}

TEST(CameraSelfHeal, RetriesAfterTwoAndFourSecondsThenClearsTheIntent) {
  tavix::test::LogCapture logs(logging::LevelFilter::info);
  auto session = std::make_shared<session::SessionState>(runtime().executor());
  tavix::test::RecordingEvents events;
  CameraContext context;
  context.session = session.get();
  context.runtime = &runtime();
  context.emit = [&](std::string_view name, const json::OrderedJson& p) { events.emit_all(name, p); };
  auto timing = std::make_shared<Timing>();
  std::vector<std::chrono::milliseconds> slept;
  std::function<void()> before_attempt;
  timing->heal_sleep = [&](std::chrono::milliseconds d) -> Task<void> {
    slept.push_back(d);
    if (before_attempt) before_attempt();
    co_return;
  };
  context.timing = timing;
  auto heal = [&] { runtime().block_on(run_self_heal(context)); };

  // Exhausted: two attempts (no room, so each fails), then the intent goes.
  session->camera_wanted = true;
  heal();
  EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{2000ms, 4000ms}));
  EXPECT_FALSE(session->camera_wanted);
  EXPECT_FALSE(session->camera_self_heal_running);
  EXPECT_EQ(logs.containing("self-heal attempt 1/2 failed: not in room").size(), 1u);
  EXPECT_EQ(logs.containing("self-heal attempt 2/2 failed: not in room").size(), 1u);
  EXPECT_EQ(logs.containing("exhausted its retries -- camera intent cleared: not in room").size(), 1u);
  std::vector<std::string> names;
  for (const auto& e : events.events()) names.push_back(e.name + " " + e.text());
  EXPECT_EQ(names, (std::vector<std::string>{R"(camera-intent-changed {"intended":false})",
                                             R"(camera-publish-state {"publishing":false,"error":"not in room"})"}));

  // One loop only.
  session->camera_self_heal_running = true;
  slept.clear();
  heal();
  EXPECT_TRUE(slept.empty());
  EXPECT_EQ(logs.containing("self-heal already running -- not starting a second loop").size(), 1u);
  EXPECT_TRUE(session->camera_self_heal_running) << "the second launch leaves the running loop's flag";
  session->camera_self_heal_running = false;

  // Turning the camera off, or leaving the room, cancels before the next attempt.
  struct Case {
    std::function<void()> act;
    std::size_t cancelled_before;
  };
  const Case cases[] = {
      {[&] { session->camera_wanted = false; }, 1},
      {[&] {
         if (slept.size() == 2) session->room_generation->fetch_add(1);
       },
       2},
  };
  for (const auto& c : cases) {
    const auto seen = events.events().size();
    slept.clear();
    session->camera_wanted = true;
    before_attempt = c.act;
    heal();
    EXPECT_EQ(logs.containing(fmt::format("self-heal cancelled before attempt {}", c.cancelled_before)).size(), 1u);
    EXPECT_EQ(events.events().size(), seen) << "a cancelled loop emits nothing";
    EXPECT_FALSE(session->camera_self_heal_running);
  }
}

TEST(CameraTrack, ThePublishedRateIsTheNearestWholeNumberWithinRange) {
  const std::pair<double, std::uint32_t> cases[] = {
      {29.97, 30},
      {30.0, 30},
      {29.5, 30},
      {29.49, 29},
      {0.4, 0},
      {0.0, 0},
      {-5.0, 0},
      {std::nan(""), 0},
      {1e12, 4'294'967'295u},
      {std::numeric_limits<double>::infinity(), 4'294'967'295u},
  };
  for (const auto& [fps, whole] : cases) EXPECT_EQ(publisher::whole_frame_rate(fps), whole) << fps;
}

TEST(CameraHealth, TheTickClassifiesCadenceAndLosses) {
  using camera::CameraStats;
  struct Case {
    const char* name;
    CameraStats before, now;
    double elapsed;
    std::optional<std::string> event;  // capture/encode/backpressure
  };
  const std::uint64_t max = ~0ull;
  // {captured, pushed, dropped_push, overwritten_latest}
  const Case cases[] = {
      {"30 fps, nothing lost", {}, {150, 150, 0, 0}, 5.0, std::nullopt},
      {"15 fps capture", {}, {75, 75, 0, 0}, 5.0, "reduced/reduced/none"},
      {"15 fps capture, encoding all", {0, 0, 0, 0}, {75, 150, 0, 0}, 5.0, "reduced/healthy/none"},
      {"two losses are not reported", {}, {150, 150, 1, 1}, 5.0, std::nullopt},
      {"three losses are", {}, {150, 150, 2, 1}, 5.0, "healthy/healthy/high"},
      {"eleven saturate", {}, {150, 150, 6, 5}, 5.0, "healthy/healthy/saturated"},
      {"a camera that stopped", {150, 150, 0, 0}, {150, 150, 0, 0}, 5.0, "stalled/stalled/none"},
      {"slow encoding", {}, {150, 20, 0, 0}, 5.0, "healthy/severe/none"},
      {"counters at their maximum", {max, max, max, max}, {max, max, max, max}, 5.0, "stalled/stalled/none"},
      {"no time passed", {}, {10, 10, 0, 0}, 0.0, "stalled/stalled/none"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = health_tick(c.now, c.before, c.elapsed);
    if (!c.event) {
      EXPECT_FALSE(report.event.has_value());
    } else {
      ASSERT_TRUE(report.event.has_value());
      const auto& e = *report.event;
      EXPECT_EQ(e["capture_cadence"].get<std::string>() + "/" + e["encode_cadence"].get<std::string>() + "/" +
                    e["queue_backpressure"].get<std::string>(),
                *c.event);
      EXPECT_EQ(json::dump(e).rfind(
                    R"({"camera_direction":"publish","session_role":"sharer","stall_cause":"not_applicable",)", 0),
                0u);
      EXPECT_EQ(e["decoder_render_health"], "not_applicable");
    }
  }
  EXPECT_EQ(health_tick({150, 150, 0, 0}, {}, 5.0).line,
            "session: camera publish health -- captured=150 pushed=150 dropped_push=0 overwritten_latest=0 "
            "capture_fps=30.0 encode_fps=30.0");
  EXPECT_EQ(cadence_of(std::numeric_limits<double>::infinity()), "unknown");
  EXPECT_EQ(cadence_of(std::nan("")), "stalled");
}

}  // namespace
}  // namespace tavix::camera_session
