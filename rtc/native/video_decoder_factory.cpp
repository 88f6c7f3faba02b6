#include "rtc/native/video_decoder_factory.hpp"

#include <absl/strings/match.h>
#include <api/video_codecs/video_decoder.h>
#include <modules/video_coding/codecs/h264/include/h264.h>
#include <modules/video_coding/codecs/vp8/include/vp8.h>
#include <modules/video_coding/codecs/vp9/include/vp9.h>
#include <rtc_base/logging.h>

#include "rtc/native/h264_decoder_impl.hpp"

namespace livekit_ffi {

namespace {

webrtc::SdpVideoFormat h264_format(const char* profile, const char* packetization_mode) {
  return webrtc::SdpVideoFormat(
      "H264",
      {{"profile-level-id", profile}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", packetization_mode}});
}

std::vector<webrtc::SdpVideoFormat> software_formats() {
  std::vector<webrtc::SdpVideoFormat> formats{webrtc::SdpVideoFormat("VP8")};
  for (const char* profile : {"0", "2", "1", "3"}) {
    formats.push_back(webrtc::SdpVideoFormat("VP9", {{"profile-id", profile}}));
  }
  // Every H.264 profile goes to our libavcodec decoder, so none is offered
  // without it.
  if (!webrtc::MfVideoDecoderFactory::hardware_decoder_available()) return formats;
  // Main, High and High 4:4:4 in packetization mode 1 only: each format
  // becomes a decoder of every video receive stream, whose description the
  // engine writes into a fixed 4 KiB buffer under a check that ends the
  // process when it overflows.
  for (const char* profile : {"42001f", "42e01f"}) {
    formats.push_back(h264_format(profile, "1"));
    formats.push_back(h264_format(profile, "0"));
  }
  for (const char* profile : {"4d001f", "64001f", "f4001f"}) formats.push_back(h264_format(profile, "1"));
  return formats;
}

}  // namespace

VideoDecoderFactory::VideoDecoderFactory() {
  if (webrtc::MfVideoDecoderFactory::hardware_decoder_available()) {
    hardware_factories_.push_back(std::make_unique<webrtc::MfVideoDecoderFactory>());
  }
}

VideoDecoderFactory::VideoDecoderFactory(std::vector<std::unique_ptr<webrtc::VideoDecoderFactory>> hardware_factories)
    : hardware_factories_(std::move(hardware_factories)) {}

std::vector<webrtc::SdpVideoFormat> VideoDecoderFactory::GetSupportedFormats() const {
  std::vector<webrtc::SdpVideoFormat> formats;
  for (const auto& factory : hardware_factories_) {
    for (auto& format : factory->GetSupportedFormats()) formats.push_back(std::move(format));
  }
  // Once each: a format listed twice would be a second payload type, and a
  // second decoder, of every video section.
  for (auto& format : software_formats())
    if (!format.IsCodecInList(formats)) formats.push_back(std::move(format));
  return formats;
}

webrtc::VideoDecoderFactory::CodecSupport VideoDecoderFactory::QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                                                                 bool reference_scaling) const {
  if (reference_scaling && !absl::EqualsIgnoreCase(format.name, "VP9") && !absl::EqualsIgnoreCase(format.name, "AV1")) {
    return {false, false};
  }
  return {format.IsCodecInList(GetSupportedFormats()), false};
}

std::unique_ptr<webrtc::VideoDecoder> VideoDecoderFactory::CreateVideoDecoder(const webrtc::SdpVideoFormat& format) {
  for (const auto& factory : hardware_factories_) {
    for (const auto& listed : factory->GetSupportedFormats()) {
      if (listed.IsSameCodec(format)) return factory->CreateVideoDecoder(format);
    }
  }
  // A profile the hardware decoder lists gets it whatever the packetization
  // mode of the request.
  if (absl::EqualsIgnoreCase(format.name, "H264")) {
    for (const auto& factory : hardware_factories_) {
      for (const auto& listed : factory->GetSupportedFormats()) {
        if (!absl::EqualsIgnoreCase(listed.name, "H264")) continue;
        webrtc::SdpVideoFormat copy = format;
        auto mode = listed.parameters.find("packetization-mode");
        if (mode != listed.parameters.end()) {
          copy.parameters["packetization-mode"] = mode->second;
        } else {
          copy.parameters.erase("packetization-mode");
        }
        if (listed.IsSameCodec(copy)) return factory->CreateVideoDecoder(copy);
      }
    }
  }
  if (absl::EqualsIgnoreCase(format.name, "VP8")) return webrtc::VP8Decoder::Create();
  if (absl::EqualsIgnoreCase(format.name, "VP9")) return webrtc::VP9Decoder::Create();
  // Never the engine's own H.264 decoder: its checks end the process on a
  // stream it cannot output (monochrome, 4:4:0, high bit depth 4:4:4), and
  // the stream is the remote peer's choice. Ours refuses such a stream as a
  // decode error.
  if (absl::EqualsIgnoreCase(format.name, "H264") && webrtc::MfVideoDecoderFactory::hardware_decoder_available())
    return std::make_unique<webrtc::MfH264DecoderImpl>(format);
  RTC_LOG(LS_ERROR) << "No VideoDecoder found for " << format.name;
  return nullptr;
}

}  // namespace livekit_ffi
