// A running share of a real window through the test media server: the test
// X client on a private 1920x1080 Xvfb with openbox, registered as a
// capture target and captured by the share's capture session into its
// latest-frame slot, whose new frames wake the real frame pump, which
// pushes into a real publication that a second room subscribes to.
//
// Prints:
//   1. a changing 1080p window (the client sweeps a bar and a band across
//      its quadrants every 33 ms), for each H.264 encoder ("Hardware":
//      libavcodec; "Software": OpenH264): capture time to each stage the
//      sender's trailer writer reports, p50 and p99; the pushed and decoded
//      rates; the process's CPU (user + system, /proc/self/stat) as a share
//      of one core, less that of the still share below (the viewer's decode
//      runs in the same process);
//   2. a still window (nothing redrawn, so the capture sees no damage and
//      the pump refreshes the last frame on its own): the gaps between the
//      pump's pushes, p50 and p99, alone (past the pump's first 5 s), and
//      while remote input comes in. The remote input is a granted
//      controller's pointer moves, 20 a second, into the sharer's
//      remote-control service as the app builds it (its receiver on an
//      in-memory room, the dispatcher, admission, which sets the window's
//      750 ms deadline, resolution and a replay whose injection does
//      nothing), not a controller through the media server.
//
// Usage: tavix_share_bench [seconds per encoder, default 10] [seconds still
//        and alone, default 20] [frames while controlled, default 300]

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench/support/figures.hpp"
#include "meeting/share_pump.hpp"
#include "remote_control/sessions/service.hpp"
#include "rtc/bindings/packet_trailer.hpp"
#include "share/capture/capture_session.hpp"
#include "share/publisher/publication.hpp"
#include "tavix_test/fake_room.hpp"
#include "tavix_test/recording_events.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/support/e2e/room_fixture.hpp"

