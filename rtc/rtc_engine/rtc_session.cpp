#include "rtc/rtc_engine/rtc_session.hpp"

#include <nlohmann/json.hpp>

#include <random>

#include "logging/log.hpp"
#include "rtc/rtc_engine/data_channel_requests.hpp"
#include "rtc/rtc_engine/data_crypto.hpp"
#include "rtc/rtc_engine/data_ice.hpp"
#include "rtc/rtc_engine/data_track.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"
#include "rtc/rtc_engine/max_message_size.hpp"
#include "rtc/rtc_engine/publish_reply.hpp"
#include "rtc/rtc_engine/reliable_history.hpp"
#include "rtc/rtc_engine/rtc_events.hpp"
#include "rtc/rtc_engine/session_inner.hpp"
#include "rtc/rtc_engine/task_handle.hpp"

namespace tavix::rtc_engine {

using namespace std::chrono_literals;

namespace {
constexpr const char* kTarget = "livekit::rtc_engine::rtc_session";
constexpr const char* kEventsTarget = "livekit::rtc_engine::rtc_events";
constexpr std::chrono::milliseconds kNegotiationDebounce{150};
constexpr std::chrono::seconds kAnswerWait{10};
constexpr std::chrono::seconds kPcTimeout{15};
constexpr std::chrono::seconds kHandlerWatchdog{10};
}  // namespace

// ---- engine callbacks: forward only ---------------------------------------------

namespace {
using WeakEvents = std::weak_ptr<UnboundedChannel<RtcEvent>>;

void post(const WeakEvents& events, RtcEvent e) {
  if (auto ch = events.lock()) ch->send(std::move(e));
}

// The handlers of one of our data channels. Messages go to the session's
// event channel (none without one); a publisher channel also hands its
// drained sends straight to the data-channel task, whose pacing they wake,
// and reports its closing.
void watch_data_channel(rtc::DataChannel& dc, WeakEvents events, DataPacketKind kind,
                        std::weak_ptr<UnboundedChannel<DataChannelEvent>> sent_to, std::string label,
                        bool publisher_side, std::shared_ptr<std::atomic<bool>> open = {});

// A "_data_track" channel's binary messages become inputs of the remote
// data-track manager. The handler holds the session's event channel weakly:
// a channel that outlives its session delivers nothing.
void forward_data_track_messages(rtc::DataChannel& dc, std::weak_ptr<SessionEventChannel> emitter) {
  dc.on_message([emitter](const rtc::DataBuffer& buffer) {
    if (!buffer.binary) {
      TAVIX_ERROR(kTarget, "Received non-binary message");
      return;
    }
    if (auto ch = emitter.lock())
      ch->send(ev::RemoteDataTrackInput{data_track::ReceivedPacket{std::string(buffer.data)}});
  });
}

// The connection's handlers; they run on the engine's signalling thread.
// A data channel that the server opens gets its handlers right there, so
// no message reaches it before they are set.
void forward_events(rtc::PeerConnection& pc, WeakEvents events, std::weak_ptr<SessionInner> inner,
                    SignalTarget target) {
  pc.on_connection_state_change([events, target](rtc::PeerConnectionState state) {
    post(events, rtc_ev::ConnectionChange{state, target});
  });
  pc.on_ice_candidate([events, target](rtc::IceCandidate c) {
    post(events, rtc_ev::IceCandidate{std::move(c), target});
  });
  pc.on_data_channel([events, inner, target](rtc::DataChannel dc) {
    // Only the connection that carries the server's channels gets their
    // messages forwarded; the event handling releases any other. What this
    // reads of the session is fixed at connect.
    auto s = inner.lock();
    if (s && s->carries_remote_channels(target)) {
      auto label = dc.label();
      if (label == "_reliable" || label == "_lossy")
        watch_data_channel(dc, events, label == "_lossy" ? DataPacketKind::Lossy : DataPacketKind::Reliable, {}, label,
                           false);
      else if (label == "_data_track") forward_data_track_messages(dc, s->emitter);
    }
    post(events, rtc_ev::DataChannel{std::move(dc), target});
  });
  pc.on_ice_candidate_error([](rtc::IceCandidateError e) {
    TAVIX_DEBUG(kEventsTarget,
                "IceCandidateError {{ address: \"{}\", port: {}, url: \"{}\", error_code: {}, error_text: \"{}\" }}",
                e.address, e.port, e.url, e.error_code, e.error_text);
  });
  pc.on_track([events, target](rtc::TrackEvent track) { post(events, rtc_ev::Track{std::move(track), target}); });
}

void watch_data_channel(rtc::DataChannel& dc, WeakEvents events, DataPacketKind kind,
                        std::weak_ptr<UnboundedChannel<DataChannelEvent>> sent_to, std::string label,
                        bool publisher_side, std::shared_ptr<std::atomic<bool>> open) {
  dc.on_message([events, kind](const rtc::DataBuffer& buffer) {
    post(events, rtc_ev::Data{std::string(buffer.data), buffer.binary, kind});
  });
  if (!publisher_side) return;
  dc.on_state_change([events, label, open](rtc::DataChannelState state) {
    if (open) open->store(state == rtc::DataChannelState::Open);
    if (state == rtc::DataChannelState::Closed) post(events, rtc_ev::PublisherChannelClosed{label});
  });
  dc.on_buffered_amount_change([sent_to, kind](uint64_t sent) {
    if (auto ch = sent_to.lock()) ch->send(dc_req::BufferedAmount{kind, sent});
  });
}

rtc::RtcConfiguration merge_ice_servers(rtc::RtcConfiguration config,
                                        const google::protobuf::RepeatedPtrField<livekit::ICEServer>& servers,
                                        const livekit::ClientConfiguration* client_config) {
  if (config.ice_servers.empty()) {
    for (const auto& s : servers) {
      rtc::IceServer out;
      out.urls.assign(s.urls().begin(), s.urls().end());
      out.username = s.username();
      out.password = s.credential();
      config.ice_servers.push_back(std::move(out));
    }
  }
  if (client_config && client_config->force_relay() == livekit::ENABLED)
    config.ice_transport_type = rtc::IceTransportsType::Relay;
  return config;
}

std::string candidate_json(const rtc::IceCandidate& c) {
  return write_ice_candidate_json({c.sdp_mid(), c.sdp_mline_index(), c.candidate()});
}

// A description from the server; the error text says what was wrong.
expected<rtc::SessionDescription, std::string> read_description(const std::string& type, const std::string& sdp) {
  auto sdp_type = rtc::sdp_type_from_text(type);
  if (!sdp_type) return unexpected(sdp_type.error());
  auto parsed = rtc::SessionDescription::parse(sdp, *sdp_type);
  if (!parsed) return unexpected(parsed.error().to_string());
  return std::move(*parsed);
}
}  // namespace

// ---- connect ---------------------------------------------------------------------

Task<EngineResult<RtcSession::Connected>> RtcSession::connect(Executor ex, std::string url, std::string token,
                                                              EngineOptions options) {
  auto runtime = LkRuntime::get();
  if (!runtime) co_return unexpected(EngineError::rtc("Failed to create PeerConnectionFactory"));
  // Everything up to the tasks' start is set here, before anything else can
  // see the session.
  auto inner = std::make_shared<SessionInner>(ex);
  inner->runtime = runtime;
  inner->emitter = std::make_shared<SessionEventChannel>(ex);
  inner->rtc_events = std::make_shared<UnboundedChannel<RtcEvent>>(ex);
  inner->dc_emitter = std::make_shared<UnboundedChannel<DataChannelEvent>>(ex);
  WeakEvents weak_events = inner->rtc_events;
  std::weak_ptr<SessionInner> weak_inner = inner;
  auto close_transports = [&] {
    if (inner->publisher_pc) inner->publisher_pc->close();
    if (inner->subscriber_pc) inner->subscriber_pc->close();
  };
  auto fail = [&](EngineError error) -> Task<EngineResult<Connected>> {
    close_transports();
    if (inner->signal_client) co_await inner->signal_client->close();
    co_return unexpected(std::move(error));
  };
  auto rtc_error = [](const rtc::RtcError& e) { return EngineError::rtc(e.message); };

  // Single connection asked for: the publisher is made before the join so
  // that its first offer (three receive-only sections of each kind and the
  // data channels) goes with the join and is answered at once. The server's
  // ICE servers are not known yet; they are set after the join.
  std::optional<livekit::SessionDescription> initial_offer;
  bool early_publisher = options.signal.single_peer_connection;
  if (early_publisher) {
    auto pub = runtime->factory().create_peer_connection(options.rtc_config);
    if (!pub) co_return co_await fail(rtc_error(pub.error()));
    forward_events(*pub, weak_events, weak_inner, SignalTarget::Publisher);
    inner->publisher_pc = std::make_unique<PeerTransport>(ex, std::move(*pub), SignalTarget::Publisher);
    inner->publisher_pc->set_single_pc_mode(true);
    if (auto made = inner->create_data_channels(); !made) co_return co_await fail(made.error());
    if (auto added = add_recvonly_transceivers(inner->publisher_pc->pc(), 3, 3); !added)
      co_return co_await fail(added.error());
    auto offer = co_await inner->publisher_pc->create_initial_offer();
    if (offer) {
      livekit::SessionDescription sd;
      sd.set_type("offer");
      sd.set_sdp(offer->stringify());
      sd.set_id(0);
      initial_offer = std::move(sd);
    } else {
      TAVIX_WARN(kTarget, "failed to create initial publisher offer: {}", offer.error().message);
    }
  }

  auto joined = co_await SignalClient::connect(ex, url, token, options.signal, initial_offer);
  if (!joined) {
    close_transports();
    co_return unexpected(EngineError::from_signal(joined.error()));
  }
  inner->signal_client = joined->client;
  // The join response carries TURN credentials: only the redacted form is logged.
  TAVIX_DEBUG(kTarget, "received JoinResponse: {}", redacted_debug(joined->join));
  const auto& join = joined->join;
  if (!join.has_participant() || join.participant().sid().size() <= 2 ||
      join.participant().sid().rfind("PA_", 0) != 0) {
    close_transports();
    co_await joined->client->close();
    co_return unexpected(EngineError::internal("Join response missing participant info"));
  }
  bool single_pc = joined->client->single_pc_mode();

  inner->local_participant_sid = join.participant().sid();
  inner->local_participant_identity = join.participant().identity();
  // Queued ahead of every later event; the room hands it to its remote
  // data-track manager once it runs.
  inner->emitter->send(ev::RemoteDataTrackInput{
      data_track::publication_updates(join.other_participants(), inner->local_participant_identity, true)});
  inner->options = options;
  inner->signal_stream = joined->stream;
  inner->single_pc_mode = single_pc;
  inner->subscriber_primary = join.subscriber_primary();
  inner->fast_publish = join.fast_publish();
  inner->e2ee_manager = options.e2ee;

  auto config = merge_ice_servers(options.rtc_config, join.ice_servers(),
                                  join.has_client_configuration() ? &join.client_configuration() : nullptr);
  bool offer_delivered = false;
  if (early_publisher) {
    if (single_pc) {
      offer_delivered = initial_offer.has_value();
    } else {
      // Joined the two-connection way: the offer never reached the server.
      // The receive-only sections stay; they cost nothing but a few lines.
      co_await inner->publisher_pc->discard_pending_local_description();
      inner->publisher_pc->set_single_pc_mode(false);
    }
    auto set = inner->publisher_pc->pc().set_configuration(config);
    if (!set) co_return co_await fail(rtc_error(set.error()));
  } else {
    // Each connection's handlers are set before anything can happen on it:
    // no description is set yet, so no event but negotiation-needed can come.
    auto pub = runtime->factory().create_peer_connection(config);
    if (!pub) co_return co_await fail(rtc_error(pub.error()));
    forward_events(*pub, weak_events, weak_inner, SignalTarget::Publisher);
    inner->publisher_pc = std::make_unique<PeerTransport>(ex, std::move(*pub), SignalTarget::Publisher);
    if (auto made = inner->create_data_channels(); !made) co_return co_await fail(made.error());
  }
  if (!single_pc) {
    auto sub = runtime->factory().create_peer_connection(config);
    if (!sub) co_return co_await fail(rtc_error(sub.error()));
    forward_events(*sub, weak_events, weak_inner, SignalTarget::Subscriber);
    inner->subscriber_pc = std::make_unique<PeerTransport>(ex, std::move(*sub), SignalTarget::Subscriber);
  }
  // The sender takes the channel's buffered-amount reports over from here.
  auto data_track_sender = DataChannelSender::create(ex, rtc_packet_channel(*inner->data_track_dc), inner->close_signal,
                                                     kDataTrackThreshold);
  inner->data_track_sender = data_track_sender.queue;

  for (auto* t : {inner->publisher_pc.get(), inner->subscriber_pc.get()}) {
    if (!t) continue;
    auto target = t->target();
    t->on_offer([weak_events, target](rtc::SessionDescription offer, uint32_t id) {
      post(weak_events, rtc_ev::Offer{std::move(offer), target, id});
    });
  }

  auto session = std::shared_ptr<RtcSession>(new RtcSession(inner));
  inner->handle = SessionInner::Tasks{
      spawn_task(inner->strand, "signal_task", inner->signal_task()),
      spawn_task(inner->strand, "rtc_session_task", inner->rtc_session_task()),
      spawn_task(inner->strand, "data_channel_task", inner->data_channel_task()),
      spawn_task(ex, "data_track_task", send_task(std::move(data_track_sender.sender))),
  };
  if (single_pc && offer_delivered) {
    // The server answers the join's offer over the signalling connection.
    inner->has_published = true;
  } else if (single_pc || !(inner->subscriber_primary && !inner->fast_publish)) {
    session->publisher_negotiation_needed();
  }
  co_return Connected{session, join, inner->emitter};
}

EngineResult<> SessionInner::create_data_channels() {
  rtc::DataChannelInit reliable_init;
  reliable_init.ordered = true;
  rtc::DataChannelInit lossy_init;
  lossy_init.ordered = false;
  lossy_init.max_retransmits = 0;
  auto& publisher = publisher_pc->pc();
  auto reliable = publisher.create_data_channel("_reliable", reliable_init);
  if (!reliable) return unexpected(EngineError::rtc(reliable.error().message));
  auto lossy = publisher.create_data_channel("_lossy", lossy_init);
  if (!lossy) return unexpected(EngineError::rtc(lossy.error().message));
  auto data_track = publisher.create_data_channel("_data_track", lossy_init);
  if (!data_track) return unexpected(EngineError::rtc(data_track.error().message));
  reliable_dc = std::move(*reliable);
  lossy_dc = std::move(*lossy);
  data_track_dc = std::move(*data_track);
  WeakEvents weak_events = rtc_events;
  std::weak_ptr<UnboundedChannel<DataChannelEvent>> weak_dc = dc_emitter;
  watch_data_channel(*lossy_dc, weak_events, DataPacketKind::Lossy, weak_dc, "_lossy", true, lossy_open);
  watch_data_channel(*reliable_dc, weak_events, DataPacketKind::Reliable, weak_dc, "_reliable", true, reliable_open);
  // Its messages are the data-track manager's and its drained sends the
  // data-track sender's (which takes them over at connect).
  watch_data_channel(*data_track_dc, weak_events, DataPacketKind::Lossy, {}, "_data_track", true, data_track_open);
  forward_data_track_messages(*data_track_dc, emitter);
  return {};
}

EngineResult<> RtcSession::add_recvonly_transceivers(rtc::PeerConnection& pc, uint32_t audios, uint32_t videos) {
  rtc::RtpTransceiverInit init;
  init.direction = rtc::RtpTransceiverDirection::RecvOnly;
  for (auto [kind, count] : {std::pair{rtc::MediaKind::Audio, audios}, std::pair{rtc::MediaKind::Video, videos}}) {
    for (uint32_t i = 0; i < count; ++i) {
      auto added = pc.add_transceiver_for_media(kind, init);
      if (!added) return unexpected(EngineError::rtc(added.error().message));
    }
  }
  return {};
}

RtcSession::~RtcSession() = default;

// ---- waiting for the connections ------------------------------------------------

Task<EngineResult<>> RtcSession::wait_pc_connection(std::chrono::milliseconds initial_pause) {
  co_return co_await run_on(inner_->strand, inner_->wait_pc_connection(initial_pause));
}

Task<EngineResult<>> SessionInner::wait_pc_connection(std::chrono::milliseconds initial_pause) {
  TAVIX_CHECK(on_strand());
  auto self = shared_from_this();
  auto deadline = std::chrono::steady_clock::now() + kPcTimeout;
  if (initial_pause.count() > 0) co_await sleep_for(initial_pause);
  for (;;) {
    auto waiter = pc_state_notify;
    if (closed) co_return unexpected(EngineError::connection("closed"));
    bool ready;
    if (single_pc_mode) {
      ready = publisher_pc->is_connected();
    } else {
      bool pub_ok = !has_published || publisher_pc->is_connected();
      bool sub_ok = !subscriber_primary || !subscriber_pc || subscriber_pc->is_connected();
      ready = pub_ok && sub_ok;
    }
    if (ready) co_return EngineResult<>{};
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return unexpected(EngineError::connection("wait_pc_connection timed out"));
    co_await waiter.sleep_for(std::min<std::chrono::steady_clock::duration>(50ms, deadline - now));
  }
}

// ---- close ---------------------------------------------------------------------------

Task<void> RtcSession::close(DisconnectReason reason) { co_await run_on(inner_->strand, inner_->close(reason)); }

Task<void> SessionInner::close(DisconnectReason reason) {
  TAVIX_CHECK(on_strand());
  auto self = shared_from_this();
  // First: every wait on this session (a publisher channel, the peer
  // connections, a publish) ends now rather than when the tasks are gone;
  // a publish that comes after this is answered "closed" at once.
  closing = true;
  closed = true;
  // A debounced negotiation still waiting out its quiet period is dropped:
  // run after this it would offer on a closed connection and keep the
  // session alive until then. One already offering finishes.
  negotiation_debouncer.reset();
  notify_pc_state();
  std::optional<Tasks> tasks;
  tasks.swap(handle);
  if (tasks) {
    rtc_events->send(RtcStop{});
    signal_stream->send(SignalStop{});
    dc_emitter->send(RtcStop{});
    close_signal.cancel();
    co_await tasks->rtc_task.join();
    co_await tasks->signal_task.join();
    co_await tasks->dc_task.join();
    co_await tasks->data_track_task.join();
  }
  // No session task acts on the connections once they are closed below.
  livekit::SignalRequest leave;
  leave.mutable_leave()->set_can_reconnect(false);
  leave.mutable_leave()->set_reason(reason);
  leave.mutable_leave()->set_action(livekit::LeaveRequest_Action_DISCONNECT);
  signal_client->send(leave);
  co_await signal_client->close();
  publisher_pc->close();
  if (subscriber_pc) subscriber_pc->close();
}

// ---- signal task --------------------------------------------------------------------

Task<void> SessionInner::signal_task() {
  auto self = shared_from_this();
  for (;;) {
    auto item = co_await signal_stream->receive();
    if (!item || std::holds_alternative<SignalStop>(*item)) break;
    if (auto* closed_item = std::get_if<SignalClosed>(&*item)) {
      if (!closed)
        emit_close("signal client closed: \"" + closed_item->reason + "\"", livekit::UNKNOWN_REASON,
                   LeaveRequestAction::Resume, false);
      continue;
    }
    auto& message = std::get<livekit::SignalResponse>(*item);
    std::string rendered = redacted_debug(message);
    auto handler = spawn_task(strand, "signal_event",
                              [](std::shared_ptr<SessionInner> s, livekit::SignalResponse m) -> Task<void> {
                                auto r = co_await s->on_signal_event(std::move(m));
                                if (!r) TAVIX_ERROR(kTarget, "failed to handle signal: {}", r.error().display());
                              }(self, std::move(message)));
    if (co_await handler.finished.sleep_for(kHandlerWatchdog))
      TAVIX_WARN(kTarget, "signal_event taking too much time: {}", rendered);
    co_await handler.join();
  }
  TAVIX_DEBUG(kTarget, "closing signal_task");
}

Task<EngineResult<>> SessionInner::on_signal_event(livekit::SignalResponse message) {
  TAVIX_CHECK(on_strand());
  using R = livekit::SignalResponse;
  switch (message.message_case()) {
    case R::kAnswer: {
      const auto& answer = message.answer();
      TAVIX_DEBUG(kTarget, "received publisher answer: {} {}", answer.type(), redacted_sdp(answer.sdp()));
      if (single_pc_mode)
        for (const auto& [mid, track_id] : answer.mid_to_track_id()) mid_track_ids[mid] = track_id;
      dc_max_message_size = max_message_size_from_sdp(answer.sdp());
      TAVIX_DEBUG(kTarget, "negotiated data channel max message size: {} bytes", dc_max_message_size);
      auto desc = read_description(answer.type(), answer.sdp());
      if (!desc) co_return unexpected(EngineError::internal("unreadable answer: " + desc.error()));
      auto applied = co_await on_publisher_answer(std::move(*desc), answer.id());
      if (!applied) co_return applied;
      // The engine reports a track only for a section whose stream is new to
      // it; one that moved to another stream or came back on a reused
      // section is announced from the transceivers.
      if (single_pc_mode) synthesize_media_track(publisher_pc->pc());
      co_return EngineResult<>{};
    }
    case R::kOffer: {
      if (single_pc_mode) {
        TAVIX_WARN(kTarget, "received unexpected offer in single PC mode, ignoring");
        co_return EngineResult<>{};
      }
      if (!subscriber_pc)
        co_return unexpected(EngineError::internal("subscriber offer without a subscriber connection"));
      const auto& offer = message.offer();
      TAVIX_DEBUG(kTarget, "received subscriber offer: {}", offer.type());
      auto desc = read_description(offer.type(), offer.sdp());
      if (!desc) co_return unexpected(EngineError::internal("unreadable offer: " + desc.error()));
      auto set = co_await subscriber_pc->set_remote_description(std::move(*desc));
      if (!set) co_return unexpected(set.error());
      auto answer = co_await subscriber_pc->pc().create_answer();
      if (!answer) co_return unexpected(rtc_failure(answer.error()));
      std::string sdp = answer->stringify();
      auto local = co_await subscriber_pc->pc().set_local_description(std::move(*answer));
      if (!local) co_return unexpected(rtc_failure(local.error()));
      livekit::SignalRequest req;
      req.mutable_answer()->set_type("answer");
      req.mutable_answer()->set_sdp(sdp);
      signal_client->send(req);
      co_return EngineResult<>{};
    }
    case R::kTrickle: {
      const auto& trickle = message.trickle();
      auto parsed = read_ice_candidate_json(trickle.candidateinit());
      if (!parsed)
        co_return unexpected(EngineError::internal("candidate_init is not a valid ICE candidate: " + parsed.error()));
      std::string mid = parsed->sdp_mid;
      int32_t index = parsed->sdp_mline_index;
      std::string cand = parsed->candidate;
      if (cand.empty()) co_return EngineResult<>{};  // end of candidates
      auto ice = rtc::IceCandidate::parse(mid, index, cand);
      if (!ice) co_return unexpected(EngineError::internal("unreadable candidate: " + ice.error().to_string()));
      bool to_sub = trickle.target() == livekit::SUBSCRIBER;
      TAVIX_DEBUG(kTarget, "remote ice_candidate {} {}", cand, to_sub ? "Subscriber" : "Publisher");
      // With one connection everything goes to the publisher's.
      auto& transport = to_sub && !single_pc_mode ? subscriber_pc : publisher_pc;
      if (!transport) co_return unexpected(EngineError::internal("candidate for a connection this session lacks"));
      co_return co_await transport->add_ice_candidate(*ice);
    }
    case R::kUpdate:
      // The data-track manager hears of the participants' data tracks first.
      emitter->send(ev::RemoteDataTrackInput{
          data_track::publication_updates(message.update().participants(), local_participant_identity, false)});
      emitter->send(
          ev::ParticipantUpdate{{message.update().participants().begin(), message.update().participants().end()}});
      break;
    case R::kLeave: {
      const auto& leave = message.leave();
      TAVIX_DEBUG(kTarget, "received leave request: {}", leave.ShortDebugString());
      emit_close("server request to leave", disconnect_reason_from_wire(leave.reason()),
                 leave_action_from_wire(leave.action()), true);
      break;
    }
    case R::kMute: emitter->send(ev::TrackMuted{message.mute().sid(), message.mute().muted()}); break;
    case R::kSpeakersChanged:
      emitter->send(ev::SpeakersChanged{
          {message.speakers_changed().speakers().begin(), message.speakers_changed().speakers().end()}});
      break;
    case R::kRoomUpdate: emitter->send(ev::RoomUpdate{message.room_update().room()}); break;
    case R::kConnectionQuality:
      emitter->send(ev::ConnectionQuality{
          {message.connection_quality().updates().begin(), message.connection_quality().updates().end()}});
      break;
    case R::kSubscribedQualityUpdate:
      emitter->send(ev::SubscribedQualityUpdate{message.subscribed_quality_update()});
      break;
    case R::kRefreshToken:
      signal_client->set_token(message.refresh_token());
      emitter->send(ev::RefreshToken{signal_client->url(), message.refresh_token()});
      break;
    case R::kTrackPublished: {
      std::shared_ptr<BoundedChannel<livekit::TrackInfo>> waiter;
      if (auto it = pending_tracks.find(message.track_published().cid()); it != pending_tracks.end()) {
        waiter = std::move(it->second);
        pending_tracks.erase(it);
      }
      if (waiter) {
        if (!message.track_published().has_track())
          co_return unexpected(EngineError::internal("TrackPublished without a track"));
        waiter->try_send(message.track_published().track());
      }
      break;
    }
    case R::kRequestResponse: {
      // A refused data-track publish is the data-track manager's to answer.
      if (const auto& rr = message.request_response(); rr.has_publish_data_track()) {
        const auto handle = rr.publish_data_track().pub_handle();
        if (handle >= 1 && handle <= 65535) {
          emitter->send(ev::LocalDataTrackInput{rr});
          break;
        }
      }
      std::shared_ptr<BoundedChannel<livekit::RequestResponse>> slot;
      if (auto it = pending_requests.find(message.request_response().request_id()); it != pending_requests.end()) {
        slot = std::move(it->second);
        pending_requests.erase(it);
      }
      if (slot) {
        slot->try_send(message.request_response());
        slot->close();
      }
      break;
    }
    case R::kTrackSubscribed: emitter->send(ev::LocalTrackSubscribed{message.track_subscribed().track_sid()}); break;
    case R::kRoomMoved: emitter->send(ev::RoomMoved{message.room_moved()}); break;
    case R::kMediaSectionsRequirement:
      if (single_pc_mode)
        co_return handle_media_sections_requirement(message.media_sections_requirement().num_audios(),
                                                    message.media_sections_requirement().num_videos());
      break;
    case R::kPublishDataTrackResponse:
      emitter->send(ev::LocalDataTrackInput{message.publish_data_track_response()});
      break;
    case R::kUnpublishDataTrackResponse:
      emitter->send(ev::LocalDataTrackInput{message.unpublish_data_track_response()});
      break;
    case R::kDataTrackSubscriberHandles:
      emitter->send(ev::RemoteDataTrackInput{message.data_track_subscriber_handles()});
      break;
    default: break;
  }
  co_return EngineResult<>{};
}

// ---- peer-connection events ---------------------------------------------------------

void SessionInner::send_offer(const rtc::SessionDescription& offer, uint32_t id) {
  livekit::SignalRequest req;
  req.mutable_offer()->set_type("offer");
  req.mutable_offer()->set_sdp(offer.stringify());
  req.mutable_offer()->set_id(id);
  signal_client->send(req);
}

Task<void> SessionInner::rtc_session_task() {
  auto self = shared_from_this();
  for (;;) {
    auto item = co_await rtc_events->receive();
    if (!item || std::holds_alternative<RtcStop>(*item)) break;
    // A data message is handled here and now: its handling never waits,
    // and a task and a watchdog timer for each one held the receive rate
    // of small packets down.
    if (auto* data = std::get_if<rtc_ev::Data>(&*item)) {
      auto r = data->binary ? handle_incoming_data(*data)
                            : EngineResult<>(unexpected(EngineError::internal("text messages aren't supported")));
      if (!r) TAVIX_ERROR(kTarget, "failed to handle rtc event: {}", r.error().display());
      continue;
    }
    auto handler = spawn_task(strand, "rtc_event", [](std::shared_ptr<SessionInner> s, RtcEvent e) -> Task<void> {
      auto r = co_await s->on_rtc_event(std::move(e));
      if (!r) TAVIX_ERROR(kTarget, "failed to handle rtc event: {}", r.error().display());
    }(self, std::move(*item)));
    if (co_await handler.finished.sleep_for(kHandlerWatchdog)) TAVIX_WARN(kTarget, "rtc_event taking too much time");
    co_await handler.join();
  }
  TAVIX_DEBUG(kTarget, "closing rtc_session_task");
}

Task<EngineResult<>> SessionInner::on_rtc_event(RtcEvent event) {
  TAVIX_CHECK(on_strand());
  if (auto* c = std::get_if<rtc_ev::IceCandidate>(&event)) {
    livekit::SignalRequest req;
    req.mutable_trickle()->set_candidateinit(candidate_json(c->candidate));
    req.mutable_trickle()->set_target(c->target == SignalTarget::Subscriber ? livekit::SUBSCRIBER : livekit::PUBLISHER);
    signal_client->send(req);
  } else if (auto* s = std::get_if<rtc_ev::ConnectionChange>(&event)) {
    TAVIX_DEBUG(kTarget, "{} connection state: {}", s->target == SignalTarget::Publisher ? "publisher" : "subscriber",
                static_cast<int32_t>(s->state));
    notify_pc_state();
    // Failed: ICE gave up on this path; the engine resumes.
    if (s->state == rtc::PeerConnectionState::Failed && !closed)
      emit_close("pc_state failed", livekit::UNKNOWN_REASON, LeaveRequestAction::Resume, false);
  } else if (auto* d = std::get_if<rtc_ev::DataChannel>(&event)) {
    // Its handlers are set already (forward_events); it is only kept, in the
    // slot of its label. A channel from the other connection or with another
    // label is released, and so is the one a newer channel replaces; their
    // handlers go first so nothing more arrives through them.
    auto* slot = carries_remote_channels(d->target) ? remote_slot(d->channel.label()) : nullptr;
    std::optional<rtc::DataChannel> released;
    if (slot) {
      released = std::exchange(*slot, std::move(d->channel));
    } else {
      released = std::move(d->channel);
    }
    if (released) {
      released->on_message({});
      released->on_buffered_amount_change({});
    }
  } else if (auto* o = std::get_if<rtc_ev::Offer>(&event)) {
    if (o->target == SignalTarget::Publisher) send_offer(std::move(o->offer), o->id);
  } else if (auto* t = std::get_if<rtc_ev::Track>(&event)) {
    // A track without a stream cannot be matched to a publication; one
    // announced for its (mid, stream) already is not announced again.
    auto& track = t->track;
    if (track.streams.empty()) co_return EngineResult<>{};
    auto stream = track.streams.front();
    auto mid = track.transceiver.mid();
    if (mid && !mid->empty() && !pending_media_tracks.emplace(*mid, stream.id()).second) co_return EngineResult<>{};
    emitter->send(ev::MediaTrack{std::move(track.track), std::move(stream), std::move(track.transceiver)});
  } else if (auto* data = std::get_if<rtc_ev::Data>(&event)) {
    if (!data->binary) co_return unexpected(EngineError::internal("text messages aren't supported"));
    co_return handle_incoming_data(*data);
  } else if (auto* gone = std::get_if<rtc_ev::PublisherChannelClosed>(&event)) {
    if (!closed && publisher_pc->is_connected())
      TAVIX_ERROR(kTarget, "publisher data channel '{}' closed unexpectedly", gone->label);
  }
  co_return EngineResult<>{};
}

void SessionInner::synthesize_media_track(rtc::PeerConnection& pc) {
  TAVIX_CHECK(on_strand());
  struct Found {
    rtc::MediaStreamTrack track;
    rtc::MediaStream stream;
    rtc::RtpTransceiver transceiver;
  };
  std::map<std::pair<std::string, std::string>, Found> found;
  for (auto& transceiver : pc.get_transceivers()) {
    auto mid = transceiver.mid();
    if (!mid) continue;
    auto receiver = transceiver.receiver();
    auto track = receiver.track();
    if (!track) continue;
    for (auto& stream : receiver.streams()) found.try_emplace({*mid, stream.id()}, Found{*track, stream, transceiver});
  }
  std::vector<Found> announce;
  // A pair whose section or stream went away may be announced again.
  std::erase_if(pending_media_tracks, [&](const auto& key) { return !found.count(key); });
  for (auto& [key, entry] : found) {
    if (!pending_media_tracks.insert(key).second) continue;
    TAVIX_DEBUG(kTarget, "blink-diff: synthesizing MediaTrack for mid={}, stream_id={}", key.first, key.second);
    announce.push_back(std::move(entry));
  }
  for (auto& a : announce)
    emitter->send(ev::MediaTrack{std::move(a.track), std::move(a.stream), std::move(a.transceiver)});
}

EngineResult<> SessionInner::handle_media_sections_requirement(uint32_t audios, uint32_t videos) {
  TAVIX_DEBUG(kTarget, "MediaSectionsRequirement: adding {} audio and {} video recvonly transceivers", audios, videos);
  auto added = RtcSession::add_recvonly_transceivers(publisher_pc->pc(), audios, videos);
  if (!added) return added;
  // Also with nothing added: the server asks for an offer to answer with
  // the sections it now sends on.
  publisher_negotiation_needed(shared_from_this());
  return {};
}

// ---- incoming data --------------------------------------------------------------------

bool SessionInner::accept_reliable_sequence(const livekit::DataPacket& packet) {
  TAVIX_CHECK(on_strand());
  if (packet.sequence() == 0 || packet.participant_sid().empty()) return true;
  auto last = reliable_received_state.get(packet.participant_sid());
  // Across the 32-bit wrap: a sender's sequence after 0xffffffff is 0, then 1.
  if (last && !seq_after(packet.sequence(), *last)) {
    TAVIX_WARN(kTarget, "Ignoring duplicate/out-of-order reliable data message");
    return false;
  }
  reliable_received_state.set(packet.participant_sid(), packet.sequence());
  return true;
}

EngineResult<> SessionInner::handle_incoming_data(const rtc_ev::Data& data) {
  livekit::DataPacket packet;
  if (!packet.ParseFromString(data.data))
    return unexpected(EngineError::internal("failed to decode data packet: malformed protobuf"));
  if (data.kind == DataPacketKind::Reliable && !accept_reliable_sequence(packet)) return {};
  if (packet.value_case() == livekit::DataPacket::VALUE_NOT_SET) return {};
  // Who sent a packet is what the server stamped on the outer packet; the
  // fields a sender fills in about itself are never believed.
  std::optional<std::string> sid, identity;
  if (packet.participant_sid().size() >= 3 && packet.participant_sid().rfind("PA_", 0) == 0)
    sid = packet.participant_sid();
  if (!packet.participant_identity().empty()) identity = packet.participant_identity();
  handle_incoming_data_packet(data.kind, sid, identity, packet, EncryptionType::None);
  return {};
}

void SessionInner::handle_incoming_data_packet(DataPacketKind kind, const std::optional<std::string>& sid,
                                               const std::optional<std::string>& identity, livekit::DataPacket& packet,
                                               EncryptionType encryption_type) {
  std::string who = identity.value_or("");
  auto emit = [&](SessionEvent event) {
    if (!emitter->send(std::move(event))) TAVIX_ERROR(kTarget, "failed to emit incoming data packet: SendError");
  };
  using P = livekit::DataPacket;
  switch (packet.value_case()) {
    case P::kUser: {
      auto& u = *packet.mutable_user();
      ev::Data out;
      out.participant_sid = sid;
      out.participant_identity = identity;
      out.payload = std::move(*u.mutable_payload());
      if (u.has_topic()) out.topic = u.topic();
      out.kind = kind;
      out.encryption_type = encryption_type;
      emit(std::move(out));
      break;
    }
    case P::kSipDtmf:
      emit(ev::SipDTMF{identity, packet.sip_dtmf().code(),
                       packet.sip_dtmf().digit().empty() ? std::nullopt : std::optional(packet.sip_dtmf().digit())});
      break;
    case P::kTranscription: emit(ev::Transcription{packet.transcription()}); break;
    case P::kChatMessage: emit(ev::ChatMessage{who, packet.chat_message()}); break;
    case P::kRpcRequest: emit(ev::RpcRequest{identity, packet.rpc_request()}); break;
    case P::kRpcAck: emit(ev::RpcAck{packet.rpc_ack().request_id()}); break;
    case P::kRpcResponse: emit(ev::RpcResponse{packet.rpc_response()}); break;
    case P::kStreamHeader: emit(ev::DataStreamHeader{packet.stream_header(), who, encryption_type}); break;
    case P::kStreamChunk: emit(ev::DataStreamChunk{packet.stream_chunk(), who, encryption_type}); break;
    case P::kStreamTrailer: emit(ev::DataStreamTrailer{packet.stream_trailer(), who}); break;
    case P::kEncryptedPacket: {
      // Only one layer: what an encrypted packet opens to has no encrypted form.
      auto opened = decrypt_packet_value(packet.encrypted_packet(), e2ee_manager.get(), who);
      if (!opened) {
        TAVIX_WARN(kTarget, "{}", opened.error());
        break;
      }
      handle_incoming_data_packet(kind, sid, identity, opened->value, opened->encryption_type);
      break;
    }
    default: break;  // speaker updates and metrics are not passed on
  }
}

// ---- outgoing data -----------------------------------------------------------------------

Task<EngineResult<>> RtcSession::publish_data(livekit::DataPacket packet, DataPacketKind kind, bool confirm) {
  confirm = confirm && kind == DataPacketKind::Reliable;
  // The packet names this session's participant, whatever the caller put
  // there; the server stamps the same on what it relays.
  packet.set_participant_identity(inner_->local_participant_identity);
  packet.set_participant_sid(inner_->local_participant_sid);
  auto sealed = encrypt_packet_value(packet, inner_->e2ee_manager.get(), inner_->local_participant_identity);
  if (!sealed) co_return unexpected(sealed.error());
  auto reply = std::make_shared<BoundedChannel<EngineResult<>>>(inner_->ex, 1);
  // Straight onto the data-channel task's channel, without a round trip to
  // the strand: the channel keeps the order of the sends, and once the
  // close has set `closed` a publish either finds it set here, or lands
  // ahead of the task's stop (and is sent) or behind it (and is answered
  // "closed" by the task's drain), or finds the channel closed.
  if (inner_->closed.load()) co_return unexpected(session_closed());
  if (!inner_->dc_emitter->send(dc_req::Publish{std::move(packet), kind, PublishReply(reply), confirm}))
    co_return unexpected(session_closed());
  const auto limit = confirm ? kConfirmLimit : kPublishAnswerLimit;
  // The limit closes the answer slot, which ends the wait below and tells
  // the task to drop the packet unsent when it reaches it: a timer a
  // publish, where a wait on the answer or the timer cost two tasks and a
  // strand of their own each time.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([reply, timed_out](boost::system::error_code ec) {
    if (ec) return;
    timed_out->store(true);
    reply->close();
  });
  auto got = co_await reply->receive();
  timer.cancel();
  if (!got) {
    // Timed out or cancelled: no answer is waited for from now on. An
    // answer that came just now still counts.
    reply->close();
    if (auto late = reply->try_receive()) co_return std::move(*late);
    if (!timed_out->load()) co_return unexpected(session_closed());
    co_return unexpected(
        EngineError::connection(std::string(confirm ? "the packet was not acknowledged within "
                                                    : "the data channel did not take the packet within ") +
                                std::to_string(limit.count()) + " s"));
  }
  co_return std::move(*got);
}

