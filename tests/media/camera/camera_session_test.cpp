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

#include "media/camera/self_view.hpp"
#include "media/camera/synthetic.hpp"
#include "media/camera_session/camera_commands.hpp"
#include "media/camera_session/camera_session.hpp"
#include "meeting/close.hpp"
#include "meeting/room_loss.hpp"
#include "rtc/bindings/video_stream.hpp"
#include "share/publisher/diagnostic_events.hpp"
#include "tavix_test/eventually.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/recording_events.hpp"
#include "tavix_test/state_steps.hpp"
#include "telemetry/crash_reports/diagnostic_event.hpp"
#include "tests/support/e2e/room_fixture.hpp"

namespace tavix::camera_session {
namespace {

using namespace std::chrono_literals;
using room::test::join;
using room::test::runtime;
namespace room_event = room::room_event;

// A capture that delivers bar frames at 30 fps until told to fail (its
// first frame held back while the script says so); or never delivers at
// all, having recorded its own error, if given.
struct ScriptedScript {
  // When false the capture starts no thread at all, so it looks open but gives no frame until the
  // start's limit runs out.
  bool deliver = true;
  // Recorded in the status by the constructor, so the start can report this cause instead of the
  // general text about missing frames.
  std::optional<std::string> early_error;
  // While set, the first frame waits.
  std::shared_ptr<std::atomic<bool>> hold = std::make_shared<std::atomic<bool>>(false);
};

class ScriptedCapture final : public camera::CameraCapture {
 public:
  // The thread is started in the body, when all the members have been initialised, because run()
  // reads them at once. An early error is stored before that.
  ScriptedCapture(camera::FrameSink sink, const ScriptedScript& script) : sink_(std::move(sink)), script_(script) {
    if (script.early_error) status_->set_error_once(*script.early_error);
    if (script.deliver) thread_ = std::thread([this] { run(); });
  }
  // The thread uses this object, so it has to be joined before the members go; destroying a
  // joinable std::thread would also end the process.
  ~ScriptedCapture() override { stop(); }
  // Can be called twice, as the destructor does after an explicit stop: the joinable check makes
  // the second call skip the join. The released flag is set even for a capture that never had a
  // thread.
  void stop() override {
    stop_ = true;
    *released_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::pair<std::uint32_t, std::uint32_t> frame_size() const override { return {320, 240}; }
  // The denominator is zero, so the tests that publish this capture also take the start through a
  // rate that has no quotient.
  std::pair<std::uint32_t, std::uint32_t> frame_rate() const override { return {30, 0}; }
  std::string device_id() const override { return "scripted"; }
  // Answers true, so that a start with this capture returns true and a test can tell the value was
  // passed on; the synthetic camera answers false.
  bool used_default_fallback() const override { return true; }
  std::shared_ptr<camera::CaptureStatus> status() const override { return status_; }
  // Stands for a device lost in mid-run. The error is stored before the loop is told to end, so
  // frames never stop for this reason without a recorded cause. The capture does not count as
  // released until stop() is called.
  void fail(std::string text) {
    status_->set_error_once(std::move(text));
    failed_ = true;
  }
  // Shared, because a test asks whether the capture was released when the capture itself may
  // already be destroyed.
  std::shared_ptr<std::atomic<bool>> released() const { return released_; }

 private:
  void run() {
    while (!stop_ && *script_.hold) std::this_thread::sleep_for(5ms);
    // The index moves the bar by eight columns a frame, so at 320 columns the picture repeats
    // after 40 frames.
    for (std::uint64_t i = 0; !stop_ && !failed_; ++i) {
      camera::deliver_frame(sink_, camera::render_bar_frame(320, 240, i, camera::wall_clock_micros()));
      // Counted after the delivery, so the count never runs ahead of what the sink has received.
      status_->frames.fetch_add(1);
      std::this_thread::sleep_for(33ms);
    }
  }
  camera::FrameSink sink_;
  // A copy, yet its hold flag is still the backend's, since copying the script shares the pointer.
  // Storing false through the backend's script therefore lets a capture that is already open go
  // on.
  ScriptedScript script_;
  std::shared_ptr<camera::CaptureStatus> status_ = std::make_shared<camera::CaptureStatus>();
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
  // Atomic because the test or the session sets them while the capture's own thread reads them in
  // its loop.
  std::atomic<bool> stop_{false}, failed_{false};
  std::thread thread_;
};

// Hands out scripted captures and records what was asked of it. A test sets script and refuse
// before a start; changing script later does not alter an open capture, apart from the shared hold
// flag.
struct ScriptedBackend final : camera::CaptureBackend {
  ScriptedScript script;
  std::optional<std::string> refuse;  // the start's error
  std::atomic<int> starts{0};
  // Borrowed: the caller of start owns the capture, so this pointer may be used only while the
  // publication still holds it. For checks after a stop there is last_released.
  std::atomic<ScriptedCapture*> last{nullptr};
  // Replaced by each successful start with that capture's own flag, which begins as false, so a
  // release seen here is not left over from an earlier capture.
  std::shared_ptr<std::atomic<bool>> last_released;
  // Guards devices alone, which starts append to on the runtime's threads while a test reads it.
  std::mutex mutex;
  std::vector<std::optional<std::string>> devices;  // the device asked for, per start
  std::function<void(int)> on_start;                // given the start's number
  camera::CameraResult<std::unique_ptr<camera::CameraCapture>> start(
      const std::optional<std::string>& device, const std::optional<camera::CameraFormatPreference>&,
      camera::FrameSink sink) override {
    // Counted before the refusal, so failed starts count as well, and the first one has the number
    // 1.
    const int n = ++starts;
    // Runs before refuse is read, so the hook can still decide how this very start ends.
    if (on_start) on_start(n);
    {
      std::lock_guard lock(mutex);
      devices.push_back(device);
    }
    if (refuse) return tl::unexpected(camera::CameraError::other(*refuse));
    auto capture = std::make_unique<ScriptedCapture>(std::move(sink), script);
    // Both notes are taken before the unique_ptr is moved into the result, after which capture is
    // null.
    last = capture.get();
    last_released = capture->released();
    return std::unique_ptr<camera::CameraCapture>(std::move(capture));
  }
  // Returns a copy made under the lock, so the caller may read it while further starts add to the
  // list.
  std::vector<std::optional<std::string>> asked() {
    std::lock_guard lock(mutex);
    return devices;
  }
};

// Puts a real session, recorded events and the scripted backend behind one CameraContext. The
// helpers call the camera functions directly and do not take the camera turn, so a test can hold
// that turn itself and still call stop().
class CameraInRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TAVIX_CAMERA_SYNTH_SOURCE");
    // The context holds plain pointers to the fixture's members, so nothing that uses it may
    // outlive the test.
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
    // The camera goes before the rooms are closed, while its track can still be unpublished from a
    // live connection.
    if (camera_published(*session_)) stop();
    for (auto& room : rooms_) (void)room::test::block_result(room.close());
    ::unsetenv("TAVIX_CAMERA_SYNTH_SOURCE");
  }
  // Keeps a copy of the room for TearDown, so that it is closed even when an assertion ends the
  // test early.
  room::test::Joined joined(const room::test::SfuServer& sfu, const std::string& identity) {
    auto j = join(sfu, identity, "cam");
    rooms_.push_back(j.room);
    return j;
  }

