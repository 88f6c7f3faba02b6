// The "hardware" H.264 encoder and decoder over libavcodec: synthetic frames
// are encoded, decoded again and compared; GOP, key frames, size changes,
// SPS cropping, rate-control properties and the failure codes.
#include <api/video/encoded_image.h>
#include <api/video/i420_buffer.h>
#include <api/video/video_bitrate_allocation.h>
#include <api/video/video_frame.h>
#include <api/video_codecs/video_codec.h>
#include <gtest/gtest.h>
#include <modules/video_coding/include/video_codec_interface.h>
#include <modules/video_coding/include/video_error_codes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/native/engine_log.hpp"
#include "rtc/native/h264_decoder_impl.hpp"
#include "rtc/native/h264_encoder_impl.hpp"
#include "rtc/native/webrtc.hpp"
#include "tavix_test/log_capture.hpp"

namespace h264 = tavix::h264;
using namespace std::chrono_literals;

namespace {

webrtc::SdpVideoFormat h264_format() {
  return webrtc::SdpVideoFormat(
      "H264", {{"profile-level-id", "42e01f"}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}});
}

// The bitrate is in kilobits per second and the maximum is twice the start value: 2000 gives a
// mean of 2,000,000 and a peak of 4,000,000 bits per second, which the rate-control test expects.
// Width and height are narrowed to 16 bits.
webrtc::VideoCodec codec_settings(int width, int height, uint32_t start_kbps,
                                  webrtc::VideoCodecMode mode = webrtc::VideoCodecMode::kRealtimeVideo) {
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecH264;
  codec.width = static_cast<uint16_t>(width);
  codec.height = static_cast<uint16_t>(height);
  codec.maxFramerate = 30;
  codec.startBitrate = start_kbps;
  codec.maxBitrate = start_kbps * 2;
  codec.mode = mode;
  return codec;
}

// No loss notification, two cores, and a payload of at most 1200 bytes, the limit that the
// single-NAL-unit test measures against.
const webrtc::VideoEncoder::Settings kSettings(webrtc::VideoEncoder::Capabilities(false), 2, 1200);

// A dark picture with a bright vertical bar that moves with `index`.
// With `noise`, the background is random: pictures that do not compress.
webrtc::VideoFrame pattern_frame(int width, int height, int index, bool noise = false) {
  auto buffer = webrtc::I420Buffer::Create(width, height);
  // The bar is an eighth of the width and moves 8 pixels per frame. At width 640 it is 80 wide and
  // wraps at 560: frame 69 has it at 552, frame 70 at 0. Tests repeat this formula to find the bar
  // in decoded pictures, so the two must change together.
  const int bar = (index * 8) % (width - width / 8);
  webrtc::I420Buffer::SetBlack(buffer.get());  // neutral chroma
  // Seeded from the index, so noise differs from frame to frame but is the same in each run.
  uint32_t seed = 12345u + uint32_t(index);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = buffer->MutableDataY() + y * buffer->StrideY();
    for (int x = 0; x < width; ++x) {
      // The unsigned arithmetic wraps by definition. Noise is taken from the top byte, because the
      // low bits of such a generator repeat after short periods.
      seed = seed * 1664525u + 1013904223u;
      row[x] = (x >= bar && x < bar + width / 8) ? 220 : noise ? uint8_t(seed >> 24) : 40;
    }
  }
  // RTP time runs at 90 kHz, so 3000 ticks are a thirtieth of a second. The index can be recovered
  // from it: 150000 gives (150000 - 90000) / 3000 = 20.
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(buffer)
      .set_timestamp_rtp(90000u + uint32_t(index) * 3000u)
      .set_timestamp_ms(1000 + index * 33)
      .build();
}

// Owns a copy of the bytes, so it stays valid after the encoder's callback has returned.
struct Encoded {
  std::vector<uint8_t> bytes;
  bool key = false;
  uint32_t rtp = 0;
  uint32_t width = 0, height = 0;
};

// Collects encoder output that may arrive on another thread than the test's: mutex_ guards
// images_, and cv_ wakes wait_for after each image.
class EncodedSink : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
    std::lock_guard lock(mutex_);
    // An EXPECT and not an ASSERT, since an ASSERT returns without a value and this function has
    // to return a Result.
    EXPECT_EQ(info->codecType, webrtc::kVideoCodecH264);
    single_nal = info->codecSpecific.H264.packetization_mode == webrtc::H264PacketizationMode::SingleNalUnit;
    images_.push_back({std::vector<uint8_t>(image.data(), image.data() + image.size()),
                       image._frameType == webrtc::VideoFrameType::kVideoFrameKey, image.Timestamp(),
                       image._encodedWidth, image._encodedHeight});
    cv_.notify_all();
    return Result(Result::OK);
  }
  // Counts all images since the sink was made, not just new ones, so callers add what was there
  // before. Returns false if the limit passes first.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return images_.size() >= count; });
  }
  // Returns a copy made under the lock, so the caller can go through it while more images arrive.
  std::vector<Encoded> images() {
    std::lock_guard lock(mutex_);
    return images_;
  }
  std::atomic<bool> single_nal{false};  // the packetization mode of the last image

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Encoded> images_;
};

// Has no lock: the tests read frames as soon as Decode returns, so they depend on the callback
// running within that call.
class DecodedSink : public webrtc::DecodedImageCallback {
 public:
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    frames.push_back(frame);
    return 0;
  }
  std::vector<webrtc::VideoFrame> frames;
};

