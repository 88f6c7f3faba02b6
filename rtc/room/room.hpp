#pragma once
// The room model: one joined media-server room as the rest of the client
// sees it. A `Room` is a handle on one shared session that holds the
// engine, the room's facts, the local participant and the remote
// participants with their publications and tracks. Everything that happens
// leaves as a `RoomEvent`, copied to every listener in one total order.
//
// Handles (`Room`, participants, publications, tracks) are cheap shared
// references; their accessors copy under short locks and never wait on the
// network. Operations that talk to the server are tasks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "rtc/bindings/media_stream_track.hpp"
#include "rtc/bindings/packet_trailer.hpp"
#include "rtc/bindings/rtp_transceiver.hpp"
#include "rtc/bindings/stats.hpp"
#include "rtc/bindings/video_source.hpp"
#include "rtc/e2ee/media_kind.hpp"
#include "rtc/protocol/livekit.hpp"
#include "rtc/room/connection_quality.hpp"
#include "rtc/room/data_track.hpp"
#include "rtc/room/options/publish_options.hpp"
#include "rtc/room/streams/e2ee_manager.hpp"
#include "rtc/room/streams/room_streams.hpp"
#include "rtc/rtc_engine/rtc_engine.hpp"

namespace tavix::room {

using e2ee::MediaKind;
using rtc_engine::DataPacketKind;
using rtc_engine::DisconnectReason;
using rtc_engine::EncryptionType;

enum class ConnectionState : uint8_t { Disconnected = 0, Connected = 1, Reconnecting = 2 };
enum class VideoQuality : uint8_t { Low = 0, Medium = 1, High = 2, Off = 3 };
enum class ParticipantState : uint8_t { Joining = 0, Joined = 1, Active = 2, Disconnected = 3 };
// The protocol's participant kinds in a compact code: connector (7) and
// bridge (8) become 5 and 6; an unknown kind reads as standard.
enum class ParticipantKind : uint8_t {
  Standard = 0,
  Ingress = 1,
  Egress = 2,
  Sip = 3,
  Agent = 4,
  Connector = 5,
  Bridge = 6
};
ParticipantKind participant_kind_from_proto(int kind);
// The kind details the protocol knows, in order; unknown codes are dropped.
std::vector<livekit::ParticipantInfo_KindDetail> kind_details_from_proto(const livekit::ParticipantInfo& info);
// "Low", "Medium", "High", "Off"; a value outside these reads as "High".
std::string video_quality_name(int quality);
// A sender layer's quality from its rid: "q" Low, "h" Medium, any other High.
VideoQuality quality_for_rid(const std::string& rid);

inline constexpr std::chrono::seconds kMetadataRequestTimeout{5};
inline constexpr std::chrono::milliseconds kPublicationPollInterval{50};
inline constexpr std::chrono::seconds kPublicationWaitLimit{5};
inline constexpr uint64_t kDefaultDcThreshold = 2 * 1024 * 1024;
inline constexpr const char* kUnknownTrackSid = "TR_unknown";

std::string connection_state_name(ConnectionState state);

// ---- errors --------------------------------------------------------------------------------

struct RoomModelError {
  enum class Kind { Engine, Internal, Rtc, TrackAlreadyPublished, AlreadyClosed, Request };
  Kind kind = Kind::Internal;
  std::optional<rtc_engine::EngineError> engine;                                // Engine
  std::string message;                                                          // Internal, Rtc, Request
  livekit::RequestResponse_Reason reason = livekit::RequestResponse_Reason_OK;  // Request

