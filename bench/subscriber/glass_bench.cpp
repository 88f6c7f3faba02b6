// Glass to glass on one machine: a C++ sharer publishes 1 to 4 windows of
// 800 x 600 at 30 fps through the test media server; a C++ viewer joins
// through the room connection (the subscription policy subscribes the
// shares), runs one window stream per share and the real compositor thread
// into plain X windows under Xvfb. For each frame that reaches the screen
// the latency is the present instant minus the capture time its packet
// trailer carried (one wall clock); presented frames per second are counted
// per window.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "compositor/commands.hpp"
#include "compositor/compositor.hpp"
#include "compositor/registry.hpp"
#include "logging/log.hpp"
#include "publisher/frame_push.hpp"
#include "publisher/publication.hpp"
#include "room_connection/room_connection.hpp"
#include "rtc/bindings/packet_trailer.hpp"
#include "rtc/rtc_engine/rtc_session.hpp"
#include "subscriber/window_stream.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/rtc_engine/sfu_fixture.hpp"

// Last: its macros (None, Status …) clash with names above.
#include <X11/Xlib.h>

using namespace tavix;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kWidth = 800, kHeight = 600;

std::uint64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<std::uint8_t> pattern(std::uint32_t n) {
  std::vector<std::uint8_t> px(std::size_t(kWidth) * kHeight * 4, 90);
  for (std::uint32_t y = kHeight - 40; y < kHeight; ++y)
    for (std::uint32_t x = (n * 16) % kWidth; x < std::min(kWidth, (n * 16) % kWidth + 40); ++x)
      std::fill_n(&px[(std::size_t(y) * kWidth + x) * 4], 3, std::uint8_t(250));
  return px;
}

struct Presents {
  std::mutex mutex;
  bool measuring = false;
  std::vector<double> latency_ms;
  std::map<std::uint32_t, std::uint64_t> per_window;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size() - 1) + 0.5))];
}

struct Pump {
  std::optional<publisher::PublishedVideo> video;
  std::atomic<bool> stop{false};
  std::thread thread;
};

}  // namespace