  // Records a room in the session as joined. The name "Room" is what the room-left events below
  // carry, and the identity may differ from the one used on the server.
  void enter(room::Room room, std::string identity) {
    session::JoinedRoom joined;
    joined.record.name = "Room";
    joined.identity = std::move(identity);
    joined.room = std::make_shared<room_connection::RoomConnection>(std::move(room));
    test::state_step(*session_, session_->set_joined(std::move(joined)));
  }
  // Removes the session's record of the room and then raises the generation, by which a running
  // start or self-heal can tell that its room is over. The room itself is not closed here, nor is
  // the camera stopped.
  void leave() {
    (void)test::state_step(*session_, session_->take_joined());
    session_->room_generation->fetch_add(1);
  }
  Result<bool> start() {
    // The coroutine reaches this through the lambda object, a temporary that lives until the end
    // of the statement. That is long enough because block_on returns only when the task is done; a
    // spawned task needs a named lambda instead.
    return runtime().block_on([this]() -> Task<Result<bool>> {
      auto starting = start_camera_publish(context_, preferred_device_id(context_), preferred_format(context_));
      co_return co_await std::move(starting);
    }());
  }
  void stop() {
    runtime().block_on([this]() -> Task<void> { co_await stop_camera_publish(context_); }());
  }
  // Turns each event into its name and its JSON on one line, so a test compares names, payloads
  // and order in a single step.
  std::vector<std::string> camera_events() {
    std::vector<std::string> out;
    for (const auto& e : events_.events()) out.push_back(e.name + " " + e.text());
    return out;
  }
  template <class F>
  bool eventually(F f, std::chrono::milliseconds limit = 10s) {
    // The condition is asked once more after the deadline, so one that came true during the last
    // sleep still counts.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return f();
  }

