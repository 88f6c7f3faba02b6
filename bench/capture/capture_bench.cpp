// Capture cost on a private 3840×2160 Xvfb: milliseconds per frame for a
// window read from its XComposite pixmap (MIT-SHM) at 1080p and 4K, and for
// a root crop of the same sizes, with and without the cursor, and the CPU
// time of the reading thread per frame; a root crop composed without an
// excluded window; the CPU of a capture loop following a 1080p window that
// redraws at 30 fps; and the cost of one picker thumbnail (capture, scale
// to 320 pixels, PNG). Prints one line per case.

#include <sys/resource.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/support/figures.hpp"
#include "platform/x11_capture/x11_capture.hpp"
#include "share/capture/capture_target.hpp"
#include "share/capture/thumbnails.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"

namespace cap = tavix::platform::x11_capture;

namespace {

using tavix::bench::thread_cpu_ms;

template <class F>
void measure(const char* name, int frames, F&& read) {
  if (!read()) {
    std::printf("%-34s failed\n", name);
    return;
  }
  const double cpu0 = thread_cpu_ms();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) read();
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%-34s %7.2f ms/frame  %7.2f ms CPU/frame\n", name, wall / frames, (thread_cpu_ms() - cpu0) / frames);
}

}  // namespace

int main() {
  tavix::test::Xvfb xvfb(3840, 2160);
  if (!xvfb.ok()) {
    std::printf("no Xvfb: %s\n", xvfb.error().c_str());
    return 1;
  }
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  const int frames = 30;
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    tavix::test::XTestClient client(w, h, 0, 0);
    if (!client.ok()) return 1;
    auto window = cap::X11Capture::open_window(client.window());
    auto root = cap::X11Capture::open_root();
    if (!window || !root) return 1;
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    measure(("window " + size).c_str(), frames, [&] { return (*window)->read_window(false).has_value(); });
    measure(("window " + size + " + cursor").c_str(), frames, [&] { return (*window)->read_window(true).has_value(); });
    measure(("root crop " + size).c_str(), frames, [&] {
      return (*root)
          ->read_root(cap::Rect{0, 0, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)},
                      static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 0, 0, false)
          .has_value();
    });
    {
      // A small window on top, excluded: the crop is composed from the
      // window beneath with XRender.
      tavix::test::XTestClient above(200, 200, 100, 100);
      const std::vector<std::uint32_t> excluded{above.window()};
      const cap::Rect r{0, 0, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
      auto composed = [&] { return (*root)->read_root(r, r.width, r.height, 0, 0, false, excluded).has_value(); };
      composed();  // redirects the windows beneath; they repaint
      ::usleep(200'000);
      measure(("composed crop " + size).c_str(), frames, composed);
    }
    std::printf("%-34s %s\n", "MIT-SHM", (*window)->uses_shm() ? "yes" : "no");
  }

  {
    // The capture loop of a share: wait for damage, read, for 5 s, while the
    // client redraws its frame counter every 33 ms.
    tavix::test::XTestClient client(1920, 1080, 0, 0);
    auto window = cap::X11Capture::open_window(client.window());
    if (!window) return 1;
    int read = 0;
    const double cpu0 = thread_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) {
      auto ev = (*window)->wait(std::chrono::milliseconds(100));
      if (ev.damage > 0 && (*window)->read_window(false)) ++read;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-34s %7.1f frames/s  %6.1f %% of a core\n", "30 fps 1080p window, capture loop", read / secs,
                (thread_cpu_ms() - cpu0) / (secs * 10.0));
  }

  {
    tavix::test::XTestClient client(1920, 1080, 0, 0);
    tavix::capture::CaptureTargetRegistry registry;
    tavix::capture::CaptureEnvironment env;
    env.registry = &registry;
    const auto token = registry.register_window(client.window(), static_cast<std::uint32_t>(client.pid())).value();
    measure("thumbnail of a 1080p window", 10,
            [&] { return tavix::capture::capture_thumbnail(token, tavix::capture::kThumbnailEdge, env).has_value(); });
  }
  return 0;
}
