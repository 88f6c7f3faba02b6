#pragma once
// The video encoder factory handed to the engine: the engine's software
// encoders (VP8, H.264 from OpenH264, VP9), the "hardware" H.264 encoder
// when the machine has one, the per-format backend preference of
// "x-livekit-video-encoder-backend", and every encoder wrapped in the
// engine's simulcast adapter with a software-only factory as its fallback.
// AV1 is not in this engine and is not offered.
//
// Internal to rtc/native and its tests: includes the engine's headers.

#include <api/video_codecs/sdp_video_format.h>
#include <api/video_codecs/video_encoder_factory.h>

#include <memory>
#include <optional>
#include <vector>

#include "rtc/native/rtp_parameters.hpp"

namespace livekit_ffi {

// Among `formats` named like `request` (ASCII case ignored), the one with
// the most parameters whose value `request` holds too; the earlier on a tie.
std::optional<webrtc::SdpVideoFormat> fuzzy_match_sdp_video_format(const std::vector<webrtc::SdpVideoFormat>& formats,
                                                                   const webrtc::SdpVideoFormat& request);

webrtc::SdpVideoFormat strip_video_encoder_backend(const webrtc::SdpVideoFormat& format);

// The software-only factory: the fallback of every adapted encoder.
class SoftwareFallbackEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalability_mode) const override;
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;
};

class VideoEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  struct HardwareEntry {
    VideoEncoderBackend backend = VideoEncoderBackend::Hardware;
    std::unique_ptr<webrtc::VideoEncoderFactory> factory;
  };

  class InternalFactory : public webrtc::VideoEncoderFactory {
   public:
    // Probes for the hardware H.264 encoder and reads
    // LIVEKIT_PREFERRED_HW_ENCODER (only logged).
    InternalFactory();
    // With these hardware factories instead of the probe (tests).
    explicit InternalFactory(std::vector<HardwareEntry> hardware_factories);

    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
    std::vector<webrtc::SdpVideoFormat> GetImplementations() const override;
    CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                   absl::optional<std::string> scalability_mode) const override;
    std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;

   private:
    std::vector<HardwareEntry> hardware_factories_;
  };

  VideoEncoderFactory();
  explicit VideoEncoderFactory(std::vector<HardwareEntry> hardware_factories);
  ~VideoEncoderFactory() override;

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  std::vector<webrtc::SdpVideoFormat> GetImplementations() const override;
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalability_mode) const override;
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;

 private:
  std::unique_ptr<InternalFactory> internal_;
  std::unique_ptr<SoftwareFallbackEncoderFactory> fallback_;
};

}  // namespace livekit_ffi
