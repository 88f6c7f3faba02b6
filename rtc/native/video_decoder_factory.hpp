#pragma once
// The video decoder factory handed to the engine: the "hardware" H.264
// decoder, when the machine has one, for the Baseline and Constrained
// Baseline profiles it lists (whatever the packetization mode), and the
// engine's software decoders (VP8, VP9, H.264) for everything else. AV1 is
// not in this engine and is not offered.
//
// Internal to rtc/native and its tests: includes the engine's headers.

#include <api/video_codecs/sdp_video_format.h>
#include <api/video_codecs/video_decoder_factory.h>

#include <memory>
#include <vector>

namespace livekit_ffi {

class VideoDecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  // Probes for the hardware H.264 decoder.
  VideoDecoderFactory();
  // With these hardware factories instead of the probe (tests).
  explicit VideoDecoderFactory(std::vector<std::unique_ptr<webrtc::VideoDecoderFactory>> hardware_factories);

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format, bool reference_scaling) const override;
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format) override;

 private:
  std::vector<std::unique_ptr<webrtc::VideoDecoderFactory>> hardware_factories_;
};

}  // namespace livekit_ffi