  static RoomModelError from_engine(rtc_engine::EngineError e) { return {Kind::Engine, std::move(e), {}, {}}; }
  static RoomModelError internal(std::string text) { return {Kind::Internal, std::nullopt, std::move(text), {}}; }
  static RoomModelError already_closed() { return {Kind::AlreadyClosed, std::nullopt, {}, {}}; }
  static RoomModelError request(livekit::RequestResponse_Reason r, std::string text) {
    return {Kind::Request, std::nullopt, std::move(text), r};
  }
  std::string display() const;
};

template <class T = void>
using RoomResult = tavix::expected<T, RoomModelError>;

// "Ok", "NotFound", ... for a request-response reason.
std::string request_reason_name(livekit::RequestResponse_Reason reason);

// ---- options and room facts -----------------------------------------------------------------

// What the client reports to the server as its SDK at join.
struct SdkOptions {
  std::string sdk = rtc_engine::kSdkName;
  std::string sdk_version = rtc_engine::sdk_version();
};

struct RoomOptions {
  bool auto_subscribe = true;
  bool adaptive_stream = false;
  // Off: the server's reports of which layers of a local video track anyone
  // still receives are ignored and every layer stays on.
  bool dynacast = false;
  // One peer connection, the publisher's, carries both directions. The join
  // tries the single-connection path first and falls back to the
  // two-connection one when the server does not know it.
  bool single_pc_mode = false;
  SdkOptions sdk_options;
  rtc::RtcConfiguration rtc_config{.ice_servers = {},
                                   .continual_gathering_policy = rtc::ContinualGatheringPolicy::GatherContinually,
                                   .ice_transport_type = rtc::IceTransportsType::All};
  uint32_t join_retries = 3;
  std::chrono::milliseconds connect_timeout{5000};
  // End-to-end encryption of media and data packets; `e2ee` alone (without
  // `encryption`) encrypts media only.
  std::optional<room::E2eeOptions> encryption;
  std::optional<room::E2eeOptions> e2ee;
};

struct RoomInfo {
  std::optional<std::string> sid;
  std::string name;
  std::string metadata;
  uint64_t lossy_dc_threshold = kDefaultDcThreshold;
  uint64_t reliable_dc_threshold = kDefaultDcThreshold;
  int64_t creation_time_ms = 0;
  uint32_t empty_timeout = 0;
  uint32_t departure_timeout = 0;
  uint32_t max_participants = 0;
  uint32_t num_publishers = 0;
  uint32_t num_participants = 0;
  bool active_recording = false;
  ConnectionState state = ConnectionState::Disconnected;
};

// An application message sent through `LocalParticipant::publish_data`.
struct DataPacket {
  std::string payload;
  std::optional<std::string> topic;
  DataPacketKind kind = DataPacketKind::Reliable;
  std::vector<std::string> destination_identities;  // empty: everyone
  // Reliable only: the publish returns once the server acknowledged the
  // packet (across a restart, which sends again what the old connection
  // never got acknowledged), or fails when it could not be delivered.
  bool confirm_delivery = false;
};

struct ChatMessage {
  std::string id;
  std::string message;
  int64_t timestamp = 0;
  std::optional<int64_t> edit_timestamp;
  std::optional<bool> deleted;
  std::optional<bool> generated;
};

struct TrackPermission {
  std::string participant_identity;
  bool all_tracks = false;
  std::vector<std::string> track_sids;
};

// One layer of a local video sender, as the publisher reads and caps it.
struct PublishingLayerParameters {
  std::string rid;
  uint64_t max_bitrate = 0;  // bits per second; 0 when uncapped
  double max_framerate = 0;  // frames per second; 0 when uncapped
  bool operator==(const PublishingLayerParameters&) const = default;
};

// Which layers of a published video track anyone still receives, as the
// server reports them.
struct SubscribedQuality {
  VideoQuality quality = VideoQuality::High;
  bool enabled = false;
};

// Timing records of a video track's frames along their path (capture,
// encode, send; receive, decode, render). Every receiver subscribed when a
// record is sent gets it; a record sent while there is none is dropped.
// Records come from the engine's threads.
class VideoTimingChannel {
 public:
  explicit VideoTimingChannel(Executor ex) : ex_(ex) {}
  std::shared_ptr<UnboundedChannel<rtc::VideoTimingEvent>> subscribe();
  void send(const rtc::VideoTimingEvent& event);

 private:
  Executor ex_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<UnboundedChannel<rtc::VideoTimingEvent>>> receivers_;
};

struct RoomSession;
struct TrackInner;
struct LocalPublicationInner;
struct RemotePublicationInner;
struct ParticipantInner;

// ---- tracks ------------------------------------------------------------------------------------

// A track this client sends: video over a source of a configured size, or
// audio. Its sid is "TR_unknown" until the server has accepted a publish.
class LocalTrack {
 public:
  // `source` is the native source that feeds `track`: the publish gives it
  // the sender's packet-trailer handler, so that each frame's capture time
  // and frame id reach the trailer. Without it frames carry no metadata.
  static LocalTrack video(std::string name, rtc::RtcVideoTrack track, uint32_t width, uint32_t height,
                          std::optional<rtc::NativeVideoSource> source = std::nullopt);
  static LocalTrack audio(std::string name, rtc::RtcAudioTrack track);

