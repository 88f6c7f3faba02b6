#pragma once
// The "hardware" H.264 decoder and its factory: the engine's VideoDecoder
// over a decoder transform (h264_transform.hpp), with the frame cropping
// that the stream's SPS declares applied while each picture is copied out.
//
// Internal to rtc/native and its tests: includes the engine's headers.

#include <api/video_codecs/sdp_video_format.h>
#include <api/video_codecs/video_decoder.h>
#include <api/video_codecs/video_decoder_factory.h>
#include <common_video/include/video_frame_buffer_pool.h>

#include <functional>
#include <memory>
#include <vector>

#include "rtc/native/h264_policy.hpp"
#include "rtc/native/h264_transform.hpp"

namespace webrtc {

// Returns the transform and sets whether it is a hardware one.
using H264DecoderTransformSource = std::function<std::unique_ptr<tavix::h264::DecoderTransform>(bool& hardware)>;

class MfH264DecoderImpl : public VideoDecoder {
 public:
  explicit MfH264DecoderImpl(const SdpVideoFormat& format, H264DecoderTransformSource source = {});
  ~MfH264DecoderImpl() override;

  bool Configure(const Settings& settings) override;
  int32_t Decode(const EncodedImage& input_image, bool missing_frames, int64_t render_time_ms) override;
  int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) override;
  int32_t Release() override;
  DecoderInfo GetDecoderInfo() const override;

  tavix::h264::SpsCrop crop() const { return crop_; }

 private:
  bool create_transform();
  bool drain_output(const EncodedImage& input_image, int64_t render_time_ms);
  void deliver(rtc::scoped_refptr<VideoFrameBuffer> buffer, const EncodedImage& input_image, int64_t render_time_ms);

  SdpVideoFormat format_;
  H264DecoderTransformSource source_;
  DecodedImageCallback* callback_ = nullptr;
  bool hardware_ = false;
  std::unique_ptr<tavix::h264::DecoderTransform> transform_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  int32_t stride_ = 0;
  tavix::h264::SpsCrop crop_;
  bool output_failed_ = false;  // the last drain ended in a failure, not for want of input
  // The decoded pictures' buffers, used again once the receiver let go of
  // them; the decoder thread alone takes from it. (Up to kPooledPictures
  // wait at once; past that a picture gets a buffer of its own.)
  static constexpr size_t kPooledPictures = 16;
  VideoFrameBufferPool buffer_pool_{false, kPooledPictures};
};

class MfVideoDecoderFactory : public VideoDecoderFactory {
 public:
  explicit MfVideoDecoderFactory(H264DecoderTransformSource source = {});
  static bool hardware_decoder_available();

  std::vector<SdpVideoFormat> GetSupportedFormats() const override { return formats_; }
  std::unique_ptr<VideoDecoder> CreateVideoDecoder(const SdpVideoFormat& format) override;

 private:
  std::vector<SdpVideoFormat> formats_;
  H264DecoderTransformSource source_;
};

}  // namespace webrtc
