// CPU per 720p camera frame, stage by stage: delivery into the sink (the
// self-view's halving and packing, the newest-frame slot), the pump's push
// through the publisher's NV12-to-I420 conversion into a source that takes
// every frame, and the V4L2 conversions of YUYV and MJPEG buffers to NV12.
// Each figure is the median of 5 runs of 120 frames, in ms per frame and as
// a share of one core at 30 frames per second.

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "base/runtime.hpp"
#include "camera/camera.hpp"
#include "camera/layout.hpp"
#include "camera/self_view.hpp"
#include "camera/synthetic.hpp"
#include "camera/v4l2_capture.hpp"
#include "publisher/frame_push.hpp"

using namespace tavix;

namespace {

constexpr std::uint32_t kW = 1280, kH = 720;
constexpr int kFrames = 120, kRuns = 5;

double median_ms_per_frame(const std::function<void(int)>& body) {
  std::vector<double> runs;
  for (int r = 0; r < kRuns; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) body(i);
    runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
                   kFrames);
  }
  std::sort(runs.begin(), runs.end());
  return runs[kRuns / 2];
}

void report(const char* stage, double ms) {
  std::printf("%-44s %7.3f ms/frame  %5.1f%% of a core at 30 fps\n", stage, ms, ms * 30 / 10);
}

std::vector<std::uint8_t> yuyv_of(const camera::CameraFrame& f) {
  std::vector<std::uint8_t> out(std::size_t{f.width} * f.height * 2);
  for (std::uint32_t r = 0; r < f.height; ++r)
    for (std::uint32_t c = 0; c < f.width; c += 2) {
      std::uint8_t* o = &out[(std::size_t{r} * f.width + c) * 2];
      const std::uint8_t* uv = &f.uv[std::size_t{r / 2} * f.width + c];
      o[0] = f.y[std::size_t{r} * f.width + c];
      o[1] = uv[0];
      o[2] = f.y[std::size_t{r} * f.width + c + 1];
      o[3] = uv[1];
    }
  return out;
}

std::vector<std::uint8_t> jpeg_of(const camera::CameraFrame& f) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* data = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &data, &size);
  cinfo.image_width = f.width;
  cinfo.image_height = f.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> row(std::size_t{f.width} * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::uint32_t r = cinfo.next_scanline;
    for (std::uint32_t c = 0; c < f.width; ++c) {
      row[3 * c] = f.y[std::size_t{r} * f.width + c];
      row[3 * c + 1] = f.uv[std::size_t{r / 2} * f.width + (c & ~1u)];
      row[3 * c + 2] = f.uv[std::size_t{r / 2} * f.width + (c & ~1u) + 1];
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<std::uint8_t> out(data, data + size);
  std::free(data);
  return out;
}

}  // namespace

int main() {
  Runtime runtime;
  std::vector<camera::CameraFrame> frames;
  for (int i = 0; i < 8; ++i) frames.push_back(camera::render_bar_frame(kW, kH, std::uint64_t(i) * 10, 1));
  std::printf("camera pipeline at %ux%u, %d frames x %d runs (median)\n", kW, kH, kFrames, kRuns);

  camera::FrameSink sink(runtime.executor());
  const double self_view = median_ms_per_frame([&](int i) { (void)camera_self_view::pack_frame(frames[i % 8]); });
  report("self-view halving and packing", self_view);
  const double deliver = median_ms_per_frame([&](int i) {
    camera::deliver_frame(sink, frames[i % 8]);
    (void)sink.take_latest();
  });
  report("delivery (self-view, slot, counters)", deliver);

  publisher::PushStateOptions options;
  options.track_name = "tavix-camera-bench";
  options.width = kW;
  options.height = kH;
  options.cadence = 30;
  options.sink = [](const tavix::rtc::VideoFrame&) { return true; };
  options.sleep = [](std::chrono::nanoseconds) {};
  publisher::PushState push(std::move(options));
  const double convert = median_ms_per_frame([&](int i) {
    const auto& f = frames[i % 8];
    publisher::Nv12Payload payload{f.y, f.width, f.uv, f.width};
    (void)publisher::push_camera_frame(push, payload, f.width, f.height, 1);
  });
  report("pump push (NV12 to I420 into the source)", convert);
  report("total before the encoder", deliver + convert);

  const auto yuyv = yuyv_of(frames[0]);
  const camera::NegotiatedFormat yuyv_format{*camera::check_buffer_limits(kW, kH), 30, 1, platform::v4l2::kYuyv,
                                             kW * 2};
  report("V4L2 YUYV to NV12", median_ms_per_frame([&](int) { (void)camera::convert_to_nv12(yuyv_format, yuyv); }));
  const auto jpeg = jpeg_of(frames[0]);
  const camera::NegotiatedFormat mjpeg_format{*camera::check_buffer_limits(kW, kH), 30, 1, platform::v4l2::kMjpeg, 0};
  report("V4L2 MJPEG to NV12", median_ms_per_frame([&](int) { (void)camera::convert_to_nv12(mjpeg_format, jpeg); }));
  std::printf("(MJPEG frame: %zu bytes)\n", jpeg.size());
  return 0;
}