  MediaKind kind() const;
  std::string name() const;
  std::string sid() const;
  bool is_muted() const;
  uint32_t width() const;   // of the source; 0 for audio
  uint32_t height() const;  // of the source; 0 for audio
  // As the server's record of the publication gives them; Unknown and none
  // before a publish.
  TrackSource source() const;
  std::vector<livekit::AudioTrackFeature> audio_features() const;
  // Mute and unmute disable and enable the native track and, while the track
  // is published, tell the server and the room.
  void mute();
  void unmute();
  rtc::MediaStreamTrack rtc_track() const;
  std::optional<rtc::RtpTransceiver> transceiver() const;

  // The sender's layers of a published video track; none unpublished.
  std::vector<PublishingLayerParameters> sender_encodings() const;
  // Caps each layer named by rid; writes the sender only when a cap changes.
  RoomResult<> set_encoding_parameters(const std::vector<PublishingLayerParameters>& params);
  // Drops every layer's minimum bitrate; whether there was one to drop (the
  // sender is written only then).
  RoomResult<bool> clear_min_bitrate();
  // Switches each layer on or off as the server reports its subscribers;
  // a layer the list does not name goes off.
  RoomResult<> set_publishing_layers(const std::vector<SubscribedQuality>& qualities);
  // Writes again the layers last set above (nothing before the first
  // report): an applied answer has switched on every layer it names.
  RoomResult<> reassert_publishing_layers();
  // Where the sender's timing records go: set before a publish, the
  // publish's packet-trailer handler reports to it (also when the options
  // ask for no trailer); set later, the current handler does.
  void set_timing_channel(std::shared_ptr<VideoTimingChannel> channel);
  bool has_publish_timing_observer() const;

  bool same(const LocalTrack& other) const { return inner_ == other.inner_; }
  const std::shared_ptr<TrackInner>& inner() const { return inner_; }
  explicit LocalTrack(std::shared_ptr<TrackInner> inner) : inner_(std::move(inner)) {}

 private:
  std::shared_ptr<TrackInner> inner_;
};

// A track received from another participant.
class RemoteTrack {
 public:
  MediaKind kind() const;
  std::string name() const;
  std::string sid() const;
  bool is_muted() const;
  rtc::MediaStreamTrack rtc_track() const;
  std::optional<rtc::RtpTransceiver> transceiver() const;
  TrackSource source() const;
  std::vector<livekit::AudioTrackFeature> audio_features() const;
  // Where the receiver's timing records go, for a video track whose
  // publisher writes packet trailers.
  void set_timing_channel(std::shared_ptr<VideoTimingChannel> channel);

  bool same(const RemoteTrack& other) const { return inner_ == other.inner_; }
  explicit RemoteTrack(std::shared_ptr<TrackInner> inner) : inner_(std::move(inner)) {}
  const std::shared_ptr<TrackInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<TrackInner> inner_;
};

// ---- publications ------------------------------------------------------------------------------

class LocalTrackPublication {
 public:
  std::string sid() const;
  std::string name() const;
  MediaKind kind() const;
  TrackSource source() const;
  bool is_muted() const;
  bool simulcasted() const;
  std::pair<uint32_t, uint32_t> dimension() const;
  livekit::TrackInfo info() const;
  TrackPublishOptions publish_options() const;
  std::optional<LocalTrack> track() const;
  void mute();
  void unmute();

  explicit LocalTrackPublication(std::shared_ptr<LocalPublicationInner> inner) : inner_(std::move(inner)) {}
  const std::shared_ptr<LocalPublicationInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<LocalPublicationInner> inner_;
};

class RemoteTrackPublication {
 public:
  std::string sid() const;
  std::string name() const;
  MediaKind kind() const;
  TrackSource source() const;
  bool is_muted() const;
  bool simulcasted() const;
  std::pair<uint32_t, uint32_t> dimension() const;
  livekit::TrackInfo info() const;
  std::optional<RemoteTrack> track() const;

