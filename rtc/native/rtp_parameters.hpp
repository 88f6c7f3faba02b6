#pragma once
// RTP parameters and capabilities as plain records, with the engine's
// numbering for every enumeration (media type 0 audio, 1 video, 2 data;
// directions 0 send-recv .. 4 stopped; priorities 0 very low .. 3 high).
// The conversions to and from the engine's records live with the sender.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rtc/native/rtp_transceiver_direction.hpp"
#include "rtc/native/video_encoder_backend.hpp"

namespace livekit_ffi {

enum class MediaType : int32_t { Audio = 0, Video = 1, Data = 2 };

struct RtcpFeedback {
  int32_t type = 0;
  std::optional<int32_t> message_type;
};

using CodecParameterList = std::vector<std::pair<std::string, std::string>>;

struct RtpCodecParameters {
  std::string mime_type;  // kind name, "/", codec name
  std::string name;
  int32_t kind = 0;
  int32_t payload_type = 0;
  std::optional<int32_t> clock_rate;
  std::optional<int32_t> num_channels;
  // Two values with no engine counterpart: written absent, ignored on read.
  std::optional<int32_t> max_ptime;
  std::optional<int32_t> ptime;
  std::vector<RtcpFeedback> rtcp_feedback;
  CodecParameterList parameters;  // key order when read from the engine
};

struct RtpHeaderExtensionParameters {
  std::string uri;
  int32_t id = 0;
  bool encrypt = false;
};

struct RtpEncodingParameters {
  std::optional<uint32_t> ssrc;
  double bitrate_priority = 1.0;
  int32_t network_priority = 1;
  std::optional<int32_t> max_bitrate_bps;
  std::optional<int32_t> min_bitrate_bps;
  std::optional<double> max_framerate;
  std::optional<int32_t> num_temporal_layers;
  std::optional<double> scale_resolution_down_by;
  std::optional<std::string> scalability_mode;
  bool active = true;
  std::string rid;
  bool adaptive_ptime = false;
};

struct RtcpParameters {
  std::optional<uint32_t> ssrc;
  std::string cname;
  bool reduced_size = false;
  bool mux = true;
};

struct RtpParameters {
  std::string transaction_id;
  std::string mid;
  std::vector<RtpCodecParameters> codecs;
  std::vector<RtpHeaderExtensionParameters> header_extensions;
  std::vector<RtpEncodingParameters> encodings;
  RtcpParameters rtcp;
  std::optional<int32_t> degradation_preference;
};

struct RtpCodecCapability {
  std::string mime_type;
  std::string name;
  int32_t kind = 0;
  std::optional<int32_t> clock_rate;
  std::optional<int32_t> preferred_payload_type;
  std::optional<int32_t> num_channels;
  std::vector<RtcpFeedback> rtcp_feedback;
  CodecParameterList parameters;
};

struct RtpHeaderExtensionCapability {
  std::string uri;
  std::optional<int32_t> preferred_id;
  bool preferred_encrypt = false;
  int32_t direction = 0;
};

struct RtpCapabilities {
  std::vector<RtpCodecCapability> codecs;
  std::vector<RtpHeaderExtensionCapability> header_extensions;
  std::vector<int32_t> fec;
};

struct RtpTransceiverInit {
  int32_t direction = 0;
  std::vector<std::string> stream_ids;
  std::vector<RtpEncodingParameters> send_encodings;
};

inline constexpr const char* kVideoEncoderBackendParameter = "x-livekit-video-encoder-backend";

// The name of a backend; a value above 5 gives "videotoolbox".
const char* video_encoder_backend_name(VideoEncoderBackend backend);

// Parses one parameter value exactly ("software", "hardware", "nvenc",
// "vaapi", "videotoolbox"); anything else, "auto" included, is none.
std::optional<VideoEncoderBackend> parse_video_encoder_backend_value(const std::string& value);

// Backend of a codec parameter list (the value of the parameter above).
std::optional<VideoEncoderBackend> parse_video_encoder_backend(const CodecParameterList& parameters);

// Whether the engine knows a scalability mode ("L1T3", "S3T3", ...). The
// engine takes an unknown mode without complaint and resets the encoder, so
// callers check first.
bool is_valid_scalability_mode(const std::string& mode);

}  // namespace livekit_ffi
