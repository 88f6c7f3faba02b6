// CPU per 720p camera frame, stage by stage: delivery into the sink (the
// self-view's halving and packing, the newest-frame slot), the pump's push
// through the publisher's NV12-to-I420 conversion into a source that takes
// every frame, the engine's encoders on the pump's output (VP8 over libvpx,
// H.264 over libavcodec), the totals per codec, and the V4L2 conversions of
// YUYV and MJPEG buffers to NV12. Each figure is the median of 5 runs of 120
// frames, in ms per frame and as a share of one core at 30 frames per
// second; the encoders' figures are CPU time (they may use threads), with
// their wall-clock time beside. Where the machine has a V4L2 capture node,
// the latency from a captured frame to the end of its push, p50 and p99.

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <api/video/video_bitrate_allocation.h>
#include <api/video/video_frame.h>
#include <api/video_codecs/video_codec.h>
#include <api/video_codecs/video_encoder.h>
#include <modules/video_coding/include/video_codec_interface.h>
#include <modules/video_coding/include/video_error_codes.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

#include "base/runtime.hpp"
#include "bench/support/encoded_counter.hpp"
#include "bench/support/figures.hpp"
#include "media/camera/camera.hpp"
#include "media/camera/layout.hpp"
#include "media/camera/self_view.hpp"
#include "media/camera/synthetic.hpp"
#include "media/camera/v4l2_capture.hpp"
#include "rtc/native/h264_encoder_impl.hpp"
#include "rtc/native/video_encoder_factory.hpp"
#include "rtc/native/video_frame_buffer.hpp"
#include "share/publisher/frame_push.hpp"

using namespace tavix;

namespace {

using tavix::bench::EncodedCounter;
using tavix::bench::process_cpu_ms;

// Both dimensions must be even, because the code below handles chroma in pairs of pixels and pairs
// of rows. kRuns is odd, so the sorted element at kRuns / 2 is a true median.
constexpr std::uint32_t kW = 1280, kH = 720;
constexpr int kFrames = 120, kRuns = 5;

// Times whole runs of 120 calls on the steady clock, so the result is wall time per call and the
// cost of reading the clock is spread over the run. The body gets the index within its run, which
// starts again at 0 for the next run.
double median_ms_per_frame(const std::function<void(int)>& body) {
  std::vector<double> runs;
  for (int r = 0; r < kRuns; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) body(i);
    runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
                   kFrames);
  }
  std::sort(runs.begin(), runs.end());
  // With 5 sorted runs this is index 2, so a slow first run that warms caches does not set the
  // figure.
  return runs[kRuns / 2];
}

// ok stays false when the encoder is missing, refuses its settings or delivers nothing; main then
// prints the codec as unavailable and ignores the other fields.
struct EncodeFigures {
  bool ok = false;
  double cpu_ms = 0;
  double wall_ms = 0;
  double kbps = 0;
  std::string implementation;
};

