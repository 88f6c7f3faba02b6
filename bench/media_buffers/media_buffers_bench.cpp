// Frame-buffer conversions and scaling on one core, at screen-share sizes:
// frames per second for I420 to packed RGB, packed RGB and NV12 back to
// planar, the I420 copy, and bilinear down-scaling. The process is pinned
// to one CPU; libyuv runs single-threaded with its SIMD paths.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "rtc/native/video_frame_buffer.hpp"

namespace lf = livekit_ffi;

namespace {

struct Size {
  uint32_t width, height;
};
// The benchmarks' "size" argument indexes this table: 0 is 1080p, 1 is 4K. Reordering it changes
// what the registrations below measure.
constexpr Size kSizes[] = {{1920, 1080}, {3840, 2160}};

// Luma is a diagonal ramp that wraps at 256 (x 200, y 100 gives 300 & 0xFF = 44); U rises along x
// and V along y. Rows are addressed by stride, which need not equal the width.
std::unique_ptr<lf::I420Buffer> gradient_i420(uint32_t w, uint32_t h) {
  auto b = lf::new_i420_buffer(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) b->mutable_data_y()[y * b->stride_y() + x] = uint8_t((x + y) & 0xFF);
  for (uint32_t y = 0; y < b->chroma_height(); ++y)
    for (uint32_t x = 0; x < b->chroma_width(); ++x) {
      b->mutable_data_u()[y * b->stride_u() + x] = uint8_t(x & 0xFF);
      b->mutable_data_v()[y * b->stride_v() + x] = uint8_t(y & 0xFF);
    }
  return b;
}

// Both counters are rates over the timed loop. The product starts from a double, so w * h is never
// multiplied in 32 bits: at 1920x1080 an iteration adds 2.0736 to Mpx, and 100 iterations a second
// read as 207.36.
void fps(benchmark::State& state, uint32_t w, uint32_t h) {
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["Mpx"] = benchmark::Counter(static_cast<double>(state.iterations()) * w * h / 1e6,
                                             benchmark::Counter::kIsRate);
  state.SetLabel(std::to_string(w) + "x" + std::to_string(h));
}

void BM_I420ToPacked(benchmark::State& state) {
  const auto size = kSizes[state.range(0)];
  const auto format = static_cast<lf::VideoFormatType>(state.range(1));
  auto src = gradient_i420(size.width, size.height);
  // Four bytes a pixel with no row padding, matching the stride of width * 4 passed below; 4K
  // takes 33,177,600 bytes. Allocated once, so the loop times the conversion without the
  // allocation.
  std::vector<uint8_t> dst(std::size_t{size.width} * 4 * size.height);
  const auto planes = lf::planes_of(*src);
  for (auto _ : state) {
    auto done = lf::i420_to_rgb(format, planes, dst, size.width * 4, int(size.width), int(size.height));
    benchmark::DoNotOptimize(done);
    // Nothing reads dst, so this barrier makes the compiler treat its bytes as used.
    benchmark::ClobberMemory();
  }
  fps(state, size.width, size.height);
}
// Two sizes by four formats, eight runs; the second argument is cast straight to VideoFormatType.
BENCHMARK(BM_I420ToPacked)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->ArgNames({"size", "format"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PackedToI420(benchmark::State& state) {
  const auto size = kSizes[state.range(0)];
  auto packed = lf::argb_from_i420(*gradient_i420(size.width, size.height), lf::VideoFormatType::ARGB);
  // The result is created and dropped within each iteration, so its cost counts too, unlike the
  // reused dst of BM_I420ToPacked.
  for (auto _ : state) benchmark::DoNotOptimize(packed->to_i420());
  fps(state, size.width, size.height);
}
BENCHMARK(BM_PackedToI420)->DenseRange(0, 1)->ArgName("size")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Nv12ToPacked(benchmark::State& state) {
  const auto size = kSizes[state.range(0)];
  // Both conversions that lead to NV12 are setup; only the way back to ARGB is timed.
  auto nv12 = lf::argb_from_i420(*gradient_i420(size.width, size.height), lf::VideoFormatType::ARGB)->to_nv12();
  for (auto _ : state) benchmark::DoNotOptimize(lf::argb_from_nv12(*nv12, lf::VideoFormatType::ARGB));
  fps(state, size.width, size.height);
}
BENCHMARK(BM_Nv12ToPacked)->DenseRange(0, 1)->ArgName("size")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_I420Copy(benchmark::State& state) {
  const auto size = kSizes[state.range(0)];
  auto src = gradient_i420(size.width, size.height);
  for (auto _ : state) benchmark::DoNotOptimize(lf::copy_i420_buffer(*src));
  fps(state, size.width, size.height);
}
BENCHMARK(BM_I420Copy)->DenseRange(0, 1)->ArgName("size")->Unit(benchmark::kMillisecond)->UseRealTime();

// Source size index, then the target as a divisor pair (num/den of the
// source size): 4K -> 1080p, 1080p -> 720p, 1080p -> 540p.
void BM_I420ScaleBilinear(benchmark::State& state) {
  const auto size = kSizes[state.range(0)];
  // Multiply before dividing: 1920 * 2 / 3 is 1280, while 2 / 3 first would give 0.
  const uint32_t w = size.width * state.range(1) / state.range(2);
  const uint32_t h = size.height * state.range(1) / state.range(2);
  auto src = gradient_i420(size.width, size.height);
  auto dst = lf::new_i420_buffer(w, h);
  const auto in = lf::planes_of(*src);
  const auto out = lf::mutable_planes_of(*dst);
  for (auto _ : state) {
    auto done = lf::i420_scale(in, int(size.width), int(size.height), out, int(w), int(h));
    benchmark::DoNotOptimize(done);
    benchmark::ClobberMemory();
  }
  // Mpx counts source pixels, not scaled ones. This call also sets a label, so the one with both
  // sizes has to come after it.
  fps(state, size.width, size.height);
  state.SetLabel(std::to_string(size.width) + "x" + std::to_string(size.height) + " -> " + std::to_string(w) + "x" +
                 std::to_string(h));
}
BENCHMARK(BM_I420ScaleBilinear)
    ->Args({1, 1, 2})
    ->Args({0, 2, 3})
    ->Args({0, 1, 2})
    ->ArgNames({"size", "num", "den"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Pin to the CPU this thread is on now, before the library starts, since threads created later
  // inherit the mask. A failure is only reported and the run goes on unpinned.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("sched_setaffinity");
  benchmark::Initialize(&argc, argv);
  // Initialize has taken its own flags out of argv by now, so whatever is left is unknown and ends
  // the run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