Task<std::vector<UnsentPacket>> RtcSession::take_unacknowledged() {
  auto work = [inner = inner_] {
    TAVIX_CHECK(inner->on_strand());
    return std::exchange(inner->unacknowledged, {});
  };
  co_return co_await inner_->call(std::move(work));
}

void RtcSession::carry_over(std::vector<UnsentPacket> packets) {
  if (packets.empty()) return;
  // Straight onto the task's channel: ahead of any publish made after this.
  if (!inner_->dc_emitter->send(dc_req::CarryOver{std::move(packets)}))
    TAVIX_ERROR(kTarget, "Failed to enqueue data for retry: channel closed");
}

namespace {
// Waits (at most 15 s) until the publisher connection is up and `dc` open;
// starts the publisher's first negotiation when none ran. On the strand.
Task<EngineResult<>> wait_publisher_channel(std::shared_ptr<SessionInner> inner, const rtc::DataChannel* dc) {
  TAVIX_CHECK(inner->on_strand());
  if (!inner->has_published) publisher_negotiation_needed(inner);
  auto open = [&] { return dc->state() == rtc::DataChannelState::Open; };
  if (open()) co_return EngineResult<>{};
  auto deadline = std::chrono::steady_clock::now() + kPcTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (inner->closed) co_return unexpected(session_closed());
    if (inner->publisher_pc->is_connected() && open()) co_return EngineResult<>{};
    co_await sleep_for(50ms);
  }
  auto error = EngineError::connection("could not establish publisher connection: timeout");
  TAVIX_ERROR(kTarget, "{}", error.display());
  co_return unexpected(error);
}
}  // namespace

