/*
 * Converts RTP parameters and codec capabilities between the engine's native records and the
 * bindings' own types, field by field and into fresh values. A read passes through
 * rtp_parameters_from_bridge and an apply through rtp_parameters_to_bridge, which hands each
 * encoding to rtp_encoding_to_bridge. Capabilities use a second pair of conversions, where the
 * format parameters turn from a list of pairs into one text line and back. No state is kept
 * between calls, so what a read drops cannot be restored by the apply that follows.
 */
#include "rtc/bindings/rtp_parameters.hpp"

#include "rtc/bindings/enums.hpp"
#include "rtc/bindings/handle.hpp"

namespace tavix::rtc {

namespace {

// Cuts at every separator and keeps empty pieces, so the result holds at least one element: an
// empty text gives one empty piece, and "a;;b" gives "a", "" and "b". Callers rely on this when
// they read the first piece without a check. The pieces are views into the argument and must not
// outlive its characters.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Casts the value inside an optional and keeps an absent one absent, so "not set" does not turn
// into zero. The cast does no range check: a channel count of 65538 read into uint16_t comes out
// as 2.
template <class To, class From>
std::optional<To> narrow_optional(const std::optional<From>& value) {
  if (value) return static_cast<To>(*value);
  return std::nullopt;
}

// Both numbers stay plain integers and are not checked, so a feedback type with no meaning here
// still survives a read followed by an apply.
std::vector<RtcpFeedback> feedback_from_bridge(const std::vector<livekit_ffi::RtcpFeedback>& feedback) {
  std::vector<RtcpFeedback> out;
  for (const auto& fb : feedback) out.push_back({fb.type, fb.message_type});
  return out;
}

std::vector<livekit_ffi::RtcpFeedback> feedback_to_bridge(const std::vector<RtcpFeedback>& feedback) {
  std::vector<livekit_ffi::RtcpFeedback> out;
  for (const auto& fb : feedback) out.push_back({fb.type, fb.message_type});
  return out;
}

}  // namespace

std::string_view rtp_transceiver_direction_name(RtpTransceiverDirection direction) {
  switch (direction) {
    case RtpTransceiverDirection::SendRecv: return "SendRecv";
    case RtpTransceiverDirection::SendOnly: return "SendOnly";
    case RtpTransceiverDirection::RecvOnly: return "RecvOnly";
    case RtpTransceiverDirection::Inactive: return "Inactive";
    case RtpTransceiverDirection::Stopped: return "Stopped";
    // Leaves the switch for the shared return below, which also covers a number that matches no
    // enumerator.
    case RtpTransceiverDirection::Unknown: break;
  }
  return "Unknown";
}

// The 3 is High, the largest named number, and has to grow with the enum if a level is added.
Priority priority_from_engine(int32_t value) { return enum_from_engine<Priority>(value, 3, "unknown Priority"); }

RtpTransceiverDirection direction_from_engine(int32_t value) {
  return enum_from_engine<RtpTransceiverDirection>(value, 4, "unknown RtpTransceiverDirection");
}

RtpParameters rtp_parameters_from_bridge(const livekit_ffi::RtpParameters& parameters) {
  RtpParameters out;
  out.transaction_id = parameters.transaction_id;
  out.mid = parameters.mid;
  for (const auto& ext : parameters.header_extensions) out.header_extensions.push_back({ext.uri, ext.id, ext.encrypt});
  for (const auto& codec : parameters.codecs) {
    RtpCodecParameters c;
    // The engine's field is wider than a byte; 96 stays 96, while 300 (0x12c) would become 44
    // (0x2c).
    c.payload_type = static_cast<uint8_t>(codec.payload_type & 0xff);
    c.mime_type = codec.mime_type;
    c.name = codec.name;
    c.kind = codec.kind;
    c.clock_rate = narrow_optional<uint32_t>(codec.clock_rate);
    c.num_channels = narrow_optional<uint16_t>(codec.num_channels);
    c.rtcp_feedback = feedback_from_bridge(codec.rtcp_feedback);
    c.parameters = codec.parameters;
    out.codecs.push_back(std::move(c));
  }
  for (const auto& encoding : parameters.encodings) {
    RtpEncodingParameters e;
    e.ssrc = encoding.ssrc;
    e.max_bitrate = narrow_optional<uint64_t>(encoding.max_bitrate_bps);
    e.min_bitrate = narrow_optional<uint64_t>(encoding.min_bitrate_bps);
    e.max_framerate = encoding.max_framerate;
    e.scale_resolution_down_by = encoding.scale_resolution_down_by;
    e.scalability_mode = encoding.scalability_mode;
    e.active = encoding.active;
    e.rid = encoding.rid;
    e.priority = priority_from_engine(encoding.network_priority);
    out.encodings.push_back(std::move(e));
  }
  out.rtcp = {parameters.rtcp.ssrc, parameters.rtcp.cname, parameters.rtcp.reduced_size, parameters.rtcp.mux};
  // Unlike the encoding priority, this number is cast without a range check: one outside the named
  // values is carried as it is and goes back the same on an apply.
  if (parameters.degradation_preference) {
    out.degradation_preference = static_cast<DegradationPreference>(*parameters.degradation_preference);
  }
  return out;
}

// Serves both parameter writes and the encodings a transceiver is created with, so the fixed
// values set here apply in both cases.
livekit_ffi::RtpEncodingParameters rtp_encoding_to_bridge(const RtpEncodingParameters& encoding) {
  livekit_ffi::RtpEncodingParameters e;
  e.ssrc = encoding.ssrc;
  e.bitrate_priority = 1.0;
  // An unknown priority read from the engine goes back as the default.
  e.network_priority = encoding.priority == Priority::Unknown ? 1 : static_cast<int32_t>(encoding.priority);
  // The first cast keeps the low 32 bits and the second reads them as signed: 2500000 passes
  // unchanged, 4294967297 (2^32 + 1) arrives as 1. An absent bitrate leaves the native field at
  // its default.
  if (encoding.max_bitrate) e.max_bitrate_bps = static_cast<int32_t>(static_cast<uint32_t>(*encoding.max_bitrate));
  if (encoding.min_bitrate) e.min_bitrate_bps = static_cast<int32_t>(static_cast<uint32_t>(*encoding.min_bitrate));
  e.max_framerate = encoding.max_framerate;
  e.num_temporal_layers = std::nullopt;
  e.scale_resolution_down_by = encoding.scale_resolution_down_by;
  e.scalability_mode = encoding.scalability_mode;
  e.active = encoding.active;
  e.rid = encoding.rid;
  e.adaptive_ptime = false;
  return e;
}

// The transaction id is copied through because the engine matches a write to the read that started
// its transaction. The record should therefore come from an earlier read and not be built from
// nothing.
livekit_ffi::RtpParameters rtp_parameters_to_bridge(const RtpParameters& parameters) {
  livekit_ffi::RtpParameters out;
  out.transaction_id = parameters.transaction_id;
  out.mid = parameters.mid;
  for (const auto& ext : parameters.header_extensions) out.header_extensions.push_back({ext.uri, ext.id, ext.encrypt});
  for (const auto& codec : parameters.codecs) {
    livekit_ffi::RtpCodecParameters c;
    c.payload_type = codec.payload_type;
    c.mime_type = codec.mime_type;
    c.name = codec.name;
    c.kind = codec.kind;
    c.clock_rate = narrow_optional<int32_t>(codec.clock_rate);
    c.num_channels = narrow_optional<int32_t>(codec.num_channels);
    c.rtcp_feedback = feedback_to_bridge(codec.rtcp_feedback);
    c.parameters = codec.parameters;
    out.codecs.push_back(std::move(c));
  }
  for (const auto& encoding : parameters.encodings) out.encodings.push_back(rtp_encoding_to_bridge(encoding));
  out.rtcp = {parameters.rtcp.ssrc, parameters.rtcp.cname, parameters.rtcp.reduced_size, parameters.rtcp.mux};
  if (parameters.degradation_preference) {
    out.degradation_preference = static_cast<int32_t>(*parameters.degradation_preference);
  }
  return out;
}

std::optional<std::string> join_fmtp_line(const livekit_ffi::CodecParameterList& parameters) {
  // No line, rather than an empty one: split_fmtp_line would turn an empty text back into one pair
  // with an empty key and an empty value.
  if (parameters.empty()) return std::nullopt;
  std::string line;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const auto& [key, value] = parameters[i];
    // The separator goes before each pair but the first, so the line has no trailing ";". The
    // pairs ("a", "1") and ("", "b") give "a=1;b".
    if (i > 0) line += ';';
    if (!key.empty()) {
      line += key;
      line += '=';
    }
    line += value;
  }
  return line;
}