namespace {

using namespace tavix;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using room::test::join;
using room::test::runtime;
namespace room_event = room::room_event;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080, kFps = 30;

// Seconds of CPU (user + system) this process has used.
double process_cpu_seconds() {
  std::ifstream in("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void report(const char* what, const std::vector<double>& values) {
  if (values.empty()) {
    std::printf("  %-52s no samples\n", what);
    return;
  }
  std::printf("  %-52s p50 %7.2f ms   p99 %7.2f ms   (n=%zu)\n", what, bench::percentile(values, 0.5),
              bench::percentile(values, 0.99), values.size());
}

// The share of one client window, as a share start leaves it running:
// captured, published, pumped; each push recorded with its capture time.
class RunningShare {
 public:
  RunningShare(room::Room room, const test::XTestClient& client, bool software) {
    auto registered = capture::capture_targets().register_window(client.window(),
                                                                 static_cast<std::uint32_t>(client.pid()));
    if (!registered) throw std::runtime_error("register: " + registered.error().text());
    token = *registered;
    auto sink = std::make_unique<capture::FrameSink>();
    auto first = std::make_shared<std::promise<void>>();
    sink->first_frame = [first](std::uint32_t, std::uint32_t) { first->set_value(); };
    auto wakeup = std::make_shared<meeting::PumpWakeup>(runtime().executor());
    sink->frame_ready = [wakeup] { wakeup->notify(); };
    auto slot = sink->slot;
    auto first_frame = first->get_future();
    auto started = capture::start_capture(token, true, std::move(sink));
    if (!started) throw std::runtime_error("capture: " + started.error());
    capture_ = std::move(*started);
    if (first_frame.wait_for(5s) != std::future_status::ready) throw std::runtime_error("no first frame");

    publisher::WindowShareRequest request;
    request.window_id = token;
    request.width = kWidth;
    request.height = kHeight;
    request.requested_fps = kFps;
    request.force_software = software;
    auto published = runtime().block_on([&]() -> Task<std::optional<Result<publisher::PublishedVideo>>> {
      co_return co_await publisher::publish_window_share(room, request);
    }());
    if (!*published) throw std::runtime_error("publish: " + published->error());
    track->record = std::make_shared<publisher::PublishedVideo>(std::move(**published));
    publisher::start_window_share_tasks(runtime(), *track->record, std::nullopt);
    track->width = kWidth;
    track->height = kHeight;
    track->frame_rate = kFps;

    // The trailer carries the pump's grid time; the table maps it back to
    // the frame's capture time.
    if (track->record->trailer) {
      track->record->trailer->set_publish_timing_observer([this](const tavix::rtc::VideoTimingEvent& e) {
        std::lock_guard lock(mutex_);
        if (!measuring_) return;
        auto it = captured_at_.find(e.user_timestamp);
        if (it == captured_at_.end() || e.steady_time_us < it->second) return;
        latency_ms[static_cast<int>(e.stage)].push_back(double(e.steady_time_us - it->second) / 1000.0);
      });
    }

    meeting::SharePumpInputs in;
    in.window_id = token;
    in.share_fps = kFps;
    in.generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    in.published_track = track;
    in.slot = slot;
    in.wakeup = wakeup;
    meeting::MeetingApp app;
    app.runtime = &runtime();
    auto ports = meeting::share_pump_ports(app, in);
    ports.push = [this, real = ports.push](const capture::CapturedFrame& f, std::uint64_t n, std::uint64_t t) {
      {
        std::lock_guard lock(mutex_);
        captured_at_[t] = f.captured_at_us;
        pushed_at_.push_back(Clock::now());
      }
      return real(f, n, t);
    };
    pump_ = runtime().spawn_future(meeting::run_share_frame_pump(in, std::move(ports), abort_));
  }
  ~RunningShare() {
    abort_.cancel();
    pump_.wait_for(5s);
    if (track->record && track->record->trailer) track->record->trailer->set_publish_timing_observer(std::nullopt);
    if (capture_) capture_->stop();
    if (track->record) (void)room::test::block(publisher::unpublish_track(*track->record));
    capture::capture_targets().release(token);
  }
  void measure(bool on) {
    std::lock_guard lock(mutex_);
    measuring_ = on;
  }
  std::vector<Clock::time_point> pushes() {
    std::lock_guard lock(mutex_);
    return pushed_at_;
  }

  std::uint32_t token = 0;
  std::shared_ptr<session::PublishedTrackSlot> track = std::make_shared<session::PublishedTrackSlot>();
  std::map<int, std::vector<double>> latency_ms;  // by trailer stage, under mutex_ while measuring

 private:
  std::mutex mutex_;
  bool measuring_ = false;
  std::map<std::uint64_t, std::uint64_t> captured_at_;  // pushed timestamp -> capture time
  std::vector<Clock::time_point> pushed_at_;
  std::unique_ptr<capture::CaptureHandle> capture_;
  CancellationToken abort_;
  std::future<void> pump_;
};

// The gaps, in ms, between the pushes in [from, to).
std::vector<double> gaps_between(const std::vector<Clock::time_point>& pushes, Clock::time_point from,
                                 Clock::time_point to) {
  std::vector<double> out;
  std::optional<Clock::time_point> last;
  for (auto t : pushes) {
    if (t < from || t >= to) continue;
    if (last) out.push_back(std::chrono::duration<double, std::milli>(t - *last).count());
    last = t;
  }
  return out;
}

// Bob decodes, as a viewer would; none when the track never comes.
std::optional<room::test::FrameCounter> viewer(room::test::Joined& bob, std::uint32_t token) {
  const auto name = "tavix-window-" + std::to_string(token);
  auto announced = bob.events.take<room_event::TrackPublished>(
      [&](const auto& e) { return e.publication.name() == name; });
  if (!announced) return std::nullopt;
  announced->publication.set_subscribed(true);
  auto subscribed = bob.events.take<room_event::TrackSubscribed>(
      [&](const auto& e) { return e.publication.sid() == announced->publication.sid(); });
  if (!subscribed) return std::nullopt;
  return room::test::FrameCounter(subscribed->track);
}

struct ChangingFigures {
  std::map<int, std::vector<double>> latency_ms;
  double cpu_share = 0;
  double pushed_fps = 0;
  double decoded_fps = 0;
};

ChangingFigures changing(const test::SfuServer& sfu, bool software, int seconds) {
  const std::string room = std::string("share-bench-") + (software ? "sw" : "hw");
  auto alice = join(sfu, "alice", room);
  auto bob = join(sfu, "bob", room);
  test::XTestClient client(kWidth, kHeight, 0, 0, "changing window");
  client.send("bars");
  ChangingFigures out;
  {
    RunningShare share(alice.room, client, software);
    auto decoded = viewer(bob, share.token);
    std::this_thread::sleep_for(3s);  // the encoder and the bitrate settle
    share.measure(true);
    const double cpu0 = process_cpu_seconds();
    const auto pushes0 = share.pushes().size();
    const int decoded0 = decoded ? decoded->total() : 0;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    out.cpu_share = (process_cpu_seconds() - cpu0) / elapsed;
    out.pushed_fps = double(share.pushes().size() - pushes0) / elapsed;
    out.decoded_fps = decoded ? double(decoded->total() - decoded0) / elapsed : 0;
    share.measure(false);
    out.latency_ms = share.latency_ms;
  }
  (void)room::test::block_result(bob.room.close());
  (void)room::test::block_result(alice.room.close());
  return out;
}

struct StillFigures {
  std::vector<double> alone_ms;
  std::vector<double> controlled_ms;
  double alone_cpu_share = 0;
};

// The sharer's remote control over an in-memory room, with the share in its
// session and a grant for "ctl".
struct SharerControl {
  explicit SharerControl(std::uint32_t token) {
    room->remotes.emplace("ctl", test::participant("ctl", "Cleo"));
    session::JoinedRoom joined;
    joined.identity = "host";
    joined.view = room;
    session::ShareEntry entry;
    entry.window_id = token;
    entry.share_instance = "bench-1";
    entry.full_control = 1;
    entry.remote_control_allowed->store(1);
    joined.shares.push_back(entry);
    session->joined = std::move(joined);
    remote_control::sessions::Injection injection;
    injection.inject = [](const remote_control::sessions::ReplayJob&, const std::atomic<bool>&) {
      return remote_control::sessions::InjectionResult{};
    };
    service = std::make_unique<remote_control::sessions::Service>(session, events, runtime(), core, system_clocks(),
                                                                  std::move(injection));
    service->start_receiver({room, "host", std::make_shared<std::atomic<std::uint64_t>>(1), 1});
    core.record_grant({"ctl", std::nullopt, token, std::nullopt}, "tok");
  }
  ~SharerControl() {
    room->close_events();
    service.reset();
  }
  void move(std::uint32_t token, std::uint64_t seq) {
    remote_control::protocol::RemoteControlMessage m;
    m.kind = remote_control::protocol::RemoteControlType::pointer;
    m.action = remote_control::protocol::RemoteControlAction::move;
    m.controller_id = "ctl";
    m.target_user_id = "host";
    m.window_id = token;
    m.grant_token = "tok";
    m.seq = seq;
    m.x = double(seq % 100) / 100.0;
    m.y = 0.5;
    room_event::DataReceived d;
    d.payload = std::make_shared<const std::string>(m.serialize());
    d.topic = "tavix.remote-control";
    d.participant = test::participant("ctl", "");
    room->push(room::RoomEvent{d});
  }

  std::shared_ptr<session::SessionState> session = std::make_shared<session::SessionState>(runtime().executor());
  std::shared_ptr<test::FakeRoom> room = std::make_shared<test::FakeRoom>(runtime().executor());
  remote_control::protocol::RemoteControlCore core{system_clocks()};
  test::RecordingEvents events;
  std::unique_ptr<remote_control::sessions::Service> service;
};

StillFigures still(const test::SfuServer& sfu, int alone_seconds, std::size_t controlled_frames) {
  auto alice = join(sfu, "alice", "share-bench-still");
  auto bob = join(sfu, "bob", "share-bench-still");
  test::XTestClient client(kWidth, kHeight, 0, 0, "still window");
  client.send("still");
  StillFigures out;
  {
    RunningShare share(alice.room, client, false);
    auto decoded = viewer(bob, share.token);
    SharerControl control(share.token);
    std::this_thread::sleep_for(5500ms);  // past the pump's first 5 s
    const double cpu0 = process_cpu_seconds();
    const auto alone_from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(alone_seconds));
    const auto alone_to = Clock::now();
    out.alone_cpu_share = (process_cpu_seconds() - cpu0) / std::chrono::duration<double>(alone_to - alone_from).count();
    out.alone_ms = gaps_between(share.pushes(), alone_from, alone_to);

    const auto controlled_from = Clock::now();
    std::uint64_t seq = 0;
    auto next = controlled_from;
    while (gaps_between(share.pushes(), controlled_from, Clock::now()).size() < controlled_frames &&
           Clock::now() - controlled_from < 120s) {
      control.move(share.token, ++seq);
      next += 50ms;
      std::this_thread::sleep_until(next);
    }
    out.controlled_ms = gaps_between(share.pushes(), controlled_from, Clock::now());
  }
  (void)room::test::block_result(bob.room.close());
  (void)room::test::block_result(alice.room.close());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int alone_seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::size_t controlled_frames = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : 300;
  tavix::test::Xvfb xvfb(kWidth, kHeight);
  if (!xvfb.ok()) {
    std::fprintf(stderr, "no Xvfb: %s\n", xvfb.error().c_str());
    return 1;
  }
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  if (!xvfb.start_window_manager()) std::fprintf(stderr, "no openbox: the window is unmanaged\n");
  tavix::test::SfuServer sfu;

  std::printf(
      "path: the test X client's window -> the share's capture session -> its latest-frame slot -> the\n"
      "  frame pump -> the published track -> the test media server -> a second room's decoder; remote\n"
      "  input: the sharer's remote-control receiver -> admission (750 ms refresh deadline) -> resolver ->\n"
      "  replay (an injection that does nothing)\n");
  std::printf("a still %ux%u window shared through the test media server, its pump's pushes\n", kWidth, kHeight);
  const auto s = still(sfu, alone_seconds, controlled_frames);
  report("alone (past the first 5 s): gaps between pushes", s.alone_ms);
  report("with remote input (20 moves/s admitted): gaps", s.controlled_ms);
  std::printf("  process CPU with the still share alone: %.1f%% of a core\n", s.alone_cpu_share * 100);

  std::printf("a changing %ux%u window at %u fps through the test media server, %d s per encoder\n", kWidth, kHeight,
              kFps, seconds);
  for (const bool software : {false, true}) {
    const auto figures = changing(sfu, software, seconds);
    std::printf("H.264 %s (%s)\n", software ? "Software" : "Hardware", software ? "OpenH264" : "libavcodec");
    for (const auto& [stage, values] : figures.latency_ms) {
      const std::string what = "capture to trailer stage " + std::to_string(stage);
      report(what.c_str(), values);
    }
    std::printf("  pushed %.1f fps, decoded by the viewer %.1f fps\n", figures.pushed_fps, figures.decoded_fps);
    std::printf("  process CPU %.1f%% of a core; less the still share: %.1f%% (capture, sender and viewer decode)\n",
                figures.cpu_share * 100, (figures.cpu_share - s.alone_cpu_share) * 100);
  }
  return 0;
}
