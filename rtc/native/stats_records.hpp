#pragma once
// Typed statistics records: one `RtcStats` per entry of the engine's
// statistics report, in the report's order. Keys are the W3C
// webrtc-stats member names; each field is named after its key and keeps
// the key's unit. Records are plain values that own their strings.
//
// Every field has a default that it keeps when the engine leaves its member
// unset: 0, 0.0, false, the empty string or map, the enumeration member
// named beside it, and no value for the optional enumerations. A member
// whose value does not fit its field (another type, out of range, NaN, an
// enumeration text we do not know) leaves that field at its default and is
// listed as a `StatsFault`; the rest of the record and of the report stand.
//
// This header stands alone (no engine headers, no library to link): the
// native side builds the records (rtc/native/stats.hpp), the core reads them
// through rtc/bindings/stats.hpp.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "rtc/native/data_channel_state.hpp"

namespace tavix::rtc {

// --- enumerations, in member order; `*_names` give their report texts ---

enum class IceRole : uint8_t { Unknown, Controlling, Controlled };
enum class DtlsRole : uint8_t { Client, Server, Unknown };
enum class DtlsTransportState : uint8_t { New, Connecting, Connected, Closed, Failed };
enum class IceTransportState : uint8_t { New, Checking, Connected, Completed, Disconnected, Failed, Closed };
enum class IceCandidatePairState : uint8_t { Frozen, Waiting, InProgress, Failed, Succeeded };
enum class IceCandidateType : uint8_t { Host, Srflx, Prflx, Relay };
enum class RelayProtocol : uint8_t { Udp, Tcp, Tls };
enum class TcpCandidateType : uint8_t { Active, Passive, So };
enum class QualityLimitationReason : uint8_t { None, Cpu, Bandwidth, Other };

inline constexpr std::string_view kIceRoleNames[] = {"unknown", "controlling", "controlled"};
inline constexpr std::string_view kDtlsRoleNames[] = {"client", "server", "unknown"};
inline constexpr std::string_view kDtlsTransportStateNames[] = {"new", "connecting", "connected", "closed", "failed"};
inline constexpr std::string_view kIceTransportStateNames[] = {"new",          "checking", "connected", "completed",
                                                               "disconnected", "failed",   "closed"};
inline constexpr std::string_view kIceCandidatePairStateNames[] = {"frozen", "waiting", "in-progress", "failed",
                                                                   "succeeded"};
inline constexpr std::string_view kIceCandidateTypeNames[] = {"host", "srflx", "prflx", "relay"};
inline constexpr std::string_view kRelayProtocolNames[] = {"udp", "tcp", "tls"};
inline constexpr std::string_view kTcpCandidateTypeNames[] = {"active", "passive", "so"};
inline constexpr std::string_view kQualityLimitationReasonNames[] = {"none", "cpu", "bandwidth", "other"};
// In the order of `DataChannelState`'s members 0..3.
inline constexpr std::string_view kDataChannelStateNames[] = {"connecting", "open", "closing", "closed"};

// How log lines show a reason: "None", "Cpu", "Bandwidth", "Other".
inline std::string_view quality_limitation_reason_text(QualityLimitationReason reason) {
  static constexpr std::string_view kTexts[] = {"None", "Cpu", "Bandwidth", "Other"};
  return kTexts[static_cast<std::size_t>(reason)];
}

namespace members {

// The base of every record.
struct RtcStats {
  std::string id;
  int64_t timestamp = 0;  // microseconds since the Unix epoch
  bool operator==(const RtcStats&) const = default;
};

struct CodecStats {
  uint32_t payload_type = 0;
  std::string transport_id;
  std::string mime_type;
  uint32_t clock_rate = 0;
  uint32_t channels = 0;
  std::string sdp_fmtp_line;
  bool operator==(const CodecStats&) const = default;
};

struct RtpStreamStats {
  uint32_t ssrc = 0;
  std::string kind;
  std::string transport_id;
  std::string codec_id;
  bool operator==(const RtpStreamStats&) const = default;
};

struct ReceivedRtpStreamStats {
  uint64_t packets_received = 0;
  int64_t packets_lost = 0;  // may be negative (duplicates)
  double jitter = 0.0;
  bool operator==(const ReceivedRtpStreamStats&) const = default;
};

struct InboundRtpStreamStats {
  std::string track_identifier;
  std::string mid;
  std::string remote_id;
  uint32_t frames_decoded = 0;
  uint32_t key_frames_decoded = 0;
  uint32_t frames_rendered = 0;
  uint32_t frames_dropped = 0;
  uint32_t frame_width = 0;
  uint32_t frame_height = 0;
  double frames_per_second = 0.0;
  uint64_t qp_sum = 0;
  double total_decode_time = 0.0;
  double total_inter_frame_delay = 0.0;
  double total_squared_inter_frame_delay = 0.0;
  uint32_t pause_count = 0;
  double total_pause_duration = 0.0;
  uint32_t freeze_count = 0;
  double total_freeze_duration = 0.0;
  double last_packet_received_timestamp = 0.0;
  uint64_t header_bytes_received = 0;
  uint64_t packets_discarded = 0;
  uint64_t fec_bytes_received = 0;
  uint64_t fec_packets_received = 0;
  uint64_t fec_packets_discarded = 0;
  uint64_t bytes_received = 0;
  uint32_t nack_count = 0;
  uint32_t fir_count = 0;
  uint32_t pli_count = 0;
  double total_processing_delay = 0.0;
  double estimated_playout_timestamp = 0.0;
  double jitter_buffer_delay = 0.0;
  double jitter_buffer_target_delay = 0.0;
  uint64_t jitter_buffer_emitted_count = 0;
  double jitter_buffer_minimum_delay = 0.0;
  uint64_t total_samples_received = 0;
  uint64_t concealed_samples = 0;
  uint64_t silent_concealed_samples = 0;
  uint64_t concealment_events = 0;
  uint64_t inserted_samples_for_deceleration = 0;
  uint64_t removed_samples_for_acceleration = 0;
  double audio_level = 0.0;
  double total_audio_energy = 0.0;
  double total_samples_duration = 0.0;
  uint64_t frames_received = 0;
  std::string decoder_implementation;
  std::string playout_id;
  bool power_efficient_decoder = false;
  uint64_t frames_assembled_from_multiple_packets = 0;
  double total_assembly_time = 0.0;
  uint64_t retransmitted_packets_received = 0;
  uint64_t retransmitted_bytes_received = 0;
  uint32_t rtx_ssrc = 0;
  uint32_t fec_ssrc = 0;
  bool operator==(const InboundRtpStreamStats&) const = default;
};

struct SentRtpStreamStats {
  uint64_t packets_sent = 0;
  uint64_t bytes_sent = 0;
  bool operator==(const SentRtpStreamStats&) const = default;
};

struct OutboundRtpStreamStats {
  std::string mid;
  std::string media_source_id;
  std::string remote_id;
  std::string rid;
  uint64_t header_bytes_sent = 0;
  uint64_t retransmitted_packets_sent = 0;
  uint64_t retransmitted_bytes_sent = 0;
  uint32_t rtx_ssrc = 0;
  double target_bitrate = 0.0;
  uint64_t total_encoded_bytes_target = 0;
  uint32_t frame_width = 0;
  uint32_t frame_height = 0;
  double frames_per_second = 0.0;
  uint32_t frames_sent = 0;
  uint32_t huge_frames_sent = 0;
  uint32_t frames_encoded = 0;
  uint32_t key_frames_encoded = 0;
  uint64_t qp_sum = 0;
  double total_encode_time = 0.0;
  double total_packet_send_delay = 0.0;
  QualityLimitationReason quality_limitation_reason = QualityLimitationReason::None;
  // Keyed by the reason's name as the report writes it ("none", "cpu", ...).
  std::unordered_map<std::string, double> quality_limitation_durations;
  uint32_t quality_limitation_resolution_changes = 0;
  uint32_t nack_count = 0;
  uint32_t fir_count = 0;
  uint32_t pli_count = 0;
  std::string encoder_implementation;
  bool power_efficient_encoder = false;
  bool active = false;
  std::string scalability_mode;
  bool operator==(const OutboundRtpStreamStats&) const = default;
};

struct RemoteInboundRtpStreamStats {
  std::string local_id;
  double round_trip_time = 0.0;
  double total_round_trip_time = 0.0;
  double fraction_lost = 0.0;
  uint64_t round_trip_time_measurements = 0;
  bool operator==(const RemoteInboundRtpStreamStats&) const = default;
};

struct RemoteOutboundRtpStreamStats {
  std::string local_id;
  double remote_timestamp = 0.0;
  uint64_t reports_sent = 0;
  double round_trip_time = 0.0;
  double total_round_trip_time = 0.0;
  uint64_t round_trip_time_measurements = 0;
  bool operator==(const RemoteOutboundRtpStreamStats&) const = default;
};

struct MediaSourceStats {
  std::string track_identifier;
  std::string kind;  // as the report writes it, usually "audio" or "video"
  bool operator==(const MediaSourceStats&) const = default;
};

struct AudioSourceStats {
  double audio_level = 0.0;
  double total_audio_energy = 0.0;
  double total_samples_duration = 0.0;
  double echo_return_loss = 0.0;
  double echo_return_loss_enhancement = 0.0;
  double dropped_samples_duration = 0.0;
  uint32_t dropped_samples_events = 0;
  double total_capture_delay = 0.0;
  uint64_t total_samples_captured = 0;
  bool operator==(const AudioSourceStats&) const = default;
};

struct VideoSourceStats {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frames = 0;
  double frames_per_second = 0.0;
  bool operator==(const VideoSourceStats&) const = default;
};

struct AudioPlayoutStats {
  std::string kind;
  double synthesized_samples_duration = 0.0;
  uint32_t synthesized_samples_events = 0;
  double total_samples_duration = 0.0;
  double total_playout_delay = 0.0;
  uint64_t total_samples_count = 0;
  bool operator==(const AudioPlayoutStats&) const = default;
};

struct PeerConnectionStats {
  uint32_t data_channels_opened = 0;
  uint32_t data_channels_closed = 0;
  bool operator==(const PeerConnectionStats&) const = default;
};

struct DataChannelStats {
  std::string label;
  std::string protocol;
  int32_t data_channel_identifier = 0;
  std::optional<DataChannelState> state;
  uint32_t messages_sent = 0;
  uint64_t bytes_sent = 0;
  uint32_t messages_received = 0;
  uint64_t bytes_received = 0;
  bool operator==(const DataChannelStats&) const = default;
};

struct TransportStats {
  uint64_t packets_sent = 0;
  uint64_t packets_received = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  IceRole ice_role = IceRole::Unknown;
  std::string ice_local_username_fragment;
  std::optional<DtlsTransportState> dtls_state;
  std::optional<IceTransportState> ice_state;
  std::string selected_candidate_pair_id;
  std::string local_certificate_id;
  std::string remote_certificate_id;
  std::string tls_version;
  std::string dtls_cipher;
  DtlsRole dtls_role = DtlsRole::Unknown;
  std::string srtp_cipher;
  uint32_t selected_candidate_pair_changes = 0;
  bool operator==(const TransportStats&) const = default;
};

struct CandidatePairStats {
  std::string transport_id;
  std::string local_candidate_id;
  std::string remote_candidate_id;
  std::optional<IceCandidatePairState> state;
  bool nominated = false;
  uint64_t packets_sent = 0;
  uint64_t packets_received = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  double last_packet_sent_timestamp = 0.0;
  double last_packet_received_timestamp = 0.0;
  double total_round_trip_time = 0.0;
  double current_round_trip_time = 0.0;
  double available_outgoing_bitrate = 0.0;
  double available_incoming_bitrate = 0.0;
  uint64_t requests_received = 0;
  uint64_t requests_sent = 0;
  uint64_t responses_received = 0;
  uint64_t responses_sent = 0;
  uint64_t consent_requests_sent = 0;
  uint32_t packets_discarded_on_send = 0;
  uint64_t bytes_discarded_on_send = 0;
  bool operator==(const CandidatePairStats&) const = default;
};

struct IceCandidateStats {
  std::string transport_id;
  std::string address;
  int32_t port = 0;
  std::string protocol;  // as the report writes it, not an enumeration
  std::optional<IceCandidateType> candidate_type;
  int32_t priority = 0;
  std::string url;
  std::optional<RelayProtocol> relay_protocol;
  std::string foundation;
  std::string related_address;
  int32_t related_port = 0;
  std::string username_fragment;
  std::optional<TcpCandidateType> tcp_type;
  bool operator==(const IceCandidateStats&) const = default;
};

struct CertificateStats {
  std::string fingerprint;
  std::string fingerprint_algorithm;
  std::string base64_certificate;
  std::string issuer_certificate_id;
  bool operator==(const CertificateStats&) const = default;
};

struct StreamStats {
  std::string stream_identifier;
  bool operator==(const StreamStats&) const = default;
};

}  // namespace members

// --- the variant records, one per "type" tag ---

struct CodecStats {
  members::RtcStats rtc;
  members::CodecStats codec;
  bool operator==(const CodecStats&) const = default;
};
struct InboundRtpStats {
  members::RtcStats rtc;
  members::RtpStreamStats stream;
  members::ReceivedRtpStreamStats received;
  members::InboundRtpStreamStats inbound;
  bool operator==(const InboundRtpStats&) const = default;
};
struct OutboundRtpStats {
  members::RtcStats rtc;
  members::RtpStreamStats stream;
  members::SentRtpStreamStats sent;
  members::OutboundRtpStreamStats outbound;
  bool operator==(const OutboundRtpStats&) const = default;
};
struct RemoteInboundRtpStats {
  members::RtcStats rtc;
  members::RtpStreamStats stream;
  members::ReceivedRtpStreamStats received;
  members::RemoteInboundRtpStreamStats remote_inbound;
  bool operator==(const RemoteInboundRtpStats&) const = default;
};
struct RemoteOutboundRtpStats {
  members::RtcStats rtc;
  members::RtpStreamStats stream;
  members::SentRtpStreamStats sent;
  members::RemoteOutboundRtpStreamStats remote_outbound;
  bool operator==(const RemoteOutboundRtpStats&) const = default;
};
// One shape for both kinds: the members that do not apply keep their
// defaults, and `media_source.kind` tells which apply.
struct MediaSourceStats {
  members::RtcStats rtc;
  members::MediaSourceStats media_source;
  members::AudioSourceStats audio_source;
  members::VideoSourceStats video_source;
  bool operator==(const MediaSourceStats&) const = default;
};
struct MediaPlayoutStats {
  members::RtcStats rtc;
  members::AudioPlayoutStats audio_playout;
  bool operator==(const MediaPlayoutStats&) const = default;
};
struct PeerConnectionStats {
  members::RtcStats rtc;
  members::PeerConnectionStats pc;
  bool operator==(const PeerConnectionStats&) const = default;
};
struct DataChannelStats {
  members::RtcStats rtc;
  members::DataChannelStats dc;
  bool operator==(const DataChannelStats&) const = default;
};
struct TransportStats {
  members::RtcStats rtc;
  members::TransportStats transport;
  bool operator==(const TransportStats&) const = default;
};
struct CandidatePairStats {
  members::RtcStats rtc;
  members::CandidatePairStats candidate_pair;
  bool operator==(const CandidatePairStats&) const = default;
};
struct LocalCandidateStats {
  members::RtcStats rtc;
  members::IceCandidateStats ice_candidate;
  bool operator==(const LocalCandidateStats&) const = default;
};
struct RemoteCandidateStats {
  members::RtcStats rtc;
  members::IceCandidateStats ice_candidate;
  bool operator==(const RemoteCandidateStats&) const = default;
};
struct CertificateStats {
  members::RtcStats rtc;
  members::CertificateStats certificate;
  bool operator==(const CertificateStats&) const = default;
};
struct StreamStats {
  members::RtcStats rtc;
  members::StreamStats media_stream;
  bool operator==(const StreamStats&) const = default;
};
// A "track" entry (the engine's legacy per-track statistics) carries no record.
struct Track {
  bool operator==(const Track&) const = default;
};

// The alternatives in the order of their tags (`kStatsTypeNames`).
using RtcStats =
    std::variant<CodecStats, InboundRtpStats, OutboundRtpStats, RemoteInboundRtpStats, RemoteOutboundRtpStats,
                 MediaSourceStats, MediaPlayoutStats, PeerConnectionStats, DataChannelStats, TransportStats,
                 CandidatePairStats, LocalCandidateStats, RemoteCandidateStats, CertificateStats, StreamStats, Track>;

inline constexpr std::string_view kStatsTypeNames[] = {
    "codec",          "inbound-rtp",     "outbound-rtp",     "remote-inbound-rtp", "remote-outbound-rtp",
    "media-source",   "media-playout",   "peer-connection",  "data-channel",       "transport",
    "candidate-pair", "local-candidate", "remote-candidate", "certificate",        "stream",
    "track"};
static_assert(std::size(kStatsTypeNames) == std::variant_size_v<RtcStats>);

// The "type" tag of a record.
inline std::string_view stats_type_name(const RtcStats& stats) { return kStatsTypeNames[stats.index()]; }

// The base record of a record; null for `Track`.
inline const members::RtcStats* stats_base(const RtcStats& stats) {
  return std::visit(
      [](const auto& record) -> const members::RtcStats* {
        if constexpr (requires { record.rtc; }) {
          return &record.rtc;
        } else {
          return nullptr;
        }
      },
      stats);
}

// A report in the engine's order.
using StatsReport = std::vector<RtcStats>;

// One value that the reader could not use. The record holds the field's
// default instead.
struct StatsFault {
  std::string type;    // the entry's "type", e.g. "outbound-rtp"
  std::string id;      // the entry's id
  std::string key;     // the member's name, e.g. "frameWidth"; empty for the entry itself
  std::string reason;  // e.g. "expected unsigned 32-bit, found -1"
  bool operator==(const StatsFault&) const = default;
};

}  // namespace tavix::rtc