// One encoder at the camera's 720p30 on the pump's own output frames, as the
// engine would run it for a camera track (real-time mode, 1.7 Mbit/s).
EncodeFigures encode(std::unique_ptr<webrtc::VideoEncoder> encoder, webrtc::VideoCodecType type,
                     const std::vector<webrtc::VideoFrame>& input, bool asynchronous) {
  EncodeFigures out;
  if (!encoder) return out;
  constexpr std::uint32_t kBitrate = 1'700'000;
  webrtc::VideoCodec codec;
  codec.codecType = type;
  codec.width = kW;
  codec.height = kH;
  codec.maxFramerate = 30;
  // VideoCodec takes its rates in kbit/s, so 1'700'000 becomes 1700 here, while the allocation
  // further down takes bit/s.
  codec.startBitrate = kBitrate / 1000;
  codec.maxBitrate = kBitrate / 1000;
  codec.minBitrate = 100;
  codec.qpMax = 56;
  codec.mode = webrtc::VideoCodecMode::kRealtimeVideo;
  if (type == webrtc::kVideoCodecVP8) *codec.VP8() = webrtc::VideoEncoder::GetDefaultVp8Settings();
  if (type == webrtc::kVideoCodecH264) *codec.H264() = webrtc::VideoEncoder::GetDefaultH264Settings();
  // No loss notification, 4 cores and payloads of at most 1200 bytes.
  const webrtc::VideoEncoder::Settings settings(webrtc::VideoEncoder::Capabilities(false), 4, 1200);
  EncodedCounter counter;
  encoder->RegisterEncodeCompleteCallback(&counter);
  if (encoder->InitEncode(&codec, settings) != WEBRTC_VIDEO_CODEC_OK) return out;
  webrtc::VideoBitrateAllocation allocation;
  // Spatial layer 0, temporal layer 0 gets the whole bitrate, as a single stream has no other
  // layers to share it with.
  allocation.SetBitrate(0, 0, kBitrate);
  encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 30));
  std::vector<double> cpu_runs;
  std::vector<double> wall_runs;
  long sent = 0;
  for (int r = 0; r < kRuns; ++r) {
    // CPU time is read for the whole process, because an encoder may work on threads of its own
    // that this thread's clock would miss.
    const double cpu_start = process_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i, ++sent) {
      // The index wraps around the input, which must therefore not be empty. The copy shares the
      // pixel buffer, so stamping it leaves the input frame as it was.
      auto frame = input[static_cast<std::size_t>(sent) % input.size()];
      // RTP video time runs at 90 kHz, so one frame at 30 fps is 90000 / 30 = 3000 ticks. sent
      // carries on across runs: the second run starts at 120 * 3000 = 360000, and time never steps
      // back for the encoder.
      frame.set_timestamp(static_cast<std::uint32_t>(sent) * 3000);
      // Only the first frame of the first run asks for a key frame. Later runs continue the same
      // stream, so their figures show the steady cost of delta frames.
      std::vector<webrtc::VideoFrameType> types{sent == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                          : webrtc::VideoFrameType::kVideoFrameDelta};
      encoder->Encode(frame, &types);
      // An encoder that returns before its output is ready is held to one frame at a time. sent
      // goes up only after the loop body, so the first frame waits for output number 1.
      if (asynchronous) counter.wait_for(sent + 1);
    }
    // Waits for outstanding output before the clocks are read, so that work is charged to the run
    // that caused it.
    counter.wait_for(sent);
    wall_runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
                        kFrames);
    cpu_runs.push_back((process_cpu_ms() - cpu_start) / kFrames);
  }
  std::sort(cpu_runs.begin(), cpu_runs.end());
  std::sort(wall_runs.begin(), wall_runs.end());
  out.ok = counter.count() > 0;
  out.cpu_ms = cpu_runs[kRuns / 2];
  out.wall_ms = wall_runs[kRuns / 2];
  // The rate is taken over the stream's own time, not the time spent encoding: 600 frames at 30
  // fps are 20 s, so 4,250,000 bytes give 34,000,000 bits / 20 / 1000 = 1700 kbit/s.
  out.kbps = double(counter.bytes()) * 8 / (double(sent) / 30) / 1000;
  out.implementation = encoder->GetEncoderInfo().implementation_name;
  // Released while counter still exists: the encoder holds a pointer to it, and as a local it is
  // destroyed before the encoder parameter.
  encoder->Release();
  return out;
}

// The share is ms * 30 busy milliseconds out of 1000, times 100, which shortens to ms * 30 / 10: 4
// ms per frame is 120 ms a second, or 12%.
void report(const char* stage, double ms) {
  std::printf("%-44s %7.3f ms/frame  %5.1f%% of a core at 30 fps\n", stage, ms, ms * 30 / 10);
}