// Encodes `count` pattern frames one at a time (each waits for its output).
std::vector<Encoded> encode_frames(webrtc::MfH264EncoderImpl& encoder, EncodedSink& sink, int width, int height,
                                   int first, int count, std::vector<int> key_requests = {}, bool noise = false) {
  // The sink may hold output from earlier calls. Waiting and the returned slice both start from
  // this count: with 4 images there and first = 4, frame 5 waits for 4 + 5 - 4 + 1 = 6.
  const std::size_t before = sink.images().size();
  for (int i = first; i < first + count; ++i) {
    std::vector<webrtc::VideoFrameType> types{webrtc::VideoFrameType::kVideoFrameDelta};
    for (int k : key_requests) {
      if (k == i) types[0] = webrtc::VideoFrameType::kVideoFrameKey;
    }
    // Waiting for each frame's output before sending the next keeps the encoder's input queue from
    // filling, so no frame is dropped and the output matches the input one to one.
    EXPECT_EQ(encoder.Encode(pattern_frame(width, height, i, noise), &types), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_TRUE(sink.wait_for(before + std::size_t(i - first + 1))) << "no output for frame " << i;
  }
  auto all = sink.images();
  return std::vector<Encoded>(all.begin() + std::ptrdiff_t(before), all.end());
}

// Rebuilds what the decoder needs from a stored image: bytes, RTP time and frame type. The picture
// size isn't set, so the decoder has to find it in the stream.
webrtc::EncodedImage to_image(const Encoded& e) {
  webrtc::EncodedImage image;
  image.SetEncodedData(webrtc::EncodedImageBuffer::Create(e.bytes.data(), e.bytes.size()));
  image.SetTimestamp(e.rtp);
  image._frameType = e.key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
  return image;
}

webrtc::VideoDecoder::Settings h264_decoder_settings() {
  webrtc::VideoDecoder::Settings settings;
  settings.set_codec_type(webrtc::kVideoCodecH264);
  return settings;
}

// Averages luma over columns x0 up to but not including x1, on every fourth row. ToI420 makes it
// independent of the kind of buffer the decoder delivers. An empty area gives -1, which lies
// outside the luma range and so fails the checks that use it.
int mean_luma(const webrtc::VideoFrame& frame, int x0, int x1) {
  auto i420 = frame.video_frame_buffer()->ToI420();
  long sum = 0, n = 0;
  for (int y = 0; y < i420->height(); y += 4) {
    for (int x = x0; x < x1; ++x, ++n) sum += i420->DataY()[y * i420->StrideY() + x];
  }
  return n ? int(sum / n) : -1;
}

// Counts transforms and records property writes; can turn every event into
// a failed one.
struct TransformLog {
  // Guards created and properties, which the encoder may touch from its own threads while a test
  // reads them.
  std::mutex mutex;
  int created = 0;
  std::vector<std::pair<h264::EncoderProperty, uint64_t>> properties;
  // Read without the mutex, so tests change it before an encoder exists or after Release.
  // refuse_input is atomic because it is switched while the encoder runs.
  bool fail_events = false;
  std::atomic<bool> refuse_input{false};
  // Searches from the newest entry back, so the latest write counts. An empty result means the
  // property was never written, which is different from a written 0.
  std::optional<uint64_t> last(h264::EncoderProperty property) {
    std::lock_guard lock(mutex);
    for (auto it = properties.rbegin(); it != properties.rend(); ++it) {
      if (it->first == property) return it->second;
    }
    return std::nullopt;
  }
};

// Passes calls on to a real transform and steps in at three points: property writes, event
// requests and input. It doesn't own the log, so a TransformLog must outlive the encoder; tests
// declare it first for that reason.
class RecordingTransform final : public h264::EncoderTransform {
 public:
  RecordingTransform(std::unique_ptr<h264::EncoderTransform> inner, TransformLog* log)
      : inner_(std::move(inner)), log_(log) {}
  std::string name() const override { return inner_->name(); }
  bool hardware() const override { return inner_->hardware(); }
  int32_t set_property(h264::EncoderProperty p, uint64_t v) override {
    {
      // The lock covers just the bookkeeping and is released before the inner transform is called.
      // The write is recorded before the inner transform answers, so a value it refuses shows up
      // as well.
      std::lock_guard lock(log_->mutex);
      log_->properties.push_back({p, v});
    }
    return inner_->set_property(p, v);
  }
  int32_t set_output_type(const h264::VideoType& t) override { return inner_->set_output_type(t); }
  int32_t set_input_type(const h264::VideoType& t) override { return inner_->set_input_type(t); }
  int32_t output_type(uint32_t i, h264::VideoType& t) const override { return inner_->output_type(i, t); }
  void clear_types() override { inner_->clear_types(); }
  int32_t send_message(h264::Message m) override { return inner_->send_message(m); }
  int32_t begin_get_event(h264::EventCallback callback) override {
    // Looked at on each request for an event. When set, the real event still takes place and keeps
    // its type, but its status is replaced by a failure.
    if (!log_->fail_events) return inner_->begin_get_event(std::move(callback));
    return inner_->begin_get_event([callback](int32_t type, int32_t) { callback(type, h264::status::kFail); });
  }
  int32_t process_input(std::shared_ptr<h264::Sample> s) override {
    // The inner transform never sees the refused sample, so the encoder has to keep it and offer
    // it again later.
    if (log_->refuse_input) return h264::status::kNotAccepting;
    return inner_->process_input(std::move(s));
  }
  int32_t process_output(std::shared_ptr<h264::Sample>& s) override { return inner_->process_output(s); }

 private:
  std::unique_ptr<h264::EncoderTransform> inner_;
  TransformLog* log_;
};

// Builds a fresh transform on each call and counts it, which lets tests tell a restarted transform
// (count stays 1) from a replaced one.
webrtc::H264EncoderTransformSource recording_source(TransformLog* log) {
  return [log]() -> std::unique_ptr<h264::EncoderTransform> {
    {
      std::lock_guard lock(log->mutex);
      ++log->created;
    }
    return std::make_unique<RecordingTransform>(h264::find_encoder_transform(), log);
  };
}

// Takes bits per second, unlike codec_settings, and puts all of it on the first spatial and
// temporal layer.
void set_rates(webrtc::MfH264EncoderImpl& encoder, uint32_t bps, double fps) {
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, bps);
  encoder.SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, fps));
}

}  // namespace

