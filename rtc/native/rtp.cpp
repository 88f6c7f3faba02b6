// RTP senders, receivers and transceivers, the conversions of RTP
// parameters and capabilities, and the fixed encoder selector: one
// translation unit, since each file that includes the
// engine's headers is costly to compile.
#include <api/peer_connection_interface.h>
#include <api/rtp_receiver_interface.h>
#include <api/rtp_sender_interface.h>
#include <api/rtp_transceiver_interface.h>
#include <api/video_codecs/video_encoder_factory.h>
#include <modules/video_coding/svc/scalability_mode_util.h>
#include <rtc_base/logging.h>
#include <rtc_base/thread.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"
#include "rtc/native/engine_util.hpp"
#include "rtc/native/media_stream.hpp"
#include "rtc/native/rtp_sender.hpp"
#include "rtc/native/stats_collector.hpp"
#include "rtc/native/webrtc.hpp"

namespace livekit_ffi {

// --- encoder backend ------------------------------------------------------------

const char* video_encoder_backend_name(VideoEncoderBackend backend) {
  // These strings are also what parse_video_encoder_backend_value compares against, so changing
  // one changes both the tag that is written and the tag that is recognized. There is no default
  // case, which lets a compiler warn when a new enumerator has no name here.
  switch (backend) {
    case VideoEncoderBackend::Auto: return "auto";
    case VideoEncoderBackend::Software: return "software";
    case VideoEncoderBackend::Hardware: return "hardware";
    case VideoEncoderBackend::Nvenc: return "nvenc";
    case VideoEncoderBackend::Vaapi: return "vaapi";
    case VideoEncoderBackend::VideoToolbox: return "videotoolbox";
  }
  return "videotoolbox";
}

// Compares against the names video_encoder_backend_name gives, so a tag written by
// tag_video_encoder_backend parses back to the same backend. A new backend must be added to kNamed
// as well as to the name switch, or its tag is read as none.
std::optional<VideoEncoderBackend> parse_video_encoder_backend_value(const std::string& value) {
  static constexpr VideoEncoderBackend kNamed[] = {VideoEncoderBackend::Software, VideoEncoderBackend::Hardware,
                                                   VideoEncoderBackend::Nvenc, VideoEncoderBackend::Vaapi,
                                                   VideoEncoderBackend::VideoToolbox};
  for (auto backend : kNamed) {
    if (value == video_encoder_backend_name(backend)) return backend;
  }
  return std::nullopt;
}

// The first pair with the key decides. If its value does not parse, the result is none, even when
// a later pair repeats the key with a valid name.
std::optional<VideoEncoderBackend> parse_video_encoder_backend(const CodecParameterList& parameters) {
  for (const auto& [key, value] : parameters) {
    if (key == kVideoEncoderBackendParameter) return parse_video_encoder_backend_value(value);
  }
  return std::nullopt;
}

std::optional<VideoEncoderBackend> parse_video_encoder_backend(const webrtc::SdpVideoFormat& format) {
  auto it = format.parameters.find(kVideoEncoderBackendParameter);
  if (it == format.parameters.end()) return std::nullopt;
  return parse_video_encoder_backend_value(it->second);
}

// Works on a copy, and the assignment replaces a tag that is already there: a format tagged
// "nvenc" and retagged for Vaapi carries "vaapi" alone.
webrtc::SdpVideoFormat tag_video_encoder_backend(const webrtc::SdpVideoFormat& format, VideoEncoderBackend backend) {
  webrtc::SdpVideoFormat out = format;
  out.parameters[kVideoEncoderBackendParameter] = video_encoder_backend_name(backend);
  return out;
}

bool is_valid_scalability_mode(const std::string& mode) { return webrtc::ScalabilityModeFromString(mode).has_value(); }

namespace {

// Pins one backend: asks the engine once, at the next bitrate or resolution
// update, to switch to the current format tagged with the backend, and again
// only after the engine reports an encoder with another backend (or none).
class FixedVideoEncoderSelector final : public webrtc::VideoEncoderFactory::EncoderSelectorInterface {
 public:
  explicit FixedVideoEncoderSelector(VideoEncoderBackend backend) : backend_(backend) {}

