// Encode throughput at 1080p30 for each video encoder the factory offers:
// wall-clock milliseconds per frame and CPU seconds per second of video.
// Prints figures; not a test.
#include <api/video/i420_buffer.h>
#include <api/video/video_bitrate_allocation.h>
#include <api/video/video_frame.h>
#include <api/video_codecs/video_codec.h>
#include <api/video_codecs/video_encoder.h>
#include <modules/video_coding/include/video_codec_interface.h>
#include <modules/video_coding/include/video_error_codes.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>

#include "bench/support/encoded_counter.hpp"
#include "bench/support/figures.hpp"
#include "rtc/native/h264_encoder_impl.hpp"
#include "rtc/native/video_encoder_factory.hpp"

namespace {

using tavix::bench::EncodedCounter;
using tavix::bench::process_cpu_ms;

// kFps sets the encoder's rate, the frame timestamps and the length of video the totals are
// divided by, so the three stay consistent if it changes.
constexpr int kWidth = 1920, kHeight = 1080, kFps = 30;
constexpr uint32_t kBitrate = 4'000'000;

// A screen-like picture: a gradient, a moving block and some noise rows.
webrtc::VideoFrame make_frame(int index, std::mt19937& rng) {
  // Create leaves the planes uninitialised. SetBlack gives neutral chroma, which nothing below
  // touches, so the picture is grey; the loop then rewrites the luma.
  auto buffer = webrtc::I420Buffer::Create(kWidth, kHeight);
  webrtc::I420Buffer::SetBlack(buffer.get());
  // The block moves 12 pixels a frame and wraps at 1620, so its 300 pixels stay inside the row:
  // frame 134 starts at 1608, frame 135 back at 0.
  const int block = (index * 12) % (kWidth - 300);
  for (int y = 0; y < kHeight; ++y) {
    uint8_t* row = buffer->MutableDataY() + y * buffer->StrideY();
    for (int x = 0; x < kWidth; ++x) row[x] = uint8_t((x / 8 + y / 8) & 0xff);
    if (y > 300 && y < 600) {
      for (int x = block; x < block + 300; ++x) row[x] = 230;
    }
    // Rows 0, 97, 194 up to 1067 get fresh noise in each frame, which prediction from the previous
    // frame cannot remove. Coming after the block, the noise also overwrites it on rows 388, 485
    // and 582.
    if (y % 97 == 0) {
      for (int x = 0; x < kWidth; ++x) row[x] = uint8_t(rng());
    }
  }
  // RTP video time runs at 90 kHz, so a frame advances it by 3000; the millisecond stamps truncate
  // to 0, 33, 66, 100.
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(buffer)
      .set_timestamp_rtp(uint32_t(index) * (90000 / kFps))
      .set_timestamp_ms(index * 1000 / kFps)
      .build();
}

void run(const char* label, std::unique_ptr<webrtc::VideoEncoder> encoder, webrtc::VideoCodecType type, int frames,
         bool asynchronous) {
  if (!encoder) {
    std::printf("%-22s unavailable\n", label);
    return;
  }
  webrtc::VideoCodec codec;
  codec.codecType = type;
  codec.width = kWidth;
  codec.height = kHeight;
  codec.maxFramerate = kFps;
  // These fields are in kbit/s, while SetBitrate below takes bit/s: start 4000, ceiling 8000.
  codec.startBitrate = kBitrate / 1000;
  codec.maxBitrate = kBitrate / 1000 * 2;
  codec.minBitrate = 100;
  codec.qpMax = 56;
  codec.mode = webrtc::VideoCodecMode::kScreensharing;
  // The codec-specific accessors are valid only for the matching codecType, which therefore has to
  // be set first.
  if (type == webrtc::kVideoCodecVP8) *codec.VP8() = webrtc::VideoEncoder::GetDefaultVp8Settings();
  if (type == webrtc::kVideoCodecVP9) *codec.VP9() = webrtc::VideoEncoder::GetDefaultVp9Settings();
  if (type == webrtc::kVideoCodecH264) *codec.H264() = webrtc::VideoEncoder::GetDefaultH264Settings();
  const webrtc::VideoEncoder::Settings settings(webrtc::VideoEncoder::Capabilities(false), 4, 1200);
  EncodedCounter counter;
  encoder->RegisterEncodeCompleteCallback(&counter);
  if (encoder->InitEncode(&codec, settings) != WEBRTC_VIDEO_CODEC_OK) {
    std::printf("%-22s InitEncode failed\n", label);
    return;
  }
  webrtc::VideoBitrateAllocation allocation;
  // The whole target goes to spatial layer 0, temporal layer 0.
  allocation.SetBitrate(0, 0, kBitrate);
  encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, kFps));

  // The fixed seed gives every encoder the same pictures. They are built before the clocks start,
  // so drawing them is not measured; 150 frames hold about 467 MB.
  std::mt19937 rng(7);
  std::vector<webrtc::VideoFrame> input;
  for (int i = 0; i < frames; ++i) input.push_back(make_frame(i, rng));
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = process_cpu_ms();
  for (int i = 0; i < frames; ++i) {
    std::vector<webrtc::VideoFrameType> types{i == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                     : webrtc::VideoFrameType::kVideoFrameDelta};
    encoder->Encode(input[i], &types);
    // An asynchronous encoder may return from Encode before its output is ready; waiting here
    // keeps one frame in flight, so the wall time includes each frame's full delay.
    if (asynchronous) counter.wait_for(i + 1);
  }
  // Output still pending has to arrive before the clocks and the counter are read.
  counter.wait_for(frames);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // CPU time is taken for the whole process, so the codec's worker threads count and the figure
  // can exceed the wall time.
  const double cpu = (process_cpu_ms() - cpu_start) / 1e3;  // seconds
  // 150 frames at 30 fps are 5 s of video; 2,500,000 encoded bytes would then print as 4000
  // kbit/s.
  const double video_seconds = double(frames) / kFps;
  std::printf("%-22s %4ld frames  %6.2f ms/frame  %5.2f CPU s per video s  %6.0f kbit/s out  (%s)\n", label,
              counter.count(), wall * 1000 / frames, cpu / video_seconds,
              double(counter.bytes()) * 8 / video_seconds / 1000,
              encoder->GetEncoderInfo().implementation_name.c_str());
  encoder->Release();
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 150;
  std::printf("1920x1080 at %d fps, %u bit/s target, screen-share mode, %d frames each\n", kFps, kBitrate, frames);
  livekit_ffi::SoftwareFallbackEncoderFactory software;
  // run owns the encoder it is given and destroys it on return, so the cases do not overlap.
  run("VP8 (libvpx)", software.CreateVideoEncoder(webrtc::SdpVideoFormat("VP8")), webrtc::kVideoCodecVP8, frames,
      false);
  run("VP9 (libvpx)", software.CreateVideoEncoder(webrtc::SdpVideoFormat("VP9", {{"profile-id", "0"}})),
      webrtc::kVideoCodecVP9, frames, false);
  // Both H.264 cases share this format, so their figures compare like with like.
  const webrtc::SdpVideoFormat h264(
      "H264", {{"profile-level-id", "42e01f"}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}});
  run("H.264 (OpenH264)", software.CreateVideoEncoder(h264), webrtc::kVideoCodecH264, frames, false);
  webrtc::MfVideoEncoderFactory hardware;
  run("H.264 (\"hardware\")", hardware.CreateVideoEncoder(h264), webrtc::kVideoCodecH264, frames, true);
  return 0;
}