TEST(H264Codec, EncodesAndDecodesSyntheticFrames) {
  // Without any transform nothing below can work, so the test stops here with a clear cause.
  ASSERT_TRUE(h264::encoder_transform_available());
  constexpr int kWidth = 640, kHeight = 360, kFrames = 40;
  webrtc::MfH264EncoderImpl encoder(h264_format());
  EncodedSink sink;
  encoder.RegisterEncodeCompleteCallback(&sink);
  auto codec = codec_settings(kWidth, kHeight, 1500);
  ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(encoder.GetEncoderInfo().implementation_name.rfind("MF H264 Encoder", 0), 0u);
  set_rates(encoder, 1'500'000, 30);

  // Asks for one key frame, at index 20. The first frame has to be a key frame without a request,
  // since a decoder can't start on anything else.
  const auto encoded = encode_frames(encoder, sink, kWidth, kHeight, 0, kFrames, {20});
  ASSERT_EQ(encoded.size(), std::size_t(kFrames));
  EXPECT_TRUE(encoded[0].key);
  EXPECT_TRUE(encoded[20].key);  // the requested key frame
  EXPECT_FALSE(encoded[1].key);
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(encoded[i].rtp, 90000u + uint32_t(i) * 3000u);
    EXPECT_EQ(encoded[i].width, uint32_t(kWidth));
  }

  webrtc::MfH264DecoderImpl decoder(h264_format());
  DecodedSink decoded;
  ASSERT_TRUE(decoder.Configure(h264_decoder_settings()));
  decoder.RegisterDecodeCompleteCallback(&decoded);
  EXPECT_EQ(decoder.GetDecoderInfo().implementation_name,
            decoder.GetDecoderInfo().is_hardware_accelerated ? "MF H264 Decoder (hardware)" : "MF H264 Decoder");
  for (const auto& e : encoded) EXPECT_EQ(decoder.Decode(to_image(e), false, 0), WEBRTC_VIDEO_CODEC_OK);
  // Nothing is flushed before this count, so the decoder has to deliver each picture during the
  // call that brought it and hold none back.
  ASSERT_EQ(decoded.frames.size(), std::size_t(kFrames));
  for (int i = 0; i < kFrames; i += 7) {
    const auto& frame = decoded.frames[i];
    EXPECT_EQ(frame.width(), kWidth);
    EXPECT_EQ(frame.height(), kHeight);
    EXPECT_EQ(frame.timestamp(), encoded[i].rtp);
    // The bright bar and the dark background survive the codec.
    const int bar = (i * 8) % (kWidth - kWidth / 8);
    // Leaves 8 pixels at each edge of the bar, where compression blurs the step. For frame 35 the
    // bar starts at 280 and columns 288 up to 352 are averaged.
    EXPECT_NEAR(mean_luma(frame, bar + 8, bar + kWidth / 8 - 8), 220, 20) << "frame " << i;
    // Picks a strip the bar can't touch. A bar starting at 320 or less ends by 400, well before
    // column 600; one further right leaves columns 8 to 32 dark.
    const int dark = bar > kWidth / 2 ? 8 : kWidth - 40;
    EXPECT_NEAR(mean_luma(frame, dark, dark + 24), 40, 20) << "frame " << i;
  }
  EXPECT_EQ(encoder.Release(), WEBRTC_VIDEO_CODEC_OK);
}