  void OnCurrentEncoder(const webrtc::SdpVideoFormat& format) override {
    current_ = format;
    // A format with no tag parses to none, which is unequal to every backend, so it clears the
    // flag just as a wrong backend does. With Nvenc pinned, an untagged report makes the next
    // update return the "nvenc" format; the report of that encoder then sets the flag and no
    // further request follows.
    requested_ = parse_video_encoder_backend(format) == backend_;
  }
  absl::optional<webrtc::SdpVideoFormat> OnAvailableBitrate(const webrtc::DataRate& /*rate*/) override {
    return request_switch();
  }
  absl::optional<webrtc::SdpVideoFormat> OnResolutionChange(const webrtc::RenderResolution& /*resolution*/) override {
    return request_switch();
  }
  // Proposes no replacement when an encoder breaks, and leaves the request state as it was.
  absl::optional<webrtc::SdpVideoFormat> OnEncoderBroken() override { return absl::nullopt; }

 private:
  absl::optional<webrtc::SdpVideoFormat> request_switch() {
    // Until the first OnCurrentEncoder there is no format to tag, so updates that come earlier
    // yield nothing and do not use up the request.
    if (requested_ || !current_) return absl::nullopt;
    // Set when the request is handed out, not when the switch happens. Otherwise each bitrate
    // update until the next encoder report would ask again.
    requested_ = true;
    return tag_video_encoder_backend(*current_, backend_);
  }

  VideoEncoderBackend backend_;
  bool requested_ = false;
  absl::optional<webrtc::SdpVideoFormat> current_;
};

// The part of mime_type before the slash. A kind outside the three named ones gives an empty
// string, so the mime type then starts with "/".
const char* kind_name(cricket::MediaType kind) {
  switch (kind) {
    case cricket::MEDIA_TYPE_AUDIO: return "audio";
    case cricket::MEDIA_TYPE_VIDEO: return "video";
    case cricket::MEDIA_TYPE_DATA: return "data";
    default: return "";
  }
}

// Enumerations cross as the engine's own numbers. An absent message_type stays absent rather than
// turning into 0, which is a number a caller could take for a real message type.
std::vector<RtcpFeedback> to_bridge_feedback(const std::vector<webrtc::RtcpFeedback>& feedback) {
  std::vector<RtcpFeedback> out;
  for (const auto& fb : feedback) {
    RtcpFeedback item;
    item.type = static_cast<int32_t>(fb.type);
    if (fb.message_type) item.message_type = static_cast<int32_t>(*fb.message_type);
    out.push_back(item);
  }
  return out;
}

// The reverse of to_bridge_feedback. The numbers are cast as they stand, so callers must use the
// engine's numbering.
std::vector<webrtc::RtcpFeedback> to_native_feedback(const std::vector<RtcpFeedback>& feedback) {
  std::vector<webrtc::RtcpFeedback> out;
  for (const auto& fb : feedback) {
    webrtc::RtcpFeedback item;
    item.type = static_cast<webrtc::RtcpFeedbackType>(fb.type);
    if (fb.message_type) item.message_type = static_cast<webrtc::RtcpFeedbackMessageType>(*fb.message_type);
    out.push_back(item);
  }
  return out;
}

// The engine's map is key-sorted; when a key repeats, the first pair wins.
std::map<std::string, std::string> to_native_codec_parameters(const CodecParameterList& parameters) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : parameters) out.emplace(key, value);
  return out;
}

// The map is walked in key order, so a list sent to the engine and read back may come back sorted.
// Strings read from the engine are made valid UTF-8 here, while the conversions towards the engine
// pass strings through unchanged.
CodecParameterList to_bridge_codec_parameters(const std::map<std::string, std::string>& parameters) {
  CodecParameterList out;
  for (const auto& [key, value] : parameters) out.emplace_back(tavix::to_valid_utf8(key), tavix::to_valid_utf8(value));
  return out;
}

// Tests for presence, not for the value: a present 0 stays a present 0, and only an absent value
// becomes absent. The same holds for to_absl.
template <class T>
std::optional<T> to_std(const absl::optional<T>& value) {
  if (value) return *value;
  return std::nullopt;
}

template <class T>
absl::optional<T> to_absl(const std::optional<T>& value) {
  if (value) return *value;
  return absl::nullopt;
}

}  // namespace

// --- conversions ------------------------------------------------------------------

