// BGRA -> I420 at share sizes: the publisher's integer BT.709 full-range
// conversion as a share runs it (cut into bands across the process's two
// conversion helpers), then on one core beside libyuv's ARGBToI420 (BT.601
// video range, SIMD), which serves as the speed reference only. Prints
// milliseconds a frame (median and p99 of the runs) and the frame rate that
// leaves. For the one-core rows the process is pinned to one CPU.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "rtc/native/video_frame_buffer.hpp"
#include "share/publisher/frame_push.hpp"

namespace {

using namespace tavix;
namespace lf = livekit_ffi;

std::vector<std::uint8_t> desktop_like(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
  std::uint32_t x = 0x12345678;
  for (std::size_t i = 0; i < px.size(); i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    px[i] = std::uint8_t(x);
    px[i + 1] = std::uint8_t(x >> 8);
    px[i + 2] = std::uint8_t(x >> 16);
    px[i + 3] = 255;
  }
  return px;
}

struct Figures {
  double median_ms, p99_ms;
};

template <class F>
Figures measure(int runs, F&& f) {
  std::vector<double> ms;
  f();  // warm the caches and the pages
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

struct Frame {
  std::uint32_t w, h;
  int runs;
  std::vector<std::uint8_t> src;
  std::unique_ptr<lf::I420Buffer> dst;
  publisher::I420Planes planes;
};

Frame frame(std::uint32_t w, std::uint32_t h, int runs) {
  Frame f{w, h, runs, desktop_like(w, h), lf::new_i420_buffer(w, h), {}};
  f.planes = publisher::I420Planes{{f.dst->mutable_data_y(), std::size_t(f.dst->stride_y()) * h},
                                   {f.dst->mutable_data_u(), std::size_t(f.dst->stride_u()) * ((h + 1) / 2)},
                                   {f.dst->mutable_data_v(), std::size_t(f.dst->stride_v()) * ((h + 1) / 2)},
                                   f.dst->stride_y(),
                                   f.dst->stride_u(),
                                   f.dst->stride_v()};
  return f;
}

void row(const Frame& f, const char* converter, const Figures& figures) {
  const std::string size = std::to_string(f.w) + "x" + std::to_string(f.h);
  std::printf("%-10s %-44s %10.2f %10.2f %10.0f\n", size.c_str(), converter, figures.median_ms, figures.p99_ms,
              1000.0 / figures.median_ms);
}

Figures ours(Frame& f) {
  return measure(f.runs, [&] {
    publisher::bgra_to_i420(f.src.data(), f.w * 4, f.w, f.h, publisher::MatrixCoefficients::bt709,
                            publisher::PixelRange::full, f.planes);
  });
}

}  // namespace

int main() {
  std::vector<Frame> frames;
  frames.push_back(frame(1920, 1080, 120));
  frames.push_back(frame(3840, 2160, 40));
  std::printf("%-10s %-44s %10s %10s %10s\n", "size", "converter", "ms median", "ms p99", "fps");
  // First, before the pinning: the helpers start on the first conversion
  // and keep the CPUs they started with.
  for (auto& f : frames) row(f, "publisher BT.709 full, bands (helpers)", ours(f));

  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  sched_setaffinity(0, sizeof one, &one);
  publisher::testing::set_conversion_bands(1);
  for (auto& f : frames) {
    row(f, "publisher BT.709 full, one core", ours(f));
    row(f, "libyuv ARGBToI420 (BT.601 video), one core", measure(f.runs, [&] {
          auto done = lf::rgb_to_i420(lf::VideoFormatType::ARGB, f.src, f.w * 4, lf::mutable_planes_of(*f.dst),
                                      int(f.w), int(f.h));
          (void)done;
        }));
  }
  return 0;
}