Task<EngineResult<>> RtcSession::ensure_publisher_connected(DataPacketKind kind) {
  // An open channel answers at once, off the strand: it opened after the
  // publisher's first negotiation, so there is nothing to start either.
  if (inner_->channel_open(kind) && !inner_->closed.load()) co_return EngineResult<>{};
  const auto& dc = kind == DataPacketKind::Reliable ? inner_->reliable_dc : inner_->lossy_dc;
  co_return co_await run_on(inner_->strand, wait_publisher_channel(inner_, &*dc));
}

Task<EngineResult<>> RtcSession::ensure_data_track_connected() {
  if (inner_->data_track_open->load() && !inner_->closed.load()) co_return EngineResult<>{};
  co_return co_await run_on(inner_->strand, wait_publisher_channel(inner_, &*inner_->data_track_dc));
}

void RtcSession::push_data_track_frame(data_track::Frame frame) {
  rtc_engine::push_data_track_frame(*inner_->data_track_sender, std::move(frame));
}

std::vector<std::pair<std::string, uint32_t>> SessionInner::receive_states() {
  TAVIX_CHECK(on_strand());
  return reliable_received_state.live_entries();
}

Task<std::vector<std::pair<std::string, uint32_t>>> RtcSession::data_channel_receive_states() {
  auto work = [inner = inner_] { return inner->receive_states(); };
  co_return co_await inner_->call(std::move(work));
}