webrtc::RtpCodecParameters to_native_rtp_codec_parameters(const RtpCodecParameters& codec) {
  // mime_type is not read. A caller who wants another codec must change name and kind, since
  // editing the mime type alone has no effect on what the engine gets.
  webrtc::RtpCodecParameters out;
  out.name = codec.name;
  out.kind = static_cast<cricket::MediaType>(codec.kind);
  out.payload_type = codec.payload_type;
  out.clock_rate = to_absl(codec.clock_rate);
  out.num_channels = to_absl(codec.num_channels);
  out.rtcp_feedback = to_native_feedback(codec.rtcp_feedback);
  out.parameters = to_native_codec_parameters(codec.parameters);
  return out;
}

RtpCodecParameters to_bridge_rtp_codec_parameters(const webrtc::RtpCodecParameters& codec) {
  RtpCodecParameters out;
  // Built from kind and name, as the engine record is not asked for a mime type: kind audio with
  // name "opus" gives "audio/opus".
  out.mime_type = std::string(kind_name(codec.kind)) + "/" + tavix::to_valid_utf8(codec.name);
  out.name = tavix::to_valid_utf8(codec.name);
  out.kind = static_cast<int32_t>(codec.kind);
  out.payload_type = codec.payload_type;
  out.clock_rate = to_std(codec.clock_rate);
  out.num_channels = to_std(codec.num_channels);
  out.rtcp_feedback = to_bridge_feedback(codec.rtcp_feedback);
  out.parameters = to_bridge_codec_parameters(codec.parameters);
  return out;
}

// Limits the caller left out stay unset in the engine's record instead of becoming 0. Each field
// here needs its twin in to_bridge_rtp_encoding_parameters: one missed in either direction would
// fall back to its default whenever update_parameters reads, changes and writes.
webrtc::RtpEncodingParameters to_native_rtp_encoding_parameters(const RtpEncodingParameters& encoding) {
  webrtc::RtpEncodingParameters out;
  out.ssrc = to_absl(encoding.ssrc);
  out.bitrate_priority = encoding.bitrate_priority;
  out.network_priority = static_cast<webrtc::Priority>(encoding.network_priority);
  out.max_bitrate_bps = to_absl(encoding.max_bitrate_bps);
  out.min_bitrate_bps = to_absl(encoding.min_bitrate_bps);
  out.max_framerate = to_absl(encoding.max_framerate);
  out.num_temporal_layers = to_absl(encoding.num_temporal_layers);
  out.scale_resolution_down_by = to_absl(encoding.scale_resolution_down_by);
  // Passed on without a check. Callers test the mode with is_valid_scalability_mode before they
  // get here.
  out.scalability_mode = to_absl(encoding.scalability_mode);
  out.active = encoding.active;
  out.rid = encoding.rid;
  out.adaptive_ptime = encoding.adaptive_ptime;
  return out;
}

namespace {
RtpEncodingParameters to_bridge_rtp_encoding_parameters(const webrtc::RtpEncodingParameters& encoding) {
  RtpEncodingParameters out;
  out.ssrc = to_std(encoding.ssrc);
  out.bitrate_priority = encoding.bitrate_priority;
  out.network_priority = static_cast<int32_t>(encoding.network_priority);
  out.max_bitrate_bps = to_std(encoding.max_bitrate_bps);
  out.min_bitrate_bps = to_std(encoding.min_bitrate_bps);
  out.max_framerate = to_std(encoding.max_framerate);
  out.num_temporal_layers = to_std(encoding.num_temporal_layers);
  out.scale_resolution_down_by = to_std(encoding.scale_resolution_down_by);
  // Handled apart from the other optionals because a present string also has to be made valid
  // UTF-8.
  if (encoding.scalability_mode) out.scalability_mode = tavix::to_valid_utf8(*encoding.scalability_mode);
  out.active = encoding.active;
  out.rid = tavix::to_valid_utf8(encoding.rid);
  out.adaptive_ptime = encoding.adaptive_ptime;
  return out;
}
}  // namespace

