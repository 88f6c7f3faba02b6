#pragma once
// RTP parameters and codec capabilities as the core sees them, and their
// conversions to and from the native records. The conversions drop, fix and
// check exactly what is noted on each; a read followed by an apply therefore
// resets the bitrate priority to 1.0, clears a temporal-layer count and
// switches adaptive packet time off.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rtc/e2ee/media_kind.hpp"
#include "rtc/native/rtp_parameters.hpp"

namespace tavix::rtc {

using e2ee::MediaKind;
enum class Priority : int32_t { VeryLow = 0, Low = 1, Medium = 2, High = 3, Unknown = -1 };
// A transceiver's direction, as the native transceivers number it.
using livekit_ffi::RtpTransceiverDirection;
// The number passes unchanged both ways.
enum class DegradationPreference : int32_t {
  Disabled = 0,
  MaintainFramerate = 1,
  MaintainResolution = 2,
  Balanced = 3
};

std::string_view rtp_transceiver_direction_name(RtpTransceiverDirection direction);

// Engine numbers; an unknown one is logged ("unknown Priority",
// "unknown RtpTransceiverDirection") and becomes Unknown.
Priority priority_from_engine(int32_t value);
RtpTransceiverDirection direction_from_engine(int32_t value);

struct RtcpFeedback {
  int32_t type = 0;
  std::optional<int32_t> message_type;
  bool operator==(const RtcpFeedback&) const = default;
};

struct RtpCodecParameters {
  uint8_t payload_type = 0;
  std::string mime_type;
  std::string name;
  int32_t kind = 0;  // MediaKind number
  std::optional<uint32_t> clock_rate;
  std::optional<uint16_t> num_channels;
  std::vector<RtcpFeedback> rtcp_feedback;
  std::vector<std::pair<std::string, std::string>> parameters;
  bool operator==(const RtpCodecParameters&) const = default;
};

struct RtpHeaderExtensionParameters {
  std::string uri;
  int32_t id = 0;
  bool encrypt = false;
  bool operator==(const RtpHeaderExtensionParameters&) const = default;
};

struct RtpEncodingParameters {
  std::string rid;
  bool active = true;
  std::optional<uint64_t> max_bitrate;  // bits per second
  std::optional<uint64_t> min_bitrate;
  std::optional<double> max_framerate;
  std::optional<double> scale_resolution_down_by;
  std::optional<std::string> scalability_mode;
  Priority priority = Priority::Low;
  std::optional<uint32_t> ssrc;
  bool operator==(const RtpEncodingParameters&) const = default;
};

struct RtcpParameters {
  std::optional<uint32_t> ssrc;
  std::string cname;
  bool reduced_size = false;
  bool mux = true;
  bool operator==(const RtcpParameters&) const = default;
};

struct RtpParameters {
  std::string transaction_id;
  std::string mid;
  std::vector<RtpCodecParameters> codecs;
  std::vector<RtpHeaderExtensionParameters> header_extensions;
  std::vector<RtpEncodingParameters> encodings;
  RtcpParameters rtcp;
  std::optional<DegradationPreference> degradation_preference;
  bool operator==(const RtpParameters&) const = default;
};

struct RtpCodecCapability {
  std::string mime_type;  // "video/VP8"
  std::optional<uint32_t> clock_rate;
  std::optional<uint16_t> channels;
  std::optional<std::string> sdp_fmtp_line;  // "key=value;key=value"
  bool operator==(const RtpCodecCapability&) const = default;
};

struct RtpHeaderExtensionCapability {
  std::string uri;
  RtpTransceiverDirection direction = RtpTransceiverDirection::SendRecv;
  bool operator==(const RtpHeaderExtensionCapability&) const = default;
};

struct RtpCapabilities {
  std::vector<RtpCodecCapability> codecs;
  std::vector<RtpHeaderExtensionCapability> header_extensions;
};

// After a read: payload type keeps its low 8 bits; bitrate priority,
// temporal layers and adaptive ptime are dropped.
RtpParameters rtp_parameters_from_bridge(const livekit_ffi::RtpParameters& parameters);
// Before an apply: bitrate priority 1.0, no temporal-layer count, adaptive
// ptime off; bitrates pass their low 32 bits.
livekit_ffi::RtpParameters rtp_parameters_to_bridge(const RtpParameters& parameters);
livekit_ffi::RtpEncodingParameters rtp_encoding_to_bridge(const RtpEncodingParameters& encoding);

// Sender capabilities: the format line joins the pairs in the engine's
// order ("key=value", or the value alone for an empty key) with ";"; no
// parameters give no line.
RtpCapabilities rtp_capabilities_from_bridge(const livekit_ffi::RtpCapabilities& capabilities);
std::optional<std::string> join_fmtp_line(const livekit_ffi::CodecParameterList& parameters);

// A codec preference: the mime type's first "/" piece must be "audio" or
// "video" (else the fatal error "invalid media type"), the second is the
// name. The format line splits at every ";" and each piece at every "=":
// exactly two parts give (key, value), any other count (empty key, first
// part). Nothing is trimmed.
livekit_ffi::RtpCodecCapability rtp_codec_capability_to_bridge(const RtpCodecCapability& capability);
livekit_ffi::CodecParameterList split_fmtp_line(std::string_view line);

}  // namespace tavix::rtc
