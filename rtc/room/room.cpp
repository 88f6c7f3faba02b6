/*
 * Turns the events of an RTC engine into a live model of a room and into room events for
 * listeners. Room::connect joins, fills a RoomSession from the join answer, registers the caller's
 * listener and last of all starts the room task, which feeds engine events one at a time to
 * on_engine_event. The handlers there update shared state (room info, the remote participants,
 * publications, stream hooks), guarded by separate mutexes, and report changes through
 * RoomEventDispatcher. Work that has to wait runs in tasks spawned on the session's strand, so the
 * room task goes on to its next event. RoomSession::close takes things down in a fixed order, with
 * the listeners' channels last.
 */
#include "rtc/room/room.hpp"

#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "rtc/room/room_session.hpp"
#include "rtc/rtc_engine/data_crypto.hpp"
#include "rtc/rtc_engine/task_handle.hpp"

namespace tavix::room {

using namespace std::chrono_literals;
namespace ev = rtc_engine::ev;

namespace {
constexpr const char* kTarget = "livekit::room";

// Makes one callable out of several lambdas by inheriting their call operators. std::visit in
// on_engine_event then picks the lambda whose parameter type fits the event, and an event type
// that no lambda accepts is a compile error instead of a silently ignored event.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// Lets the lambda types be deduced from the braces, since closure types have no names that could
// be written as template arguments.
template <class... F>
overloaded(F...) -> overloaded<F...>;
}  // namespace

// ---- names and errors ------------------------------------------------------------------------

std::string connection_state_name(ConnectionState state) {
  switch (state) {
    case ConnectionState::Disconnected: return "Disconnected";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Reconnecting: return "Reconnecting";
  }
  // Fallback for a value none of the cases names, so the function returns a usable string for it
  // too.
  return "Disconnected";
}

std::string request_reason_name(livekit::RequestResponse_Reason reason) {
  static const char* names[] = {"Ok",          "NotFound",        "NotAllowed",        "LimitExceeded",
                                "Queued",      "UnsupportedType", "UnclassifiedError", "InvalidHandle",
                                "InvalidName", "DuplicateHandle", "DuplicateName",     "InvalidRequest"};
  // The enum's number is the index, so the table must stay in the enum's numeric order and the
  // limit of 12 must grow with it. A code of 12 or more, or a negative one, reads
  // "UnclassifiedError" instead of reaching past the array.
  auto i = static_cast<int>(reason);
  return i >= 0 && i < 12 ? names[i] : "UnclassifiedError";
}

std::string RoomModelError::display() const {
  switch (kind) {
    // An engine error without details still gives the bare prefix "engine: ".
    case Kind::Engine: return "engine: " + (engine ? engine->display() : std::string());
    case Kind::Internal: return "room failure: " + message;
    case Kind::Rtc: return "rtc: " + message;
    case Kind::TrackAlreadyPublished: return "this track or a track of the same source is already published";
    case Kind::AlreadyClosed: return "already closed";
    // With reason NOT_FOUND and the message "no track with sid X" this reads "request error:
    // NotFound - no track with sid X".
    case Kind::Request: return "request error: " + request_reason_name(reason) + " - " + message;
  }
  return message;
}

// Takes a plain int, so a kind this build has no name for can be passed in; it ends up as
// Standard.
ParticipantKind participant_kind_from_proto(int kind) {
  switch (kind) {
    case livekit::ParticipantInfo_Kind_INGRESS: return ParticipantKind::Ingress;
    case livekit::ParticipantInfo_Kind_EGRESS: return ParticipantKind::Egress;
    case livekit::ParticipantInfo_Kind_SIP: return ParticipantKind::Sip;
    case livekit::ParticipantInfo_Kind_AGENT: return ParticipantKind::Agent;
    case livekit::ParticipantInfo_Kind_CONNECTOR: return ParticipantKind::Connector;
    case livekit::ParticipantInfo_Kind_BRIDGE: return ParticipantKind::Bridge;
    default: return ParticipantKind::Standard;
  }
}

// Keeps the order and duplicates of the codes it knows and drops the others, so the result may be
// shorter than the list in the info, or empty.
std::vector<livekit::ParticipantInfo_KindDetail> kind_details_from_proto(const livekit::ParticipantInfo& info) {
  std::vector<livekit::ParticipantInfo_KindDetail> out;
  // The repeated enum keeps the codes as sent, known or not.
  for (int code : info.kind_details())
    if (livekit::ParticipantInfo_KindDetail_IsValid(code))
      out.push_back(static_cast<livekit::ParticipantInfo_KindDetail>(code));
  return out;
}

// 2 has no case of its own: it reads "High" through the default, and so does a number outside the
// four. A "High" in a log line from qualities_text can therefore stand for an unknown value.
std::string video_quality_name(int quality) {
  switch (quality) {
    case 0: return "Low";
    case 1: return "Medium";
    case 3: return "Off";
    default: return "High";
  }
}

// Whatever is neither "q" nor "h" counts as High, an empty rid included.
VideoQuality quality_for_rid(const std::string& rid) {
  if (rid == "q") return VideoQuality::Low;
  if (rid == "h") return VideoQuality::Medium;
  return VideoQuality::High;
}

std::string participant_identity(const Participant& p) {
  return std::visit([](const auto& x) { return x.identity(); }, p);
}

std::string room_event_name(const RoomEvent& event) {
  // Indexed by the variant's index, so the names must stand in the same order as the alternatives
  // of RoomEvent.
  static const char* names[] = {"ParticipantConnected",
                                "ParticipantActive",
                                "ParticipantDisconnected",
                                "LocalTrackPublished",
                                "LocalTrackUnpublished",
                                "LocalTrackRepublished",
                                "LocalTrackSubscribed",
                                "TrackSubscribed",
                                "TrackUnsubscribed",
                                "TrackSubscriptionFailed",
                                "TrackPublished",
                                "TrackUnpublished",
                                "TrackMuted",
                                "TrackUnmuted",
                                "RoomMetadataChanged",
                                "ParticipantMetadataChanged",
                                "ParticipantNameChanged",
                                "ParticipantAttributesChanged",
                                "ParticipantEncryptionStatusChanged",
                                "ParticipantPermissionChanged",
                                "ActiveSpeakersChanged",
                                "ConnectionQualityChanged",
                                "DataReceived",
                                "TranscriptionReceived",
                                "SipDtmfReceived",
                                "ChatMessageReceived",
                                "ByteStreamOpened",
                                "TextStreamOpened",
                                "StreamHeaderReceived",
                                "StreamChunkReceived",
                                "StreamTrailerReceived",
                                "E2eeStateChanged",
                                "ConnectionStateChanged",
                                "Connected",
                                "Disconnected",
                                "Reconnecting",
                                "Reconnected",
                                "DataChannelLowThresholdChanged",
                                "RoomUpdated",
                                "RoomMoved",
                                "ParticipantsUpdated",
                                "TokenRefreshed",
                                "DataTrackPublished",
                                "DataTrackUnpublished"};
  // Compares the counts alone: a new alternative without a name stops the build, but two swapped
  // names do not. The order has to be kept by hand.
  static_assert(sizeof(names) / sizeof(names[0]) == std::variant_size_v<RoomEvent>);
  return names[event.index()];
}

// ---- the dispatcher ---------------------------------------------------------------------------

RoomEventReceiver RoomEventDispatcher::register_listener() {
  // The dispatcher keeps the channel weakly and hands the owning pointer to the caller, so
  // dropping the receiver ends the subscription without a separate call. The listener gets what is
  // dispatched from here on, nothing from before.
  auto ch = std::make_shared<UnboundedChannel<RoomEvent>>(ex_);
  std::lock_guard lock(mutex_);
  senders_.push_back(ch);
  return ch;
}

// The lock is held for the whole round, so two dispatches from different threads can't interleave
// and listeners see the events in the same order. Several callers hold info_mutex here, so code
// running under mutex_ must not ask for that one.
void RoomEventDispatcher::dispatch(const RoomEvent& event) {
  std::lock_guard lock(mutex_);
  for (auto it = senders_.begin(); it != senders_.end();) {
    // The receiver's holder owns the channel: once it lets go, the listener is gone.
    auto ch = it->lock();
    // A send that fails counts like a receiver that was let go: the entry is removed during the
    // walk. erase returns the next position, which is why the step forward below is skipped in
    // that case.
    if (!ch || !ch->send(event)) {
      it = senders_.erase(it);
      continue;
    }
    ++it;
  }
}

// Takes the list out under the lock and closes the channels after releasing it, so code that wakes
// up on the close can use the dispatcher again without a deadlock. A listener registered
// afterwards gets a fresh channel that this call does not close.
void RoomEventDispatcher::clear() {
  std::vector<std::weak_ptr<UnboundedChannel<RoomEvent>>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(senders_);
  }
  for (auto& w : taken)
    if (auto ch = w.lock()) ch->close();
}

// Also counts receivers dropped since the last dispatch, because dead entries are swept there and
// not when the receiver goes.
std::size_t RoomEventDispatcher::listener_count() const {
  std::lock_guard lock(mutex_);
  return senders_.size();
}