webrtc::RtpParameters to_native_rtp_parameters(const RtpParameters& parameters) {
  webrtc::RtpParameters out;
  // The engine accepts a write only with the id of its latest read, and write_checked looks up the
  // remembered layers by the same id, so it must arrive exactly as get_parameters returned it.
  out.transaction_id = parameters.transaction_id;
  out.mid = parameters.mid;
  // Codecs, extensions and encodings keep the caller's order. For encodings this matters, as
  // write_checked compares the layers position by position.
  for (const auto& codec : parameters.codecs) out.codecs.push_back(to_native_rtp_codec_parameters(codec));
  for (const auto& ext : parameters.header_extensions) {
    webrtc::RtpExtension native;
    native.uri = ext.uri;
    native.id = ext.id;
    native.encrypt = ext.encrypt;
    out.header_extensions.push_back(native);
  }
  for (const auto& encoding : parameters.encodings)
    out.encodings.push_back(to_native_rtp_encoding_parameters(encoding));
  out.rtcp.ssrc = to_absl(parameters.rtcp.ssrc);
  out.rtcp.cname = parameters.rtcp.cname;
  out.rtcp.reduced_size = parameters.rtcp.reduced_size;
  out.rtcp.mux = parameters.rtcp.mux;
  // When the caller gives no preference, the field keeps whatever a new engine record starts with.
  if (parameters.degradation_preference) {
    out.degradation_preference = static_cast<webrtc::DegradationPreference>(*parameters.degradation_preference);
  }
  return out;
}

RtpParameters to_bridge_rtp_parameters(const webrtc::RtpParameters& parameters) {
  RtpParameters out;
  out.transaction_id = tavix::to_valid_utf8(parameters.transaction_id);
  out.mid = tavix::to_valid_utf8(parameters.mid);
  for (const auto& codec : parameters.codecs) out.codecs.push_back(to_bridge_rtp_codec_parameters(codec));
  for (const auto& ext : parameters.header_extensions) {
    // Filled by position, so the values must follow the order of the fields in
    // RtpHeaderExtensionParameters: uri, id, encrypt.
    out.header_extensions.push_back({tavix::to_valid_utf8(ext.uri), ext.id, ext.encrypt});
  }
  for (const auto& encoding : parameters.encodings)
    out.encodings.push_back(to_bridge_rtp_encoding_parameters(encoding));
  out.rtcp.ssrc = to_std(parameters.rtcp.ssrc);
  out.rtcp.cname = tavix::to_valid_utf8(parameters.rtcp.cname);
  out.rtcp.reduced_size = parameters.rtcp.reduced_size;
  out.rtcp.mux = parameters.rtcp.mux;
  if (parameters.degradation_preference) {
    out.degradation_preference = static_cast<int32_t>(*parameters.degradation_preference);
  }
  return out;
}

// As with codec parameters, mime_type is left out and name and kind identify the codec.
// RtpTransceiver::set_codec_preferences sends its list through here.
webrtc::RtpCodecCapability to_native_rtp_codec_capability(const RtpCodecCapability& codec) {
  webrtc::RtpCodecCapability out;
  out.name = codec.name;
  out.kind = static_cast<cricket::MediaType>(codec.kind);
  out.clock_rate = to_absl(codec.clock_rate);
  out.preferred_payload_type = to_absl(codec.preferred_payload_type);
  out.num_channels = to_absl(codec.num_channels);
  out.rtcp_feedback = to_native_feedback(codec.rtcp_feedback);
  out.parameters = to_native_codec_parameters(codec.parameters);
  return out;
}

RtpCodecCapability to_bridge_rtp_codec_capability(const webrtc::RtpCodecCapability& codec) {
  RtpCodecCapability out;
  out.mime_type = std::string(kind_name(codec.kind)) + "/" + tavix::to_valid_utf8(codec.name);
  out.name = tavix::to_valid_utf8(codec.name);
  out.kind = static_cast<int32_t>(codec.kind);
  out.clock_rate = to_std(codec.clock_rate);
  out.preferred_payload_type = to_std(codec.preferred_payload_type);
  out.num_channels = to_std(codec.num_channels);
  out.rtcp_feedback = to_bridge_feedback(codec.rtcp_feedback);
  out.parameters = to_bridge_codec_parameters(codec.parameters);
  return out;
}

// Directions and error-correction mechanisms are handed over as the engine's numbers, and every
// list keeps the engine's order.
RtpCapabilities to_bridge_rtp_capabilities(const webrtc::RtpCapabilities& capabilities) {
  RtpCapabilities out;
  for (const auto& codec : capabilities.codecs) out.codecs.push_back(to_bridge_rtp_codec_capability(codec));
  for (const auto& ext : capabilities.header_extensions) {
    RtpHeaderExtensionCapability item;
    item.uri = tavix::to_valid_utf8(ext.uri);
    item.preferred_id = to_std(ext.preferred_id);
    item.preferred_encrypt = ext.preferred_encrypt;
    item.direction = static_cast<int32_t>(ext.direction);
    out.header_extensions.push_back(std::move(item));
  }
  for (auto fec : capabilities.fec) out.fec.push_back(static_cast<int32_t>(fec));
  return out;
}