  // Declared first and therefore destroyed last, so it still captures what is logged while the
  // other members go away.
  tavix::test::LogCapture logs_{logging::LevelFilter::info};
  std::shared_ptr<session::SessionState> session_ = std::make_shared<session::SessionState>(runtime().executor());
  session::CameraDevicePreferences preferences_;
  tavix::test::RecordingEvents events_;
  ScriptedBackend backend_;
  // Copies of the context share the timing and the borrowed pointers, so a task started from a
  // copy still works on this fixture's session and backend.
  CameraContext context_;
  std::vector<room::Room> rooms_;
};

// The brightest column band of a decoded frame's luma, in 8-column steps.
int bar_position(const rtc::VideoFrame& frame) {
  auto i420 = frame.buffer->to_i420();
  auto d = i420.data();
  const auto stride = i420.strides().y;
  // One row is enough, as the bar covers the whole height; the middle one stays away from the
  // picture's edges.
  const std::uint32_t row = i420.height() / 2;
  int best = -1, best_value = 0;
  for (std::uint32_t x = 0; x < i420.width(); x += 8) {
    const int v = d.y[row * stride + x];
    // The margin of 40 keeps coding noise from moving the result. With a grey of 128 the bar's 235
    // passes 168 at its left edge, and its later columns are not 40 brighter still, so the edge is
    // returned. A bar that has wrapped around gives 0.
    if (v > best_value + 40 || best < 0) {
      best = static_cast<int>(x);
      best_value = v;
    }
  }
  return best;
}

TEST_F(CameraInRoom, TheSyntheticCameraIsPublishedAfterItsFirstFrameAndTheOtherRoomSeesTheBarMove) {
  room::test::SfuServer sfu;
  auto alice = joined(sfu, "alice");
  auto bob = joined(sfu, "bob");
  // The session's identity differs from the server's by its capital letter; the track name
  // expected below is in lower case.
  enter(alice.room, "Alice");
  ::setenv("TAVIX_CAMERA_SYNTH_SOURCE", "1", 1);
  auto timing = std::make_shared<Timing>();
  timing->health_interval = 1000ms;  // the pump's health line, sooner
  context_.timing = timing;

  // Without the intent nothing is opened.
  EXPECT_EQ(start().error(), "camera start cancelled");
  // Set directly, as a start does not turn the intent on by itself: the one just above was
  // cancelled for want of it.
  session_->camera_wanted = true;

  const auto began = std::chrono::steady_clock::now();
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  // The value is not whether the camera was published but whether the capture fell back to the
  // default device, which the synthetic camera never reports.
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
  // Ends as soon as 30 frames with five bar positions have arrived; the 20 seconds are there for a
  // slow machine, and the checks after the loop name what was lacking.
  while (std::chrono::steady_clock::now() < deadline && (frames < 30 || positions.size() < 5)) {
    while (auto got = stream.try_next()) {
      auto i420 = got->buffer->to_i420();
      // Compares 4:3 by cross-multiplying, which needs no rounding: 640 × 3 and 480 × 4 are both
      // 1,920, and a picture scaled to 320×240 gives 960 twice.
      EXPECT_EQ(i420.width() * 3, i420.height() * 4);
      ++frames;
      // Brings the position back to the published width and counts in steps of eight columns: x =
      // 40 in a 320-wide picture becomes 80, and so step 10. Without this a change of size would
      // look like a movement.
      positions.insert(bar_position(*got) * 640 / static_cast<int>(i420.width()) / 8);
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(frames, 30);
  EXPECT_GE(positions.size(), 5u) << "the bar moves across the received frames";
  EXPECT_TRUE(eventually([&] { return !logs_.containing("session: camera publish health -- captured=").empty(); }));
  // The track's own tasks run: the encoder confirmation reads its sender.
  EXPECT_TRUE(eventually(
      [&] { return !logs_.containing("publisher: sender encodings for 'tavix-camera-alice'").empty(); }, 15s));

  // A second start while published changes nothing.
  auto again = start();
  ASSERT_TRUE(again);
  // Success again, with no fallback: for the caller a repeated start is not an error.
  EXPECT_FALSE(*again);
  EXPECT_EQ(logs_.containing("already publishing, no-op").size(), 1u);

  // The self-view holds the newest frame.
  EXPECT_EQ(camera_self_view::take_frame().size(), 460816u);

  stop();
  EXPECT_FALSE(camera_published(*session_));
  EXPECT_TRUE(bob.events.take<room_event::TrackUnpublished>(
      [&](const auto& e) { return e.publication.sid() == announced->publication.sid(); }));
  EXPECT_TRUE(session_->camera_wanted) << "stop never changes the intent";
  // The start sends no event of its own; this one comes from the stop, which repeats the stored
  // intent, and that is still on.
  EXPECT_EQ(camera_events(), (std::vector<std::string>{R"(camera-intent-changed {"intended":true})"}));
  // About three frame steps, so that a source still running after the stop would have refilled the
  // self-view by now.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(camera_self_view::take_frame().empty()) << "stop cleared the self-view";
  // The same name comes back on a restart.
  auto restarted = start();
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_TRUE(bob.events.take<room_event::TrackPublished>(
      [](const auto& e) { return e.publication.name() == "tavix-camera-alice"; }));
  stop();
}

TEST_F(CameraInRoom, StartsThatCannotFinishFailWithTheirTextsAndReleaseTheCapture) {
  session_->camera_wanted = true;
  EXPECT_EQ(start().error(), "not in room");
  // The room is checked before the camera is opened, so a start outside a room does not touch the
  // device.
  EXPECT_EQ(backend_.starts.load(), 0);

  room::test::SfuServer sfu;
  auto alice = joined(sfu, "alice");
  enter(alice.room, "alice");
  auto timing = std::make_shared<Timing>();
  // Shortens the wait for the test; the limit also appears in the error text as "within 1s".
  timing->first_frame_limit = 1000ms;
  context_.timing = timing;
  backend_.script.deliver = false;
  EXPECT_EQ(start().error(),
            "no camera frames within 1s (camera held by another app, or the device never started streaming?)");
  // A start that gives up owns an open capture and has to release it, or the device would stay
  // busy for the next attempt.
  EXPECT_TRUE(*backend_.last_released);
  // A capture that recorded why it has no frames says so instead.
  backend_.script.early_error = "camera stream stopped: No such device (19)";
  EXPECT_EQ(start().error(), "camera stream stopped: No such device (19)");
  EXPECT_TRUE(*backend_.last_released);
  EXPECT_EQ(logs_.containing("session: start_camera_publish failed: camera stream stopped: No such device (19)").size(),
            1u);
  // Back to a capture that delivers and has no early error. The assignment also brings a new hold
  // flag, so the one used below belongs to captures opened from here on.
  backend_.script = {};
  backend_.refuse = "failed to open camera: No such device (19)";
  EXPECT_EQ(start().error(), "failed to open camera: No such device (19)");
  backend_.refuse.reset();

  // The intent cleared while the first frame is awaited: once it comes, the
  // start releases the capture and gives up.
  backend_.script.hold->store(true);
  const int starts = backend_.starts;
  // Named so that the lambda lives until pending.get() returns; the spawned coroutine reads this
  // through it.
  auto body = [this]() -> Task<Result<bool>> {
    auto starting = start_camera_publish(context_, std::nullopt, std::nullopt);
    co_return co_await std::move(starting);
  };
  auto pending = runtime().spawn_future(body());
  // Waits for the backend's call, so that the intent is withdrawn after the start has passed its
  // first check. The held frame keeps it from getting further.
  ASSERT_TRUE(eventually([&] { return backend_.starts == starts + 1; }));
  // The order matters: with the frame let go first, the start could publish before it saw the
  // intent withdrawn.
  session_->camera_wanted = false;
  backend_.script.hold->store(false);
  EXPECT_EQ(pending.get().error(), "camera start cancelled");
  EXPECT_TRUE(*backend_.last_released);
  EXPECT_FALSE(camera_published(*session_));
  EXPECT_TRUE(logs_.containing("Published camera track").empty());
  session_->camera_wanted = true;

  // A room whose connection is gone: the stop still releases the capture and
  // clears the self-view, and warns about the unpublish; a new start fails
  // in the publish and releases its capture.
  ASSERT_TRUE(start());
  (void)room::test::block_result(alice.room.close());
  // The room is closed but the session still counts it as joined and the camera as published, so
  // the stop has real work: the unpublish fails, and the rest must be done all the same.
  stop();
  EXPECT_FALSE(camera_published(*session_));
  EXPECT_TRUE(*backend_.last_released);
  EXPECT_EQ(logs_.containing("session: camera unpublish failed (room already closed?): ").size(), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(camera_self_view::take_frame().empty());
  // The session still has its room, so this start passes the room check, opens the camera and gets
  // its first frame before the publish fails.
  auto refused = start();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("room connect failed: ")) << refused.error();
  EXPECT_EQ(logs_.containing("session: start_camera_publish track publish failed: room connect failed: ").size(), 1u);
  EXPECT_TRUE(*backend_.last_released);
  EXPECT_FALSE(camera_published(*session_));
}

TEST_F(CameraInRoom, LeavingMidStartTearsTheNewTrackDown) {
  room::test::SfuServer sfu;
  auto alice = joined(sfu, "alice");
  auto bob = joined(sfu, "bob");
  enter(alice.room, "alice");
  session_->camera_wanted = true;
  // The settle lasts until the test has left: under load the other room
  // could hear of the track only after a timed settle had ended.
  CancellationToken left;
  auto timing = std::make_shared<Timing>();
  // Replaces the timed settle by a wait on the token, so the start stays between its publish and
  // its last check for as long as the test needs.
  timing->settle_sleep = [&left](std::chrono::milliseconds) -> Task<void> { co_await left.wait(); };
  context_.timing = timing;
  // The coroutine lambda outlives its task.
  auto body = [this]() -> Task<Result<bool>> {
    auto starting = start_camera_publish(context_, std::nullopt, std::nullopt);
    co_return co_await std::move(starting);
  };
  auto result = runtime().spawn_future(body());
  // The other participant hearing of the track proves that the publish is done and the start is
  // now in its settle.
  auto announced = bob.events.take<room_event::TrackPublished>(
      [](const auto& e) { return e.publication.name() == "tavix-camera-alice"; });
  leave();  // inside the settle
  // After the leave, not before: the start must find the room gone when its settle ends.
  left.cancel();
  // Checked after the cancel, so that a missing announcement does not leave the settle waiting for
  // good.
  ASSERT_TRUE(announced);
  auto r = result.get();
  ASSERT_FALSE(r) << "the start kept its publication after the leave";
  // The caller gets the same text as for a start outside a room, although the track had already
  // been published and had to be taken back.
  EXPECT_EQ(r.error(), "not in room");
  EXPECT_EQ(logs_.containing("mid-start; tearing down").size(), 1u);
  EXPECT_TRUE(bob.events.take<room_event::TrackUnpublished>(
      [&](const auto& e) { return e.publication.sid() == announced->publication.sid(); }));
}

TEST_F(CameraInRoom, AFailingCaptureIsUnpublishedByTheWatchWithBothEvents) {
  room::test::SfuServer sfu;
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
  // No call to the camera functions follows, so whatever takes the publication down has noticed
  // the recorded error by itself. The pointer is valid here because the publication still owns the
  // capture.
  backend_.last.load()->fail("failed to read a camera frame: No such device (19)");
  ASSERT_TRUE(eventually([&] { return !camera_published(*session_); }));
  EXPECT_LT(std::chrono::steady_clock::now() - failed_at, 1500ms);
  EXPECT_TRUE(bob.events.take<room_event::TrackUnpublished>(
      [&](const auto& e) { return e.publication.sid() == announced->publication.sid(); }));
  // The publication disappears before the pages are told, so the events need a wait of their own.
  ASSERT_TRUE(eventually([&] { return camera_events().size() == 2; }));
  EXPECT_EQ(
      camera_events(),
      (std::vector<std::string>{
          R"(camera-intent-changed {"intended":false})",
          R"x(camera-publish-state {"publishing":false,"error":"failed to read a camera frame: No such device (19)"})x"}));
  // The intent is stored as off and not just announced, unlike after a plain stop.
  EXPECT_FALSE(session_->camera_wanted);
}

// A capture error noticed while a stop holds the camera lock: the stop takes
// the publication, and the watch, once it has the lock, finds nothing of its
// own to take down and ends without a word to the pages.
TEST_F(CameraInRoom, ACaptureErrorSeenWhileAStopHoldsTheLockEndsTheWatchQuietly) {
  room::test::SfuServer sfu;
  auto alice = joined(sfu, "alice");
  enter(alice.room, "alice");
  session_->camera_wanted = true;
  ASSERT_TRUE(start());
  // Taken before the capture fails, so the watch cannot get the lock first and take the camera
  // down itself.
  auto guard = runtime().block_on(session_->try_turn(session::Operation::camera));
  ASSERT_TRUE(guard.owns());
  backend_.last.load()->fail("failed to read a camera frame: No such device (19)");
  std::this_thread::sleep_for(1200ms);  // past two of the watch's ticks
  EXPECT_TRUE(camera_published(*session_)) << "the watch waits for the lock";
  // Works although the turn is held, because the helper does not ask for it. The publication must
  // be gone before the guard is released, as the watch goes on from there.
  stop();
  guard.release();
  // Gives the watch time to get the lock and end; a wrong takedown would show up as further
  // events.
  std::this_thread::sleep_for(1000ms);
  // The single event is the stop's repeat of the intent. A takedown by the watch would have added
  // the intent turned off and a publish state with the error.
  EXPECT_EQ(camera_events(), (std::vector<std::string>{R"(camera-intent-changed {"intended":true})"}));
  EXPECT_TRUE(session_->camera_wanted);
}

// The close of a room and its loss clear the intent before they stop the
// camera: the pages hear it off before "room-left", the track goes from the
// other participant's view and the capture is released. A close without a
// room still turns the intent off.
TEST_F(CameraInRoom, TheCloseAndTheRoomLossClearTheIntentAndTakeTheCameraDown) {
  room::test::SfuServer sfu;
  auto alice = joined(sfu, "alice");
  auto bob = joined(sfu, "bob");
  meeting::MeetingApp app;
  app.events = &events_;
  app.runtime = &runtime();
  // The hook owns a copy of the context, and gets the join turn that the closing side already
  // holds, passed on as proof and not taken again.
  app.hooks.stop_camera = [context = context_](const session::Turn& join) {
    return stop_camera_for_close(context, join);
  };

  struct Case {
    const char* what;
    bool loss;
    std::string room_left;
  };
  const Case cases[] = {
      {"the room is lost", true,
       R"(room-left {"roomName":"Room","connectionLost":false,"userLeave":false,"stoppedShareCount":0})"},
      {"the user leaves", false,
       R"(room-left {"roomName":"Room","connectionLost":false,"userLeave":true,"stoppedShareCount":0})"},
  };
  // Both rows enter the same connection: the loss is only reported through a channel, so the room
  // stays up and can be used for the second row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    enter(alice.room, "alice");
    session_->camera_wanted = true;
    ASSERT_TRUE(start());
    auto announced = bob.events.take<room_event::TrackPublished>(
        [](const auto& e) { return e.publication.name() == "tavix-camera-alice"; });
    ASSERT_TRUE(announced);
    // Kept from before the close, so the check below refers to the capture that was publishing
    // then.
    auto released = backend_.last_released;
    events_.clear();
    if (c.loss) {
      auto reasons = std::make_shared<UnboundedChannel<rtc_engine::DisconnectReason>>(runtime().executor());
      auto connection = session_->room_and_identity()->first;
      reasons->send(rtc_engine::disconnect_reason_from_wire(4));  // the participant was removed
      // The handler gets the counter along with the value it had when the connection was current,
      // so a report about an older room can be recognised.
      const std::uint64_t generation = session_->room_generation->load();
      runtime().block_on(
          meeting::handle_room_disconnect(app, session_, session_->room_generation, generation, connection, reasons));
    } else {
      const meeting::CloseReason reason = meeting::leave_reason();
      // Closing needs the join turn; it is taken here and handed to close_room, which passes it to
      // the camera hook.
      auto join = runtime().block_on(session_->turn(session::Operation::join));
      runtime().block_on(meeting::close_room(app, *session_, join, reason));
    }
    EXPECT_FALSE(session_->camera_wanted);
    EXPECT_FALSE(session_->is_joined());
    EXPECT_TRUE(*released);
    std::vector<std::string> seen;
    for (const auto& e : events_.events())
      if (e.name.starts_with("camera-") || e.name == "room-left") seen.push_back(e.name + " " + e.text());
    // The order is the point: the intent goes off before room-left. The filter lets all camera
    // events through, so a publish state in addition would fail here.
    EXPECT_EQ(seen, (std::vector<std::string>{R"(camera-intent-changed {"intended":false})", c.room_left}));
    EXPECT_TRUE(bob.events.take<room_event::TrackUnpublished>(
        [&](const auto& e) { return e.publication.sid() == announced->publication.sid(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(camera_self_view::take_frame().empty());
  }
  EXPECT_EQ(logs_.containing("session: stop_camera_publish done (camera released)").size(), 2u);

  // The third close finds no room, since the last row has left it. The intent is on by itself, and
  // the close still has to clear and announce it.
  events_.clear();
  session_->camera_wanted = true;
  const meeting::CloseReason reason = meeting::leave_reason();
  auto join = runtime().block_on(session_->turn(session::Operation::join));
  runtime().block_on(meeting::close_room(app, *session_, join, reason));
  EXPECT_FALSE(session_->camera_wanted);
  EXPECT_EQ(camera_events(), (std::vector<std::string>{R"(camera-intent-changed {"intended":false})"}));
}

// The start command's failure other than "not in room" answers false at
// once and hands the camera to the self-heal. Failing twice more, the heal
// clears the intent with the last error; when the camera comes back for a
// retry, or another path publishes it meanwhile, the heal reports it live.
TEST_F(CameraInRoom, AFailedCommandStartHandsTheCameraToTheSelfHeal) {
  room::test::SfuServer sfu;
  auto alice = joined(sfu, "alice");
  enter(alice.room, "alice");
  auto timing = std::make_shared<Timing>();
  std::mutex slept_mutex;
  std::vector<std::chrono::milliseconds> slept;
  // An action for the first delay of a case only; it is emptied when it is taken.
  std::function<Task<void>()> on_sleep;
  // Stands in for the retry delays and returns at once. It refers to locals of the test, so each
  // round waits until the heal has ended before it goes on.
  timing->heal_sleep = [&](std::chrono::milliseconds d) -> Task<void> {
    {
      std::lock_guard lock(slept_mutex);
      slept.push_back(d);
    }
    // The exchange moves the action out before it runs, so the second delay finds nothing. The
    // local act also keeps the closure alive while its coroutine is suspended.
    if (auto act = std::exchange(on_sleep, nullptr)) co_await act();
  };
  context_.timing = timing;
  const std::string busy = "failed to open camera: Device or resource busy (16)";
  const std::string intent_on = R"(camera-intent-changed {"intended":true})";

  struct Case {
    const char* what;
    std::function<Task<void>()> on_first_sleep;
    int starts;  // by the command, the heal and whoever else
    std::vector<std::chrono::milliseconds> slept;
    std::vector<std::string> events;
    bool published;
  };
  // The starts add up like this: a camera that stays busy is tried by the command and two retries,
  // so 3. When it comes back, the first retry is the second start. When another path publishes,
  // that path makes the second start, and the heal finds the camera live and opens nothing.
  const Case cases[] = {
      {"the camera stays busy",
       nullptr,
       3,
       {2000ms, 4000ms},
       {intent_on, R"(camera-intent-changed {"intended":false})",
        R"(camera-publish-state {"publishing":false,"error":")" + busy + R"("})"},
       false},
      {"the camera comes back for the first retry",
       [&]() -> Task<void> {
         backend_.refuse.reset();
         co_return;
       },
       2,
       {2000ms},
       {intent_on, R"(camera-publish-state {"publishing":true,"error":null})"},
       true},
      {"another path publishes it meanwhile",
       [&]() -> Task<void> {
         backend_.refuse.reset();
         // Taken inside the heal's delay, so the heal must not hold the camera turn while it
         // sleeps, or this would wait forever.
         auto guard = co_await session_->turn(session::Operation::camera);
         auto starting = start_camera_publish(context_, std::nullopt, std::nullopt);
         (void)co_await std::move(starting);
       },
       2,
       {2000ms},
       {intent_on, R"(camera-publish-state {"publishing":true,"error":null})"},
       true},
      // Exhaustion clears the intent all the same, but tells the pages only
      // about the room it began in.
      {"the room changes during the last retry",
       [&]() -> Task<void> {
         // Start 3 is the last retry. The hook raises the generation in the middle of that
         // attempt, past the check that precedes it, so the loop ends by exhaustion and not by
         // cancellation.
         backend_.on_start = [this](int n) {
           if (n == 3) session_->room_generation->fetch_add(1);
         };
         co_return;
       },
       3,
       {2000ms, 4000ms},
       {intent_on},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events_.clear();
    logs_.clear();
    slept.clear();
    backend_.starts = 0;
    backend_.refuse = busy;
    backend_.on_start = nullptr;
    on_sleep = c.on_first_sleep;
    auto answered = runtime().block_on([this]() -> Task<Result<bool>> {
      // The test does not set the intent: the command turns it on, which the first expected event
      // shows.
      auto starting = start_camera_command(context_);
      co_return co_await std::move(starting);
    }());
    ASSERT_TRUE(answered);
    EXPECT_FALSE(*answered) << "{\"published\": false}";
    EXPECT_EQ(
        logs_.containing("session: start_camera_publish_command immediate attempt failed, starting self-heal: " + busy)
            .size(),
        1u);
    // The heal has ended once its last event, or its give-up line, is out.
    ASSERT_TRUE(eventually([&] {
      // The count alone would not do for the last row, whose one event is already out when the
      // command answers; the give-up line is what shows that the loop has ended.
      return camera_events().size() == c.events.size() &&
             (c.published || !logs_.containing("exhausted its retries -- camera intent cleared: " + busy).empty());
    }));
    // The flag falls after the last event, so it is waited for separately; the next round needs it
    // down to start a loop of its own.
    ASSERT_TRUE(eventually([&] { return !session_->camera_self_heal_running; }));
    EXPECT_EQ(camera_events(), c.events);
    EXPECT_EQ(backend_.starts.load(), c.starts);
    {
      std::lock_guard lock(slept_mutex);
      EXPECT_EQ(slept, c.slept);
    }
    EXPECT_EQ(camera_published(*session_), c.published);
    // The two end up equal: the intent survives exactly when the camera is live.
    EXPECT_EQ(session_->camera_wanted.load(), c.published);
    if (c.published) stop();
  }
}

// Restarts for a stored device follow it: a new id and the default camera
// restart, the same one does not, an unlisted one is refused. A restart
// that fails leaves the camera off, the intent cleared and both events sent,
// and starts no self-heal.
TEST_F(CameraInRoom, RestartsFollowTheStoredDeviceAndAFailedOneTurnsTheCameraOff) {
  room::test::SfuServer sfu;
  auto alice = joined(sfu, "alice");
  enter(alice.room, "alice");
  context_.devices = [] {
    return camera::CameraResult<std::vector<camera::CameraDevice>>(std::vector<camera::CameraDevice>{
        {"/dev/v4l/by-id/usb-A-video-index0", "Cam A"}, {"/dev/v4l/by-id/usb-B-video-index0", "Cam B"}});
  };
  auto timing = std::make_shared<Timing>();
  std::atomic<int> heal_sleeps{0};
  // Counts instead of sleeping. A self-heal begins with a delay, so a count of zero shows that no
  // loop was started.
  timing->heal_sleep = [&](std::chrono::milliseconds) -> Task<void> {
    ++heal_sleeps;
    co_return;
  };
  context_.timing = timing;
  auto device = [this](std::string id) {
    return runtime().block_on([this, id]() -> Task<Result<CameraPrefsResult>> {
      auto setting = set_camera_device(context_, id);
      co_return co_await std::move(setting);
    }());
  };
  session_->camera_wanted = true;
  ASSERT_TRUE(start());

  const std::string b = "/dev/v4l/by-id/usb-B-video-index0";
  // The fallback is true here because the scripted capture reports one. A reply without a restart
  // has no capture to ask and says false.
  const std::string restarted = R"({"applied":true,"inRoom":true,"usedDefaultFallback":true,"error":null})";
  const std::string kept = R"({"applied":true,"inRoom":true,"usedDefaultFallback":false,"error":null})";
  struct Case {
    std::string id;
    bool restarts;
    std::optional<std::string> opened;  // the device the restart asked for
    std::string reply;
  };
  // The rows build on one another, each beginning with the device the row before has stored. That
  // is why the same id restarts the camera the first time and changes nothing the second, and
  // likewise for the empty id.
  const Case cases[] = {
      {b, true, b, restarted},
      {b, false, std::nullopt, kept},
      {"", true, std::nullopt, restarted},
      {"", false, std::nullopt, kept},
      {"/dev/v4l/by-id/usb-Gone-video-index0", false, std::nullopt,
       R"({"applied":false,"inRoom":true,"usedDefaultFallback":false,"error":"Selected camera is no longer available"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const int before = backend_.starts;
    auto r = device(c.id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::dump(r->to_json()), c.reply);
    EXPECT_EQ(backend_.starts - before, c.restarts ? 1 : 0);
    if (c.restarts) {
      // No value means that the backend was asked for the default camera, which is what the empty
      // id stands for.
      EXPECT_EQ(backend_.asked().back(), c.opened);
    }
    // Holds after the refused id as well: an unlisted device is turned down before the running
    // camera is touched.
    EXPECT_TRUE(camera_published(*session_));
  }
  EXPECT_FALSE(preferred_device_id(context_).has_value()) << "the unlisted id left the default in place";

  events_.clear();
  const std::string busy = "failed to open camera: Device or resource busy (16)";
  backend_.refuse = busy;
  auto failed = runtime().block_on([this]() -> Task<CameraPrefsResult> {
    auto setting = set_camera_prefs(context_, 1280u, 720u, 30u);
    co_return co_await std::move(setting);
  }());
  EXPECT_EQ(json::dump(failed.to_json()),
            R"({"applied":false,"inRoom":true,"usedDefaultFallback":false,"error":")" + busy + R"("})");
  // The first event is the restart's stop, which repeats the intent while it is still on. The
  // failed start then clears it and reports the error.
  EXPECT_EQ(camera_events(),
            (std::vector<std::string>{R"(camera-intent-changed {"intended":true})",
                                      R"(camera-intent-changed {"intended":false})",
                                      R"(camera-publish-state {"publishing":false,"error":")" + busy + R"("})"}));
  EXPECT_FALSE(camera_published(*session_));
  EXPECT_FALSE(session_->camera_wanted);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(heal_sleeps.load(), 0) << "no self-heal after a failed restart";
}

// Runs the loop without a room or a backend: an attempt ends with "not in room" before a backend
// is needed, so the context can leave that pointer unset.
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
  std::atomic<bool> waiting{false}, hold{false};  // a delay that lasts until released
  timing->heal_sleep = [&](std::chrono::milliseconds d) -> Task<void> {
    slept.push_back(d);
    if (before_attempt) before_attempt();
    // Keeps the loop inside its delay by polling every 5 ms, and raises waiting so the test knows
    // that it has got there.
    while (hold) {
      waiting = true;
      co_await sleep_for(5ms);
    }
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

  // One loop only: a launch while one waits out its first delay changes
  // nothing, and leaves the running loop's flag alone.
  {
    slept.clear();
    session->camera_wanted = true;
    hold = true;
    auto first = runtime().spawn_future(run_self_heal(context));
    // Once the delay is reached the first loop has claimed the flag, so the second launch is sure
    // to meet a running loop.
    ASSERT_TRUE(tavix::test::eventually([&] { return waiting.load(); }));
    // Has to return at once: a second loop would enter the held delay itself, and this blocking
    // call would never come back.
    heal();
    EXPECT_EQ(logs.containing("self-heal already running -- not starting a second loop").size(), 1u);
    EXPECT_TRUE(session->camera_self_heal_running) << "the second launch leaves the running loop's flag";
    hold = false;
    first.get();
    EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{2000ms, 4000ms})) << "the first loop's delays only";
    EXPECT_FALSE(session->camera_self_heal_running);
  }

  // Turning the camera off, or leaving the room, cancels before the next attempt.
  struct Case {
    std::function<void()> act;
    std::size_t cancelled_before;
  };
  // The action runs in each delay, ahead of the attempt that follows. Clearing the intent in the
  // first delay cancels before attempt 1; the generation changes when the second delay is
  // recorded, so attempt 1 still runs and fails, and attempt 2 is cancelled.
  const Case cases[] = {
      {[&] { session->camera_wanted = false; }, 1},
      {[&] {
         if (slept.size() == 2) session->room_generation->fetch_add(1);
       },
       2},
  };
  for (const auto& c : cases) {
    // Earlier events are not cleared, so the count from before the loop is the reference.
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

// The emitters announce; they never store the intent, and a failed emit is
// logged and otherwise ignored.
TEST(CameraEvents, EmittersNeverStoreTheIntentAndLogAFailedEmit) {
  tavix::test::LogCapture logs(logging::LevelFilter::info);
  auto session = std::make_shared<session::SessionState>(runtime().executor());
  CameraContext context;
  context.session = session.get();
  // Fails on every event, as a window that is gone would; the emitters must catch this and not
  // pass it to their callers.
  context.emit = [](std::string_view, const json::OrderedJson&) { throw std::runtime_error("window gone"); };
  session->camera_wanted = true;
  emit_camera_intent(context, false);
  emit_publish_state(context, false, "camera busy");
  // The intent was announced as off but is still stored as on: changing it is the caller's task.
  EXPECT_TRUE(session->camera_wanted);
  // The line about the intent is written although the emit failed, so the log shows what was meant
  // to be announced.
  EXPECT_EQ(logs.messages(logging::Level::info), (std::vector<std::string>{"session: camera-intent intended=false"}));
  EXPECT_EQ(logs.messages(logging::Level::warn),
            (std::vector<std::string>{"session: failed to emit camera-intent-changed: window gone",
                                      "session: failed to emit camera-publish-state: window gone"}));
}

TEST(CameraTrack, ThePublishedRateIsTheNearestWholeNumberWithinRange) {
  // Halves round up, so 29.5 gives 30 and 29.49 gives 29. Negative values and NaN give 0, and
  // values above the range stop at 2³² − 1; converting such a double to an integer without these
  // limits would be undefined.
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

  // The options keep the camera's own rate; the line reads 0 for what the
  // options leave out.
  ::unsetenv("TAVIX_CAMERA_MIN_BITRATE");
  auto options = publisher::camera_publish_options(1280, 720, 29.97);
  ASSERT_TRUE(options.video_encoding.has_value());
  // The options keep 29.97 as it is; rounding it to 30 belongs to the whole-number rate alone.
  EXPECT_DOUBLE_EQ(options.video_encoding->max_framerate, 29.97);
  room::TrackPublishOptions bare;
  EXPECT_EQ(publisher::camera_track_line("tavix-camera-ann", 640, 480, bare),
            "Published camera track 'tavix-camera-ann' 640x480 (H.264, content type: realtime-video "
            "(is_screencast=false), requested encoder: Auto, max bitrate: 0 kbps, max fps: 0, startup floor: 0 kbps, "
            "degradation: default)");
}

TEST(CameraHealth, TheTickClassifiesCadenceAndLosses) {
  using camera::CameraStats;
  struct Case {
    const char* name;
    // Running totals, not amounts per tick: the tick works on the difference between the two.
    CameraStats before, now;
    double elapsed;
    std::optional<std::string> event;  // capture/encode/backpressure
  };
  // The largest counter value. With both snapshots at it the differences are 0, so the row reads
  // as a stalled camera and not as a huge rate.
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

  // Worked from the table: 75 frames in 5 s are 15 per second and reduced, and 20 pushes are 4 per
  // second and severe. The two kinds of loss are added, so 2 + 1 = 3 is high and 6 + 5 = 11 is
  // saturated. A time of zero gives stalled.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The newer counters come first, then the older ones.
    auto report = health_tick(c.now, c.before, c.elapsed);
    // A tick with healthy rates and at most two losses gives no event, while its log line is still
    // made, as the last checks show.
    if (!c.event) {
      EXPECT_FALSE(report.event.has_value());
    } else {
      ASSERT_TRUE(report.event.has_value());
      const auto& e = *report.event;
      EXPECT_EQ(e["capture_cadence"].get<std::string>() + "/" + e["encode_cadence"].get<std::string>() + "/" +
                    e["queue_backpressure"].get<std::string>(),
                *c.event);
      // Searching backwards from position 0 can match only at the start, so this tests the prefix
      // and with it the order of the first keys.
      EXPECT_EQ(json::dump(e).rfind(
                    R"({"camera_direction":"publish","session_role":"sharer","stall_cause":"not_applicable",)", 0),
                0u);
      EXPECT_EQ(e["decoder_render_health"], "not_applicable");
      // It is the typed "camera-health" event, dimension for dimension.
      std::vector<std::pair<std::string, std::string>> dimensions;
      for (const auto& [key, value] : e.items()) dimensions.emplace_back(key, value.get<std::string>());
      // Builds the typed event from the same names and values, so a dimension or a value that the
      // typed event does not accept fails here.
      auto typed = crash_reports::diagnostic_event_from("camera-health", dimensions);
      EXPECT_TRUE(typed.has_value()) << typed.error();
    }
  }
  // 150 frames in 5 s read as 30.0; the line shows the differences of this tick.
  EXPECT_EQ(health_tick({150, 150, 0, 0}, {}, 5.0).line,
            "session: camera publish health -- captured=150 pushed=150 dropped_push=0 overwritten_latest=0 "
            "capture_fps=30.0 encode_fps=30.0");
  // An infinite rate is not taken for a healthy one, and NaN counts as no frames at all.
  EXPECT_EQ(cadence_of(std::numeric_limits<double>::infinity()), "unknown");
  EXPECT_EQ(cadence_of(std::nan("")), "stalled");
}

}  // namespace
}  // namespace tavix::camera_session