// ---- session basics ---------------------------------------------------------------------------

bool RoomSession::update_connection_state(ConnectionState state) {
  // Kept through the dispatch, so ConnectionStateChanged events leave in the order in which the
  // state changed. The lock order is info_mutex first, the dispatcher's mutex second.
  std::unique_lock lock(info_mutex);
  // The false tells callers that nothing changed, and they use it to avoid announcing the same
  // thing twice: a Resuming followed by a Restarting gives one Reconnecting event, not two.
  if (info.state == state) return false;
  info.state = state;
  dispatch(room_event::ConnectionStateChanged{state});
  return true;
}

// The handle of the new task is dropped, so close() does not join these tasks. A task has to keep
// alive what it uses, which is why callers hand it a shared pointer to the session or a
// participant handle instead of a bare `this`.
void RoomSession::spawn(std::string name, Task<void> task) {
  rtc_engine::spawn_task(strand, std::move(name), std::move(task));
}

// Returns a handle copied out under the lock, so the caller can go on using it after the
// participant has been removed from the map.
std::optional<RemoteParticipant> RoomSession::get_participant_by_identity(const std::string& identity) const {
  std::shared_lock lock(participants_mutex);
  auto it = remote.find(identity);
  if (it == remote.end()) return std::nullopt;
  return it->second;
}

// The map is keyed by identity, so a sid is found by walking it. The answer is a copied handle
// here too.
std::optional<RemoteParticipant> RoomSession::get_participant_by_sid(const std::string& sid) const {
  std::shared_lock lock(participants_mutex);
  for (const auto& [_, p] : remote)
    if (p.sid() == sid) return p;
  return std::nullopt;
}

// Puts the new participant in the map in place of an entry with the same identity, without telling
// anyone. Announcing it is up to the caller: handle_participant_update dispatches
// ParticipantConnected, while connect reports the first participants inside its Connected event.
// Both then apply the same info again through remote_update_info.
RemoteParticipant RoomSession::create_participant(const livekit::ParticipantInfo& info) {
  auto inner = std::make_shared<ParticipantInner>(false);
  inner->sid = info.sid();
  inner->identity = info.identity();
  inner->name = info.name();
  inner->metadata = info.metadata();
  inner->attributes = {info.attributes().begin(), info.attributes().end()};
  copy_participant_facts(*inner, info);
  if (info.has_permission()) inner->permission = info.permission();
  // Weak, because the session owns its participants through `remote`; a strong link back would be
  // a cycle that keeps both alive for good.
  inner->session = weak_from_this();
  RemoteParticipant p(inner);
  // Taken once the participant is filled in, so other threads can't find a half-built one in the
  // map.
  std::unique_lock lock(participants_mutex);
  remote.insert_or_assign(info.identity(), p);
  return p;
}

// Stores the server's view of the room and sends at most one RoomUpdated, however many fields
// differ, with RoomMetadataChanged before it when the metadata is among them. A new sid or
// creation time is stored but does not count as a change by itself.
void RoomSession::handle_room_update(const livekit::Room& room) {
  std::unique_lock lock(info_mutex);
  bool changed = false;
  if (info.metadata != room.metadata()) {
    // exchange stores the new text and gives back the old, as the event needs both.
    auto old = std::exchange(info.metadata, room.metadata());
    dispatch(room_event::RoomMetadataChanged{std::move(old), info.metadata});
    changed = true;
  }
  if (!room.sid().empty()) {
    // An empty sid leaves the known one alone, while a malformed one clears it. resolved_sid keeps
    // the first good value: after a valid sid A and later a valid sid B, info.sid is B and
    // resolved_sid is still A.
    if (valid_sid(room.sid(), "RM_")) {
      info.sid = room.sid();
      if (!resolved_sid) resolved_sid = room.sid();
    } else {
      info.sid.reset();
    }
  }
  // Compares before it assigns, so an update that repeats the stored values raises no event.
  auto set = [&](auto& field, auto value) {
    if (field != value) {
      field = value;
      changed = true;
    }
  };
  set(info.name, room.name());
  set(info.empty_timeout, room.empty_timeout());
  set(info.departure_timeout, room.departure_timeout());
  set(info.max_participants, room.max_participants());
  set(info.num_participants, room.num_participants());
  set(info.num_publishers, room.num_publishers());
  set(info.active_recording, room.active_recording());
  info.creation_time_ms = room.creation_time_ms();
  // Still under info_mutex, so the event carries a snapshot that no other writer has touched in
  // between.
  if (changed) dispatch(room_event::RoomUpdated{info});
}

// ---- the engine's events -----------------------------------------------------------------------