// The encodings go through the same conversion as those of a later parameter write, so a layer set
// up here and one changed afterwards follow the same rules for absent values.
webrtc::RtpTransceiverInit to_native_rtp_transceiver_init(const RtpTransceiverInit& init) {
  webrtc::RtpTransceiverInit out;
  out.direction = static_cast<webrtc::RtpTransceiverDirection>(init.direction);
  out.stream_ids.reserve(init.stream_ids.size());
  for (const auto& id : init.stream_ids) out.stream_ids.push_back(id);
  for (const auto& encoding : init.send_encodings) {
    out.send_encodings.push_back(to_native_rtp_encoding_parameters(encoding));
  }
  return out;
}

// --- sender -------------------------------------------------------------------------

RtpSender::RtpSender(std::shared_ptr<RtcRuntime> runtime, rtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
                     rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection)
    : runtime_(std::move(runtime)), sender_(std::move(sender)), connection_(std::move(connection)) {}

// The engine objects are let go before the runtime, whatever order the members are declared in.
// The runtime owns the threads that engine objects may need for their own teardown, and this may
// be the last reference to it.
RtpSender::~RtpSender() {
  connection_ = nullptr;
  sender_ = nullptr;
  runtime_.reset();
}

// A sender with nothing attached has a null engine track, which is passed to wrap_track as it is.
std::shared_ptr<MediaStreamTrack> RtpSender::track() const { return runtime_->wrap_track(sender_->track()); }

namespace {

// The layers of the parameters each sender last handed out, by the
// transaction id they carry: what the engine will compare a later
// `SetParameters` against. Read back here rather than with a second
// `GetParameters`, which would start a new transaction.
struct LastParameters {
  std::string transaction_id;
  std::vector<std::string> rids;
};
// Guards the map below. It is held only for the lookup or the store, not across a call into the
// engine, so a blocking engine call cannot stall other senders here.
std::mutex g_last_parameters_mutex;
// Keyed by the engine's sender rather than kept in RtpSender, because RtpTransceiver::sender()
// builds a new wrapper on each call. A read through one wrapper and a write through another still
// find the same record.
std::map<const webrtc::RtpSenderInterface*, LastParameters> g_last_parameters;

// The lines of the media section of `sdp` whose `a=mid` is `mid`; none
// when no section has it.
std::vector<std::string_view> section_with_mid(std::string_view sdp, std::string_view mid) {
  // The returned views point into the text passed as `sdp`, so that string must outlive the
  // result.
  std::vector<std::string_view> section;
  bool found = false;
  while (!sdp.empty()) {
    const auto end = sdp.find('\n');
    // On a last line without a newline `end` is npos, and substr then takes all that is left.
    auto line = sdp.substr(0, end);
    sdp = end == std::string_view::npos ? std::string_view{} : sdp.substr(end + 1);
    // SDP lines end in CR LF. With the CR left on, "a=mid:0" would compare as "0\r" and match no
    // mid.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A new media section begins. If the one just collected had the mid it is complete and
    // returned; otherwise it is dropped, as are the session lines before the first "m=". Looking
    // for mid "1" in sections 0, 1 and 2, section 0 is cleared at the second "m=" and section 1 is
    // returned at the third.
    if (line.starts_with("m=")) {
      if (found) return section;
      section.clear();
    }
    // Compares the whole rest of the line after the six characters of the prefix, so mid "1" does
    // not match "a=mid:10".
    if (line.starts_with("a=mid:") && line.substr(6) == mid) found = true;
    section.push_back(line);
  }
  // The text ended inside a section. It is kept only if it had the mid, which is how the last
  // section of a description is returned.
  if (!found) section.clear();
  return section;
}

bool has_line_starting(const std::vector<std::string_view>& section, std::string_view prefix) {
  for (auto line : section)
    if (line.starts_with(prefix)) return true;
  return false;
}

// Whether the section maps the header extension that carries the rid
// ("a=extmap:<id>[/<direction>] <uri>[ <attributes>]").
bool has_rid_extension(const std::vector<std::string_view>& section) {
  constexpr std::string_view kRidUri = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
  for (auto line : section) {
    if (!line.starts_with("a=extmap:")) continue;
    // Cutting at the first space skips the id and the optional direction together, so neither has
    // to be parsed.
    auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    auto uri = line.substr(space + 1);
    // Drops trailing attributes; without any, find gives npos and the whole rest is kept. The
    // comparison that follows is exact, so the similar URI for repaired streams does not count.
    uri = uri.substr(0, uri.find(' '));
    if (uri == kRidUri) return true;
  }
  return false;
}

}  // namespace

