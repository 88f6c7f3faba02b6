// A running share through the test media server: a feeder thread stands in
// for the capture thread, leaving a changing 1080p BGRA frame (moving bars
// over noise) in the latest-frame slot 30 times a second; the real frame
// pump pushes it into a real publication that a second room subscribes to.
//
// Prints, for each H.264 encoder ("Hardware": libavcodec; "Software":
// OpenH264):
//   - capture-to-encode latency: from the frame's capture time to each
//     stage the sender's trailer writer reports, p50 and p99;
//   - sender CPU: the process's user + system time over the measured
//     seconds (from /proc/self/stat), as a share of one core.
// The receiving room's decoding runs in the same process; its share is
// measured alone first (a share the sender does not push) and subtracted.
//
// Usage: tavix_share_bench [seconds per encoder, default 10]

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "meeting/share_pump.hpp"
#include "publisher/publication.hpp"
#include "rtc/bindings/packet_trailer.hpp"
#include "tests/room/room_fixture.hpp"

namespace {

using namespace tavix;
using namespace std::chrono_literals;
using room_model::test::join;
using room_model::test::runtime;
namespace room_event = room_model::room_event;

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

std::uint64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A desktop-like frame that changes everywhere a little and in two bands a
// lot: noise that shifts one row a frame, and two bars that sweep across.
void paint(std::vector<std::uint8_t>& px, const std::vector<std::uint8_t>& noise, std::uint32_t n) {
  const std::size_t row = std::size_t(kWidth) * 4;
  const std::size_t shift = (n % kHeight) * row;
  std::copy(noise.begin() + static_cast<std::ptrdiff_t>(shift), noise.end(), px.begin());
  std::copy(noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(shift),
            px.end() - static_cast<std::ptrdiff_t>(shift));
  const std::uint32_t bar = (n * 24) % kWidth;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = bar; x < std::min(bar + 120, kWidth); ++x) {
      std::uint8_t* p = &px[y * row + x * 4];
      p[0] = 40, p[1] = 200, p[2] = 255, p[3] = 255;
    }
  }
  const std::uint32_t band = (n * 12) % kHeight;
  for (std::uint32_t y = band; y < std::min(band + 60, kHeight); ++y) std::fill_n(&px[y * row], row, std::uint8_t(255));
}

void report(const char* what, std::vector<double> values) {
  if (values.empty()) {
    std::printf("  %-44s no samples\n", what);
    return;
  }
  std::sort(values.begin(), values.end());
  std::printf("  %-44s p50 %7.2f ms   p99 %7.2f ms   (n=%zu)\n", what, values[values.size() / 2],
              values[std::min(values.size() - 1, values.size() * 99 / 100)], values.size());
}

struct RunFigures {
  std::map<int, std::vector<double>> latency_ms;  // by trailer stage
  double cpu_share = 0;
  double pushed_fps = 0;
  double decoded_fps = 0;
};