// The encoder keeps its input samples for later frames: one still queued or
// in the transform is never written again. Frames queue behind a transform
// that refuses input, then flow in bursts; each decoded picture is its own.
TEST(H264Codec, FramesQueuedAheadOfTheTransformKeepEachItsOwnPicture) {
  constexpr int kWidth = 320, kHeight = 180;
  TransformLog transforms;
  webrtc::MfH264EncoderImpl encoder(h264_format(), recording_source(&transforms));
  EncodedSink sink;
  encoder.RegisterEncodeCompleteCallback(&sink);
  auto codec = codec_settings(kWidth, kHeight, 800);
  ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  set_rates(encoder, 800'000, 30);
  // Runs on across bursts, so each frame has its own index and thus its own bar position and
  // timestamp. Only frame 0 asks for a key frame.
  int next = 0;
  auto burst = [&](int count) {
    for (int k = 0; k < count; ++k, ++next) {
      std::vector<webrtc::VideoFrameType> types{next == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                          : webrtc::VideoFrameType::kVideoFrameDelta};
      EXPECT_EQ(encoder.Encode(pattern_frame(kWidth, kHeight, next), &types), WEBRTC_VIDEO_CODEC_OK);
    }
  };
  // Set before the first frame, so that all six pile up in the encoder's queue with none handed to
  // the transform.
  transforms.refuse_input = true;
  burst(6);  // six samples queued at once, more than the encoder keeps
  transforms.refuse_input = false;
  burst(1);  // wakes the drain after the refusals
  // Seven frames went in, the six queued ones and the one that woke the drain, and all seven must
  // come out.
  ASSERT_TRUE(sink.wait_for(std::size_t(next)));
  // Bursts within the queue's bound of eight, so none is dropped.
  for (int round = 0; round < 8; ++round) {
    burst(3);
    ASSERT_TRUE(sink.wait_for(std::size_t(next)));
  }
  const auto encoded = sink.images();

  webrtc::MfH264DecoderImpl decoder(h264_format());
  DecodedSink decoded;
  ASSERT_TRUE(decoder.Configure(h264_decoder_settings()));
  decoder.RegisterDecodeCompleteCallback(&decoded);
  for (const auto& e : encoded) EXPECT_EQ(decoder.Decode(to_image(e), false, 0), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(decoded.frames.size(), encoded.size());
  for (const auto& frame : decoded.frames) {
    // The frame's index is taken from its timestamp, so each picture is compared with the input it
    // claims to be, whatever its place in the list.
    const int i = int((frame.timestamp() - 90000u) / 3000u);
    const int bar = (i * 8) % (kWidth - kWidth / 8);
    // Had a sample been overwritten by the frame two later, the bar would sit 16 pixels on and
    // cover 20 of the 32 columns: (20 * 220 + 12 * 40) / 32 is about 152, far outside 220 +- 25.
    EXPECT_NEAR(mean_luma(frame, bar + 4, bar + kWidth / 8 - 4), 220, 25) << "frame " << i;
  }
  EXPECT_EQ(encoder.Release(), WEBRTC_VIDEO_CODEC_OK);
}

// Sizes of the NAL units of an Annex-B access unit.
std::vector<std::size_t> nal_sizes(const std::vector<uint8_t>& unit) {
  // Holds the index of the first byte after each start code 00 00 01. Writing the bound as i + 3
  // <= size keeps it right for units under 3 bytes, where size - 3 would wrap.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 <= unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) starts.push_back(i + 3);
  }
  std::vector<std::size_t> sizes;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // A unit ends where the next start code begins, or at the end of the data. For 00 00 00 01 67
    // 42 00 00 00 01 68 the starts are 4 and 10; the first end is 7, drops to 6 past the extra
    // zero, and the sizes are 2 and 1.
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : unit.size();
    while (end > starts[k] && unit[end - 1] == 0) --end;  // a 4-byte start code's leading zero
    sizes.push_back(end - starts[k]);
  }
  return sizes;
}

TEST(H264Codec, SingleNalUnitModeKeepsEveryNalUnitWithinOnePacket) {
  struct Case {
    const char* mode;
    bool limited;
  };
  // Both modes get the same frames. Mode 1 has to exceed the limit, which proves that the pictures
  // are large enough for the limit in mode 0 to mean something.
  for (const Case c : {Case{"0", true}, Case{"1", false}}) {
    auto format = h264_format();
    format.parameters["packetization-mode"] = c.mode;
    webrtc::MfH264EncoderImpl encoder(format);
    EncodedSink sink;
    encoder.RegisterEncodeCompleteCallback(&sink);
    auto codec = codec_settings(1280, 720, 4000);
    ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
    std::size_t largest = 0;
    // Noise barely compresses, so the frames come out large. No key frame is requested.
    for (const auto& e : encode_frames(encoder, sink, 1280, 720, 0, 3, {}, true)) {
      for (std::size_t size : nal_sizes(e.bytes)) largest = std::max(largest, size);
    }
    // The mode must also be reported with each image, since the packetizer goes by that.
    EXPECT_EQ(sink.single_nal.load(), c.limited);
    if (c.limited) {
      EXPECT_LE(largest, kSettings.max_payload_size) << "packetization-mode " << c.mode;
    } else {
      EXPECT_GT(largest, kSettings.max_payload_size) << "packetization-mode " << c.mode;
    }
  }
}

TEST(H264Codec, GopPlacesIdrPicturesAtItsLength) {
  constexpr int kWidth = 320, kHeight = 180;
  webrtc::MfH264EncoderImpl encoder(h264_format());
  EncodedSink sink;
  encoder.RegisterEncodeCompleteCallback(&sink);
  livekit_ffi::route_engine_log();
  // The engine's log is routed before this, and the capture starts before InitEncode, because the
  // lines checked below are written during set-up.
  tavix::test::LogCapture log;
  // 1 Gb/s makes the key-frame duty last under 2 s: the GOP is 2 s, 60 frames.
  auto codec = codec_settings(kWidth, kHeight, 1'000'000);
  ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  // 2 s at the codec's 30 frames per second.
  EXPECT_EQ(encoder.gop_frames(), 60u);
  EXPECT_TRUE(log.contains("MF H264 encoder: gop frames=60 width=320 height=180 fps=30 target_bps=1000000000"));
  EXPECT_FALSE(log.contains("needs more than"));
  // No key frames are requested, so any after the first come from the GOP length alone. 125 frames
  // reach past the second boundary at 120.
  const auto encoded = encode_frames(encoder, sink, kWidth, kHeight, 0, 125);
  std::vector<int> keys;
  for (int i = 0; i < int(encoded.size()); ++i) {
    if (encoded[i].key) keys.push_back(i);
  }
  EXPECT_EQ(keys, (std::vector<int>{0, 60, 120}));
}

