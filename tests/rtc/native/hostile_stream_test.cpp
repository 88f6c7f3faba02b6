// H.264 streams a remote peer may send that our decoder cannot output
// (monochrome, 10-bit 4:4:4), made with libx264 through libavcodec: the
// decoder the factory gives for every offered H.264 profile refuses them as
// decode errors, and the process, and the decoder, go on.
#include <api/video/encoded_image.h>
#include <api/video_codecs/sdp_video_format.h>
#include <gtest/gtest.h>
#include <modules/video_coding/include/video_codec_interface.h>
#include <modules/video_coding/include/video_error_codes.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtc/native/h264_decoder_impl.hpp"
#include "rtc/native/video_decoder_factory.hpp"
#include "tests/rtc/native/x264_stream.hpp"

namespace {

namespace lf = livekit_ffi;
using tavix::test::x264_stream;

class Frames : public webrtc::DecodedImageCallback {
 public:
  // The test streams have neutral chroma (128) all over: a frame with any
  // other chroma sample was read from the wrong place.
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    ++count;
    auto i420 = frame.video_frame_buffer()->ToI420();
    for (int y = 0; y < i420->ChromaHeight(); ++y)
      for (int x = 0; x < i420->ChromaWidth(); ++x)
        if (std::abs(i420->DataU()[y * i420->StrideU() + x] - 128) > 8 ||
            std::abs(i420->DataV()[y * i420->StrideV() + x] - 128) > 8) {
          ++off_chroma;
          return 0;
        }
    return 0;
  }
  int count = 0;
  int off_chroma = 0;
};

webrtc::EncodedImage image(const std::vector<uint8_t>& bytes, uint32_t rtp) {
  webrtc::EncodedImage e;
  e.SetEncodedData(webrtc::EncodedImageBuffer::Create(bytes.data(), bytes.size()));
  e.SetTimestamp(rtp);
  return e;
}

webrtc::SdpVideoFormat h264(const char* profile) {
  return webrtc::SdpVideoFormat(
      "H264", {{"profile-level-id", profile}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}});
}

TEST(HostileH264, StreamsOurDecoderCannotOutputAreDecodeErrorsAndTheDecoderGoesOn) {
  struct Case {
    const char* name;
    AVPixelFormat format;
    const char* profile;  // the offered profile the stream arrives under
    bool decodable;
  };
  const Case cases[] = {
      {"4:2:0 8-bit", AV_PIX_FMT_YUV420P, "42e01f", true},
      // libavcodec gives 8-bit monochrome as 4:2:0 with neutral chroma.
      {"monochrome", AV_PIX_FMT_GRAY8, "64001f", true},
      {"monochrome as Main", AV_PIX_FMT_GRAY8, "4d001f", true},
      // Chroma brought down to 4:2:0: the profile is offered, so it decodes.
      {"4:4:4 8-bit", AV_PIX_FMT_YUV444P, "f4001f", true},
      {"4:2:2 8-bit", AV_PIX_FMT_YUV422P, "f4001f", true},
      {"10-bit monochrome", AV_PIX_FMT_GRAY10LE, "64001f", false},
      {"10-bit 4:4:4", AV_PIX_FMT_YUV444P10LE, "f4001f", false},
  };
  constexpr int kFrames = 5;
  const auto good = x264_stream(AV_PIX_FMT_YUV420P, kFrames);
  ASSERT_EQ(good.size(), std::size_t(kFrames));
  lf::VideoDecoderFactory factory;
  for (const auto& c : cases) {
    const auto stream = x264_stream(c.format, kFrames);
    ASSERT_EQ(stream.size(), std::size_t(kFrames)) << c.name << ": libx264 did not make this stream";
    // Offered for decoding, and routed to our decoder, never the engine's.
    EXPECT_TRUE(h264(c.profile).IsCodecInList(factory.GetSupportedFormats())) << c.name;
    auto decoder = factory.CreateVideoDecoder(h264(c.profile));
    ASSERT_NE(dynamic_cast<webrtc::MfH264DecoderImpl*>(decoder.get()), nullptr) << c.name;
    webrtc::VideoDecoder::Settings settings;
    settings.set_codec_type(webrtc::kVideoCodecH264);
    ASSERT_TRUE(decoder->Configure(settings)) << c.name;
    Frames frames;
    decoder->RegisterDecodeCompleteCallback(&frames);
    int errors = 0;
    uint32_t rtp = 0;
    for (const auto& au : stream)
      if (decoder->Decode(image(au, rtp += 3000), false, 0) == WEBRTC_VIDEO_CODEC_ERROR) ++errors;
    if (c.decodable) {
      EXPECT_EQ(errors, 0) << c.name;
      EXPECT_EQ(frames.count, kFrames) << c.name;
      EXPECT_EQ(frames.off_chroma, 0) << c.name;
    } else {
      EXPECT_EQ(errors, kFrames) << c.name;
      EXPECT_EQ(frames.count, 0) << c.name;
    }
    // The same decoder takes an ordinary stream afterwards.
    frames.count = 0;
    for (const auto& au : good) EXPECT_EQ(decoder->Decode(image(au, rtp += 3000), false, 0), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(frames.count, kFrames) << c.name;
    decoder->Release();
  }
}

}  // namespace
