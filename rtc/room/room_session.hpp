#pragma once
// The shared records behind the room model's handles. Only the room
// model's own sources include this.

#include <atomic>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/cancellation.hpp"
#include "rtc/room/room.hpp"
#include "rtc/rtc_engine/task_handle.hpp"

namespace tavix::room {

struct TrackInner {
  TrackInner(MediaKind k, bool is_local, rtc::MediaStreamTrack t) : kind(k), local(is_local), rtc(std::move(t)) {}
  const MediaKind kind;
  const bool local;
  const rtc::MediaStreamTrack rtc;
  mutable std::mutex mutex;
  std::string name;
  std::string sid = kUnknownTrackSid;
  bool muted = false;
  uint32_t width = 0, height = 0;
  livekit::TrackInfo info;
  std::optional<rtc::RtpTransceiver> transceiver;
  // A local video track's native source, when its maker gave it.
  std::optional<rtc::NativeVideoSource> video_source;
  TrackSource source = TrackSource::Unknown;
  std::vector<livekit::AudioTrackFeature> audio_features;
  // A local track's current publication, told of mute changes.
  std::weak_ptr<LocalPublicationInner> publication;
  // Set once the refusal of a local video track's simulcast by the answer
  // has been logged: its layer writes are skipped from then on.
  std::atomic<bool> simulcast_refusal_logged{false};
  // The layers the server last said anyone receives (dynacast), made again
  // after each applied answer: applying one switches every layer the answer
  // names back on. Under its own lock, held across the write, so that a
  // reassertion never writes an older wish over a newer one.
  std::mutex layers_mutex;
  std::optional<std::vector<SubscribedQuality>> wanted_layers;

  // A video track's packet-trailer handler and where its timing records go;
  // apart from the info above, each under its own lock.
  std::mutex trailer_mutex;
  std::optional<rtc::PacketTrailerHandler> trailer;
  std::mutex timing_mutex;
  std::shared_ptr<VideoTimingChannel> timing;
};

// Applies the server's record of a track: sid, name, source, audio
// features; the muted flag is the caller's. A record of another type than
// audio or video, or without a track sid, is refused.
RoomResult<> apply_track_info(TrackInner& track, const livekit::TrackInfo& info);

struct LocalPublicationInner {
  mutable std::mutex mutex;
  livekit::TrackInfo info;
  bool muted = false;
  std::optional<LocalTrack> track;
  TrackPublishOptions options;
  std::weak_ptr<RoomSession> session;
  std::weak_ptr<ParticipantInner> participant;
};

struct RemotePublicationInner {
  mutable std::mutex mutex;
  livekit::TrackInfo info;
  bool muted = false;
  std::optional<RemoteTrack> track;
  bool wanted = false;
  VideoQuality quality = VideoQuality::High;
  std::optional<std::pair<uint32_t, uint32_t>> wanted_dimensions;
  // What the current wiring last sent; forgotten when a track is attached.
  std::optional<std::pair<uint32_t, uint32_t>> sent_dimensions;
  bool enabled = true;   // the server forwards the attached track
  bool removed = false;  // taken off its participant: sends nothing more
  std::string participant_sid;
  std::weak_ptr<ParticipantInner> participant;
  std::weak_ptr<RoomSession> session;
};

struct ParticipantInner {
  explicit ParticipantInner(bool is_local) : local(is_local) {}
  const bool local;
  mutable std::shared_mutex mutex;  // the participant's info
  std::string sid;
  std::string identity;
  std::string name;
  std::string metadata;
  std::map<std::string, std::string> attributes;
  // The version of the last info applied: the server numbers each
  // participant's infos, and one that arrives after a newer one is stale.
  // A new session (a join, a restart, a move) numbers afresh.
  std::uint32_t info_version = 0;
  ParticipantState state = ParticipantState::Joining;
  ParticipantKind kind = ParticipantKind::Standard;
  std::vector<livekit::ParticipantInfo_KindDetail> kind_details;
  int64_t joined_at_ms = 0;
  int32_t client_protocol = 0;
  DisconnectReason disconnect_reason = livekit::UNKNOWN_REASON;
  std::optional<livekit::ParticipantPermission> permission;
  float audio_level = 0;
  bool speaking = false;
  ConnectionQuality quality = ConnectionQuality::Excellent;
  std::optional<bool> data_encrypted;  // every data item so far arrived encrypted
  bool encrypted = false;              // see update_encryption_status
  // Local only: the name and metadata last asked of the server. A restart
  // is a new session that knows only the token; these go out again after it.
  std::optional<std::string> requested_name;
  std::optional<std::string> requested_metadata;
  // Local only: who may subscribe to its tracks.
  bool all_participants_allowed = true;
  std::vector<TrackPermission> track_permissions;