  bool is_desired() const;     // the wanted flag
  bool is_subscribed() const;  // a track is attached
  bool is_enabled() const;     // a track is attached and its native track is enabled
  VideoQuality preferred_quality() const;

  // Each sends its request from a task of its own and returns at once.
  void set_subscribed(bool wanted);
  void set_video_quality(VideoQuality quality);
  void set_video_dimensions(uint32_t width, uint32_t height);
  // Pauses or resumes the server's forwarding of an attached track.
  void set_enabled(bool enabled);

  explicit RemoteTrackPublication(std::shared_ptr<RemotePublicationInner> inner) : inner_(std::move(inner)) {}
  const std::shared_ptr<RemotePublicationInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<RemotePublicationInner> inner_;
};

using TrackPublication = std::variant<LocalTrackPublication, RemoteTrackPublication>;

// ---- participants ------------------------------------------------------------------------------

class ParticipantBase {
 public:
  std::string sid() const;
  std::string identity() const;
  std::string name() const;
  std::string metadata() const;
  std::map<std::string, std::string> attributes() const;
  ParticipantState state() const;
  ParticipantKind kind() const;
  std::vector<livekit::ParticipantInfo_KindDetail> kind_details() const;
  int64_t joined_at_ms() const;
  int32_t client_protocol() const;
  DisconnectReason disconnect_reason() const;
  std::optional<livekit::ParticipantPermission> permission() const;
  bool is_speaking() const;
  float audio_level() const;
  ConnectionQuality connection_quality() const;
  // Every publication encrypted (and at least one), and no data from the
  // participant seen in the clear.
  bool is_encrypted() const;

  bool same(const ParticipantBase& other) const { return inner_ == other.inner_; }
  const std::shared_ptr<ParticipantInner>& inner() const { return inner_; }

 protected:
  explicit ParticipantBase(std::shared_ptr<ParticipantInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<ParticipantInner> inner_;
};

class RemoteParticipant : public ParticipantBase {
 public:
  explicit RemoteParticipant(std::shared_ptr<ParticipantInner> inner) : ParticipantBase(std::move(inner)) {}
  std::map<std::string, RemoteTrackPublication> track_publications() const;
  std::optional<RemoteTrackPublication> get_track_publication(const std::string& sid) const;
};

class LocalParticipant : public ParticipantBase {
 public:
  explicit LocalParticipant(std::shared_ptr<ParticipantInner> inner) : ParticipantBase(std::move(inner)) {}
  std::map<std::string, LocalTrackPublication> track_publications() const;
  std::optional<LocalTrackPublication> get_track_publication(const std::string& sid) const;

  // Announces the track, waits (at most 10 s) for the server to accept it,
  // adds its sender and asks for a renegotiation.
  Task<RoomResult<LocalTrackPublication>> publish_track(LocalTrack track, TrackPublishOptions options);
  // Takes the publication off the air; never waits on the network.
  Task<RoomResult<LocalTrackPublication>> unpublish_track(std::string sid);
  Task<RoomResult<>> publish_data(DataPacket packet);
  // Waits (at most 5 s) for the server's answer.
  Task<RoomResult<>> set_metadata(std::string metadata);

  // Data streams to the room's other participants (or the options'
  // destinations), sent one packet at a time through the room's queue.
  Task<room::StreamResult<room::StreamWriter>> stream_text(room::TextStreamOptions options);
  Task<room::StreamResult<room::StreamWriter>> stream_bytes(room::ByteStreamOptions options);
  Task<room::StreamResult<room::TextStreamInfo>> send_text(std::string text, room::TextStreamOptions options);
  Task<room::StreamResult<room::ByteStreamInfo>> send_bytes(std::string bytes, room::ByteStreamOptions options);

