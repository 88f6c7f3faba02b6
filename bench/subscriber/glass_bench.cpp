// Glass to glass on one machine: a C++ sharer publishes 1 to 4 windows of
// 800 x 600 at 30 fps through the test media server; a C++ viewer joins
// through the room connection (the subscription policy subscribes the
// shares), runs one window stream per share and the real compositor thread
// into plain X windows under Xvfb. For each frame that reaches the screen
// the latency is the present instant minus the capture time its packet
// trailer carried (one wall clock); presented frames per second are counted
// per window. Independently, each frame paints its capture time as a
// barcode, which a reader thread reads back from each video child with
// XGetImage every 2 ms: the time it first sees a new barcode minus the time
// the barcode holds is the latency to the pixels on the X server (polling
// adds up to 2 ms and XGetImage's own cost).

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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
#include "bench/support/figures.hpp"

// Last: its macros (None, Status …) clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace tavix;
using namespace std::chrono_literals;

namespace {

using tavix::bench::percentile;

constexpr std::uint32_t kWidth = 800, kHeight = 600;

std::uint64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The sharer's wall-clock time, painted into each frame as a barcode along
// its top: 24 bits of milliseconds, then their complement, each bit a 16
// pixel wide column, white for 1. The complement tells a barcode read whole
// from one caught between two frames or blurred by the encoder.
constexpr std::uint32_t kBits = 24, kBar = 16, kBarcodeHeight = 48;
constexpr std::uint32_t kMask = (1u << kBits) - 1;

std::uint32_t barcode_ms(std::uint64_t us) { return static_cast<std::uint32_t>(us / 1000) & kMask; }

std::vector<std::uint8_t> pattern(std::uint32_t n, std::uint64_t capture_us) {
  std::vector<std::uint8_t> px(std::size_t(kWidth) * kHeight * 4, 90);
  for (std::uint32_t y = kHeight - 40; y < kHeight; ++y)
    for (std::uint32_t x = (n * 16) % kWidth; x < std::min(kWidth, (n * 16) % kWidth + 40); ++x)
      std::fill_n(&px[(std::size_t(y) * kWidth + x) * 4], 3, std::uint8_t(250));
  const std::uint32_t ms = barcode_ms(capture_us);
  const std::uint64_t code = std::uint64_t(ms) | (std::uint64_t(~ms & kMask) << kBits);
  for (std::uint32_t y = 0; y < kBarcodeHeight; ++y)
    for (std::uint32_t bit = 0; bit < 2 * kBits; ++bit)
      for (std::uint32_t x = bit * kBar; x < (bit + 1) * kBar; ++x)
        std::fill_n(&px[(std::size_t(y) * kWidth + x) * 4], 3, std::uint8_t((code >> bit) & 1 ? 250 : 10));
  return px;
}

// The barcode's milliseconds from one row of the viewer's video child
// (XGetImage pixels, 0x00RRGGBB), read at each column's centre; none when
// the complement does not match.
std::optional<std::uint32_t> read_barcode(const std::vector<unsigned long>& row) {
  std::uint64_t code = 0;
  for (std::uint32_t bit = 0; bit < 2 * kBits; ++bit) {
    const unsigned long p = row[bit * kBar + kBar / 2];
    const int luma = int(((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3;
    if (luma > 170) code |= std::uint64_t(1) << bit;
    else if (luma > 85) return std::nullopt;  // a column between black and white
  }
  const auto ms = static_cast<std::uint32_t>(code & kMask);
  if ((code >> kBits) != (~ms & kMask)) return std::nullopt;
  return ms;
}

struct Presents {
  std::mutex mutex;
  bool measuring = false;
  std::vector<double> latency_ms;
  std::map<std::uint32_t, std::uint64_t> per_window;
};

// Reads the barcodes back from the video children of `surfaces` on a
// connection of its own until stopped; the latency of each new barcode seen.
class BarcodeReader {
 public:
  explicit BarcodeReader(std::vector<Window> surfaces) : thread_([this, s = std::move(surfaces)] { run(s); }) {}
  ~BarcodeReader() { stop(); }
  std::vector<double> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return latency_ms_;
  }

 private:
  void run(const std::vector<Window>& surfaces) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    std::vector<Window> children;
    for (Window surface : surfaces) {
      Window root = 0, parent = 0, *kids = nullptr;
      unsigned n = 0;
      if (XQueryTree(d, surface, &root, &parent, &kids, &n) != 0 && n > 0) children.push_back(kids[n - 1]);
      if (kids) XFree(kids);
    }
    std::vector<std::optional<std::uint32_t>> last(children.size());
    std::vector<unsigned long> row(2 * kBits * kBar);
    while (!stop_) {
      for (std::size_t i = 0; i < children.size(); ++i) {
        XImage* img = XGetImage(d, children[i], 0, kBarcodeHeight / 2, 2 * kBits * kBar, 1, AllPlanes, ZPixmap);
        const std::uint64_t seen_us = now_us();
        if (!img) continue;
        for (std::uint32_t x = 0; x < row.size(); ++x) row[x] = XGetPixel(img, int(x), 0);
        XDestroyImage(img);
        const auto ms = read_barcode(row);
        if (!ms || ms == last[i]) continue;
        // The first sighting of each child's barcode may be a frame presented
        // before the reader started.
        const bool first = !last[i];
        last[i] = ms;
        const std::uint32_t age = (barcode_ms(seen_us) - *ms) & kMask;
        if (!first && age < 10'000) latency_ms_.push_back(double(age));
      }
      std::this_thread::sleep_for(2ms);
    }
    XCloseDisplay(d);
  }

  std::atomic<bool> stop_{false};
  std::vector<double> latency_ms_;
  std::thread thread_;
};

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
  // The subscriptions open surfaces on a runtime worker, the rounds close them.
  XInitThreads();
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
  // The surfaces of the round, in the order they opened: each opens lower
  // and further right than the one before, on top of it, so that no video
  // child's barcode is covered.
  struct Surfaces {
    std::mutex mutex;
    std::vector<Window> windows;
  } surfaces;
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto dispatched = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<int> streams{0};
  rt.spawn(
      "bench subscriptions",
      [](room_model::RoomEventReceiver ev, Display* d, subscriber::Generation g, subscriber::FramesDispatched n,
         std::atomic<int>* count, Surfaces* opened) -> Task<void> {
        while (auto e = co_await ev->receive()) {
          auto* sub = std::get_if<room_model::room_event::TrackSubscribed>(&*e);
          if (!sub) continue;
          auto id = window_id_from_track_name(sub->track.name());
          if (!id) continue;
          const compositor::WindowKey key{sub->participant.identity(), *id};
          Window surface = 0;
          {
            std::lock_guard lock(opened->mutex);
            const int slot = int(opened->windows.size());
            surface = XCreateSimpleWindow(d, DefaultRootWindow(d), slot * 300, slot * 120, 800, 644, 0, 0, 0);
            XMapWindow(d, surface);
            XSync(d, False);
            opened->windows.push_back(surface);
          }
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
      }(events, dpy, generation, dispatched, &streams, &surfaces));

  std::printf(
      "glass to glass, 800x600 windows at 30 fps, one clock: capture -> present by the trailer's timestamp,\n"
      "capture -> pixels read back by the barcode\n");
  std::printf("%8s %10s %10s %8s %12s %12s %8s  %s\n", "windows", "trailer p50", "p99", "frames", "barcode p50", "p99",
              "reads", "presented fps per window");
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
          const std::uint64_t capture_us = now_us();
          const auto px = pattern(f, capture_us);
          publisher::ShareFrame frame;
          frame.width = kWidth;
          frame.height = kHeight;
          frame.payload = publisher::BgraPayload{px, kWidth * 4};
          (void)publisher::push_frame(*p->video->push, frame, capture_us);
          next += 33333us;
          std::this_thread::sleep_until(next);
        }
      });
      pumps.push_back(std::move(pump));
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (streams.load() < before + n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(4s);  // the encoders ramp up
    std::vector<Window> round_surfaces;
    {
      std::lock_guard lock(surfaces.mutex);
      round_surfaces = surfaces.windows;
    }
    {
      std::lock_guard lock(presents.mutex);
      presents.measuring = true;
      presents.latency_ms.clear();
      presents.per_window.clear();
    }
    BarcodeReader reader(round_surfaces);
    constexpr double kSeconds = 10;
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    const auto barcode = reader.stop();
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
    std::printf("%8d %11.1f %10.1f %8zu %12.1f %12.1f %8zu  %s\n", n, percentile(lat, 0.5), percentile(lat, 0.99),
                lat.size(), percentile(barcode, 0.5), percentile(barcode, 0.99), barcode.size(), fps.c_str());
    std::fflush(stdout);
    for (auto& p : pumps) p->stop = true;
    for (auto& p : pumps) p->thread.join();
    (void)rt.block_on(sharer->close());
    compositor::cancel_all_stream_tasks();
    compositor::CompositorCommand remove_all = compositor::command::RemoveAll{};
    compositor::send_command(std::move(remove_all));
    std::lock_guard lock(surfaces.mutex);
    for (Window w : surfaces.windows) XDestroyWindow(dpy, w);
    XSync(dpy, False);
    surfaces.windows.clear();
  }
  compositor::set_present_observer({});
  generation->store(2);
  room_model::Room closing = viewer->room();
  (void)rt.block_on(closing.close());
  XCloseDisplay(dpy);
  return 0;
}
