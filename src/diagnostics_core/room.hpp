#pragma once
// What diagnostics needs from a joined room, as a narrow interface of its
// own: snapshots of the local and remote publications, the statistics of one
// track's sender or receiver as typed records, the room's events, and a way
// to publish a data packet. The room model adapts its `Room` to this; tests
// feed canned reports through a fake.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/expected.hpp"
#include "base/runtime.hpp"

namespace tavix::diagnostics {

// --- Statistics records (W3C webrtc-stats, the fields diagnostics reads) ---
// A field the engine leaves out reads as zero, false or empty text.

enum class QualityLimitationReason { None, Cpu, Bandwidth, Other };

// One simulcast layer of a local sender.
struct OutboundRtpStats {
  std::string kind;  // "audio" or "video"
  std::uint64_t bytes_sent = 0;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  double frames_per_second = 0.0;
  std::string encoder_implementation;
  std::optional<bool> power_efficient_encoder;  // absent when the engine does not report it
  bool active = false;
  std::optional<QualityLimitationReason> quality_limitation_reason;
  double target_bitrate = 0.0;  // bits per second
  std::uint32_t frames_encoded = 0;
  std::uint32_t key_frames_encoded = 0;
  std::uint32_t nack_count = 0;
  std::uint32_t fir_count = 0;
  std::uint32_t pli_count = 0;
};

// The far end's receiver report about a local sender.
struct RemoteInboundRtpStats {
  double round_trip_time = 0.0;  // seconds
  double jitter = 0.0;           // seconds
  double fraction_lost = 0.0;    // 0..1
  std::int64_t packets_lost = 0;
};

// The receiver of a remote track.
struct InboundRtpStats {
  std::string kind;
  std::uint64_t bytes_received = 0;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  double frames_per_second = 0.0;
  std::string decoder_implementation;
  std::int64_t packets_lost = 0;
  std::uint32_t frames_decoded = 0;
  std::uint32_t key_frames_decoded = 0;
  std::uint32_t frames_dropped = 0;
  std::uint32_t nack_count = 0;
  std::uint32_t fir_count = 0;
  std::uint32_t pli_count = 0;
  double jitter = 0.0;                       // seconds
  double jitter_buffer_delay = 0.0;          // seconds, cumulative
  double jitter_buffer_target_delay = 0.0;   // seconds, cumulative
  double jitter_buffer_minimum_delay = 0.0;  // seconds, cumulative
  std::uint64_t jitter_buffer_emitted_count = 0;
};

// An entry of another stats type: kept only so a report keeps its order.
struct OtherStats {};

using StatsEntry = std::variant<OtherStats, OutboundRtpStats, RemoteInboundRtpStats, InboundRtpStats>;
using StatsReport = std::vector<StatsEntry>;

// --- Publications ---

struct LocalPublicationInfo {
  std::string sid;
  std::string name;
  bool has_track = false;
  bool muted = false;
};

struct RemotePublicationInfo {
  std::string owner_identity;
  std::string sid;
  std::string name;
  std::string track_kind;  // "audio", "video" or empty, from the track's type
  bool desired = false;
  bool subscribed = false;
  bool has_track = false;
  bool muted = false;
};

// --- Room events ---

enum class ConnectionQuality { Excellent, Good, Poor, Lost };
const char* connection_quality_name(ConnectionQuality q);  // "excellent", ...

enum class DisconnectReason {
  UnknownReason,
  ClientInitiated,
  DuplicateIdentity,
  ServerShutdown,
  ParticipantRemoved,
  RoomDeleted,
  StateMismatch,
  JoinFailure,
  Migration,
  SignalClose,
  RoomClosed,
  UserUnavailable,
  UserRejected,
  SipTrunkFailure,
  ConnectionTimeout,
  MediaFailure,
  AgentError,
};
const char* disconnect_reason_name(DisconnectReason r);  // the variant name

struct ParticipantRef {
  std::string identity;
  std::string name;  // display name, possibly empty
};

struct RoomEvent {
  enum class Kind {
    ParticipantConnected,
    ParticipantDisconnected,
    LocalTrackPublished,
    LocalTrackUnpublished,
    TrackSubscribed,
    TrackUnsubscribed,
    TrackMuted,
    TrackUnmuted,
    ConnectionQualityChanged,
    Reconnecting,
    Reconnected,
    Disconnected,
    Other,  // anything else the room dispatches; ignored
  };
  Kind kind = Kind::Other;
  ParticipantRef participant;  // who the event is about, where it has one
  std::string track_name;      // the publication's name, where it has one
  ConnectionQuality quality = ConnectionQuality::Good;
  DisconnectReason reason = DisconnectReason::UnknownReason;
};

using RoomEventChannel = UnboundedChannel<RoomEvent>;

struct DataPacket {
  std::string payload;
  std::optional<std::string> topic;
  bool reliable = true;
  std::vector<std::string> destination_identities;  // empty: everyone
};

class DiagnosticsRoom {
 public:
  virtual ~DiagnosticsRoom() = default;

  // Snapshots taken under the room model's read locks.
  virtual std::vector<LocalPublicationInfo> local_publications() = 0;
  virtual std::vector<RemotePublicationInfo> remote_publications() = 0;

  // The statistics of a publication's sender (local) or receiver (remote).
  virtual Task<Result<StatsReport>> local_track_stats(const LocalPublicationInfo& publication) = 0;
  virtual Task<Result<StatsReport>> remote_track_stats(const RemotePublicationInfo& publication) = 0;

  // A new subscription to every event the room dispatches from now on. The
  // channel is closed when the room's dispatcher goes away.
  virtual std::shared_ptr<RoomEventChannel> subscribe() = 0;

  virtual Task<Result<void>> publish_data(DataPacket packet) = 0;
};

}  // namespace tavix::diagnostics