// Unpacks NV12 into YUYV, two pixels in four bytes (Y0 U Y1 V), so the width must be even. NV12
// has half as many chroma rows, so two output rows repeat the same one.
std::vector<std::uint8_t> yuyv_of(const camera::CameraFrame& f) {
  std::vector<std::uint8_t> out(std::size_t{f.width} * f.height * 2);
  for (std::uint32_t r = 0; r < f.height; ++r)
    for (std::uint32_t c = 0; c < f.width; c += 2) {
      std::uint8_t* o = &out[(std::size_t{r} * f.width + c) * 2];
      // An interleaved chroma row is as wide as a luma row, so the even column c is also the
      // offset of its U byte. At row 3, column 4 of a 1280-wide frame the pair is at 1 * 1280 + 4
      // = 1284, and the output goes to (3 * 1280 + 4) * 2 = 7688.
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
  // The standard handler ends the process on a fatal libjpeg error, so no call below returns a
  // failure to check.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* data = nullptr;
  unsigned long size = 0;
  // Starting from a null pointer and size 0 makes libjpeg allocate the output and grow it as
  // needed. data and size are final only after jpeg_finish_compress, and the buffer is the
  // caller's to free.
  jpeg_mem_dest(&cinfo, &data, &size);
  cinfo.image_width = f.width;
  cinfo.image_height = f.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_YCbCr;
  // The defaults depend on in_color_space, so it has to be set first; the quality call then
  // replaces the default tables.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> row(std::size_t{f.width} * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::uint32_t r = cinfo.next_scanline;
    for (std::uint32_t c = 0; c < f.width; ++c) {
      row[3 * c] = f.y[std::size_t{r} * f.width + c];
      // Clearing the lowest bit gives both pixels of a pair the same chroma: columns 6 and 7 both
      // read U at offset 6 and V at offset 7.
      row[3 * c + 1] = f.uv[std::size_t{r / 2} * f.width + (c & ~1u)];
      row[3 * c + 2] = f.uv[std::size_t{r / 2} * f.width + (c & ~1u) + 1];
    }
    JSAMPROW rows[1] = {row.data()};
    // This call advances next_scanline, which is what moves the loop on.
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<std::uint8_t> out(data, data + size);
  std::free(data);
  return out;
}

// Where this machine has a capture node: 300 frames of the first camera at
// its ranked mode (720p30 preferred), each taken from the sink as the pump
// does and pushed into a source, timed from the frame's stamp (taken on the
// reader thread right after the buffer was dequeued and converted) to the end
// of the push. The conversion's own cost is the V4L2 line above.
void capture_to_push_latency(Runtime& runtime) {
  auto& io = platform::v4l2::system_io();
  const auto cameras = camera::list_cameras(io);
  if (cameras.empty()) {
    std::printf("dequeue-to-push latency: no V4L2 capture node on this machine, not measured\n");
    return;
  }
  // Declared before the capture that is started on it, so it is destroyed after that capture.
  camera::FrameSink sink(runtime.executor());
  camera::V4l2Backend backend(io);
  auto capture = backend.start(cameras.front().id, camera::CameraFormatPreference{kW, kH, 30}, sink);
  if (!capture) {
    std::printf("dequeue-to-push latency: %s\n", capture.error().text().c_str());
    return;
  }
  // The camera may settle on another size than the preferred one, so the push is set up with the
  // size it reports.
  const auto [width, height] = (*capture)->frame_size();
  publisher::PushStateOptions options;
  options.track_name = "tavix-camera-bench";
  options.width = width;
  options.height = height;
  options.cadence = 30;
  options.sink = [](const tavix::rtc::VideoFrame&) { return true; };
  options.sleep = [](std::chrono::nanoseconds) {};
  publisher::PushState push(std::move(options));
  std::vector<double> latency_ms;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto& shared = *sink.shared;
  while (latency_ms.size() < 300 && std::chrono::steady_clock::now() < end && !(*capture)->status()->last_error()) {
    {
      // The wait ends after 200 ms at the latest, so a silent camera cannot keep the loop from
      // checking its deadline and the capture's error. The flag is cleared under the lock, and the
      // lock is dropped before the frame is taken and pushed, so the push never runs under it.
      std::unique_lock lock(shared.ready_mutex);
      shared.ready_cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return shared.frame_ready; });
      shared.frame_ready = false;
    }
    auto frame = sink.take_latest();
    // After a timeout, or when the frame was already taken, the slot may be empty; such a round
    // adds no sample.
    if (!frame) continue;
    publisher::Nv12Payload payload{frame->y, frame->width, frame->uv, frame->width};
    (void)publisher::push_camera_frame(push, payload, frame->width, frame->height, frame->timestamp);
    // The stamp is in wall-clock microseconds, so the end must be read from that same clock and
    // not from the steady one used for the deadline.
    latency_ms.push_back(double(camera::wall_clock_micros() - frame->timestamp) / 1000.0);
  }
  (*capture)->stop();
  if (latency_ms.empty()) {
    std::printf("dequeue-to-push latency: no frames (%s)\n",
                (*capture)->status()->last_error().value_or("the camera sent none").c_str());
    return;
  }
  std::sort(latency_ms.begin(), latency_ms.end());
  // Picks the element at q * n, held to the last index: of 300 samples, p50 is index 150 and p99
  // is index 297.
  auto at = [&](double q) { return latency_ms[std::min(latency_ms.size() - 1, std::size_t(q * latency_ms.size()))]; };
  std::printf("dequeue-to-push latency on '%s' at %ux%u, %zu frames: p50 %.3f ms, p99 %.3f ms\n",
              (*capture)->device_id().c_str(), width, height, latency_ms.size(), at(0.50), at(0.99));
}

}  // namespace