Task<std::vector<livekit::DataChannelInfo>> RtcSession::data_channels_info() {
  auto work = [inner = inner_] {
    TAVIX_CHECK(inner->on_strand());
    std::vector<livekit::DataChannelInfo> out;
    auto add = [&](const rtc::DataChannel& dc, livekit::SignalTarget target) {
      auto id = dc.id();
      if (id < 0) return;  // not negotiated yet: the server knows no id for it
      livekit::DataChannelInfo info;
      info.set_label(dc.label());
      info.set_id(static_cast<uint32_t>(id));
      info.set_target(target);
      out.push_back(std::move(info));
    };
    for (const auto* dc : {&inner->reliable_dc, &inner->lossy_dc, &inner->data_track_dc})
      if (*dc) add(**dc, livekit::PUBLISHER);
    for (const auto* slot :
         {&inner->subscriber_reliable_dc, &inner->subscriber_lossy_dc, &inner->subscriber_data_track_dc})
      if (*slot) add(**slot, livekit::SUBSCRIBER);
    return out;
  };
  co_return co_await inner_->call(std::move(work));
}

Task<std::optional<int32_t>> RtcSession::remote_data_channel_id(std::string label) {
  auto work = [inner = inner_, label]() -> std::optional<int32_t> {
    TAVIX_CHECK(inner->on_strand());
    auto* slot = inner->remote_slot(label);
    if (!slot || !*slot) return std::nullopt;
    return (*slot)->id();
  };
  co_return co_await inner_->call(std::move(work));
}