void RoomSession::on_engine_event(rtc_engine::EngineEvent event) {
  // The event belongs to this call, so the handlers may move parts out of it. room_task_loop hands
  // events over one after another, so handlers do not overlap each other, although spawned tasks
  // may run between two events.
  std::visit(
      overloaded{
          [&](ev::ParticipantUpdate& e) { handle_participant_update(e.updates); },
          [&](ev::MediaTrack& e) { handle_media_track(std::move(e)); },
          [&](ev::Data& e) { handle_data_packet(std::move(e)); },
          [&](ev::ChatMessage& e) {
            // A message whose sender is not among the remote participants is dropped, since the
            // event has to name one.
            auto p = get_participant_by_identity(e.participant_identity);
            if (!p) return;
            ChatMessage m{e.message.id(), e.message.message(), e.message.timestamp(),
                          std::nullopt,   std::nullopt,        std::nullopt};
            // The edit time stays empty for a message without one, whereas deleted and generated
            // are set even when they are false.
            if (e.message.has_edit_timestamp()) m.edit_timestamp = e.message.edit_timestamp();
            m.deleted = e.message.deleted();
            m.generated = e.message.generated();
            dispatch(room_event::ChatMessageReceived{std::move(m), std::move(p)});
          },
          [&](ev::Transcription& e) {
            const auto& t = e.transcription;
            // An unknown speaker or track does not hold the text back: the event goes out with
            // `who` or `publication` empty. The local participant is checked first, because it is
            // not in the remote map.
            std::optional<Participant> who;
            std::optional<TrackPublication> publication;
            const auto& identity = t.transcribed_participant_identity();
            if (identity == LocalParticipant(local).identity()) {
              LocalParticipant lp(local);
              who = lp;
              if (auto pub = lp.get_track_publication(t.track_id())) publication = *pub;
            } else if (auto rp = get_participant_by_identity(identity)) {
              who = *rp;
              if (auto pub = rp->get_track_publication(t.track_id())) publication = *pub;
            }
            dispatch(room_event::TranscriptionReceived{
                std::move(who), std::move(publication), {t.segments().begin(), t.segments().end()}});
          },
          [&](ev::SipDTMF& e) {
            std::optional<RemoteParticipant> p;
            if (e.participant_identity) {
              // Tones without an identity are passed on with no participant, but tones naming
              // somebody unknown are dropped.
              p = get_participant_by_identity(*e.participant_identity);
              if (!p) return;
            }
            dispatch(room_event::SipDtmfReceived{e.code, e.digit, std::move(p)});
          },
          [&](ev::RpcRequest& e) { handle_rpc_request(std::move(e)); },
          [&](ev::RpcResponse& e) {
            // The hook is copied under the lock and called after its release, so it may itself
            // call set_stream_hooks without a deadlock. If the hooks are swapped in between, the
            // copy still runs once more. The other handlers that call hooks do the same.
            std::function<void(ev::RpcResponse)> hook;
            {
              std::lock_guard lock(hooks_mutex);
              hook = hooks.on_rpc_response;
            }
            if (hook) hook(std::move(e));
            else TAVIX_WARN(kTarget, "unexpected RPC response for request {}", e.response.request_id());
          },
          [&](ev::RpcAck& e) {
            std::function<void(ev::RpcAck)> hook;
            {
              std::lock_guard lock(hooks_mutex);
              hook = hooks.on_rpc_ack;
            }
            if (hook) hook(std::move(e));
            else TAVIX_WARN(kTarget, "unexpected RPC acknowledgement for request {}", e.request_id);
          },
          [&](ev::SpeakersChanged& e) { handle_speakers_changed(e.speakers); },
          [&](ev::ConnectionQuality& e) { handle_connection_quality(e.updates); },
          [&](ev::RoomUpdate& e) { handle_room_update(e.room); },
          [&](ev::RoomMoved& e) { handle_room_moved(e.moved); },
          [&](ev::Resuming& e) {
            // The event is out before the reply, so listeners have Reconnecting queued before the
            // engine gets its answer.
            if (update_connection_state(ConnectionState::Reconnecting)) dispatch(room_event::Reconnecting{});
            e.tx.reply();
          },
          [&](ev::Resumed& e) {
            // Unlike Reconnecting above, Reconnected is sent without asking whether the state
            // changed. The subscription permissions are sent again in a task of their own, because
            // sending them has to wait.
            update_connection_state(ConnectionState::Connected);
            dispatch(room_event::Reconnected{});
            e.tx.reply();
            spawn("resumed_permissions", LocalParticipant(local).send_subscription_permissions());
          },
          [&](ev::SignalResumed& e) {
            // The engine goes on with the resume once the sync state is out.
            spawn("sync_state", [](std::shared_ptr<RoomSession> self, rtc_engine::ReplySender tx) -> Task<void> {
              // self and tx are parameters, not captures: a coroutine keeps its parameters in its
              // own frame, while captures would live in the lambda object, which is gone once this
              // statement ends. The other spawned lambdas follow the same rule.
              co_await self->send_sync_state();
              // Also reached when send_sync_state gave up early or could not send, so the engine
              // is not left waiting for an answer.
              tx.reply();
            }(shared_from_this(), std::move(e.tx)));
          },
          [&](ev::Restarting& e) {
            // The remote participants are taken out before the reply, so the join answer that
            // arrives with SignalRestarted meets an empty map.
            handle_restarting();
            e.tx.reply();
          },
          [&](ev::SignalRestarted& e) {
            handle_signal_restarted(e.join_response);
            e.tx.reply();
          },
          [&](ev::Restarted& e) {
            // The reply comes first here, so the engine does not wait while the data track
            // managers are told and the republishing is queued.
            e.tx.reply();
            handle_restarted();
          },
          [&](ev::Disconnected& e) { handle_disconnected(e.reason); },
          [&](ev::LocalTrackSubscribed& e) { handle_local_track_subscribed(e.track_sid); },
          [&](ev::DataStreamHeader& e) {
            // A header shows by its topic whether it belongs to an RPC. Chunks and trailers carry
            // no topic, so for them the handlers below ask by stream id.
            const bool rpc = is_rpc_stream_topic(e.header.topic());
            decltype(hooks.on_header) hook;
            {
              std::lock_guard lock(hooks_mutex);
              hook = hooks.on_header;
            }
            // Runs before the dispatch, which moves the header and the identity away. RPC streams
            // reach the hook as well but are kept from the listeners.
            if (hook) hook(e.header, e.participant_identity, e.encryption_type);
            if (auto p = get_participant_by_identity(e.participant_identity))
              update_data_encryption(shared_from_this(), *p, e.encryption_type);
            if (!rpc)
              dispatch(room_event::StreamHeaderReceived{std::move(e.header), std::move(e.participant_identity)});
          },
          [&](ev::DataStreamChunk& e) {
            // Both hooks are copied under one lock, so they come from the same set even if
            // set_stream_hooks runs meanwhile.
            decltype(hooks.on_chunk) hook;
            decltype(hooks.is_rpc_stream) is_rpc;
            {
              std::lock_guard lock(hooks_mutex);
              hook = hooks.on_chunk;
              is_rpc = hooks.is_rpc_stream;
            }
            // Without an is_rpc_stream hook a stream counts as an ordinary one and its chunks go
            // to the listeners.
            const bool rpc = is_rpc && is_rpc(e.chunk.stream_id());
            if (hook) hook(e.chunk, e.participant_identity, e.encryption_type);
            if (!rpc) dispatch(room_event::StreamChunkReceived{std::move(e.chunk), std::move(e.participant_identity)});
          },
          [&](ev::DataStreamTrailer& e) {
            decltype(hooks.on_trailer) hook;
            decltype(hooks.is_rpc_stream) is_rpc;
            {
              std::lock_guard lock(hooks_mutex);
              hook = hooks.on_trailer;
              is_rpc = hooks.is_rpc_stream;
            }
            // Asked first: the trailer closes the stream.
            const bool rpc = is_rpc && is_rpc(e.trailer.stream_id());
            if (hook) hook(e.trailer, e.participant_identity);
            if (!rpc)
              dispatch(room_event::StreamTrailerReceived{std::move(e.trailer), std::move(e.participant_identity)});
          },
          [&](ev::DataChannelBufferedAmountLowThresholdChanged& e) {
            std::unique_lock lock(info_mutex);
            (e.kind == DataPacketKind::Lossy ? info.lossy_dc_threshold : info.reliable_dc_threshold) = e.threshold;
            dispatch(room_event::DataChannelLowThresholdChanged{e.kind, e.threshold});
          },
          [&](ev::RefreshToken& e) { handle_refresh_token(e.token); },
          [&](ev::TrackMuted& e) { handle_track_muted(e.sid, e.muted); },
          [&](ev::SubscribedQualityUpdate& e) { handle_subscribed_quality_update(e.update); },
          [&](ev::PublisherAnswerApplied&) { reassert_publishing_layers(); },
          [&](ev::LocalDataTrackInput& e) {
            if (local_data_tracks) local_data_tracks->handle_input(std::move(e.input));
          },
          [&](ev::RemoteDataTrackInput& e) {
            if (remote_data_tracks) remote_data_tracks->handle_input(std::move(e.input));
          },
      },
      event);
}

// Applies the infos in the order given. An info belongs to the local participant, to a remote one
// that left, to a newcomer or to one already known, and that decides its path. Newcomers are
// announced by ParticipantConnected; the local and the known ones are gathered into a single
// ParticipantsUpdated at the end, which is left out when there are none.
void RoomSession::handle_participant_update(const std::vector<livekit::ParticipantInfo>& infos) {
  auto self = shared_from_this();
  std::vector<Participant> updated;
  LocalParticipant lp(local);
  for (const auto& info : infos) {
    if (!valid_sid(info.sid(), "PA_")) {
      TAVIX_WARN(kTarget, "participant update with an unusable sid skipped");
      continue;
    }
    // Either match is enough: the local participant may have been given a new sid, and its
    // identity then still tells that the info is its own and not a newcomer's.
    if (info.sid() == lp.sid() || info.identity() == lp.identity()) {
      apply_participant_info(self, lp, info);
      updated.emplace_back(lp);
      continue;
    }
    // The same identity under a new sid is somebody who joined again. The old entry has to leave
    // first: with PA_1 in the map and PA_2 arriving, create_participant would otherwise replace
    // PA_1 without its tracks being unpublished or a ParticipantDisconnected sent.
    if (auto known = get_participant_by_identity(info.identity()); known && known->sid() != info.sid())
      handle_participant_disconnect(*known);
    auto found = get_participant_by_sid(info.sid());
    if (info.state() == livekit::ParticipantInfo_State_DISCONNECTED) {
      if (found) {
        // The last info is applied before the removal, so the handle in ParticipantDisconnected
        // shows the final state. A departure of somebody unknown is passed over.
        remote_update_info(self, *found, info);
        handle_participant_disconnect(*found);
      }
      continue;
    }
    if (!found) {
      auto p = create_participant(info);
      // Sent before remote_update_info, so listeners know the participant before events that the
      // update may cause about it.
      dispatch(room_event::ParticipantConnected{p});
      // A newcomer can be Active from the start. The check for a change to Active further down
      // does not see it in this round, so it is announced here.
      if (p.state() == ParticipantState::Active) dispatch(room_event::ParticipantActive{p});
      remote_update_info(self, p, info);
      continue;
    }
    // Read before the update overwrites it, so ParticipantActive marks the change to Active and is
    // not repeated with later updates.
    const bool was_active = found->state() == ParticipantState::Active;
    remote_update_info(self, *found, info);
    if (!was_active && found->state() == ParticipantState::Active) dispatch(room_event::ParticipantActive{*found});
    updated.emplace_back(*found);
  }
  if (!updated.empty()) dispatch(room_event::ParticipantsUpdated{std::move(updated)});
}

// When ParticipantDisconnected goes out, the tracks are unpublished and the map no longer lists
// the participant, so a listener that looks at the room finds it already gone.
void RoomSession::handle_participant_disconnect(const RemoteParticipant& participant) {
  auto self = shared_from_this();
  for (const auto& [sid, _] : participant.track_publications()) remote_unpublish_track(self, participant, sid);
  {
    std::unique_lock lock(participants_mutex);
    auto it = remote.find(participant.identity());
    // The identity may belong to a newer participant by now, so the entry is erased just when it
    // is this very one.
    if (it != remote.end() && it->second.same(participant)) remote.erase(it);
  }
  // Calls waiting on the participant fail at once instead of at their limit.
  if (streams) streams->rpc().participant_disconnected(participant.identity());
  dispatch(room_event::ParticipantDisconnected{participant});
}