  mutable std::shared_mutex publications_mutex;
  std::map<std::string, std::shared_ptr<RemotePublicationInner>> remote_publications;
  std::map<std::string, std::shared_ptr<LocalPublicationInner>> local_publications;

  std::weak_ptr<RoomSession> session;
};

// Which thread owns what: the room's strand runs the room task (the
// engine's events, one at a time) and every task the room spawns (track
// attachment, the resume's sync state, the restart's republish, its close),
// so the room's own records change in one order. The handles read those
// records from any thread, which is what the locks below are for: each is
// held for a copy or one change, never across a wait. The engine is the
// engine's (its session has a strand of its own); the room reaches it only
// through its calls.
struct RoomSession : std::enable_shared_from_this<RoomSession> {
  RoomSession(Executor executor, rtc_engine::RtcEngine e, RoomOptions o)
      : ex(executor),
        strand(asio::make_strand(executor)),
        engine(std::move(e)),
        options(std::move(o)),
        dispatcher(executor) {}
  // A room dropped without its close ends the data-track forwarding tasks,
  // which hold the engine: it must not outlive the room.
  ~RoomSession() { data_tracks_close.cancel(); }

  Executor ex;
  Executor strand;  // the room task's and the room's own tasks'
  rtc_engine::RtcEngine engine;
  RoomOptions options;
  RoomEventDispatcher dispatcher;  // dispatched to from the strand and from callers' threads
  std::shared_ptr<ParticipantInner> local;

  // Written on the strand (and at connect); read by the handles.
  mutable std::shared_mutex info_mutex;
  RoomInfo info;
  std::optional<std::string> resolved_sid;  // the first valid sid, kept

  // Written on the strand (and at connect); read by the handles.
  mutable std::shared_mutex participants_mutex;
  std::map<std::string, RemoteParticipant> remote;  // by identity

  std::mutex speakers_mutex;
  std::vector<Participant> active_speakers;

  // Replaced by `Room::set_stream_hooks` from any thread; read on the strand.
  std::mutex hooks_mutex;
  RoomStreamHooks hooks;
  std::shared_ptr<room::RoomStreams> streams;   // set once at connect
  room::E2eeManager e2ee{std::nullopt, false};  // set once at connect

  // Data tracks: this participant's and the others'; set once at connect.
  std::shared_ptr<LocalDataTrackManager> local_data_tracks;
  std::shared_ptr<RemoteDataTrackManager> remote_data_tracks;
  CancellationToken data_tracks_close;
  rtc_engine::TaskHandle local_data_track_task, remote_data_track_task;

  std::shared_ptr<rtc_engine::EngineEventChannel> engine_events;
  rtc_engine::TaskHandle room_task;
  // Set by the first close, from whichever thread calls it; read by the
  // handles' stream calls.
  std::atomic<bool> closed{false};

  void dispatch(const RoomEvent& e) { dispatcher.dispatch(e); }
  bool update_connection_state(ConnectionState state);
  void spawn(std::string name, Task<void> task);