// Read from the descriptions on the signalling thread, where they are
// replaced, so that a renegotiation cannot free one under the read.
bool RtpSender::simulcast_refused() const {
  // Without a connection there are no descriptions to read, and the sender counts as not refused.
  if (!connection_) return false;
  // The call waits for the lambda to finish, so capturing `this` is valid, and the caller is held
  // up until the signalling thread is free.
  return runtime_->signaling_thread()->BlockingCall([this] {
    std::optional<std::string> mid;
    for (const auto& transceiver : connection_->GetTransceivers())
      if (transceiver->sender() == sender_) {
        if (auto m = transceiver->mid()) mid = *m;
        break;
      }
    // A transceiver gets its mid through negotiation. Without one no answer can have refused
    // anything yet.
    if (!mid) return false;
    // Uses the current descriptions, not the pending ones, so a negotiation under way changes
    // nothing until it completes. Both are null before the first one completes.
    const auto* local = connection_->current_local_description();
    const auto* remote = connection_->current_remote_description();
    if (!local || !remote) return false;
    std::string local_sdp, remote_sdp;
    if (!local->ToString(&local_sdp) || !remote->ToString(&remote_sdp)) return false;
    const auto offered = section_with_mid(local_sdp, *mid);
    const auto answered = section_with_mid(remote_sdp, *mid);
    // Nothing was refused if the other side has no such section or if this side never listed
    // simulcast.
    if (answered.empty() || !has_line_starting(offered, "a=simulcast:")) return false;
    // Either gap counts as a refusal, since the layers are told apart by the rid that the
    // extension carries. With "a=simulcast:" on the local side, an answer lacking that line or
    // lacking the rid extension gives true; an answer with both gives false.
    return !has_line_starting(answered, "a=simulcast:") || !has_rid_extension(answered);
  });
}

RtpParameters RtpSender::get_parameters() const {
  // Each read starts a new transaction in the engine, which makes parameters from an earlier read
  // stale. In the condition below the size test comes first, so a sender with one layer is spared
  // the blocking call and the printing of both descriptions.
  auto parameters = sender_->GetParameters();
  // A sender whose simulcast the answer refused sends its first layer
  // alone, yet the engine may still list the others as sent.
  if (parameters.encodings.size() > 1 && simulcast_refused()) parameters.encodings.resize(1);
  // Taken after the list is cut, so the record holds what the caller will see: three layers with a
  // refused simulcast leave one rid here.
  LastParameters last{parameters.transaction_id, {}};
  for (const auto& e : parameters.encodings) last.rids.push_back(e.rid);
  {
    std::lock_guard lock(g_last_parameters_mutex);
    // Replaces the record of the previous read. Parameters from that read then no longer match the
    // stored id, and write_checked leaves them to the engine.
    g_last_parameters[sender_.get()] = std::move(last);
  }
  return to_bridge_rtp_parameters(parameters);
}

namespace {
// When an answer refused the sender's simulcast, the engine counts the
// refused layers as removed while its own read still lists them, and any
// write then fails a check that ends the process, whatever layers it names.
webrtc::RTCError refused_simulcast_error() {
  return webrtc::RTCError(webrtc::RTCErrorType::INVALID_STATE,
                          "the answer refused this sender's simulcast; its parameters stay as negotiated");
}

// The layers must be those handed out with this transaction. The engine
// restores the layers an answer rejected under a check that ends the
// process when the caller still names them, so such parameters are refused
// here. A stale transaction the engine refuses by itself.
webrtc::RTCError write_checked(webrtc::RtpSenderInterface& sender, const RtpParameters& parameters) {
  // Copied out under the lock, so the comparison and the engine call below run without it.
  std::optional<LastParameters> last;
  {
    std::lock_guard lock(g_last_parameters_mutex);
    auto it = g_last_parameters.find(&sender);
    if (it != g_last_parameters.end() && it->second.transaction_id == parameters.transaction_id) last = it->second;
  }
  if (last) {
    // Number and order both count. With h, m, l handed out, a write of h, l fails on the size, and
    // h, l, m fails at index 1. Once same_layers is false the loop does not run, so a shorter list
    // is not indexed past its end.
    bool same_layers = parameters.encodings.size() == last->rids.size();
    for (std::size_t i = 0; same_layers && i < last->rids.size(); ++i)
      same_layers = parameters.encodings[i].rid == last->rids[i];
    if (!same_layers)
      return webrtc::RTCError(webrtc::RTCErrorType::INVALID_MODIFICATION,
                              "the encodings are not the sender's current layers");
  }
  return sender.SetParameters(to_native_rtp_parameters(parameters));
}
}  // namespace