namespace {
// The rest of a remote media track's arrival once its track sid is known.
Task<void> add_named_media_track(std::shared_ptr<RoomSession> session, std::string participant_sid,
                                 std::string stream_part, std::string track_id, ev::MediaTrack e) {
  // A warning and no more: valid_sid below decides whether the track is dropped.
  if (track_id.compare(0, 2, "TR") != 0)
    TAVIX_WARN(kTarget, "track_id does not start with TR after resolution: track_id={}, stream_id={}", track_id,
               stream_part);
  if (!valid_sid(participant_sid, "PA_")) {
    TAVIX_WARN(kTarget, "received a media track whose stream id names no participant: \"{}|{}\"", participant_sid,
               stream_part);
    co_return;
  }
  if (!valid_sid(track_id, "TR_")) {
    TAVIX_ERROR(kTarget, "dropping remote track due to invalid TrackSid: track_id={}, stream_id={}, err=\"{}\"",
                track_id, stream_part, track_id);
    co_return;
  }
  // Looked up when the task runs, not when the media arrived. Somebody who left in the meantime,
  // or whose info has not come yet, is not found and the track is dropped.
  auto p = session->get_participant_by_sid(participant_sid);
  if (!p) {
    TAVIX_ERROR(kTarget, "received track from an unknown participant: ParticipantSid(\"{}\")", participant_sid);
    co_return;
  }
  co_await add_subscribed_media_track(session, *p, std::move(track_id), std::move(e.track), std::move(e.transceiver));
}

// In single-connection mode the stream names no track: the server's answer
// names the track of each section, which the engine's strand holds.
Task<void> add_media_track_by_mid(std::shared_ptr<RoomSession> session, std::shared_ptr<rtc_engine::RtcSession> s,
                                  std::string participant_sid, std::string stream_part, ev::MediaTrack e) {
  // Starting value for when the transceiver has no mid or the mid can't be resolved; a resolved id
  // replaces it.
  std::string track_id = e.track.id();
  if (auto mid = e.transceiver.mid()) {
    if (auto resolved = co_await s->track_id_for_mid(*mid)) {
      TAVIX_DEBUG(kTarget, "resolved track_id from mid: mid={}, track_id={}", *mid, *resolved);
      track_id = *resolved;
    } else {
      // Not the end yet: the track's own id is tried, and add_named_media_track drops the track if
      // that is no valid sid.
      TAVIX_WARN(kTarget, "could not resolve track_id for mid={}, using track.id()={}", *mid, track_id);
    }
  }
  co_await add_named_media_track(std::move(session), std::move(participant_sid), std::move(stream_part),
                                 std::move(track_id), std::move(e));
}
}  // namespace

// Sorts out which participant and which track the media belongs to, then leaves the rest to a
// task, because adding the track has to wait and the room task should not.
void RoomSession::handle_media_track(ev::MediaTrack e) {
  // The stream id is "<participant sid>|<track sid>".
  const auto id = e.stream.id();
  const auto bar = id.find('|');
  // Exactly one bar is accepted. "PA_1|TR_2" splits into PA_1 and TR_2, while "PA_1" and
  // "PA_1|TR_2|x" are dropped.
  if (bar == std::string::npos || id.find('|', bar + 1) != std::string::npos) {
    TAVIX_DEBUG(kTarget, "received track with an invalid track_id: \"{}\"", id);
    return;
  }
  std::string participant_sid = id.substr(0, bar);
  std::string stream_part = id.substr(bar + 1);
  // The engine may have no session at this moment; the plain path below then applies.
  if (auto s = engine.session(); s && s->single_pc_mode()) {
    spawn("add_subscribed_media_track",
          add_media_track_by_mid(shared_from_this(), std::move(s), std::move(participant_sid), std::move(stream_part),
                                 std::move(e)));
    return;
  }
  std::string track_id = e.track.id();
  // The stream's own naming wins when it looks like a track sid: "PA_1|TR_2" gives TR_2, whereas
  // "PA_1|camera" leaves the id the media track brought along.
  if (stream_part.size() >= 2 && stream_part.compare(0, 2, "TR") == 0) track_id = stream_part;
  spawn("add_subscribed_media_track", add_named_media_track(shared_from_this(), std::move(participant_sid),
                                                            std::move(stream_part), std::move(track_id), std::move(e)));
}

void RoomSession::handle_data_packet(ev::Data e) {
  // Only the sender the server stamped on the packet counts.
  std::optional<RemoteParticipant> sender;
  // The identity is tried first and the sid if that finds nobody. Data from a sender not in the
  // map is still delivered, with the sender left empty.
  if (e.participant_identity) sender = get_participant_by_identity(*e.participant_identity);
  if (!sender && e.participant_sid) sender = get_participant_by_sid(*e.participant_sid);
  if (sender) update_data_encryption(shared_from_this(), *sender, e.encryption_type);
  // Shared and const, so an event passed to several listeners refers to one copy of the bytes,
  // which may be large.
  auto payload = std::make_shared<const std::string>(std::move(e.payload));
  dispatch(room_event::DataReceived{std::move(payload), std::move(e.topic), e.kind, std::move(sender)});
}

// Takes a list of changes: a participant listed as not active has its flag and level updated but
// is left out of the event. Participants who are not listed keep what they had.
void RoomSession::handle_speakers_changed(const std::vector<livekit::SpeakerInfo>& speakers) {
  std::vector<std::pair<float, Participant>> active;
  LocalParticipant lp(local);
  for (const auto& s : speakers) {
    std::shared_ptr<ParticipantInner> inner;
    std::optional<Participant> who;
    if (s.sid() == lp.sid()) {
      inner = local;
      who = lp;
    } else if (auto rp = get_participant_by_sid(s.sid())) {
      inner = rp->inner();
      who = *rp;
    }
    // A sid that fits neither the local participant nor a known remote one is skipped, and the
    // rest of the list still counts.
    if (!inner) continue;
    {
      std::unique_lock lock(inner->mutex);
      inner->audio_level = s.level();
      inner->speaking = s.active();
    }
    if (s.active()) active.emplace_back(s.level(), *who);
  }
  // Quietest first; a level that is not a number goes first.
  std::stable_sort(active.begin(), active.end(), [](const auto& a, const auto& b) {
    // NaN compares false with every number, which would break the strict weak ordering that
    // std::stable_sort requires. Here NaNs are equal to one another and smaller than every number,
    // so 0.5, NaN, 0.1 is sorted to NaN, 0.1, 0.5.
    if (std::isnan(a.first)) return !std::isnan(b.first);
    if (std::isnan(b.first)) return false;
    return a.first < b.first;
  });
  std::vector<Participant> list;
  for (auto& [_, p] : active) list.push_back(std::move(p));
  {
    std::lock_guard lock(speakers_mutex);
    // Stored before the event goes out and copied, since the event takes the list itself. A
    // listener reading the stored speakers finds the new ones.
    active_speakers = list;
  }
  dispatch(room_event::ActiveSpeakersChanged{std::move(list)});
}

void RoomSession::handle_connection_quality(const std::vector<livekit::ConnectionQualityInfo>& updates) {
  LocalParticipant lp(local);
  for (const auto& u : updates) {
    std::optional<Participant> who;
    if (u.participant_sid() == lp.sid()) who = lp;
    else if (auto rp = get_participant_by_sid(u.participant_sid())) who = *rp;
    if (!who) continue;
    auto quality = ConnectionQuality::Poor;
    switch (u.quality()) {
      case livekit::EXCELLENT: quality = ConnectionQuality::Excellent; break;
      case livekit::GOOD: quality = ConnectionQuality::Good; break;
      case livekit::LOST: quality = ConnectionQuality::Lost; break;
      // Covers the server's POOR as well as a value this build does not know.
      default: quality = ConnectionQuality::Poor; break;
    }
    // Both kinds of participant expose their inner state, so the quality is written the same way
    // for local and remote, and before the event that reports it.
    auto inner = std::visit([](const auto& p) { return p.inner(); }, *who);
    {
      std::unique_lock lock(inner->mutex);
      inner->quality = quality;
    }
    dispatch(room_event::ConnectionQualityChanged{quality, std::move(*who)});
  }
}

void RoomSession::handle_track_muted(const std::string& sid, bool muted) {
  // The server asks this client to mute (or unmute) one of its own tracks.
  if (!valid_sid(sid, "TR_")) {
    TAVIX_WARN(kTarget, "Invalid track sid in mute request: {}", sid);
    return;
  }
  auto pub = LocalParticipant(local).get_track_publication(sid);
  if (!pub) {
    TAVIX_WARN(kTarget, "Track not found in mute request: {}", sid);
    return;
  }
  if (muted) {
    // A mute is carried out at once, whereas an unmute is refused below.
    pub->mute();
    return;
  }
  auto track = pub->track();
  // With no track, or one that is not muted here, there is nothing to refuse.
  if (!track || !track->is_muted()) return;
  // Only this client's user opens a muted track: a server must not turn on
  // a microphone (or a camera) behind the user's back, and the mute state
  // the pages show stays true. The server is told again that it stays muted.
  TAVIX_WARN(kTarget, "server asked to unmute local track {}; refused, it stays muted until unmuted here",
             logging::neutralize(sid));
  // The sid goes in by value: the reference points into the engine event, which is gone by the
  // time the task gets past its first wait.
  spawn("mute_track", [](rtc_engine::RtcEngine e, std::string track_sid) -> Task<void> {
    auto r = co_await e.mute_track(track_sid, true);
    if (!r) TAVIX_WARN(kTarget, "could not tell the server the track stays muted: {}", r.error().display());
  }(engine, sid));
}