TEST(H264Codec, SpsCroppingGives1080pFromA1088CodedPicture) {
  webrtc::MfH264EncoderImpl encoder(h264_format());
  EncodedSink sink;
  encoder.RegisterEncodeCompleteCallback(&sink);
  livekit_ffi::route_engine_log();
  tavix::test::LogCapture log;
  // H.264 codes whole macroblocks of 16 rows, and 1080 isn't a multiple of 16. 68 rows of
  // macroblocks make 1088, and the SPS tells the decoder to cut off the surplus.
  auto codec = codec_settings(1920, 1080, 4000);
  ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  const auto encoded = encode_frames(encoder, sink, 1920, 1080, 0, 3);
  ASSERT_EQ(encoded.size(), 3u);
  EXPECT_TRUE(log.contains("MF H264 encoder: emitted SPS profile=66 (Baseline) constraints=0x"));
  EXPECT_TRUE(log.contains("at 1920x1080@30fps"));

  webrtc::MfH264DecoderImpl decoder(h264_format());
  DecodedSink decoded;
  ASSERT_TRUE(decoder.Configure(h264_decoder_settings()));
  decoder.RegisterDecodeCompleteCallback(&decoded);
  for (const auto& e : encoded) EXPECT_EQ(decoder.Decode(to_image(e), false, 0), WEBRTC_VIDEO_CODEC_OK);
  // The last field is the bottom edge: 1088 - 1080 = 8 rows. The frames delivered below must
  // already have the cropped size.
  EXPECT_EQ(decoder.crop(), (h264::SpsCrop{0, 0, 0, 8}));
  ASSERT_EQ(decoded.frames.size(), 3u);
  for (const auto& frame : decoded.frames) {
    EXPECT_EQ(frame.width(), 1920);
    EXPECT_EQ(frame.height(), 1080);
  }
}

// The software encoder's speed preset follows the macroblock rate and
// whether the input is a real-time one (a screen share): the options x264
// writes into the first key frame's SEI show the preset in effect.
TEST(H264Codec, SpeedPresetFollowsSizeAndScreenSharing) {
  struct Case {
    int width, height;
    webrtc::VideoCodecMode mode;
    const char* options;  // what the preset writes, as x264 names it
  } const cases[] = {
      {1920, 1080, webrtc::VideoCodecMode::kScreensharing, "deblock=0:0:0 analyse=0:0 me=dia subme=0"},  // ultrafast
      {1920, 1080, webrtc::VideoCodecMode::kRealtimeVideo,
       "deblock=1:0:0 analyse=0x1:0x1 me=dia subme=1"},  // superfast
      {1280, 720, webrtc::VideoCodecMode::kScreensharing,
       "deblock=1:0:0 analyse=0x1:0x111 me=hex subme=2"},  // veryfast
  };
  // 1920x1080 has 120 * 68 = 8160 macroblocks per picture and 1280x720 has 80 * 45 = 3600, or
  // 244,800 and 108,000 a second at 30 fps. Rows one and two differ only in mode, rows one and
  // three only in size.
  for (const Case& c : cases) {
    webrtc::MfH264EncoderImpl encoder(h264_format());
    EncodedSink sink;
    encoder.RegisterEncodeCompleteCallback(&sink);
    auto codec = codec_settings(c.width, c.height, 4000, c.mode);
    ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
    // One frame is enough, because the text is in the first key frame.
    const auto encoded = encode_frames(encoder, sink, c.width, c.height, 0, 1);
    ASSERT_EQ(encoded.size(), 1u);
    // Built from a range, so zero bytes in the stream don't end the string and the search covers
    // the whole access unit.
    const std::string first(encoded[0].bytes.begin(), encoded[0].bytes.end());
    EXPECT_NE(first.find(c.options), std::string::npos) << c.width << "x" << c.height << " mode " << int(c.mode);
    EXPECT_EQ(encoder.Release(), WEBRTC_VIDEO_CODEC_OK);
  }
}