  // Remote procedure calls: a call to one participant, and the methods this
  // participant answers.
  Task<room::RpcResult> perform_rpc(room::PerformRpcParams params);
  void register_rpc_method(const std::string& method, room::RpcMethodHandler handler);
  void unregister_rpc_method(const std::string& method);
  // Publishes a data track of this name and waits (at most 10 s) for the
  // server's answer. Its frames are encrypted when the room encrypts data.
  Task<DataTrackResult<LocalDataTrack>> publish_data_track(std::string name);
  std::vector<PublishedDataTrack> published_data_tracks() const;
  // Who may subscribe to this participant's tracks; sent at once and again
  // after every resume and restart.
  void set_track_subscription_permissions(bool all_participants_allowed, std::vector<TrackPermission> permissions);
  Task<void> send_subscription_permissions();
};

using Participant = std::variant<LocalParticipant, RemoteParticipant>;
std::string participant_identity(const Participant& p);

// Handles of no room: what an in-memory room of a service's tests hands out.
// Reads work as on a joined room's handles; what would reach the server does
// nothing or fails with `AlreadyClosed`. A detached track has no native track
// behind it: its `rtc_track()` must not be used.
LocalTrack detached_local_track(MediaKind kind, std::string name, std::string sid);
RemoteTrack detached_remote_track(MediaKind kind, std::string name, std::string sid);
// Built from the server's record of a participant and its tracks; every
// track record becomes a publication with a detached track attached (a
// remote one wanted and subscribed, as in a room that subscribes to all).
RemoteParticipant detached_remote_participant(const livekit::ParticipantInfo& info, bool speaking = false);
LocalParticipant detached_local_participant(const livekit::ParticipantInfo& info);

// ---- events ------------------------------------------------------------------------------------

// One value shared by every copy of an event; the first taker gets it and
// every later one nothing.
template <class T>
class TakeOnce {
 public:
  explicit TakeOnce(T value) : cell_(std::make_shared<Cell>(std::move(value))) {}
  std::optional<T> take() const {
    std::lock_guard lock(cell_->mutex);
    return std::exchange(cell_->value, std::nullopt);
  }