namespace {
// Text for the log, such as "Low=true, Medium=false"; an empty list gives an empty string.
std::string qualities_text(const google::protobuf::RepeatedPtrField<livekit::SubscribedQuality>& qualities) {
  std::string out;
  for (const auto& q : qualities) {
    if (!out.empty()) out += ", ";
    out += video_quality_name(q.quality()) + "=" + (q.enabled() ? "true" : "false");
  }
  return out;
}
}  // namespace

// Finds the local video track the update is about, picks the quality list for the codec it is
// published with and hands that to the track. Updates for unknown or non-video tracks change
// nothing.
void RoomSession::handle_subscribed_quality_update(const livekit::SubscribedQualityUpdate& update) {
  // Without dynacast every layer stays on, whatever the subscribers want.
  if (!options.dynacast) return;
  const auto& sid = update.track_sid();
  if (!valid_sid(sid, "TR_")) {
    TAVIX_WARN(kTarget, "dynacast: invalid track sid in subscribed quality update: {}", sid);
    return;
  }
  auto pub = LocalParticipant(local).get_track_publication(sid);
  if (!pub) {
    TAVIX_WARN(kTarget, "dynacast: local track publication not found for sid {}", sid);
    return;
  }
  auto track = pub->track();
  if (!track || track->kind() != MediaKind::Video) {
    TAVIX_DEBUG(kTarget, "dynacast: track {} is not a local video track, ignoring quality update", sid);
    return;
  }
  // Points into the update, which outlives this call, so the list is not copied. It starts with
  // the list that names no codec and moves to a codec's own list when there are such.
  const google::protobuf::RepeatedPtrField<livekit::SubscribedQuality>* chosen = &update.subscribed_qualities();
  if (!update.subscribed_codecs().empty()) {
    const std::string codec(video_codec_name(pub->publish_options().video_codec));
    std::string list;
    for (const auto& c : update.subscribed_codecs()) {
      if (!list.empty()) list += "; ";
      list += c.codec() + ":[" + qualities_text(c.qualities()) + "]";
    }
    TAVIX_INFO(kTarget, "dynacast: SFU quality update for {}: subscribed_codecs=\"{}\", looking for codec '{}'", sid,
               list, codec);
    chosen = nullptr;
    for (const auto& c : update.subscribed_codecs()) {
      // Lowered before the comparison, so "VP8" matches "vp8". The name from video_codec_name has
      // to be in lower case for this to work.
      std::string name = c.codec();
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (name == codec) {
        chosen = &c.qualities();
        break;
      }
    }
    if (!chosen) {
      TAVIX_WARN(kTarget, "dynacast: codec '{}' not found in subscribed_codecs, falling back to first", codec);
      // Index 0 exists, because this branch is entered only with a list that is not empty.
      chosen = &update.subscribed_codecs(0).qualities();
    }
  } else {
    TAVIX_INFO(kTarget, "dynacast: SFU quality update for {} (legacy): [{}]", sid,
               qualities_text(update.subscribed_qualities()));
  }
  std::vector<SubscribedQuality> qualities;
  for (const auto& q : *chosen) {
    // A value outside the four is no layer a rid can name.
    const int v = q.quality();
    // A 7 sent by the server becomes Off with its enabled flag kept. Casting it unchecked would
    // give a VideoQuality that no code expects.
    qualities.push_back({v >= 0 && v <= 3 ? static_cast<VideoQuality>(v) : VideoQuality::Off, q.enabled()});
  }
  if (auto set = track->set_publishing_layers(qualities); !set)
    TAVIX_ERROR(kTarget, "dynacast: failed to set publishing layers for {}: {}", sid, set.error().display());
}

// Runs when an answer for the publishing connection has been applied and has the local video
// tracks set their layers again. A failure on one track is logged and the loop goes on with the
// next.
void RoomSession::reassert_publishing_layers() {
  if (!options.dynacast) return;
  for (const auto& [sid, pub] : LocalParticipant(local).track_publications()) {
    auto track = pub.track();
    if (!track || track->kind() != MediaKind::Video) continue;
    if (auto set = track->reassert_publishing_layers(); !set)
      TAVIX_ERROR(kTarget, "dynacast: failed to set publishing layers again for {}: {}", sid, set.error().display());
  }
}

void RoomSession::handle_local_track_subscribed(const std::string& sid) {
  if (!valid_sid(sid, "TR_")) return;
  auto pub = LocalParticipant(local).get_track_publication(sid);
  if (!pub) {
    TAVIX_WARN(kTarget, "local track subscribed for an unknown publication {}", sid);
    return;
  }
  // A publication that has lost its track raises no event, as there would be nothing to put in it.
  if (auto track = pub->track()) dispatch(room_event::LocalTrackSubscribed{*track});
}

void RoomSession::handle_rpc_request(ev::RpcRequest request) {
  // Without a caller there is nobody to send an acknowledgement or a refusal to.
  if (!request.caller_identity) {
    TAVIX_WARN(kTarget, "Received RPC request with null caller identity");
    return;
  }
  std::function<void(ev::RpcRequest)> hook;
  {
    std::lock_guard lock(hooks_mutex);
    hook = hooks.on_rpc_request;
  }
  // start_streams installs this hook before the room task starts. The refusal below is for a set
  // of hooks given to set_stream_hooks that leaves it out.
  if (hook) {
    hook(std::move(request));
    return;
  }
  // No method is registered here: acknowledge, then refuse, so the caller
  // does not wait out its time limit.
  auto caller = *request.caller_identity;
  auto id = request.request.id();
  // Worked out here because the task receives plain copies and not the request. A request of
  // version 2 is refused as a version mismatch, one of version 1 as an unsupported method.
  const bool wrong_version = request.request.version() != 1;
  spawn("rpc_refusal",
        [](std::shared_ptr<RoomSession> self, std::string caller_id, std::string request_id,
           bool version_mismatch) -> Task<void> {
          livekit::DataPacket ack;
          ack.set_kind(livekit::DataPacket_Kind_RELIABLE);
          ack.add_destination_identities(caller_id);
          ack.mutable_rpc_ack()->set_request_id(request_id);
          (void)co_await self->engine.publish_data(std::move(ack), DataPacketKind::Reliable);
          // Built once the acknowledgement has been awaited, so the caller gets the two in order.
          // It is sent even if the acknowledgement failed.
          livekit::DataPacket response;
          response.set_kind(livekit::DataPacket_Kind_RELIABLE);
          response.add_destination_identities(caller_id);
          auto* r = response.mutable_rpc_response();
          r->set_request_id(request_id);
          r->mutable_error()->set_code(version_mismatch ? 1404 : 1400);
          r->mutable_error()->set_message(version_mismatch ? "Unsupported RPC version"
                                                           : "Method not supported at destination");
          (void)co_await self->engine.publish_data(std::move(response), DataPacketKind::Reliable);
        }(shared_from_this(), std::move(caller), std::move(id), wrong_version));
}

void RoomSession::handle_disconnected(DisconnectReason reason) {
  // Disconnected goes out just when the state really changed, so a repeated notice from the engine
  // does not reach listeners twice.
  if (update_connection_state(ConnectionState::Disconnected)) dispatch(room_event::Disconnected{reason});
  TAVIX_INFO(kTarget, "disconnected from room with reason: {}", rtc_engine::disconnect_reason_name(reason));
  // Room::close passes this reason, so the teardown is already under way then. For other reasons
  // the room has to start it itself.
  if (reason == livekit::CLIENT_INITIATED) return;
  // Must be a task of its own: close() joins the room task, and this handler runs inside the room
  // task, so waiting for it here would wait for itself. If a close is running already, this one
  // ends with AlreadyClosed and the result is ignored.
  spawn("room_close", [](std::shared_ptr<RoomSession> self, DisconnectReason r) -> Task<void> {
    (void)co_await self->close(r);
  }(shared_from_this(), reason));
}

void RoomSession::handle_restarting() {
  // Copied first, because handle_participant_disconnect locks participants_mutex exclusively and
  // erases from the map. Calling it while walking the map under the shared lock would deadlock.
  std::vector<RemoteParticipant> copy;
  {
    std::shared_lock lock(participants_mutex);
    for (const auto& [_, p] : remote) copy.push_back(p);
  }
  for (const auto& p : copy) handle_participant_disconnect(p);
  // Comes after the departures, so listeners see the participants leave first. Nothing is sent if
  // a Resuming has already set this state.
  if (update_connection_state(ConnectionState::Reconnecting)) dispatch(room_event::Reconnecting{});
}

void RoomSession::handle_signal_restarted(const livekit::JoinResponse& join) {
  auto self = shared_from_this();
  if (join.has_participant()) {
    {
      std::unique_lock lock(local->mutex);
      local->info_version = 0;  // the new session numbers its infos afresh
    }
    apply_participant_info(self, LocalParticipant(local), join.participant());
  }
  // handle_restarting emptied the map, so the participants listed here are treated as newcomers
  // and announced again with ParticipantConnected.
  handle_participant_update({join.other_participants().begin(), join.other_participants().end()});
  if (join.has_room()) handle_room_update(join.room());
}

