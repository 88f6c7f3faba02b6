// The "hardware" H.264 encoder on a page of text that is written in a few
// frames and then rests, refreshed as the share's frame pump refreshes a
// still window (the same picture again, a second or two apart) while the
// engine's estimate of the frame rate falls to one frame a second: each
// output is decoded again and compared with the page. A resting picture
// must never lose quality; a key frame asked for at rest must not be
// starved; the GOP stays a duration of the set-up rate.
#include <api/video/encoded_image.h>
#include <api/video/i420_buffer.h>
#include <api/video/video_bitrate_allocation.h>
#include <api/video/video_frame.h>
#include <api/video_codecs/video_codec.h>
#include <gtest/gtest.h>
#include <modules/video_coding/include/video_codec_interface.h>
#include <modules/video_coding/include/video_error_codes.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/native/engine_log.hpp"
#include "rtc/native/h264_decoder_impl.hpp"
#include "rtc/native/h264_encoder_impl.hpp"
#include "tavix_test/log_capture.hpp"

namespace h264 = tavix::h264;
using namespace std::chrono_literals;

namespace {

webrtc::SdpVideoFormat h264_format() {
  return webrtc::SdpVideoFormat(
      "H264", {{"profile-level-id", "42e01f"}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}});
}

const webrtc::VideoEncoder::Settings kSettings(webrtc::VideoEncoder::Capabilities(false), 2, 1200);

uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

// A terminal's page in luma: lines of 6 x 13 cells, each glyph three or
// four of ten strokes in a 5 x 9 box, light on dark.
struct Page {
  int width, height;
  std::vector<uint8_t> luma;
  Page(int w, int h) : width(w), height(h), luma(std::size_t(w) * h, 16) {}
  int rows() const { return height / 13; }

  void write_line(int row, uint32_t seed) {
    static constexpr int kStrokes[10][4] = {{0, 2, 0, 7}, {4, 2, 4, 7}, {2, 0, 2, 7}, {1, 1, 3, 1}, {0, 4, 4, 4},
                                            {1, 7, 3, 7}, {0, 0, 0, 2}, {4, 7, 4, 9}, {1, 2, 3, 6}, {3, 2, 1, 6}};
    for (int y = row * 13; y < row * 13 + 13; ++y)
      std::fill_n(luma.begin() + std::ptrdiff_t(y) * width, width, uint8_t(16));
    const int cols = width / 6;
    const int length = 8 + int(mix(seed ^ 0x51ed27u) % uint32_t(cols - 8));
    for (int c = 0; c < length; ++c) {
      const uint32_t r = mix(seed * 7919u + uint32_t(c));
      if (r % 6 == 0) continue;  // a space
      uint32_t strokes = 0;
      for (int k = 0; k < 3 + int(r % 2); ++k) strokes |= 1u << (mix(r + uint32_t(k)) % 10);
      for (int s = 0; s < 10; ++s) {
        if (!((strokes >> s) & 1)) continue;
        const auto& k = kStrokes[s];
        const int n = std::max(std::abs(k[2] - k[0]), std::abs(k[3] - k[1]));
        for (int i = 0; i <= n; ++i) {
          const int x = c * 6 + k[0] + (n ? (k[2] - k[0]) * i / n : 0);
          const int y = row * 13 + 2 + k[1] + (n ? (k[3] - k[1]) * i / n : 0);
          luma[std::size_t(y) * width + x] = 208;
        }
      }
    }
  }

  webrtc::VideoFrame frame(uint32_t rtp) const {
    auto buffer = webrtc::I420Buffer::Create(width, height);
    webrtc::I420Buffer::SetBlack(buffer.get());  // neutral chroma
    for (int y = 0; y < height; ++y)
      std::copy_n(luma.begin() + std::ptrdiff_t(y) * width, width, buffer->MutableDataY() + y * buffer->StrideY());
    return webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_rtp(rtp).build();
  }