TEST(H264Codec, SizeChangeRestartsTheTransformAndTheDecoderFollows) {
  TransformLog transforms;
  webrtc::MfH264EncoderImpl encoder(h264_format(), recording_source(&transforms));
  EncodedSink sink;
  encoder.RegisterEncodeCompleteCallback(&sink);
  livekit_ffi::route_engine_log();
  tavix::test::LogCapture log;
  auto codec = codec_settings(320, 180, 800);
  ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  auto small = encode_frames(encoder, sink, 320, 180, 0, 4);
  // The index runs on from 4 so that timestamps keep rising. The new size arrives with no new
  // InitEncode; the encoder has to notice it from the frame itself.
  auto large = encode_frames(encoder, sink, 640, 360, 4, 4, {4});
  EXPECT_TRUE(log.contains("MF H264 encoder: in-place resolution change to 640x360"));
  EXPECT_EQ(transforms.created, 1);  // the same transform, restarted
  ASSERT_EQ(large.size(), 4u);
  EXPECT_EQ(large[0].width, 640u);
  EXPECT_TRUE(large[0].key);

  webrtc::MfH264DecoderImpl decoder(h264_format());
  DecodedSink decoded;
  ASSERT_TRUE(decoder.Configure(h264_decoder_settings()));
  decoder.RegisterDecodeCompleteCallback(&decoded);
  // Both sizes go through one decoder without another Configure, so it has to pick up the change
  // from the stream.
  for (const auto& e : small) decoder.Decode(to_image(e), false, 0);
  for (const auto& e : large) decoder.Decode(to_image(e), false, 0);
  ASSERT_EQ(decoded.frames.size(), 8u);
  // Frame 3 is the last small picture and frame 4 the first large one: the size changes exactly at
  // the boundary, and no frame is lost there.
  EXPECT_EQ(decoded.frames[3].width(), 320);
  EXPECT_EQ(decoded.frames[4].width(), 640);
  EXPECT_EQ(decoded.frames[7].height(), 360);
}

