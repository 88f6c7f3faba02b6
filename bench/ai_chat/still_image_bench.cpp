// The assistant's still image of a shared window, through the call the
// app's capture hook makes (capture::capture_thumbnail at the 1280-pixel
// long edge): on a private Xvfb, a 1920 × 1080 test window is captured,
// scaled and PNG-encoded, then wrapped in its model message, as the live
// session does once a second. Each image is timed from the capture call to
// its PNG. Prints wall and CPU time per image (p50, p99, mean) over 120
// images, the PNG's size and the message's.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ai_chat/protocol.hpp"
#include "ai_chat/session.hpp"
#include "bench/support/figures.hpp"
#include "share/capture/capture_target.hpp"
#include "share/capture/thumbnails.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"

namespace {

using tavix::bench::percentile;
using tavix::bench::thread_cpu_ms;

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

}  // namespace

int main() {
  tavix::test::Xvfb xvfb(2560, 1440);
  if (!xvfb.ok()) {
    std::printf("no Xvfb: %s\n", xvfb.error().c_str());
    return 1;
  }
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  tavix::test::XTestClient client(1920, 1080, 0, 0, "still image");
  if (!client.ok()) return 1;
  auto token = tavix::capture::capture_targets().register_window(client.window(),
                                                                 static_cast<std::uint32_t>(client.pid()));
  if (!token) return 1;

  const int warmup = 3, images = 120;
  std::vector<double> wall, cpu, wrap;
  std::size_t png_bytes = 0, message_bytes = 0;
  for (int i = 0; i < warmup + images; ++i) {
    const double c0 = thread_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    auto png = tavix::capture::capture_thumbnail(*token, tavix::ai_chat::kStillImageEdge);
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = thread_cpu_ms();
    if (!png) {
      std::printf("capture failed: %s\n", png.error().c_str());
      return 1;
    }
    const std::string message = tavix::ai_chat::protocol::video_frame(*png);
    const auto t2 = std::chrono::steady_clock::now();
    if (i < warmup) continue;
    wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    cpu.push_back(c1 - c0);
    wrap.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    png_bytes = png->size();
    message_bytes = message.size();
  }
  std::printf(
      "still image of a 1920x1080 window, long edge %u, %d images: capture::capture_thumbnail, the call the "
      "app's capture hook makes, to its PNG\n",
      tavix::ai_chat::kStillImageEdge, images);
  std::printf("capture+scale+PNG   wall p50 %7.2f ms  p99 %7.2f ms  mean %7.2f ms\n", percentile(wall, 0.5),
              percentile(wall, 0.99), mean(wall));
  std::printf("capture+scale+PNG   CPU  p50 %7.2f ms  p99 %7.2f ms  mean %7.2f ms\n", percentile(cpu, 0.5),
              percentile(cpu, 0.99), mean(cpu));
  std::printf("model message wrap  wall p50 %7.3f ms  p99 %7.3f ms\n", percentile(wrap, 0.5), percentile(wrap, 0.99));
  std::printf("PNG %zu bytes, message %zu bytes\n", png_bytes, message_bytes);
  return 0;
}