RtpCapabilities rtp_capabilities_from_bridge(const livekit_ffi::RtpCapabilities& capabilities) {
  RtpCapabilities out;
  for (const auto& codec : capabilities.codecs) {
    RtpCodecCapability c;
    c.mime_type = codec.mime_type;
    c.clock_rate = narrow_optional<uint32_t>(codec.clock_rate);
    c.channels = narrow_optional<uint16_t>(codec.num_channels);
    c.sdp_fmtp_line = join_fmtp_line(codec.parameters);
    out.codecs.push_back(std::move(c));
  }
  for (const auto& ext : capabilities.header_extensions) {
    // An extension whose direction number is not known stays in the list, marked Unknown.
    out.header_extensions.push_back({ext.uri, direction_from_engine(ext.direction)});
  }
  return out;
}

livekit_ffi::CodecParameterList split_fmtp_line(std::string_view line) {
  livekit_ffi::CodecParameterList out;
  for (auto piece : split(line, ';')) {
    auto parts = split(piece, '=');
    // "apt=96" gives ("apt", "96") and "0-15" gives ("", "0-15"). "a=b=c" has three parts and
    // gives ("", "a"). A trailing ";" adds a pair of two empty texts.
    if (parts.size() == 2) out.emplace_back(std::string(parts[0]), std::string(parts[1]));
    else out.emplace_back(std::string(), std::string(parts[0]));
  }
  return out;
}

livekit_ffi::RtpCodecCapability rtp_codec_capability_to_bridge(const RtpCodecCapability& capability) {
  auto pieces = split(capability.mime_type, '/');
  livekit_ffi::RtpCodecCapability out;
  // Has to come before pieces[1] is read, since a text without "/" yields a single piece.
  // "video/VP8" yields "video" and "VP8"; further pieces are ignored, and the comparison below is
  // case-sensitive, so "Video/VP8" ends in the fatal error.
  if (pieces.size() < 2) fatal("invalid media type");
  if (pieces[0] == "audio") out.kind = static_cast<int32_t>(MediaKind::Audio);
  else if (pieces[0] == "video") out.kind = static_cast<int32_t>(MediaKind::Video);
  else fatal("invalid media type");
  out.name = std::string(pieces[1]);
  out.clock_rate = narrow_optional<int32_t>(capability.clock_rate);
  out.num_channels = narrow_optional<int32_t>(capability.channels);
  // An absent line adds no parameters, but a line that is present and empty adds one pair of empty
  // texts.
  if (capability.sdp_fmtp_line) out.parameters = split_fmtp_line(*capability.sdp_fmtp_line);
  return out;
}

}  // namespace tavix::rtc