TEST(H264Codec, SecondInitEncodeAfterReleaseReusesTheTransform) {
  TransformLog transforms;
  webrtc::MfH264EncoderImpl encoder(h264_format(), recording_source(&transforms));
  EncodedSink sink;
  encoder.RegisterEncodeCompleteCallback(&sink);
  auto codec = codec_settings(320, 180, 800);
  ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  encode_frames(encoder, sink, 320, 180, 0, 3);
  EXPECT_EQ(encoder.Release(), WEBRTC_VIDEO_CODEC_OK);
  // Between Release and the next InitEncode a frame is refused, even though the transform is kept
  // for reuse.
  EXPECT_EQ(encoder.Encode(pattern_frame(320, 180, 3), nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  // The callback was registered once, before Release, and still receives these images. The new
  // session is asked to open with a key frame.
  const auto again = encode_frames(encoder, sink, 320, 180, 3, 3, {3});
  EXPECT_EQ(again.size(), 3u);
  // Still 1 after the second InitEncode, so the transform was kept over Release and not created
  // again.
  EXPECT_EQ(transforms.created, 1);
}

// While the transform refuses input, frames wait in a bounded queue (two
// in screen sharing, eight for a camera); the next frame after the refusal
// ends starts the flow again.
TEST(H264Codec, PendingInputsAreBoundedWhileTheTransformRefuses) {
  struct Case {
    webrtc::VideoCodecMode mode;
    int limit;
  };
  for (const Case c :
       {Case{webrtc::VideoCodecMode::kScreensharing, 2}, Case{webrtc::VideoCodecMode::kRealtimeVideo, 8}}) {
    TransformLog transforms;
    transforms.refuse_input = true;
    webrtc::MfH264EncoderImpl encoder(h264_format(), recording_source(&transforms));
    EncodedSink sink;
    encoder.RegisterEncodeCompleteCallback(&sink);
    auto codec = codec_settings(320, 180, 500, c.mode);
    ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
    // Twenty frames exceed both limits, so drops are certain in either mode. Only frame 0 asks for
    // a key frame.
    for (int i = 0; i < 20; ++i) {
      std::vector<webrtc::VideoFrameType> types{i == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                       : webrtc::VideoFrameType::kVideoFrameDelta};
      // A drop isn't reported to the caller: Encode returns OK for frames that never come out.
      EXPECT_EQ(encoder.Encode(pattern_frame(320, 180, i), &types), WEBRTC_VIDEO_CODEC_OK);
    }
    EXPECT_EQ(encoder.pending_count(), c.limit);
    // Gives stray output time to appear before the check that there is none.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(sink.images().empty());
    transforms.refuse_input = false;
    // The refusal alone ends silently; it takes another Encode to make the encoder try its queue
    // again. Null frame types mean no key-frame request.
    EXPECT_EQ(encoder.Encode(pattern_frame(320, 180, 20), nullptr), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_TRUE(sink.wait_for(std::size_t(c.limit))) << "queued frames flow again";
    // The key-frame request of the first frame survived every drop.
    EXPECT_TRUE(sink.images().front().key);
    // 90000 is the timestamp of frame 0. It is still first in the queue after 19 more frames, so
    // the drops fell on later ones.
    EXPECT_EQ(sink.images().front().rtp, 90000u);
  }
}

TEST(H264Codec, RateControlPropertiesFollowModeAndVariable) {
  struct Case {
    const char* env;  // null: unset
    webrtc::VideoCodecMode mode;
    // An empty value means that the property must not have been written at all, and not that it is
    // zero.
    std::optional<uint64_t> rate_mode, mean, max;
    bool low_latency;
  };
  // The variable matters for the camera mode alone and is matched by exact case: "PEAK-VBR" gives
  // the same constant bitrate as an unset variable, "default" writes no rate control, and screen
  // sharing keeps constant bitrate whatever the variable says.
  const Case cases[] = {
      {"peak-vbr", webrtc::VideoCodecMode::kRealtimeVideo, h264::kRateControlPeakVbr, 2'000'000, 4'000'000, false},
      {"PEAK-VBR", webrtc::VideoCodecMode::kRealtimeVideo, h264::kRateControlCbr, 2'000'000, std::nullopt, false},
      {"default", webrtc::VideoCodecMode::kRealtimeVideo, std::nullopt, std::nullopt, std::nullopt, false},
      {nullptr, webrtc::VideoCodecMode::kRealtimeVideo, h264::kRateControlCbr, 2'000'000, std::nullopt, false},
      {"peak-vbr", webrtc::VideoCodecMode::kScreensharing, h264::kRateControlCbr, 2'000'000, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Set before the encoder is created, so it is in place whenever the encoder reads it.
    if (c.env) {
      setenv("TAVIX_MF_CAMERA_RATE_CONTROL", c.env, 1);
    } else {
      unsetenv("TAVIX_MF_CAMERA_RATE_CONTROL");
    }
    TransformLog transforms;
    webrtc::MfH264EncoderImpl encoder(h264_format(), recording_source(&transforms));
    auto codec = codec_settings(320, 180, 2000, c.mode);
    ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
    // A std::string can't be built from a null pointer, so the unset case gets a text of its own.
    const std::string name = c.env ? c.env : "(unset)";
    EXPECT_EQ(transforms.last(h264::EncoderProperty::RateControlMode), c.rate_mode) << name;
    EXPECT_EQ(transforms.last(h264::EncoderProperty::MeanBitRate), c.mean) << name;
    EXPECT_EQ(transforms.last(h264::EncoderProperty::MaxBitRate), c.max) << name;
    EXPECT_EQ(transforms.last(h264::EncoderProperty::LowLatency).has_value(), c.low_latency) << name;
  }
  // The environment belongs to the whole process, so the variable is removed again for the tests
  // that follow.
  unsetenv("TAVIX_MF_CAMERA_RATE_CONTROL");
}

TEST(H264Codec, SetRatesUpdatesTheMeanAndOnlyMovesTheGopByMoreThanAFifth) {
  TransformLog transforms;
  webrtc::MfH264EncoderImpl encoder(h264_format(), recording_source(&transforms));
  livekit_ffi::route_engine_log();
  tavix::test::LogCapture log;
  // 1280 × 720 at 1.5 Mb/s: the estimated key frame needs 44 s, capped to 300 frames.
  auto codec = codec_settings(1280, 720, 1500);
  ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  // The cap of 10 s at 30 frames per second gives 300 frames.
  EXPECT_EQ(encoder.gop_frames(), 300u);
  EXPECT_TRUE(log.contains("gop duty target needs more than 10s at 1280x720 / 1500000bps -- capped."));
  set_rates(encoder, 0, 25);  // no bitrate: only the frame rate changes
  // A rate of zero is not passed on; the mean from InitEncode, 1500 kbit/s, stays in effect.
  EXPECT_EQ(transforms.last(h264::EncoderProperty::MeanBitRate), 1'500'000u);
  set_rates(encoder, 1'500'000, 1);  // the engine's frame-rate estimate never moves the GOP
  EXPECT_EQ(encoder.gop_frames(), 300u);
  EXPECT_TRUE(log.contains("MF H264 encoder: set_rates call=1 requested_bps=1500000"));
  // 284 against 300 is a change of about 5 percent, so the GOP stays while the mean bitrate is
  // still updated. The frame rate of 25 given here plays no part in the length.
  set_rates(encoder, 7'000'000, 25);  // 9.5 s, 284 frames at the set-up rate: not a fifth away
  EXPECT_EQ(transforms.last(h264::EncoderProperty::MeanBitRate), 7'000'000u);
  EXPECT_EQ(encoder.gop_frames(), 300u);
  // From 300 down to 60 frames is a change of 80 percent, past the threshold of a fifth, so the
  // new length is also written to the transform.
  set_rates(encoder, 1'000'000'000, 30);  // 60 frames
  EXPECT_EQ(encoder.gop_frames(), 60u);
  EXPECT_EQ(transforms.last(h264::EncoderProperty::GopSize), 60u);
  EXPECT_TRUE(log.contains("MF H264 encoder: gop resized frames=60 from=300"));
}

TEST(H264Codec, EncoderFailureCodes) {
  livekit_ffi::route_engine_log();
  tavix::test::LogCapture log;
  {
    webrtc::MfH264EncoderImpl encoder(h264_format());
    // Before any InitEncode there is no transform to take the frame.
    EXPECT_EQ(encoder.Encode(pattern_frame(320, 180, 0), nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
    EXPECT_EQ(encoder.InitEncode(nullptr, kSettings), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    auto vp8 = codec_settings(320, 180, 500);
    vp8.codecType = webrtc::kVideoCodecVP8;
    EXPECT_EQ(encoder.InitEncode(&vp8, kSettings), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    // A single zero dimension is enough to be refused as a parameter error, before a media type is
    // tried.
    auto empty = codec_settings(0, 720, 500);
    EXPECT_EQ(encoder.InitEncode(&empty, kSettings), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    EXPECT_TRUE(log.contains("MF H264 encoder: unsupported dimensions 0x720"));
    // A size the codec refuses fails the media type: fall back to software.
    auto odd = codec_settings(321, 181, 500);
    EXPECT_EQ(encoder.InitEncode(&odd, kSettings), WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE);
    EXPECT_TRUE(log.contains("MF H264 encoder: SetOutputType failed 0x80070057"));
  }
  {
    // A source that returns no transform stands for a machine without an encoder. The result asks
    // the engine to fall back to software, unlike the parameter errors above.
    webrtc::MfH264EncoderImpl encoder(h264_format(), [] { return std::unique_ptr<h264::EncoderTransform>(); });
    auto codec = codec_settings(320, 180, 500);
    EXPECT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE);
    EXPECT_TRUE(log.contains("MF H264 encoder: no hardware encoder MFT available"));
  }
  {  // a size the codec refuses mid-stream drops that frame, then the encoder reports failure
    webrtc::MfH264EncoderImpl encoder(h264_format());
    auto codec = codec_settings(320, 180, 500);
    ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
    // The first frame of a refused size gets a parameter error, and the encoder is then marked as
    // failed, so the next one reports an encoder failure.
    EXPECT_EQ(encoder.Encode(pattern_frame(321, 181, 0), nullptr), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    EXPECT_TRUE(log.contains("MF H264 encoder: in-place reconfiguration to 321x181 failed (-13); dropping frame"));
    EXPECT_EQ(encoder.Encode(pattern_frame(321, 181, 1), nullptr), WEBRTC_VIDEO_CODEC_ENCODER_FAILURE);
    // Neither of the two frames was left in the queue.
    EXPECT_EQ(encoder.pending_count(), 0);
  }
  {  // a failed event stops the loop; Encode then reports an encoder failure
    TransformLog transforms;
    transforms.fail_events = true;
    webrtc::MfH264EncoderImpl encoder(h264_format(), recording_source(&transforms));
    auto codec = codec_settings(320, 180, 500);
    // Set-up succeeds even so: the failure arrives with the first event, after InitEncode has done
    // its work.
    ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
    // The event arrives asynchronously, so the test polls for it. If it never comes, the loop ends
    // after 5 s and the expectation below fails instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!encoder.failed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(encoder.Encode(pattern_frame(320, 180, 0), nullptr), WEBRTC_VIDEO_CODEC_ENCODER_FAILURE);
    EXPECT_TRUE(log.contains("MF H264 encoder: async event error 0x80004005"));
    encoder.Release();  // clears the failure
    transforms.fail_events = false;
    // The same encoder object must work again after Release, and the two frames below prove it
    // with real output.
    ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
    EncodedSink sink;
    encoder.RegisterEncodeCompleteCallback(&sink);
    EXPECT_EQ(encode_frames(encoder, sink, 320, 180, 0, 2).size(), 2u);
  }
}

TEST(H264Codec, DecoderFailureCodesAndRestart) {
  // A short stream to decode.
  webrtc::MfH264EncoderImpl encoder(h264_format());
  EncodedSink sink;
  encoder.RegisterEncodeCompleteCallback(&sink);
  auto codec = codec_settings(320, 180, 500);
  ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  // Two frames: a key frame, then a delta frame that can be decoded only after it.
  const auto encoded = encode_frames(encoder, sink, 320, 180, 0, 2);

  livekit_ffi::route_engine_log();
  tavix::test::LogCapture log;
  webrtc::MfH264DecoderImpl decoder(h264_format());
  DecodedSink decoded;
  // The same code is returned for three different states: not configured, no callback, and
  // released. The log line tells the first two apart.
  EXPECT_EQ(decoder.Decode(to_image(encoded[0]), false, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  EXPECT_TRUE(log.contains("MF H264 decoder: Decode before Configure"));
  webrtc::VideoDecoder::Settings vp8;
  vp8.set_codec_type(webrtc::kVideoCodecVP8);
  // A refused Configure leaves the decoder as it was, and the right settings are accepted straight
  // afterwards.
  EXPECT_FALSE(decoder.Configure(vp8));
  EXPECT_TRUE(log.contains("MF H264 decoder: Configure called for non-H264 codec"));
  ASSERT_TRUE(decoder.Configure(h264_decoder_settings()));
  EXPECT_TRUE(log.contains("MF H264 decoder initialized (software MFT)") ||
              log.contains("MF H264 decoder initialized (hardware MFT)"));
  EXPECT_EQ(decoder.Decode(to_image(encoded[0]), false, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  EXPECT_TRUE(log.contains("MF H264 decoder: no decode callback registered"));
  decoder.RegisterDecodeCompleteCallback(&decoded);
  // An image without data is a parameter error and doesn't disturb the decoder; the next real
  // image decodes.
  EXPECT_EQ(decoder.Decode(webrtc::EncodedImage(), false, 0), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  EXPECT_EQ(decoder.Decode(to_image(encoded[0]), false, 0), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(decoder.Release(), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(decoder.Decode(to_image(encoded[1]), false, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  // Configuring again is enough after Release. The callback isn't registered a second time, yet
  // the frames decoded below still reach the sink.
  ASSERT_TRUE(decoder.Configure(h264_decoder_settings()));
  // The restarted decoder has no reference pictures, so it is given the key frame again before the
  // delta frame.
  EXPECT_EQ(decoder.Decode(to_image(encoded[0]), false, 0), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(decoder.Decode(to_image(encoded[1]), false, 0), WEBRTC_VIDEO_CODEC_OK);
  // One picture from before Release and two from after it; the refused calls delivered nothing.
  EXPECT_EQ(decoded.frames.size(), 3u);
}