RunFigures run(const tavix::test::SfuServer& sfu, bool software, int seconds, bool push) {
  const std::string room = std::string("share-bench-") + (software ? "sw" : "hw") + (push ? "" : "-idle");
  auto alice = join(sfu, "alice", room);
  auto bob = join(sfu, "bob", room);
  RunFigures out;

  publisher::WindowShareRequest request;
  request.window_id = 9;
  request.width = kWidth;
  request.height = kHeight;
  request.requested_fps = kFps;
  request.force_software = software;
  auto published = runtime().block_on([&]() -> Task<std::optional<Result<publisher::PublishedVideo>>> {
    co_return co_await publisher::publish_window_share(alice.room, request);
  }());
  if (!*published) {
    std::fprintf(stderr, "publish failed: %s\n", (*published).error().c_str());
    return out;
  }
  auto track = std::make_shared<session::PublishedTrackSlot>();
  track->record = std::make_shared<publisher::PublishedVideo>(std::move(**published));
  track->width = kWidth;
  track->height = kHeight;
  track->frame_rate = kFps;

  // The trailer carries the pump's grid time; the table maps it back to the
  // frame's capture time.
  std::mutex mutex;
  std::map<std::uint64_t, std::uint64_t> captured_at;  // pushed timestamp -> capture time
  bool measuring = false;
  if (track->record->trailer) {
    track->record->trailer->set_publish_timing_observer([&](const tavix::rtc::VideoTimingEvent& e) {
      std::lock_guard lock(mutex);
      if (!measuring) return;
      auto it = captured_at.find(e.user_timestamp);
      if (it == captured_at.end() || e.steady_time_us < it->second) return;
      out.latency_ms[static_cast<int>(e.stage)].push_back(double(e.steady_time_us - it->second) / 1000.0);
    });
  }

  // Bob decodes, as a viewer would.
  auto announced = bob.events.take<room_event::TrackPublished>(
      [](const auto& e) { return e.publication.name() == "tavix-window-9"; });
  std::optional<room_model::test::FrameCounter> decoded;
  if (announced) {
    announced->publication.set_subscribed(true);
    auto subscribed = bob.events.take<room_event::TrackSubscribed>(
        [&](const auto& e) { return e.publication.sid() == announced->publication.sid(); });
    if (subscribed) decoded.emplace(subscribed->track);
  }

  meeting::SharePumpInputs in;
  in.window_id = 9;
  in.share_fps = kFps;
  in.generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  in.published_track = track;
  in.slot = std::make_shared<capture::LatestFrameSlot>();
  in.wakeup = std::make_shared<meeting::PumpWakeup>(runtime().executor());
  meeting::MeetingApp app;
  app.runtime = &runtime();
  auto ports = meeting::share_pump_ports(app, in);
  std::atomic<std::uint64_t> pushes{0};
  ports.push = [&, real = ports.push](const capture::CapturedFrame& f, std::uint64_t n, std::uint64_t t) {
    {
      std::lock_guard lock(mutex);
      captured_at[t] = f.captured_at_us;
    }
    ++pushes;
    return real(f, n, t);
  };
  ports.window_minimized = [](std::uint32_t) { return false; };
  CancellationToken abort;
  auto pump = runtime().spawn_future(meeting::run_share_frame_pump(in, std::move(ports), abort));

  // The capture thread's stand-in.
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    std::vector<std::uint8_t> noise(std::size_t(kWidth) * kHeight * 4);
    std::uint32_t x = 0x9e3779b9;
    for (std::size_t i = 0; i < noise.size(); ++i) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      noise[i] = (i % 4 == 3) ? 255 : std::uint8_t(96 + (x & 63));
    }
    std::vector<std::uint8_t> px(noise.size());
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t n = 0; !stop; ++n) {
      next += std::chrono::microseconds(1'000'000 / kFps);
      std::this_thread::sleep_until(next);
      if (!push) continue;
      paint(px, noise, n);
      capture::CapturedFrame frame;
      frame.width = kWidth;
      frame.height = kHeight;
      frame.stride = kWidth * 4;
      frame.bytes = px;
      frame.captured_at_us = wall_us();
      in.slot->put(std::move(frame));
      in.wakeup->notify();
    }
  });

  std::this_thread::sleep_for(3s);  // the encoder and the bitrate settle
  {
    std::lock_guard lock(mutex);
    measuring = true;
  }
  const double cpu0 = process_cpu_seconds();
  const auto pushes0 = pushes.load();
  const int decoded0 = decoded ? decoded->total() : 0;
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.cpu_share = (process_cpu_seconds() - cpu0) / elapsed;
  out.pushed_fps = double(pushes.load() - pushes0) / elapsed;
  out.decoded_fps = decoded ? double(decoded->total() - decoded0) / elapsed : 0;
  {
    std::lock_guard lock(mutex);
    measuring = false;
  }
  stop = true;
  feeder.join();
  abort.cancel();
  pump.wait_for(5s);
  if (track->record->trailer) track->record->trailer->set_publish_timing_observer(std::nullopt);
  (void)room_model::test::block(publisher::unpublish_track(*track->record));
  (void)room_model::test::block_result(bob.room.close());
  (void)room_model::test::block_result(alice.room.close());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  tavix::test::SfuServer sfu;
  std::printf("share of a changing %ux%u window at %u fps through the test media server, %d s per encoder\n", kWidth,
              kHeight, kFps, seconds);
  const auto idle = run(sfu, false, seconds, false);
  std::printf("  process CPU with the share published but nothing pushed: %.1f%% of a core\n", idle.cpu_share * 100);
  for (const bool software : {false, true}) {
    const auto figures = run(sfu, software, seconds, true);
    std::printf("H.264 %s (%s)\n", software ? "Software" : "Hardware", software ? "OpenH264" : "libavcodec");
    for (const auto& [stage, values] : figures.latency_ms) {
      const std::string what = "capture to trailer stage " + std::to_string(stage);
      report(what.c_str(), values);
    }
    std::printf("  pushed %.1f fps, decoded by the viewer %.1f fps\n", figures.pushed_fps, figures.decoded_fps);
    std::printf("  process CPU %.1f%% of a core; less the idle share: %.1f%% (sender and viewer decode)\n",
                figures.cpu_share * 100, (figures.cpu_share - idle.cpu_share) * 100);
  }
  return 0;
}