void RoomSession::handle_restarted() {
  if (local_data_tracks) local_data_tracks->handle_input(rtc_engine::data_track::Restarted{});
  if (remote_data_tracks) remote_data_tracks->handle_input(rtc_engine::data_track::Restarted{});
  // A copy taken now, because on_reconnected_task removes the old entries from the publications
  // map while it works through them.
  std::vector<LocalTrackPublication> publications;
  for (auto& [_, pub] : LocalParticipant(local).track_publications()) publications.push_back(pub);
  spawn("on_reconnected", [](std::shared_ptr<RoomSession> self, std::vector<LocalTrackPublication> pubs) -> Task<void> {
    co_await self->on_reconnected_task(std::move(pubs));
  }(shared_from_this(), std::move(publications)));
}

// Passed on to the listeners and not stored in the session; whoever keeps the token has to take it
// from the event.
void RoomSession::handle_refresh_token(const std::string& token) { dispatch(room_event::TokenRefreshed{token}); }

// Brings the token, the local participant, the others and the room info up to date in that order,
// and announces the move last, so a listener reacting to RoomMoved finds the new room's state.
void RoomSession::handle_room_moved(const livekit::RoomMovedResponse& moved) {
  handle_refresh_token(moved.token());
  if (moved.has_participant()) {
    LocalParticipant lp(local);
    {
      std::unique_lock lock(local->mutex);
      local->info_version = 0;  // the new room numbers its infos afresh
    }
    apply_participant_info(shared_from_this(), lp, moved.participant());
    dispatch(room_event::ParticipantsUpdated{{Participant(lp)}});
  }
  handle_participant_update({moved.other_participants().begin(), moved.other_participants().end()});
  if (moved.has_room()) handle_room_update(moved.room());
  // Must come after handle_room_update has returned, since that takes the same mutex exclusively
  // and would deadlock under this lock.
  std::shared_lock lock(info_mutex);
  dispatch(room_event::RoomMoved{info});
}

// ---- resync, restart and close -----------------------------------------------------------------

Task<void> RoomSession::send_sync_state() {
  // Tells the server, after the signal connection was resumed, what this client still has: the
  // session descriptions, the subscriptions that depart from the default, the published tracks and
  // the data channels' state. If a required description is missing it returns without sending, and
  // the resume goes on regardless.
  auto s = engine.session();
  if (!s) co_return;
  auto parts = co_await s->sync_state_parts();
  livekit::SignalRequest req;
  auto* sync = req.mutable_sync_state();
  if (parts.single_pc) {
    // The one connection's offer is ours and the answer the server's.
    if (!parts.publisher_offer) {
      TAVIX_WARN(kTarget, "skipping sendSyncState, no publisher offer");
      co_return;
    }
    *sync->mutable_offer() = std::move(*parts.publisher_offer);
    // Optional in this mode, unlike the offer, while with two connections both descriptions are
    // needed.
    if (parts.publisher_answer) *sync->mutable_answer() = std::move(*parts.publisher_answer);
  } else {
    if (!parts.has_subscriber) {
      TAVIX_WARN(kTarget, "skipping sendSyncState, no subscriber");
      co_return;
    }
    if (!parts.answer) {
      TAVIX_WARN(kTarget, "skipping sendSyncState, no subscriber answer");
      co_return;
    }
    if (!parts.offer) {
      TAVIX_WARN(kTarget, "skipping sendSyncState, no subscriber offer");
      co_return;
    }
    *sync->mutable_answer() = std::move(*parts.answer);
    *sync->mutable_offer() = std::move(*parts.offer);
  }
  auto* sub = sync->mutable_subscription();
  // The list names the exceptions to the default. With auto_subscribe on, subscribe is false and
  // the list holds the tracks this client does not want; with it off, subscribe is true and the
  // list holds those it does want. Tracks that follow the default are left out.
  sub->set_subscribe(!options.auto_subscribe);
  {
    std::shared_lock lock(participants_mutex);
    for (const auto& [_, p] : remote)
      for (const auto& [sid, pub] : p.track_publications())
        if (pub.is_desired() != options.auto_subscribe) sub->add_track_sids(sid);
  }
  for (const auto& [_, pub] : LocalParticipant(local).track_publications()) {
    auto track = pub.track();
    // A publication without a track has no media to tell the server about.
    if (!track) continue;
    auto* t = sync->add_publish_tracks();
    t->set_cid(track->rtc_track().id());
    *t->mutable_track() = pub.info();
  }
  for (auto& dc : parts.data_channels) *sync->add_data_channels() = std::move(dc);
  for (auto& st : parts.receive_states) *sync->add_datachannel_receive_states() = std::move(st);
  if (local_data_tracks) {
    for (const auto& t : local_data_tracks->published()) {
      auto* info = sync->add_publish_data_tracks()->mutable_info();
      info->set_pub_handle(t.handle);
      info->set_sid(t.sid);
      info->set_name(t.name);
      info->set_encryption(t.encrypted ? livekit::Encryption_Type_GCM : livekit::Encryption_Type_NONE);
    }
  }
  TAVIX_DEBUG(kTarget, "sending sync state: {} subscriptions, {} publications, {} receive states",
              sub->track_sids_size(), sync->publish_tracks_size(), sync->datachannel_receive_states_size());
  auto sent = co_await engine.send_request(std::move(req));
  // A failure is logged and goes no further, so the caller still sends its reply to the engine.
  if (!sent) TAVIX_WARN(kTarget, "sync state not sent: {}", sent.error().display());
}

// Puts back what the new session does not know: first the tracks, one after another, then the
// subscription permissions, then the name and metadata. Connected and Reconnected come at the end,
// so listeners hear LocalTrackRepublished for the tracks before Reconnected.
Task<void> RoomSession::on_reconnected_task(std::vector<LocalTrackPublication> publications) {
  LocalParticipant lp(local);
  for (auto& old : publications) {
    auto track = old.track();
    if (!track) continue;
    // Kept for LocalTrackRepublished, where it lets listeners match the new publication to the old
    // one.
    const auto previous_sid = old.sid();
    {
      // The old publication belonged to the gone session; the track gets a new one.
      std::unique_lock lock(local->publications_mutex);
      local->local_publications.erase(previous_sid);
    }
    {
      std::lock_guard lock(track->inner()->mutex);
      // Lets go of the transceiver from the replaced connection, so it isn't used while
      // publish_track sets the track up on the new one.
      track->inner()->transceiver.reset();
    }
    // Published with the options of the old publication. If this fails the track stays
    // unpublished, because its old entry has already been erased.
    auto republished = co_await lp.publish_track(*track, old.publish_options());
    if (republished) {
      dispatch(room_event::LocalTrackRepublished{previous_sid, *republished, *track, lp});
    } else {
      TAVIX_ERROR(kTarget, "failed to republish track {} after rtc_engine restarted: {}", track->name(),
                  republished.error().display());
    }
  }
  co_await lp.send_subscription_permissions();
  // The new session began from the token: what this participant had asked
  // for (read now, so a change made meanwhile is the one kept) goes again.
  std::optional<std::string> name, metadata;
  {
    // The lock ends with this block, before the next co_await: a mutex must not be held across a
    // suspension, since the coroutine could resume on another thread.
    std::shared_lock lock(local->mutex);
    name = local->requested_name;
    metadata = local->requested_metadata;
  }
  // If neither was asked for, the values from the token stand and no request is sent.
  if (name || metadata) {
    // Named before the wait: this compiler destroys a temporary made inside
    // a co_await expression twice.
    std::string restore_name = name ? *name : lp.name();
    // The request carries both values, so the one that was not asked for is filled with the
    // current one. If a name was requested but no metadata, the requested name goes out with the
    // metadata the participant has now.
    std::string restore_metadata = metadata ? *metadata : lp.metadata();
    auto restoring = update_local_identity(local, std::move(restore_name), std::move(restore_metadata));
    auto restored = co_await std::move(restoring);
    if (!restored)
      TAVIX_WARN(kTarget, "name and metadata not restored after rtc_engine restarted: {}", restored.error().display());
  }
  // Reached even if a track or the name could not be restored: such failures are logged and do not
  // leave the room in Reconnecting.
  update_connection_state(ConnectionState::Connected);
  dispatch(room_event::Reconnected{});
}

Task<RoomResult<>> RoomSession::close(DisconnectReason reason) {
  // exchange lets exactly one caller through, even with several at once. The others get
  // AlreadyClosed right away and do not wait for the teardown to finish.
  if (closed.exchange(true)) co_return tavix::unexpected(RoomModelError::already_closed());
  // The tracks go off the air while the room is still connected.
  LocalParticipant lp(local);
  // Results are ignored, so a track that can't be unpublished does not stop the teardown.
  for (const auto& [sid, _] : lp.track_publications()) (void)co_await lp.unpublish_track(sid);
  co_await engine.close(reason);
  // The engine's Disconnected is the last event; the room task ends after it.
  if (engine_events) engine_events->close();
  // After this no engine event is handled any more, so the managers and streams below can be shut
  // down without a handler using them.
  co_await room_task.join();
  // The forwarding tasks tell their managers to shut down: every reader
  // ends and a publish still waiting fails as Disconnected.
  data_tracks_close.cancel();
  // Null when start_data_tracks was not run; there is then no task to wait for.
  if (local_data_tracks) co_await local_data_track_task.join();
  if (remote_data_tracks) co_await remote_data_track_task.join();
  if (streams) streams->close();
  e2ee.cleanup();
  // Last, so that events raised by the steps above still reach the listeners before their channels
  // close.
  dispatcher.clear();
  co_return RoomResult<>{};
}