Fallible<void> RtpSender::set_parameters(const RtpParameters& parameters) {
  // Asked again at write time, because the answer may have arrived after the caller's read. A list
  // already cut to one layer is turned away as well.
  if (simulcast_refused()) return engine_failure(refused_simulcast_error());
  auto error = write_checked(*sender_, parameters);
  // There is no retry here. If another read or write came in between, the caller gets the error
  // and has to start from a new get_parameters; update_parameters does that by itself.
  if (!error.ok()) return engine_failure(error);
  return {};
}

// `change` may run up to eight times, each time on newly read parameters, so it must give a sound
// result when repeated and must not build on its earlier calls. When it returns false nothing is
// written and the call succeeds.
Fallible<void> RtpSender::update_parameters(const std::function<bool(RtpParameters&)>& change) {
  constexpr int kAttempts = 8;
  // The loop has no end condition of its own; every way out is a return in the body.
  for (int attempt = 1;; ++attempt) {
    auto parameters = get_parameters();
    if (!change(parameters)) return {};
    // Asked after the read and the change, so an answer that landed in the meantime is still
    // noticed before the write.
    if (simulcast_refused()) return engine_failure(refused_simulcast_error());
    auto error = write_checked(*sender_, parameters);
    if (error.ok()) return {};
    // The sender moved on between this read and its write: another read or
    // write came between (the engine refuses the transaction as a
    // modification), or a negotiation changed the codecs the read listed
    // (the media channel refuses a changed codec list as an internal
    // error). The change is made again on a fresh read.
    const auto type = error.type();
    // Attempts 1 to 7 go round again on the two retried types, without a pause, and the eighth
    // returns its error. Other types return at once, as a new read would not cure them. A change
    // that itself alters the layers gets INVALID_MODIFICATION from write_checked, so it uses up
    // all the attempts before it fails.
    if (attempt == kAttempts ||
        (type != webrtc::RTCErrorType::INVALID_MODIFICATION && type != webrtc::RTCErrorType::INTERNAL_ERROR))
      return engine_failure(error);
  }
}

Fallible<void> RtpSender::restart_send_estimate(int32_t bps) {
  if (!connection_) return tavix::unexpected(std::string("the sender has no connection"));
  // Only the start value is filled in; the minimum and maximum stay unset.
  webrtc::BitrateSettings settings;
  settings.start_bitrate_bps = bps;
  // Bitrate settings belong to the connection, so the new estimate affects everything it sends,
  // not this sender alone.
  auto error = connection_->SetBitrate(settings);
  if (!error.ok()) return engine_failure(error);
  return {};
}

// Returns before the report is there. The context moves into the collector, which the engine keeps
// referenced until it delivers the report, so the caller must not rely on holding the context
// afterwards. The sender must have been built with a connection.
void RtpSender::get_stats(std::unique_ptr<SenderContext> context, SenderStatsCallback callback) const {
  auto collector = rtc::make_ref_counted<StatsCollector<SenderContext, SenderStatsCallback>>(std::move(context),
                                                                                             callback);
  connection_->GetStats(sender_, collector);
}

void RtpSender::set_video_encoder_backend(VideoEncoderBackend backend) {
  if (sender_->media_type() != cricket::MEDIA_TYPE_VIDEO) {
    RTC_LOG(LS_WARNING) << "Ignoring video encoder backend preference on non-video sender.";
    return;
  }
  if (backend == VideoEncoderBackend::Auto) {
    // Taking the selector away lifts an earlier pin. Auto therefore never reaches
    // FixedVideoEncoderSelector, where no tag could match it, as "auto" parses to none.
    sender_->SetEncoderSelector(nullptr);
    return;
  }
  // The engine takes ownership and any earlier selector is replaced. The new one knows no current
  // format, so it can ask for a switch only after the engine has reported an encoder to it.
  sender_->SetEncoderSelector(std::make_unique<FixedVideoEncoderSelector>(backend));
}