// The order of the stages matters: the timed push also fills converted, which the encoders take as
// input, and the delivery and push medians are kept for the totals.
int main() {
  Runtime runtime;
  std::vector<camera::CameraFrame> frames;
  // Drawn once, ahead of the timing, and reused through i % 8, so a run of 120 goes round them 15
  // times and drawing costs nothing in the figures.
  for (int i = 0; i < 8; ++i) frames.push_back(camera::render_bar_frame(kW, kH, std::uint64_t(i) * 10, 1));
  std::printf("camera pipeline at %ux%u, %d frames x %d runs (median)\n", kW, kH, kFrames, kRuns);

  camera::FrameSink sink(runtime.executor());
  const double self_view = median_ms_per_frame([&](int i) { (void)camera_self_view::pack_frame(frames[i % 8]); });
  report("self-view halving and packing", self_view);
  // The frame is taken out again after each delivery, so the next one does not find the previous
  // frame still waiting.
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
  // The pump's output, kept for the encoders: the engine buffers it made.
  std::vector<webrtc::VideoFrame> converted;
  // Keeps the first 8 frames, all from the first run; later calls only accept the frame. That
  // extra work therefore falls in one run of five, and the median leaves it out if it makes that
  // run slow.
  options.sink = [&converted](const tavix::rtc::VideoFrame& frame) {
    if (converted.size() < 8) {
      auto handle = frame.buffer->native_base();
      converted.push_back(webrtc::VideoFrame::Builder()
                              .set_video_frame_buffer(handle.get()->engine_buffer())
                              .set_timestamp_us(frame.timestamp_us)
                              .build());
    }
    return true;
  };
  options.sleep = [](std::chrono::nanoseconds) {};
  publisher::PushState push(std::move(options));
  const double convert = median_ms_per_frame([&](int i) {
    const auto& f = frames[i % 8];
    publisher::Nv12Payload payload{f.y, f.width, f.uv, f.width};
    (void)publisher::push_camera_frame(push, payload, f.width, f.height, 1);
  });
  report("pump push (NV12 to I420 into the source)", convert);
  // The self-view figure is not added, as delivery already includes that work.
  report("total before the encoder", deliver + convert);

  livekit_ffi::SoftwareFallbackEncoderFactory software;
  webrtc::MfVideoEncoderFactory hardware;
  // Profile 42e0 is constrained baseline and 1f is 31, level 3.1. A 1280x720 frame has 80 * 45 =
  // 3600 macroblocks, and 30 a second make 108000, exactly that level's limit.
  const webrtc::SdpVideoFormat h264(
      "H264", {{"profile-level-id", "42e01f"}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}});
  struct Codec {
    const char* label;
    std::unique_ptr<webrtc::VideoEncoder> encoder;
    webrtc::VideoCodecType type;
    bool asynchronous;
  };
  Codec codecs[] = {
      {"VP8 (libvpx)", software.CreateVideoEncoder(webrtc::SdpVideoFormat("VP8")), webrtc::kVideoCodecVP8, false},
      {"H.264 (libavcodec)", hardware.CreateVideoEncoder(h264), webrtc::kVideoCodecH264, true},
  };
  for (auto& c : codecs) {
    // encode takes ownership and destroys the encoder on return, so the first codec is gone before
    // the second is measured. Both read the same converted frames.
    const auto figures = encode(std::move(c.encoder), c.type, converted, c.asynchronous);
    char stage[96];
    if (!figures.ok) {
      std::printf("%-44s unavailable\n", c.label);
      continue;
    }
    std::snprintf(stage, sizeof stage, "encode %s", c.label);
    report(stage, figures.cpu_ms);
    std::printf("  (%s: %.3f ms/frame wall clock, %.0f kbit/s out)\n", figures.implementation.c_str(), figures.wall_ms,
                figures.kbps);
    std::snprintf(stage, sizeof stage, "total with %s", c.label);
    // Adds wall time for delivery and push to CPU time for the encoder, whose threads could
    // otherwise hide part of its cost.
    report(stage, deliver + convert + figures.cpu_ms);
  }

  const auto yuyv = yuyv_of(frames[0]);
  // YUYV has two bytes per pixel, so a line is 2560 bytes. The MJPEG format below passes 0, since
  // compressed data has no fixed line length.
  const camera::NegotiatedFormat yuyv_format{*camera::check_buffer_limits(kW, kH), 30, 1, platform::v4l2::kYuyv,
                                             kW * 2};
  report("V4L2 YUYV to NV12", median_ms_per_frame([&](int) { (void)camera::convert_to_nv12(yuyv_format, yuyv); }));
  const auto jpeg = jpeg_of(frames[0]);
  const camera::NegotiatedFormat mjpeg_format{*camera::check_buffer_limits(kW, kH), 30, 1, platform::v4l2::kMjpeg, 0};
  report("V4L2 MJPEG to NV12", median_ms_per_frame([&](int) { (void)camera::convert_to_nv12(mjpeg_format, jpeg); }));
  std::printf("(MJPEG frame: %zu bytes)\n", jpeg.size());
  // Comes last because it depends on a real camera and may wait up to about 20 s; having no camera
  // or no frames does not change the exit code.
  capture_to_push_latency(runtime);
  return 0;
}
