// Capture cost on a private 3840×2160 Xvfb: milliseconds per frame for a
// window read from its XComposite pixmap (MIT-SHM) at 1080p and 4K, and for
// a root crop of the same sizes, with and without the cursor, and the CPU
// time of the reading thread per frame. Prints one line per case.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/x11_capture/x11_capture.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"

namespace cap = tavix::platform::x11_capture;

namespace {

double thread_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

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
    std::printf("%-34s %s\n", "MIT-SHM", (*window)->uses_shm() ? "yes" : "no");
  }
  return 0;
}