  double psnr(const webrtc::VideoFrame& decoded) const {
    auto i420 = decoded.video_frame_buffer()->ToI420();
    double sum = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const double d = double(luma[std::size_t(y) * width + x]) - i420->DataY()[y * i420->StrideY() + x];
        sum += d * d;
      }
    const double mse = sum / (double(width) * height);
    return mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
  }
};

class Sink : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    std::lock_guard lock(mutex_);
    webrtc::EncodedImage copy = image;
    copy.SetEncodedData(webrtc::EncodedImageBuffer::Create(image.data(), image.size()));
    images_.push_back(copy);
    cv_.notify_all();
    return Result(Result::OK);
  }
  // The `n`th image (from 1), once it came.
  std::optional<webrtc::EncodedImage> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, 10s, [&] { return images_.size() >= n; })) return std::nullopt;
    return images_[n - 1];
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<webrtc::EncodedImage> images_;
};

class Frames : public webrtc::DecodedImageCallback {
 public:
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    frames.push_back(frame);
    return 0;
  }
  std::vector<webrtc::VideoFrame> frames;
};

// What came out of one frame pushed through the encoder and the decoder.
struct Output {
  bool key = false;
  std::size_t bytes = 0;
  double psnr = 0;
};

// A screen share's encoder at `fps` and `bps` with a decoder behind it, fed
// a page of text as the frame pump feeds it: a burst of frames at the grid
// rate, then refreshes of the still picture.
class RestingShare {
 public:
  RestingShare(int width, int height, int fps, uint32_t bps) : page_(width, height), fps_(fps), bps_(bps) {
    webrtc::VideoCodec codec;
    codec.codecType = webrtc::kVideoCodecH264;
    codec.width = uint16_t(width);
    codec.height = uint16_t(height);
    codec.maxFramerate = uint32_t(fps);
    codec.startBitrate = bps / 1000;
    codec.maxBitrate = bps / 1000;
    codec.mode = webrtc::VideoCodecMode::kScreensharing;
    encoder_.RegisterEncodeCompleteCallback(&sink_);
    ok_ = encoder_.InitEncode(&codec, kSettings) == WEBRTC_VIDEO_CODEC_OK;
    set_rates(fps);
    webrtc::VideoDecoder::Settings settings;
    settings.set_codec_type(webrtc::kVideoCodecH264);
    ok_ = ok_ && decoder_.Configure(settings);
    decoder_.RegisterDecodeCompleteCallback(&decoded_);
  }
  ~RestingShare() { encoder_.Release(); }
  bool ok() const { return ok_; }
  webrtc::MfH264EncoderImpl& encoder() { return encoder_; }

  // The engine's rate update, with its estimate of the frame rate.
  void set_rates(double fps) {
    webrtc::VideoBitrateAllocation allocation;
    allocation.SetBitrate(0, 0, bps_);
    encoder_.SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, fps));
  }

  // The share's first seconds: the empty page at the full rate.
  std::vector<Output> start() {
    std::vector<Output> out;
    for (int i = 0; i < fps_ * 3; ++i) out.push_back(push(1.0 / fps_));
    return out;
  }
  // A page written a few lines a frame.
  std::vector<Output> write_page() {
    set_rates(fps_);
    std::vector<Output> out;
    for (int row = 0; row < page_.rows(); ++row) {
      page_.write_line(row, seed_++);
      if (row % 7 == 6 || row + 1 == page_.rows()) out.push_back(push(1.0 / fps_));
    }
    return out;
  }
  // A refresh of the still picture `seconds` after the frame before, at a
  // resting share's rate estimate; `key` when a key frame is asked for.
  Output refresh(double seconds, bool key = false) {
    set_rates(1.0);
    return push(seconds, key);
  }

 private:
  Output push(double seconds_after_previous, bool key = false) {
    rtp_ += uint32_t(seconds_after_previous * 90000);
    std::vector<webrtc::VideoFrameType> types{key ? webrtc::VideoFrameType::kVideoFrameKey
                                                  : webrtc::VideoFrameType::kVideoFrameDelta};
    EXPECT_EQ(encoder_.Encode(page_.frame(rtp_), &types), WEBRTC_VIDEO_CODEC_OK);
    const auto image = sink_.wait_for(++pushed_);
    if (!image) {
      ADD_FAILURE() << "no output for frame " << pushed_;
      return {};
    }
    const std::size_t before = decoded_.frames.size();
    EXPECT_EQ(decoder_.Decode(*image, false, 0), WEBRTC_VIDEO_CODEC_OK);
    if (decoded_.frames.size() != before + 1) {
      ADD_FAILURE() << "frame " << pushed_ << " did not decode";
      return {};
    }
    return {image->_frameType == webrtc::VideoFrameType::kVideoFrameKey, image->size(),
            page_.psnr(decoded_.frames.back())};
  }

  Page page_;
  int fps_;
  uint32_t bps_;
  uint32_t seed_ = 1;
  uint32_t rtp_ = 90000;
  std::size_t pushed_ = 0;
  webrtc::MfH264EncoderImpl encoder_{h264_format()};
  Sink sink_;
  webrtc::MfH264DecoderImpl decoder_{h264_format()};
  Frames decoded_;
  bool ok_ = false;
};