int main() {
  // The log goes to standard error with TAVIX_TEST_LOG set.
  test::LogCapture logs(logging::LevelFilter::info);
  test::Xvfb xvfb(1920, 1080);
  if (!xvfb.ok()) {
    std::fprintf(stderr, "no X server: %s\n", xvfb.error().c_str());
    return 1;
  }
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  Display* dpy = XOpenDisplay(nullptr);
  test::SfuServer sfu;
  auto& rt = process_runtime();
  rtc_engine::LkRuntime::set_factory_options({.allow_loopback = true});

  auto viewer_joined = rt.block_on(
      room_connection::RoomConnection::connect(rt.executor(), sfu.url(), test::SfuServer::token("viewer", "glass")));
  if (!viewer_joined) {
    std::fprintf(stderr, "viewer join failed: %s\n", viewer_joined.error().display().c_str());
    return 1;
  }
  auto viewer = *viewer_joined;
  auto events = viewer->take_compositor_events();
  room_model::RoomOptions sharer_options;
  sharer_options.auto_subscribe = false;
  // A sharer of its own per round: a republish on one publisher connection
  // trips the test server's renegotiation, which is not what is measured.
  auto join_sharer = [&](const std::string& identity) -> std::optional<room_model::Room> {
    // Wrapped: the future's value must be default-constructible.
    auto joined = rt.block_on(
        [](Executor ex, std::string url, std::string token,
           room_model::RoomOptions o) -> Task<std::optional<room_model::RoomResult<room_model::Room::Connected>>> {
          co_return co_await room_model::Room::connect(ex, url, token, o);
        }(rt.executor(), sfu.url(), test::SfuServer::token(identity, "glass"), sharer_options));
    if (!joined || !*joined) return std::nullopt;
    return (*joined)->room;
  };

  Presents presents;
  compositor::set_present_observer([&](const compositor::WindowKey& key, std::optional<std::uint64_t> ts) {
    const std::uint64_t now = now_us();
    std::lock_guard lock(presents.mutex);
    if (!presents.measuring) return;
    ++presents.per_window[key.window_id];
    if (ts && *ts <= now) presents.latency_ms.push_back(double(now - *ts) / 1000.0);
  });

  // What the feed does at each subscription, without web views: a plain X
  // window as the surface, `Create`, the stored publication and the stream.
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto dispatched = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<int> streams{0};
  rt.spawn(
      "bench subscriptions",
      [](room_model::RoomEventReceiver ev, Display* d, subscriber::Generation g, subscriber::FramesDispatched n,
         std::atomic<int>* count) -> Task<void> {
        while (auto e = co_await ev->receive()) {
          auto* sub = std::get_if<room_model::room_event::TrackSubscribed>(&*e);
          if (!sub) continue;
          auto id = window_id_from_track_name(sub->track.name());
          if (!id) continue;
          const compositor::WindowKey key{sub->participant.identity(), *id};
          const Window surface = XCreateSimpleWindow(d, DefaultRootWindow(d), int(*id % 4) * 420, 0, 800, 644, 0, 0, 0);
          XMapWindow(d, surface);
          XSync(d, False);
          subscriber::spawn_quality_request(sub->publication, key.owner_identity, key.window_id, 1);
          compositor::CompositorCommand create = compositor::command::Create{
              key,
              sub->track.name(),
              std::nullopt,
              static_cast<compositor::NativeWindow>(surface),
              std::make_pair(kWidth, kHeight),
              compositor::ShareSourceKind::window};
          co_await compositor::send_command_async(std::move(create));
          // The test server does not pass the publisher's trailer features on,
          // so the room leaves the receiver without its trailer reader.
          auto rtc_track = sub->track.rtc_track();
          if (auto* video = rtc_track.video(); video && !video->packet_trailer_handler())
            if (auto transceiver = sub->track.transceiver())
              video->set_packet_trailer_handler(
                  std::make_shared<tavix::rtc::PacketTrailerHandler>(tavix::rtc::PacketTrailerHandler::new_for_receiver(
                      tavix::rtc_engine::LkRuntime::get()->factory(), transceiver->receiver())));
          subscriber::WindowStreamInputs in{key, sub->track, g, 1, compositor::register_stream_task(key), false, n};
          asio::co_spawn(co_await asio::this_coro::executor, subscriber::run_window_stream(std::move(in)),
                         asio::detached);
          ++*count;
        }
      }(events, dpy, generation, dispatched, &streams));

  std::printf("glass to glass, 800x600 windows at 30 fps, capture -> present (trailer timestamp, one clock)\n");
  std::printf("%8s %10s %10s %10s  %s\n", "windows", "p50 ms", "p99 ms", "frames", "presented fps per window");
  std::uint32_t next_id = 100;
  for (int n = 1; n <= 4; ++n) {
    auto sharer = join_sharer(fmt::format("sharer-{}", n));
    if (!sharer) {
      std::fprintf(stderr, "sharer join failed\n");
      return 1;
    }
    std::vector<std::unique_ptr<Pump>> pumps;
    const int before = streams.load();
    for (int i = 0; i < n; ++i) {
      publisher::WindowShareRequest request;
      request.window_id = next_id++;
      request.width = kWidth;
      request.height = kHeight;
      request.requested_fps = 30;
      auto published = rt.block_on(
          [](room_model::Room r,
             publisher::WindowShareRequest q) -> Task<std::optional<Result<publisher::PublishedVideo>>> {
            co_return co_await publisher::publish_window_share(r, q);
          }(*sharer, request));
      if (!published || !*published) {
        std::fprintf(stderr, "publish failed\n");
        return 1;
      }
      auto pump = std::make_unique<Pump>();
      pump->video.emplace(std::move(**published));
      pump->thread = std::thread([p = pump.get()] {
        auto next = std::chrono::steady_clock::now();
        for (std::uint32_t f = 0; !p->stop; ++f) {
          const auto px = pattern(f);
          publisher::ShareFrame frame;
          frame.width = kWidth;
          frame.height = kHeight;
          frame.payload = publisher::BgraPayload{px, kWidth * 4};
          (void)publisher::push_frame(*p->video->push, frame, now_us());
          next += 33333us;
          std::this_thread::sleep_until(next);
        }
      });
      pumps.push_back(std::move(pump));
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (streams.load() < before + n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(4s);  // the encoders ramp up
    {
      std::lock_guard lock(presents.mutex);
      presents.measuring = true;
      presents.latency_ms.clear();
      presents.per_window.clear();
    }
    constexpr double kSeconds = 10;
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    std::vector<double> lat;
    std::map<std::uint32_t, std::uint64_t> per;
    {
      std::lock_guard lock(presents.mutex);
      presents.measuring = false;
      lat = presents.latency_ms;
      per = presents.per_window;
    }
    std::string fps;
    for (const auto& [id, count] : per) fps += fmt::format("{:.1f} ", double(count) / kSeconds);
    std::printf("%8d %10.1f %10.1f %10zu  %s\n", n, percentile(lat, 0.5), percentile(lat, 0.99), lat.size(),
                fps.c_str());
    std::fflush(stdout);
    for (auto& p : pumps) p->stop = true;
    for (auto& p : pumps) p->thread.join();
    (void)rt.block_on(sharer->close());
    compositor::cancel_all_stream_tasks();
    compositor::CompositorCommand remove_all = compositor::command::RemoveAll{};
    compositor::send_command(std::move(remove_all));
  }
  compositor::set_present_observer({});
  generation->store(2);
  room_model::Room closing = viewer->room();
  (void)rt.block_on(closing.close());
  XCloseDisplay(dpy);
  return 0;
}