Task<void> RoomSession::room_task_loop(std::shared_ptr<rtc_engine::EngineEventChannel> events) {
  // From here on the loop reaches the session through `weak` alone. A strong reference held while
  // waiting for an event would keep a session alive that nobody uses any more.
  std::weak_ptr<RoomSession> weak = weak_from_this();
  for (;;) {
    auto item = co_await events->receive();
    // No item means the channel is closed, which close() does once the engine is down.
    if (!item) break;
    auto self = weak.lock();
    if (!self) break;
    // self keeps the session alive while the event is handled and is released at the end of the
    // round, before the next wait.
    self->on_engine_event(std::move(*item));
  }
  TAVIX_DEBUG(kTarget, "room_task closed");
}

// ---- the handle ------------------------------------------------------------------------------

Task<RoomResult<Room::Connected>> Room::connect(Executor ex, std::string url, std::string token, RoomOptions options) {
  // What the join depends on, the keys included, goes into these options, as the engine gets them
  // before the session exists.
  rtc_engine::EngineOptions eo;
  eo.rtc_config = options.rtc_config;
  eo.join_retries = options.join_retries;
  eo.signal.auto_subscribe = options.auto_subscribe;
  eo.signal.adaptive_stream = options.adaptive_stream;
  eo.signal.connect_timeout = options.connect_timeout;
  eo.signal.single_peer_connection = options.single_pc_mode;
  eo.signal.sdk = options.sdk_options.sdk;
  eo.signal.sdk_version = options.sdk_options.sdk_version;
  // Data packets are encrypted only when `encryption` was given; media with
  // either.
  const bool data_encryption = options.encryption.has_value();
  // `encryption` wins when both are given. With `e2ee` alone the media keys come from it and
  // data_encryption stays false.
  auto encryption_options = options.encryption ? options.encryption : options.e2ee;
  room::E2eeManager e2ee(encryption_options, data_encryption);
  // Without encryption there is no key provider and eo.e2ee is left as it was.
  if (auto keys = e2ee.key_provider())
    eo.e2ee = std::make_shared<rtc_engine::KeyProviderDataEncryption>(keys->handle().deref().provider(),
                                                                      e2ee.data_encryption_enabled());
  // Kept for start_data_tracks, so data tracks and data packets work from the same key source.
  auto data_sealing = eo.e2ee;
  auto joined = co_await rtc_engine::RtcEngine::connect(ex, std::move(url), std::move(token), eo);
  // No session or task has been made yet, so a failed join leaves nothing here to take down.
  if (!joined) co_return tavix::unexpected(RoomModelError::from_engine(joined.error()));
  const auto& join = joined->join;
  if (auto keys = e2ee.key_provider()) {
    const auto& trailer = join.sif_trailer();
    // The trailer arrives with the join answer, so this can't be done earlier. It is in place
    // before the room task handles the first media track.
    keys->set_sif_trailer(std::span(reinterpret_cast<const uint8_t*>(trailer.data()), trailer.size()));
  }

  // The manager holds the keys; the room's copy of the options does not.
  options.encryption.reset();
  options.e2ee.reset();
  auto session = std::make_shared<RoomSession>(ex, joined->engine, options);
  session->e2ee = e2ee;
  {
    // Filled without a lock, as nobody else has the session until the tasks further down start.
    auto& info = session->info;
    const auto& room = join.room();
    // If the join answer has no usable sid, both fields stay empty and Room::sid() returns nothing
    // until a room update brings one.
    if (valid_sid(room.sid(), "RM_")) {
      info.sid = room.sid();
      session->resolved_sid = room.sid();
    }
    info.name = room.name();
    info.metadata = room.metadata();
    info.creation_time_ms = room.creation_time_ms();
    info.empty_timeout = room.empty_timeout();
    info.departure_timeout = room.departure_timeout();
    info.max_participants = room.max_participants();
    info.num_publishers = room.num_publishers();
    info.num_participants = room.num_participants();
    info.active_recording = room.active_recording();
  }
  // true marks the local participant; create_participant passes false for remote ones.
  session->local = std::make_shared<ParticipantInner>(true);
  {
    auto& l = *session->local;
    const auto& p = join.participant();
    l.sid = p.sid();
    l.identity = p.identity();
    l.name = p.name();
    l.metadata = p.metadata();
    l.attributes = {p.attributes().begin(), p.attributes().end()};
    copy_participant_facts(l, p);
    if (p.has_permission()) l.permission = p.permission();
    l.session = session;
  }
  for (const auto& info : join.other_participants()) {
    if (!valid_sid(info.sid(), "PA_")) continue;
    auto p = session->create_participant(info);
    // No listener is registered yet, so events raised while the first participants are filled in
    // go to nobody. The caller learns of them from the Connected event below.
    remote_update_info(session, p, info);
  }

  // These three must come before the room task: it needs the stream hooks and the data track
  // managers in place for its first event. start_data_tracks also reads the identity from `local`,
  // which therefore has to be set by now.
  session->start_streams();
  session->watch_encryption();
  session->start_data_tracks(std::move(data_sealing));
  // Registered before Connected is dispatched, so the receiver handed to the caller starts with
  // that event.
  auto events = session->dispatcher.register_listener();
  room_event::Connected connected;
  // The map is returned by value and kept alive by the loop, although the Room made for the call
  // is gone by then.
  for (const auto& [_, p] : Room(session).remote_participants()) {
    std::vector<RemoteTrackPublication> pubs;
    for (const auto& [sid, pub] : p.track_publications()) pubs.push_back(pub);
    connected.participants_with_tracks.emplace_back(p, std::move(pubs));
  }
  session->dispatch(std::move(connected));
  session->update_connection_state(ConnectionState::Connected);
  // Kept so that close() can close the channel and thereby end the room task.
  session->engine_events = joined->events;
  // Started last: events the engine has sent since the join wait in the channel until the model
  // they apply to is complete.
  session->room_task = rtc_engine::spawn_task(session->strand, "room_task", session->room_task_loop(joined->events));
  co_return Connected{Room(session), std::move(events)};
}

ConnectionState Room::connection_state() const {
  std::shared_lock lock(session_->info_mutex);
  return session_->info.state;
}

// Read without a lock, because `local` is set once in connect before a Room is handed out.
LocalParticipant Room::local_participant() const { return LocalParticipant(session_->local); }

// A copy made under the lock: later arrivals and departures do not show in it, and walking it
// blocks nobody.
std::map<std::string, RemoteParticipant> Room::remote_participants() const {
  std::shared_lock lock(session_->participants_mutex);
  return session_->remote;
}

std::optional<RemoteParticipant> Room::remote_participant(const std::string& identity) const {
  return session_->get_participant_by_identity(identity);
}

std::string Room::name() const {
  std::shared_lock lock(session_->info_mutex);
  return session_->info.name;
}

std::string Room::metadata() const {
  std::shared_lock lock(session_->info_mutex);
  return session_->info.metadata;
}

// Empty until the server has sent a usable room sid, and again after it sent a malformed one.
std::optional<std::string> Room::sid() const {
  std::shared_lock lock(session_->info_mutex);
  return session_->info.sid;
}

// One consistent snapshot, whereas calling the single getters one after another may mix values
// from before and after an update.
RoomInfo Room::info() const {
  std::shared_lock lock(session_->info_mutex);
  return session_->info;
}

// Connected was dispatched inside connect, so a listener added here does not get it and has to
// read the current state from the room.
RoomEventReceiver Room::subscribe() { return session_->dispatcher.register_listener(); }

Task<RoomResult<>> Room::publish_data(DataPacket packet) { return local_participant().publish_data(std::move(packet)); }

