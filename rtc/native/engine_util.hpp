#pragma once
// Internal to rtc/native: conversions between the engine's records and ours.
// Includes the engine's headers; only our .cpp files include this.

#include <api/media_types.h>
#include <api/rtc_error.h>
#include <api/rtp_parameters.h>
#include <api/video_codecs/sdp_video_format.h>

#include <optional>
#include <string>

#include "base/unicode.hpp"
#include "rtc/native/bridge.hpp"
#include "rtc/native/rtp_parameters.hpp"

namespace livekit_ffi {

inline RtcError to_rtc_error(const webrtc::RTCError& error) {
  RtcError out;
  out.error_type = static_cast<uint32_t>(error.type());
  out.message = tavix::to_valid_utf8(error.message());
  out.error_detail = static_cast<uint32_t>(error.error_detail());
  if (auto cause = error.sctp_cause_code()) {
    out.has_sctp_cause_code = true;
    out.sctp_cause_code = *cause;
  }
  return out;
}

inline std::string serialized(const webrtc::RTCError& error) { return serialize_rtc_error(to_rtc_error(error)); }

// The engine's failure of `error` as our failure result.
inline tavix::unexpected<std::string> engine_failure(const webrtc::RTCError& error) {
  return failure(serialized(error));
}

inline RtcError internal_error(std::string message) {
  RtcError out;
  out.error_type = static_cast<uint32_t>(webrtc::RTCErrorType::INTERNAL_ERROR);
  out.message = std::move(message);
  return out;
}

webrtc::RtpParameters to_native_rtp_parameters(const RtpParameters& parameters);
RtpParameters to_bridge_rtp_parameters(const webrtc::RtpParameters& parameters);
webrtc::RtpEncodingParameters to_native_rtp_encoding_parameters(const RtpEncodingParameters& encoding);
webrtc::RtpCodecParameters to_native_rtp_codec_parameters(const RtpCodecParameters& codec);
RtpCodecParameters to_bridge_rtp_codec_parameters(const webrtc::RtpCodecParameters& codec);
webrtc::RtpCodecCapability to_native_rtp_codec_capability(const RtpCodecCapability& codec);
RtpCodecCapability to_bridge_rtp_codec_capability(const webrtc::RtpCodecCapability& codec);
RtpCapabilities to_bridge_rtp_capabilities(const webrtc::RtpCapabilities& capabilities);
webrtc::RtpTransceiverInit to_native_rtp_transceiver_init(const RtpTransceiverInit& init);

// The backend named by a format's "x-livekit-video-encoder-backend".
std::optional<VideoEncoderBackend> parse_video_encoder_backend(const webrtc::SdpVideoFormat& format);
// A copy of `format` carrying `backend`'s name in that parameter.
webrtc::SdpVideoFormat tag_video_encoder_backend(const webrtc::SdpVideoFormat& format, VideoEncoderBackend backend);

}  // namespace livekit_ffi