void RtcSession::publisher_negotiation_needed() {
  inner_->post([inner = inner_] { rtc_engine::publisher_negotiation_needed(inner); });
}

void publisher_negotiation_needed(const std::shared_ptr<SessionInner>& inner_) {
  TAVIX_CHECK(inner_->on_strand());
  inner_->has_published = true;
  bool fast = inner_->fast_publish;
  TAVIX_DEBUG(kTarget, "publisher_negotiation_needed: fast_publish={}", fast ? "true" : "false");
  if (!fast) {
    // A closed session starts no quiet period: close dropped the last one.
    if (inner_->closed) return;
    auto& slot = inner_->negotiation_debouncer;
    if (slot && slot->call()) return;
    // The job holds the session for as long as it runs.
    slot = debounce(inner_->strand, kNegotiationDebounce,
                    [inner = inner_]() -> Task<void> { co_await inner->negotiate_debounced(); });
    return;
  }
  auto& state = inner_->negotiation_state;
  if (inner_->awaiting_answer && state != NegotiationState::Idle) {
    TAVIX_DEBUG(kTarget, "already waiting for answer, marking for retry");
    state = NegotiationState::RetryPending;
    return;
  }
  switch (state) {
    case NegotiationState::Negotiating:
      TAVIX_DEBUG(kTarget, "queue_negotiation: marking for retry");
      state = NegotiationState::RetryPending;
      return;
    case NegotiationState::RetryPending: TAVIX_DEBUG(kTarget, "queue_negotiation: already pending retry"); return;
    case NegotiationState::Idle:
      TAVIX_DEBUG(kTarget, "queue_negotiation: starting new negotiation");
      state = NegotiationState::Negotiating;
      break;
  }
  asio::co_spawn(inner_->strand, SessionInner::negotiation_task(inner_), asio::detached);
}