namespace {
// The transceiver of the publication with this sid, local or remote, while
// it has a track.
std::optional<std::pair<rtc::RtpTransceiver, bool>> find_transceiver(const RoomSession& session,
                                                                     const std::string& sid) {
  // The bool in the result says whose track it is, true for a local one, and so whether to ask the
  // sender or the receiver. Once a local publication has this sid the remote ones are not
  // searched, even if it has no track at the moment.
  if (auto pub = LocalParticipant(session.local).get_track_publication(sid)) {
    if (auto track = pub->track())
      if (auto t = track->transceiver()) return std::pair{*t, true};
    return std::nullopt;
  }
  // Copied so that the participants are asked without holding participants_mutex, which the update
  // handlers need.
  std::map<std::string, RemoteParticipant> remote;
  {
    std::shared_lock lock(session.participants_mutex);
    remote = session.remote;
  }
  for (const auto& [identity, participant] : remote) {
    if (auto pub = participant.get_track_publication(sid)) {
      if (auto track = pub->track())
        if (auto t = track->transceiver()) return std::pair{*t, false};
      // The publication was found but has no track or transceiver yet. The caller reports this the
      // same way as an unknown sid.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The task holds the session itself: the handle may be gone before it runs.
Task<RoomResult<rtc::StatsReport>> track_stats_of(std::shared_ptr<RoomSession> session, std::string track_sid) {
  // Looked up when the task runs, not when track_stats was called, so a track that went away in
  // between is reported as not found.
  auto found = find_transceiver(*session, track_sid);
  if (!found)
    co_return tavix::unexpected(
        RoomModelError::request(livekit::RequestResponse_Reason_NOT_FOUND, "no track with sid " + track_sid));
  const auto& [transceiver, local] = *found;
  rtc::StatsResult report;
  // A local track is measured where it is sent and a remote one where it is received.
  if (local) report = co_await transceiver.sender().get_stats();
  else report = co_await transceiver.receiver().get_stats();
  if (!report)
    co_return tavix::unexpected(RoomModelError{RoomModelError::Kind::Rtc, std::nullopt, report.error().message, {}});
  co_return std::move(*report);
}
}  // namespace

Task<RoomResult<rtc::StatsReport>> Room::track_stats(std::string track_sid) {
  return track_stats_of(session_, std::move(track_sid));
}

Task<RoomResult<>> Room::close() {
  // The task holds the session itself: this handle may be gone before it runs.
  return [](std::shared_ptr<RoomSession> s) -> Task<RoomResult<>> {
    // Runs on the strand that also carries the room task and the handlers' tasks. s stays in this
    // coroutine's frame until the close has ended, so the session can't vanish under it.
    co_return co_await run_on(s->strand, s->close(livekit::CLIENT_INITIATED));
  }(session_);
}

std::vector<RemoteDataTrack> Room::remote_data_tracks() const {
  // An empty list, not an error, when there is no manager.
  if (!session_->remote_data_tracks) return {};
  return session_->remote_data_tracks->tracks();
}

rtc_engine::RtcEngine Room::engine() const { return session_->engine; }

// Makes a manager for the data tracks in either direction, with a task that carries the manager's
// output to the engine and brings input back through a callback. close() cancels data_tracks_close
// and then joins both tasks.
void RoomSession::start_data_tracks(std::shared_ptr<rtc_engine::DataPacketEncryption> encryption) {
  namespace dt = rtc_engine::data_track;
  // The encryption object is shared by both managers: copied for the first, moved into the second,
  // so this order must stay.
  local_data_tracks = std::make_shared<LocalDataTrackManager>(ex, encryption, local->identity);
  remote_data_tracks = std::make_shared<RemoteDataTrackManager>(ex, std::move(encryption));
  // The tasks hold the managers, not the session.
  std::weak_ptr<LocalDataTrackManager> local_weak = local_data_tracks;
  std::weak_ptr<RemoteDataTrackManager> remote_weak = remote_data_tracks;
  // Needed just for the notices to listeners, and weak because the session itself holds the task
  // that uses it.
  std::weak_ptr<RoomSession> weak = weak_from_this();
  local_data_track_task = rtc_engine::spawn_task(ex, "data_track_output_task",
                                                 rtc_engine::data_track_output_task(
                                                     engine, local_data_tracks->outputs(),
                                                     [local_weak](dt::LocalInput input) {
                                                       if (auto m = local_weak.lock())
                                                         m->handle_input(std::move(input));
                                                     },
                                                     data_tracks_close));
  remote_data_track_task = rtc_engine::spawn_task(
      ex, "remote_data_track_output_task",
      rtc_engine::remote_data_track_output_task(
          engine, remote_data_tracks->outputs(),
          [remote_weak](dt::RemoteInput input) {
            if (auto m = remote_weak.lock()) m->handle_input(std::move(input));
          },
          [weak, remote_weak](dt::RemoteOutput notice) {
            // Called from a task on `ex`, not on the strand. dispatch() takes its own lock, so
            // that is allowed, but the order of these notices against other room events is not
            // fixed.
            auto self = weak.lock();
            if (!self) return;
            if (auto* published = std::get_if<dt::TrackPublished>(&notice)) {
              auto m = remote_weak.lock();
              auto track = m ? m->track(published->info.sid()) : std::nullopt;
              // Unpublished again before the notice got here: its own notice follows.
              if (track) self->dispatch(room_event::DataTrackPublished{*track});
            } else if (auto* gone = std::get_if<dt::TrackUnpublished>(&notice)) {
              // Carries the sid alone, so listeners must have kept the track from
              // DataTrackPublished if they need more.
              self->dispatch(room_event::DataTrackUnpublished{gone->track_sid});
            }
          },
          data_tracks_close));
}

std::shared_ptr<room::RoomStreams> Room::streams() const { return session_->streams; }

room::E2eeManager Room::e2ee_manager() const { return session_->e2ee; }

void RoomSession::watch_encryption() {
  std::weak_ptr<RoomSession> weak = weak_from_this();
  // The callback holds the session weakly, because the manager that stores it is a member of the
  // session and a strong capture would form a cycle.
  e2ee.set_state_changed([weak](const std::string& identity, rtc::FrameCryptionState state) {
    auto self = weak.lock();
    if (!self) return;
    LocalParticipant lp(self->local);
    // The state change comes with an identity, so the matching participant is looked up here. If
    // nobody in the room has it, no event is sent.
    if (identity == lp.identity()) {
      self->dispatch(room_event::E2eeStateChanged{lp, state});
    } else if (auto rp = self->get_participant_by_identity(identity)) {
      self->dispatch(room_event::E2eeStateChanged{*rp, state});
    }
  });
}

// Creates the stream handling and ties it to the room in both directions: streams that open become
// room events through the callbacks, and packets from the engine reach the streams through the
// hooks.
void RoomSession::start_streams() {
  std::weak_ptr<RoomSession> weak = weak_from_this();
  // The callbacks hold the session weakly, since the session owns the streams that keep them.
  room::RoomStreamsCallbacks callbacks;
  callbacks.byte_stream_opened = [weak](room::ByteStreamReader reader, std::string topic, std::string identity) {
    if (auto self = weak.lock())
      self->dispatch(room_event::ByteStreamOpened{TakeOnce(std::move(reader)), std::move(topic), std::move(identity)});
  };
  callbacks.text_stream_opened = [weak](room::TextStreamReader reader, std::string topic, std::string identity) {
    if (auto self = weak.lock())
      self->dispatch(room_event::TextStreamOpened{TakeOnce(std::move(reader)), std::move(topic), std::move(identity)});
  };
  streams = room::RoomStreams::start(ex, room::engine_publisher(engine), std::move(callbacks));
  // The hooks hold the streams weakly: the session owns them.
  std::weak_ptr<room::RoomStreams> s = streams;
  RoomStreamHooks h;
  h.on_header = [s](const livekit::DataStream_Header& header, const std::string& identity, EncryptionType type) {
    if (auto streams = s.lock()) streams->incoming().handle_header(header, identity, type);
  };
  h.on_chunk = [s](const livekit::DataStream_Chunk& chunk, const std::string& identity, EncryptionType type) {
    if (auto streams = s.lock()) streams->incoming().handle_chunk(chunk, identity, type);
  };
  h.on_trailer = [s](const livekit::DataStream_Trailer& trailer, const std::string& identity) {
    if (auto streams = s.lock()) streams->incoming().handle_trailer(trailer, identity);
  };
  h.is_rpc_stream = [s](const std::string& id) {
    auto streams = s.lock();
    // With the streams gone the answer is false, and the handlers then pass the packet to the
    // listeners as ordinary stream data.
    return streams && streams->incoming().is_rpc_stream(id);
  };
  h.on_rpc_request = [s](ev::RpcRequest request) {
    // handle_rpc_request has already stopped a request without a caller. This also stops one with
    // an empty identity, to which no answer could be addressed.
    if (!request.caller_identity || request.caller_identity->empty()) {
      TAVIX_WARN(kTarget, "Received RPC request with null caller identity");
      return;
    }
    if (auto streams = s.lock()) streams->rpc().handle_request(*request.caller_identity, std::move(request.request));
  };
  h.on_rpc_response = [s](ev::RpcResponse response) {
    if (auto streams = s.lock()) streams->rpc().handle_response(response.response);
  };
  h.on_rpc_ack = [s](ev::RpcAck ack) {
    if (auto streams = s.lock()) streams->rpc().handle_ack(ack.request_id);
  };
  // The set is built first and put in place in one step under the lock, so a handler copying
  // several hooks gets them from the same set.
  std::lock_guard lock(hooks_mutex);
  hooks = std::move(h);
}

// Replaces the whole set, the hooks from start_streams included. A hook left empty is not filled
// in from the old set: without on_rpc_request requests are refused, and without is_rpc_stream the
// chunks of RPC streams reach the listeners.
void Room::set_stream_hooks(RoomStreamHooks hooks) {
  std::lock_guard lock(session_->hooks_mutex);
  session_->hooks = std::move(hooks);
}

}  // namespace tavix::room