std::string describe(const std::vector<Output>& outputs) {
  std::string out;
  for (const auto& o : outputs)
    out += "\n  " + std::string(o.key ? "key " : "    ") + std::to_string(o.bytes) + " bytes, " +
           std::to_string(o.psnr).substr(0, 5) + " dB";
  return out;
}

struct Case {
  int width, height, fps;
  uint32_t bps;
};
// A 800 x 600 terminal at the 4 Mb/s a window share's ceiling starts at, at
// 30 and 15 fps; a maximised one at its ceiling for 30 fps.
const Case kCases[] = {{800, 600, 30, 4'000'000}, {800, 600, 15, 4'000'000}, {1920, 1080, 30, 11'197'440}};

}  // namespace

// Every refresh of a resting page decodes at least as close to the page as
// the picture before it. The GOP once followed the engine's estimate of
// the frame rate, one frame a second at rest: two frames long, it made
// every other refresh a key frame at a resting stream's budget, and the
// picture fell by 20 to 35 dB.
TEST(H264Rest, ARestingPageNeverLosesQualityAndConverges) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " + std::to_string(c.fps) + " fps");
    RestingShare share(c.width, c.height, c.fps, c.bps);
    ASSERT_TRUE(share.ok());
    share.start();
    for (int page = 0; page < 2; ++page) {
      std::vector<Output> seen = share.write_page();
      const double written = seen.back().psnr;
      for (int r = 0; r < 8; ++r) seen.push_back(share.refresh(r % 2 ? 1.0 : 1.05));
      for (std::size_t i = seen.size() - 8; i < seen.size(); ++i) {
        EXPECT_FALSE(seen[i].key) << "a refresh of a still page became a key frame" << describe(seen);
        EXPECT_GE(seen[i].psnr, seen[i - 1].psnr - 0.05) << "refresh " << i << describe(seen);
      }
      EXPECT_GT(seen.back().psnr, written) << "the refreshes did not refine the page" << describe(seen);
    }
  }
}

// A key frame asked for while the page rests (a new viewer, a server that
// resumes a paused layer) is made in a buffer refilled for the rest. It
// once found the buffer as the page's last frames left it: 75 kB and 31 dB
// at 800 x 600 and 30 fps, 93 kB and 18 dB at 1080p, where funded it takes
// 135 kB for 42 dB and 775 kB for 51 dB. The refresh after it refines it.
TEST(H264Rest, AKeyFrameAskedForAtRestIsFundedForTheRest) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " + std::to_string(c.fps) + " fps");
    RestingShare share(c.width, c.height, c.fps, c.bps);
    ASSERT_TRUE(share.ok());
    share.start();
    std::vector<Output> seen = share.write_page();
    for (int r = 0; r < 4; ++r) seen.push_back(share.refresh(1.0));
    const double rested = seen.back().psnr;
    seen.push_back(share.refresh(1.0, true));
    const Output key = seen.back();
    seen.push_back(share.refresh(1.0));
    ASSERT_TRUE(key.key) << describe(seen);
    EXPECT_GE(key.psnr, 38.0) << "rested at " << rested << " dB" << describe(seen);
    EXPECT_GE(seen.back().psnr, key.psnr) << describe(seen);
  }
}