Task<void> SessionInner::negotiate_debounced() {
  TAVIX_CHECK(on_strand());
  TAVIX_DEBUG(kTarget, "negotiating the publisher (debounced)");
  auto r = co_await publisher_pc->create_and_send_offer({});
  if (!r) TAVIX_ERROR(kTarget, "failed to negotiate the publisher: {}", r.error().display());
}

// One cycle after another while requests came during the last one. The task
// is not stopped by close: a closed connection makes no offer, and the wait
// for an answer that will not come ends on its own.
Task<void> SessionInner::negotiation_task(std::shared_ptr<SessionInner> self) {
  TAVIX_CHECK(self->on_strand());
  for (;;) {
    TAVIX_DEBUG(kTarget, "negotiating the publisher (fast mode)");
    self->awaiting_answer = true;
    auto r = co_await self->publisher_pc->create_and_send_offer({});
    if (!r) {
      TAVIX_ERROR(kTarget, "failed to negotiate the publisher: {}", r.error().display());
      self->awaiting_answer = false;
    } else {
      TAVIX_DEBUG(kTarget, "offer sent, waiting for answer...");
      if (co_await self->answer_notify.wait_for(kAnswerWait)) {
        TAVIX_DEBUG(kTarget, "answer received successfully");
      } else {
        TAVIX_DEBUG(kTarget, "timeout waiting for answer");
        self->awaiting_answer = false;
      }
    }
    if (self->negotiation_state == NegotiationState::RetryPending) {
      TAVIX_DEBUG(kTarget, "retrying negotiation");
      self->negotiation_state = NegotiationState::Negotiating;
      continue;
    }
    TAVIX_DEBUG(kTarget, "negotiation completed");
    self->negotiation_state = NegotiationState::Idle;
    co_return;
  }
}