 private:
  struct Cell {
    explicit Cell(T v) : value(std::move(v)) {}
    std::mutex mutex;
    std::optional<T> value;
  };
  std::shared_ptr<Cell> cell_;
};

namespace room_event {
struct ParticipantConnected {
  RemoteParticipant participant;
};
struct ParticipantActive {
  RemoteParticipant participant;
};
struct ParticipantDisconnected {
  RemoteParticipant participant;
};
struct LocalTrackPublished {
  LocalTrackPublication publication;
  LocalTrack track;
  LocalParticipant participant;
};
struct LocalTrackUnpublished {
  LocalTrackPublication publication;
  LocalParticipant participant;
};
struct LocalTrackRepublished {
  std::string previous_sid;
  LocalTrackPublication publication;
  LocalTrack track;
  LocalParticipant participant;
};
struct LocalTrackSubscribed {
  LocalTrack track;
};
struct TrackSubscribed {
  RemoteTrack track;
  RemoteTrackPublication publication;
  RemoteParticipant participant;
};
struct TrackUnsubscribed {
  RemoteTrack track;
  RemoteTrackPublication publication;
  RemoteParticipant participant;
};
struct TrackSubscriptionFailed {
  RemoteParticipant participant;
  std::string track_sid;
  std::string error;
};
struct TrackPublished {
  RemoteTrackPublication publication;
  RemoteParticipant participant;
};
struct TrackUnpublished {
  RemoteTrackPublication publication;
  RemoteParticipant participant;
};
struct TrackMuted {
  Participant participant;
  TrackPublication publication;
};
struct TrackUnmuted {
  Participant participant;
  TrackPublication publication;
};
struct RoomMetadataChanged {
  std::string old_metadata;
  std::string metadata;
};
struct ParticipantMetadataChanged {
  Participant participant;
  std::string old_metadata;
  std::string metadata;
};
struct ParticipantNameChanged {
  Participant participant;
  std::string old_name;
  std::string name;
};
struct ParticipantAttributesChanged {
  Participant participant;
  std::map<std::string, std::string> changed_attributes;
};
struct ParticipantEncryptionStatusChanged {
  Participant participant;
  bool is_encrypted = false;
};
struct ParticipantPermissionChanged {
  Participant participant;
  std::optional<livekit::ParticipantPermission> permission;
};
struct ActiveSpeakersChanged {
  std::vector<Participant> speakers;
};
struct ConnectionQualityChanged {
  ConnectionQuality quality;
  Participant participant;
};
struct DataReceived {
  std::shared_ptr<const std::string> payload;  // one buffer shared by every listener's copy
  std::optional<std::string> topic;
  DataPacketKind kind = DataPacketKind::Reliable;
  std::optional<RemoteParticipant> participant;
};
struct TranscriptionReceived {
  std::optional<Participant> participant;
  std::optional<TrackPublication> track_publication;
  std::vector<livekit::TranscriptionSegment> segments;
};
struct SipDtmfReceived {
  uint32_t code = 0;
  std::optional<std::string> digit;
  std::optional<RemoteParticipant> participant;
};
struct ChatMessageReceived {
  ChatMessage message;
  std::optional<RemoteParticipant> participant;
};
struct ByteStreamOpened {
  TakeOnce<room::ByteStreamReader> reader;
  std::string topic;
  std::string participant_identity;
};
struct TextStreamOpened {
  TakeOnce<room::TextStreamReader> reader;
  std::string topic;
  std::string participant_identity;
};
struct StreamHeaderReceived {
  livekit::DataStream_Header header;
  std::string participant_identity;
};
struct StreamChunkReceived {
  livekit::DataStream_Chunk chunk;
  std::string participant_identity;
};
struct StreamTrailerReceived {
  livekit::DataStream_Trailer trailer;
  std::string participant_identity;
};
// A frame cryptor's state for one participant's track.
struct E2eeStateChanged {
  Participant participant;
  rtc::FrameCryptionState state = rtc::FrameCryptionState::New;
};
struct ConnectionStateChanged {
  ConnectionState state;
};
struct Connected {
  std::vector<std::pair<RemoteParticipant, std::vector<RemoteTrackPublication>>> participants_with_tracks;
};
struct Disconnected {
  DisconnectReason reason;
};
struct Reconnecting {};
struct Reconnected {};
struct DataChannelLowThresholdChanged {
  DataPacketKind kind;
  uint64_t threshold = 0;
};
struct RoomUpdated {
  RoomInfo room;
};
struct RoomMoved {
  RoomInfo room;
};
struct ParticipantsUpdated {
  std::vector<Participant> participants;
};
// Carries a credential: never log it.
struct TokenRefreshed {
  std::string token;
};
// Another participant published a data track; `subscribe` on it to read.
struct DataTrackPublished {
  RemoteDataTrack track;
};
// The data track with this sid is gone (unpublished, or its publisher left).
struct DataTrackUnpublished {
  std::string sid;
};
}  // namespace room_event

using RoomEvent = std::variant<
    room_event::ParticipantConnected, room_event::ParticipantActive, room_event::ParticipantDisconnected,
    room_event::LocalTrackPublished, room_event::LocalTrackUnpublished, room_event::LocalTrackRepublished,
    room_event::LocalTrackSubscribed, room_event::TrackSubscribed, room_event::TrackUnsubscribed,
    room_event::TrackSubscriptionFailed, room_event::TrackPublished, room_event::TrackUnpublished,
    room_event::TrackMuted, room_event::TrackUnmuted, room_event::RoomMetadataChanged,
    room_event::ParticipantMetadataChanged, room_event::ParticipantNameChanged,
    room_event::ParticipantAttributesChanged, room_event::ParticipantEncryptionStatusChanged,
    room_event::ParticipantPermissionChanged, room_event::ActiveSpeakersChanged, room_event::ConnectionQualityChanged,
    room_event::DataReceived, room_event::TranscriptionReceived, room_event::SipDtmfReceived,
    room_event::ChatMessageReceived, room_event::ByteStreamOpened, room_event::TextStreamOpened,
    room_event::StreamHeaderReceived, room_event::StreamChunkReceived, room_event::StreamTrailerReceived,
    room_event::E2eeStateChanged, room_event::ConnectionStateChanged, room_event::Connected, room_event::Disconnected,
    room_event::Reconnecting, room_event::Reconnected, room_event::DataChannelLowThresholdChanged,
    room_event::RoomUpdated, room_event::RoomMoved, room_event::ParticipantsUpdated, room_event::TokenRefreshed,
    room_event::DataTrackPublished, room_event::DataTrackUnpublished>;

using RoomEventReceiver = std::shared_ptr<UnboundedChannel<RoomEvent>>;

// The variant's name, for logs and test messages.
std::string room_event_name(const RoomEvent& event);

// Copies every event to every registered listener, in registration order,
// under one mutex, so every listener sees one and the same order. A
// listener whose receiver is gone is dropped at the next dispatch.
class RoomEventDispatcher {
 public:
  explicit RoomEventDispatcher(Executor ex) : ex_(ex) {}
  RoomEventReceiver register_listener();
  void dispatch(const RoomEvent& event);
  // Ends every listener's channel after what it already holds.
  void clear();
  std::size_t listener_count() const;

