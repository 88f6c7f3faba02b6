// BGRA -> I420 on one core at share sizes: the publisher's integer BT.709
// full-range conversion beside libyuv's ARGBToI420 (BT.601 video range, SIMD),
// which serves as the speed reference only. Prints milliseconds a frame
// (median and p99 of the runs) and the frame rate that leaves. The process is
// pinned to one CPU.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "share/publisher/frame_push.hpp"
#include "rtc/native/video_frame_buffer.hpp"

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

}  // namespace

int main() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  sched_setaffinity(0, sizeof one, &one);

  std::printf("%-10s %-34s %10s %10s %10s\n", "size", "converter", "ms median", "ms p99", "fps");
  for (auto [w, h, runs] : {std::tuple{1920u, 1080u, 120}, std::tuple{3840u, 2160u, 40}}) {
    const auto src = desktop_like(w, h);
    auto dst = lf::new_i420_buffer(w, h);
    publisher::I420Planes planes{{dst->mutable_data_y(), std::size_t(dst->stride_y()) * h},
                                 {dst->mutable_data_u(), std::size_t(dst->stride_u()) * ((h + 1) / 2)},
                                 {dst->mutable_data_v(), std::size_t(dst->stride_v()) * ((h + 1) / 2)},
                                 dst->stride_y(),
                                 dst->stride_u(),
                                 dst->stride_v()};
    const auto ours = measure(runs, [&] {
      publisher::bgra_to_i420(src.data(), w * 4, w, h, publisher::MatrixCoefficients::bt709,
                              publisher::PixelRange::full, planes);
    });
    const auto reference = measure(runs, [&] {
      auto done = lf::rgb_to_i420(lf::VideoFormatType::ARGB, src, w * 4, lf::mutable_planes_of(*dst), int(w), int(h));
      (void)done;
    });
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    std::printf("%-10s %-34s %10.2f %10.2f %10.0f\n", size.c_str(), "publisher BT.709 full (integer)", ours.median_ms,
                ours.p99_ms, 1000.0 / ours.median_ms);
    std::printf("%-10s %-34s %10.2f %10.2f %10.0f\n", size.c_str(), "libyuv ARGBToI420 (BT.601 video)",
                reference.median_ms, reference.p99_ms, 1000.0 / reference.median_ms);
  }
  return 0;
}