  std::optional<RemoteParticipant> get_participant_by_identity(const std::string& identity) const;
  std::optional<RemoteParticipant> get_participant_by_sid(const std::string& sid) const;
  RemoteParticipant create_participant(const livekit::ParticipantInfo& info);

  // Engine events, one at a time on the room task; none waits on the network.
  void on_engine_event(rtc_engine::EngineEvent event);
  void handle_participant_update(const std::vector<livekit::ParticipantInfo>& infos);
  void handle_participant_disconnect(const RemoteParticipant& participant);
  void handle_room_update(const livekit::Room& room);
  void handle_media_track(rtc_engine::ev::MediaTrack track);
  void handle_data_packet(rtc_engine::ev::Data data);
  void handle_speakers_changed(const std::vector<livekit::SpeakerInfo>& speakers);
  void handle_connection_quality(const std::vector<livekit::ConnectionQualityInfo>& updates);
  void handle_track_muted(const std::string& sid, bool muted);
  void handle_subscribed_quality_update(const livekit::SubscribedQualityUpdate& update);
  void reassert_publishing_layers();
  void handle_local_track_subscribed(const std::string& sid);
  void handle_rpc_request(rtc_engine::ev::RpcRequest request);
  void handle_disconnected(DisconnectReason reason);
  void handle_restarting();
  void handle_signal_restarted(const livekit::JoinResponse& join);
  void handle_restarted();
  void handle_refresh_token(const std::string& token);
  void handle_room_moved(const livekit::RoomMovedResponse& moved);

  Task<void> send_sync_state();
  Task<void> on_reconnected_task(std::vector<LocalTrackPublication> publications);
  Task<RoomResult<>> close(DisconnectReason reason);
  // Starts the room's streams and calls and routes the engine's stream and
  // RPC events to them.
  void start_streams();
  // Reports the encryption manager's cryptor states as room events.
  void watch_encryption();
  // Creates the data-track managers and starts their forwarding tasks.
  void start_data_tracks(std::shared_ptr<rtc_engine::DataPacketEncryption> encryption);
  Task<void> room_task_loop(std::shared_ptr<rtc_engine::EngineEventChannel> events);
};

// Participant-side operations the session calls.
void apply_participant_info(const std::shared_ptr<RoomSession>& session, const Participant& participant,
                            const livekit::ParticipantInfo& info);
void remote_update_info(const std::shared_ptr<RoomSession>& session, const RemoteParticipant& participant,
                        const livekit::ParticipantInfo& info);
void remote_unpublish_track(const std::shared_ptr<RoomSession>& session, const RemoteParticipant& participant,
                            const std::string& sid);
void update_data_encryption(const std::shared_ptr<RoomSession>& session, const RemoteParticipant& participant,
                            EncryptionType type);
// Re-evaluates whether the participant counts as encrypted: it has
// publications, every one encrypted, and its data (if any came) arrived
// encrypted. A remote participant's change is announced.
void update_encryption_status(const std::shared_ptr<RoomSession>& session, const Participant& participant);
// The fields of the server's participant record that are copied as they
// stand (state, kind and details, join time, protocol, disconnect reason).
void copy_participant_facts(ParticipantInner& inner, const livekit::ParticipantInfo& info);
Task<void> add_subscribed_media_track(std::shared_ptr<RoomSession> session, RemoteParticipant participant,
                                      std::string track_sid, rtc::MediaStreamTrack track,
                                      rtc::RtpTransceiver transceiver);
// Asks the server to set this participant's name and metadata; waits (at
// most 5 s) for its answer.
Task<RoomResult<>> update_local_identity(std::shared_ptr<ParticipantInner> inner, std::string name,
                                         std::string metadata);
// A local track's mute change, told to the room and the server.
void local_track_mute_changed(const std::shared_ptr<TrackInner>& track, bool muted);

constexpr bool valid_sid(const std::string& sid, const char* prefix) {
  return sid.size() >= 3 && sid.compare(0, 3, prefix) == 0;
}

}  // namespace tavix::room