 private:
  Executor ex_;
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<UnboundedChannel<RoomEvent>>> senders_;
};

// Where the room hands the frames of data streams and the remote-procedure
// packets. A connected room installs its own streams and RPC here; a test
// may put others in. While none is installed, stream frames are only
// announced and RPC requests are refused.
struct RoomStreamHooks {
  std::function<void(const livekit::DataStream_Header&, const std::string& identity, EncryptionType)> on_header;
  std::function<void(const livekit::DataStream_Chunk&, const std::string& identity, EncryptionType)> on_chunk;
  std::function<void(const livekit::DataStream_Trailer&, const std::string& identity)> on_trailer;
  // Whether the open stream with this id carries remote-procedure calls; such
  // streams are never announced as room events.
  std::function<bool(const std::string& stream_id)> is_rpc_stream;
  std::function<void(rtc_engine::ev::RpcRequest)> on_rpc_request;
  std::function<void(rtc_engine::ev::RpcResponse)> on_rpc_response;
  std::function<void(rtc_engine::ev::RpcAck)> on_rpc_ack;
};

// ---- the room ------------------------------------------------------------------------------------

// What a per-room service (presence, chat, diagnostics) sees of a joined
// room: its events, its participants, data publishing and the statistics of
// one track. `Room` is one; the services' tests use in-memory ones.
class RoomView {
 public:
  virtual ~RoomView() = default;
  // A new listener of every later event; its channel ends when the room
  // closes.
  virtual RoomEventReceiver subscribe() = 0;
  virtual LocalParticipant local_participant() const = 0;
  // By identity.
  virtual std::map<std::string, RemoteParticipant> remote_participants() const = 0;
  // The local participant's `publish_data`.
  virtual Task<RoomResult<>> publish_data(DataPacket packet) = 0;
  // The report of the sender of a local publication or the receiver of a
  // remote one, found by the publication's sid; `Request` NotFound when no
  // publication with a track has it.
  virtual Task<RoomResult<rtc::StatsReport>> track_stats(std::string track_sid) = 0;
  // Unpublishes the local tracks, leaves the room and ends every listener.
  virtual Task<RoomResult<>> close() = 0;
};

class Room final : public RoomView {
 public:
  struct Connected;
  static Task<RoomResult<Connected>> connect(Executor ex, std::string url, std::string token, RoomOptions options);

  ConnectionState connection_state() const;
  LocalParticipant local_participant() const override;
  std::map<std::string, RemoteParticipant> remote_participants() const override;
  std::optional<RemoteParticipant> remote_participant(const std::string& identity) const;
  std::string name() const;
  std::string metadata() const;
  std::optional<std::string> sid() const;
  RoomInfo info() const;
  RoomEventReceiver subscribe() override;
  Task<RoomResult<>> publish_data(DataPacket packet) override;
  Task<RoomResult<rtc::StatsReport>> track_stats(std::string track_sid) override;
  Task<RoomResult<>> close() override;

  // The data tracks the other participants publish, as announced so far.
  std::vector<RemoteDataTrack> remote_data_tracks() const;
  // The engine, for the stream and RPC components and for tests.
  rtc_engine::RtcEngine engine() const;
  // The room's data streams and calls; null before connect completes.
  std::shared_ptr<room::RoomStreams> streams() const;
  // The room's encryption manager (off without encryption options).
  room::E2eeManager e2ee_manager() const;
  void set_stream_hooks(RoomStreamHooks hooks);

  explicit Room(std::shared_ptr<RoomSession> session) : session_(std::move(session)) {}
  const std::shared_ptr<RoomSession>& session() const { return session_; }

 private:
  std::shared_ptr<RoomSession> session_;
};

struct Room::Connected {
  Room room;
  RoomEventReceiver events;
};

}  // namespace tavix::room