// A periodic key frame never lands on the refresh of a still page: it waits
// for the next change. A short GOP (a rate so high that a key frame's duty
// lasts under 2 s: 60 frames) and seventy refreshes of a resting page,
// then one frame that changes.
TEST(H264Rest, APeriodicKeyFrameWaitsForTheNextChange) {
  RestingShare share(320, 240, 30, 1'000'000'000);
  ASSERT_TRUE(share.ok());
  ASSERT_EQ(share.encoder().gop_frames(), 60u);
  std::vector<Output> seen = share.start();
  seen.push_back(share.refresh(1.0));
  for (int r = 0; r < 70; ++r) {
    seen.push_back(share.refresh(1.0));
    EXPECT_FALSE(seen.back().key) << "refresh " << r;
  }
  const auto next = share.write_page();
  EXPECT_TRUE(next.front().key) << "the GOP's key frame came with the change";
  // Refreshes that come fast (the share's first seconds, remote input) are
  // no rest: the GOP places its key frames there.
  int keys = 0;
  for (int r = 0; r < 130; ++r) keys += share.refresh(1.0 / 30).key ? 1 : 0;
  EXPECT_EQ(keys, 2);
}

// The engine's rate updates carry its estimate of the frame rate, one
// frame a second while a window rests: the GOP stays the duration it is at
// the set-up rate, and a size change at rest opens the codec at that rate
// too (not at one frame a second, whose buffer would hold a second's bits
// and whose speed preset is the slow one).
TEST(H264Rest, TheGopAndASizeChangeKeepTheSetUpRate) {
  livekit_ffi::route_engine_log();
  tavix::test::LogCapture log;
  RestingShare share(1280, 720, 30, 4'000'000);
  ASSERT_TRUE(share.ok());
  const uint32_t gop = share.encoder().gop_frames();
  EXPECT_EQ(gop, 300u);  // the 10 s cap at 30 fps
  for (double fps : {1.0, 0.5, 2.0, 1.0}) {
    share.set_rates(fps);
    EXPECT_EQ(share.encoder().gop_frames(), gop) << fps << " fps";
  }
  EXPECT_FALSE(log.contains("gop resized"));

  // The window grows to 1080p while the share rests: the codec opens for
  // 1080p at 30 fps, a screen share's "ultrafast" as x264 writes it into
  // the first key frame (at one frame a second it would be "veryfast").
  webrtc::MfH264EncoderImpl encoder(h264_format());
  Sink sink;
  encoder.RegisterEncodeCompleteCallback(&sink);
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecH264;
  codec.width = 1280;
  codec.height = 720;
  codec.maxFramerate = 30;
  codec.startBitrate = 4000;
  codec.mode = webrtc::VideoCodecMode::kScreensharing;
  ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, 4'000'000);
  encoder.SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 1.0));
  ASSERT_EQ(encoder.Encode(Page(1920, 1080).frame(90000), nullptr), WEBRTC_VIDEO_CODEC_OK);
  const auto first = sink.wait_for(1);
  ASSERT_TRUE(first);
  const std::string sei(first->data(), first->data() + first->size());
  EXPECT_NE(sei.find("analyse=0:0 me=dia subme=0"), std::string::npos) << "not the 30 fps preset";
  EXPECT_EQ(encoder.gop_frames(), 300u);
  encoder.Release();
}