int32_t RtpSender::media_type() const { return static_cast<int32_t>(sender_->media_type()); }

// --- receiver -----------------------------------------------------------------------

RtpReceiver::RtpReceiver(std::shared_ptr<RtcRuntime> runtime, rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
                         rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection)
    : runtime_(std::move(runtime)), receiver_(std::move(receiver)), connection_(std::move(connection)) {}

// Same order as in ~RtpSender: engine objects first, then the runtime they depend on.
RtpReceiver::~RtpReceiver() {
  connection_ = nullptr;
  receiver_ = nullptr;
  runtime_.reset();
}

std::shared_ptr<MediaStreamTrack> RtpReceiver::track() const { return runtime_->wrap_track(receiver_->track()); }

// Wraps the engine's streams anew on each call, so two calls give different objects for the same
// stream, and comparing the pointers says nothing about identity.
std::vector<std::shared_ptr<MediaStream>> RtpReceiver::streams() const {
  std::vector<std::shared_ptr<MediaStream>> out;
  for (auto& stream : receiver_->streams()) out.push_back(std::make_shared<MediaStream>(runtime_, stream));
  return out;
}

// Unlike the sender's read this stores no record, since a receiver has no write here to check
// against it.
RtpParameters RtpReceiver::get_parameters() const { return to_bridge_rtp_parameters(receiver_->GetParameters()); }

void RtpReceiver::get_stats(std::unique_ptr<ReceiverContext> context, ReceiverStatsCallback callback) const {
  auto collector = rtc::make_ref_counted<StatsCollector<ReceiverContext, ReceiverStatsCallback>>(std::move(context),
                                                                                                 callback);
  // Passing the receiver limits the report to what concerns it. The context's ownership and the
  // need for a connection are as in RtpSender::get_stats.
  connection_->GetStats(receiver_, collector);
}

// --- transceiver --------------------------------------------------------------------

RtpTransceiver::RtpTransceiver(std::shared_ptr<RtcRuntime> runtime,
                               rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver,
                               rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection)
    : runtime_(std::move(runtime)), transceiver_(std::move(transceiver)), connection_(std::move(connection)) {}

RtpTransceiver::~RtpTransceiver() {
  connection_ = nullptr;
  transceiver_ = nullptr;
  runtime_.reset();
}

Fallible<std::string> RtpTransceiver::mid() const {
  auto mid = transceiver_->mid();
  // Before negotiation has assigned a mid this is a success with an empty string, not a failure.
  if (!mid) return std::string();
  // Refused rather than repaired as in the parameter conversions: a mid with replaced bytes would
  // no longer name the same media section.
  if (!tavix::is_valid_utf8(*mid)) return failure("mid is not valid UTF-8");
  return *mid;
}

int32_t RtpTransceiver::direction() const { return static_cast<int32_t>(transceiver_->direction()); }

// The wrapper is new on each call but shares the runtime and the connection. The sender needs the
// connection for its simulcast check, its statistics and its bitrate restart.
std::shared_ptr<RtpSender> RtpTransceiver::sender() const {
  return std::make_shared<RtpSender>(runtime_, transceiver_->sender(), connection_);
}

std::shared_ptr<RtpReceiver> RtpTransceiver::receiver() const {
  return std::make_shared<RtpReceiver>(runtime_, transceiver_->receiver(), connection_);
}

// Takes the engine's direction numbers. The new direction reaches the other side only with the
// next negotiation.
Fallible<void> RtpTransceiver::set_direction(int32_t direction) {
  auto error = transceiver_->SetDirectionWithError(static_cast<webrtc::RtpTransceiverDirection>(direction));
  if (!error.ok()) return engine_failure(error);
  return {};
}

// The order of the list is the order of preference, so it is kept in the conversion. The engine
// judges the list as a whole: one codec it does not accept fails the call. An empty list brings
// back the engine's default preferences.
Fallible<void> RtpTransceiver::set_codec_preferences(const std::vector<RtpCodecCapability>& codecs) {
  std::vector<webrtc::RtpCodecCapability> native;
  native.reserve(codecs.size());
  for (const auto& codec : codecs) native.push_back(to_native_rtp_codec_capability(codec));
  auto error = transceiver_->SetCodecPreferences(native);
  if (!error.ok()) return engine_failure(error);
  return {};
}

}  // namespace livekit_ffi