Task<EngineResult<>> SessionInner::on_publisher_answer(rtc::SessionDescription answer, uint32_t id) {
  TAVIX_CHECK(on_strand());
  auto outcome = co_await publisher_pc->set_remote_description(std::move(answer), id);
  if (!outcome) co_return unexpected(outcome.error());
  switch (*outcome) {
    case RemoteOutcome::Rejected:
      // The negotiation task keeps waiting: for the replacement's answer.
      TAVIX_WARN(kTarget, "publisher answer rejected; replacement offer sent, still waiting for its answer");
      co_return EngineResult<>{};
    case RemoteOutcome::Stale: co_return EngineResult<>{};
    case RemoteOutcome::Applied: break;
  }
  emitter->send(ev::PublisherAnswerApplied{});
  if (fast_publish && std::exchange(awaiting_answer, false)) {
    TAVIX_DEBUG(kTarget, "answer received, notifying negotiation loop");
    answer_notify.notify();
  }
  co_return EngineResult<>{};
}

// ---- requests and their responses -------------------------------------------------------------

std::shared_ptr<BoundedChannel<livekit::RequestResponse>> RtcSession::register_response(uint32_t request_id) {
  auto slot = std::make_shared<BoundedChannel<livekit::RequestResponse>>(inner_->ex, 1);
  // Posted, not awaited: the strand takes it ahead of the handling of any
  // answer to a request the caller sends after this returns.
  inner_->post([inner = inner_, request_id, slot] {
    TAVIX_CHECK(inner->on_strand());
    auto replaced = std::exchange(inner->pending_requests[request_id], slot);
    if (replaced) replaced->close();
  });
  return slot;
}

// ---- publishing media ------------------------------------------------------------------------

Task<std::shared_ptr<BoundedChannel<livekit::TrackInfo>>> RtcSession::register_pending_track(std::string cid) {
  auto work = [inner = inner_, cid = std::move(cid)]() -> std::shared_ptr<BoundedChannel<livekit::TrackInfo>> {
    TAVIX_CHECK(inner->on_strand());
    if (inner->pending_tracks.count(cid)) return nullptr;
    auto ch = std::make_shared<BoundedChannel<livekit::TrackInfo>>(inner->ex, 1);
    inner->pending_tracks.emplace(cid, ch);
    return ch;
  };
  co_return co_await inner_->call(std::move(work));
}

void RtcSession::forget_pending_track(const std::string& cid) {
  inner_->post([inner = inner_, cid] {
    TAVIX_CHECK(inner->on_strand());
    inner->pending_tracks.erase(cid);
  });
}

Task<EngineResult<rtc::RtpTransceiver>> RtcSession::add_publisher_transceiver(rtc::MediaStreamTrack track,
                                                                              rtc::RtpTransceiverInit init) {
  auto work = [inner = inner_, &track, &init]() -> EngineResult<rtc::RtpTransceiver> {
    TAVIX_CHECK(inner->on_strand());
    if (inner->closing) return unexpected(session_closed());
    auto added = inner->publisher_pc->pc().add_transceiver(std::move(track), std::move(init));
    if (!added) return unexpected(EngineError::rtc(added.error().message));
    return std::move(*added);
  };
  co_return co_await inner_->call(std::move(work));
}

Task<EngineResult<>> RtcSession::remove_track(rtc::RtpSender sender) {
  auto work = [inner = inner_, &sender]() -> EngineResult<> {
    TAVIX_CHECK(inner->on_strand());
    if (auto track = sender.track()) inner->pending_tracks.erase(track->id());
    auto removed = inner->publisher_pc->pc().remove_track(sender);
    if (!removed) return unexpected(EngineError::rtc(removed.error().message));
    return {};
  };
  co_return co_await inner_->call(std::move(work));
}

// The transport keeps it under a lock of its own.
void RtcSession::set_max_send_bitrate(std::optional<uint64_t> bps) { inner_->publisher_pc->set_max_send_bitrate(bps); }

// ---- resume ----------------------------------------------------------------------------------

namespace {
Task<EngineResult<livekit::ReconnectResponse>> resume_signalling_on_strand(std::shared_ptr<SessionInner> inner) {
  TAVIX_CHECK(inner->on_strand());
  auto response = co_await inner->signal_client->reconnect(inner->local_participant_sid);
  if (!response) co_return unexpected(EngineError::from_signal(response.error()));
  TAVIX_DEBUG(kTarget, "received reconnect response: {}", redacted_debug(*response));
  auto config = merge_ice_servers(inner->options.rtc_config, response->ice_servers(),
                                  response->has_client_configuration() ? &response->client_configuration() : nullptr);
  auto set = inner->publisher_pc->pc().set_configuration(config);
  if (!set) co_return unexpected(EngineError::rtc(set.error().message));
  if (inner->subscriber_pc) {
    auto s = inner->subscriber_pc->pc().set_configuration(config);
    if (!s) co_return unexpected(EngineError::rtc(s.error().message));
  }
  if (!inner->dc_emitter->send(dc_req::RetryReliable{response->last_message_seq()}))
    TAVIX_ERROR(kTarget, "Failed to request reliable retry: channel closed");
  co_return std::move(*response);
}

Task<EngineResult<>> restart_publisher_ice_on_strand(std::shared_ptr<SessionInner> inner) {
  TAVIX_CHECK(inner->on_strand());
  if (!inner->has_published) co_return EngineResult<>{};
  co_return co_await inner->publisher_pc->create_and_send_offer({.ice_restart = true});
}
}  // namespace

Task<EngineResult<livekit::ReconnectResponse>> RtcSession::resume_signalling() {
  co_return co_await run_on(inner_->strand, resume_signalling_on_strand(inner_));
}

Task<EngineResult<>> RtcSession::restart_publisher_ice() {
  co_return co_await run_on(inner_->strand, restart_publisher_ice_on_strand(inner_));
}

// ---- accessors -------------------------------------------------------------------------------

const std::shared_ptr<SignalClient>& RtcSession::signal_client() const { return inner_->signal_client; }
std::string RtcSession::local_participant_sid() const { return inner_->local_participant_sid; }
std::string RtcSession::local_participant_identity() const { return inner_->local_participant_identity; }
bool RtcSession::is_closed() const { return inner_->closed; }
bool RtcSession::single_pc_mode() const { return inner_->single_pc_mode; }
Task<std::optional<std::string>> RtcSession::track_id_for_mid(std::string mid) {
  auto work = [inner = inner_, mid = std::move(mid)]() -> std::optional<std::string> {
    TAVIX_CHECK(inner->on_strand());
    auto it = inner->mid_track_ids.find(mid);
    if (it == inner->mid_track_ids.end()) return std::nullopt;
    return it->second;
  };
  co_return co_await inner_->call(std::move(work));
}
// The native connection answers its state from any thread.
bool RtcSession::publisher_connected() const { return inner_->publisher_pc->is_connected(); }
bool RtcSession::subscriber_connected() const { return inner_->subscriber_pc && inner_->subscriber_pc->is_connected(); }

// ---- resync ---------------------------------------------------------------------------------

namespace {
livekit::SessionDescription description_to_proto(const rtc::SessionDescription& d) {
  livekit::SessionDescription out;
  out.set_type(std::string(rtc::sdp_type_text(d.sdp_type())));
  out.set_sdp(d.stringify());
  return out;
}

void add_channel_info(std::vector<livekit::DataChannelInfo>& out, const rtc::DataChannel& dc, SignalTarget target) {
  livekit::DataChannelInfo info;
  info.set_label(dc.label());
  info.set_id(static_cast<uint32_t>(dc.id()));
  info.set_target(target == SignalTarget::Publisher ? livekit::PUBLISHER : livekit::SUBSCRIBER);
  out.push_back(std::move(info));
}
}  // namespace

Task<SyncStateParts> RtcSession::sync_state_parts() {
  auto work = [inner = inner_] { return inner->sync_state_parts(); };
  co_return co_await inner_->call(std::move(work));
}

SyncStateParts SessionInner::sync_state_parts() {
  TAVIX_CHECK(on_strand());
  SyncStateParts parts;
  if (single_pc_mode) {
    parts.single_pc = true;
    if (auto d = publisher_pc->pc().current_local_description()) parts.publisher_offer = description_to_proto(*d);
    if (auto d = publisher_pc->pc().current_remote_description()) parts.publisher_answer = description_to_proto(*d);
  }
  if (subscriber_pc) {
    parts.has_subscriber = true;
    if (auto d = subscriber_pc->pc().current_local_description()) parts.answer = description_to_proto(*d);
    if (auto d = subscriber_pc->pc().current_remote_description()) parts.offer = description_to_proto(*d);
  }
  if (has_published) {
    if (reliable_dc) add_channel_info(parts.data_channels, *reliable_dc, SignalTarget::Publisher);
    if (lossy_dc) add_channel_info(parts.data_channels, *lossy_dc, SignalTarget::Publisher);
  }
  // The data-track channel is never listed.
  for (const auto* slot : {&subscriber_reliable_dc, &subscriber_lossy_dc})
    if (*slot) add_channel_info(parts.data_channels, **slot, SignalTarget::Subscriber);
  for (const auto& [sid, seq] : receive_states()) {
    livekit::DataChannelReceiveState state;
    state.set_publisher_sid(sid);
    state.set_last_seq(seq);
    parts.receive_states.push_back(std::move(state));
  }
  return parts;
}

}  // namespace tavix::rtc_engine
