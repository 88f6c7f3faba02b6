#include "rtc/bindings/peer_connection.hpp"

#include "rtc/bindings/completion.hpp"
#include "rtc/bindings/enums.hpp"
#include "rtc/bindings/stats_delivery.hpp"
#include "rtc/native/data_channel.hpp"
#include "rtc/native/jsep.hpp"
#include "rtc/native/rtp_sender.hpp"
#include "rtc/native/sctp_watch.hpp"

namespace tavix::rtc {

SignalingState signaling_state_from_engine(int32_t value) {
  return enum_from_engine<SignalingState>(value, 5, "unknown SignalingState");
}
PeerConnectionState peer_connection_state_from_engine(int32_t value) {
  return enum_from_engine<PeerConnectionState>(value, 5, "unknown PeerConnectionState");
}
IceConnectionState ice_connection_state_from_engine(int32_t value) {
  return enum_from_engine<IceConnectionState>(value, 7, "unknown IceConnectionState");
}
IceGatheringState ice_gathering_state_from_engine(int32_t value) {
  return enum_from_engine<IceGatheringState>(value, 2, "unknown IceGatheringState");
}

namespace {

template <class F>
struct Slot {
  std::mutex mutex;
  std::function<F> callback;

  void set(std::function<F> replacement) {
    std::lock_guard lock(mutex);
    callback = nullptr;  // the previous callback goes before the new one is stored
    callback = std::move(replacement);
  }
};

}  // namespace

struct PeerConnection::ObserverState {
  Slot<void(PeerConnectionState)> connection_state;
  Slot<void(DataChannel)> data_channel;
  Slot<void(IceCandidate)> ice_candidate;
  Slot<void(IceCandidateError)> ice_candidate_error;
  Slot<void(IceConnectionState)> ice_connection_state;
  Slot<void(IceGatheringState)> ice_gathering_state;
  Slot<void(uint32_t)> negotiation_needed;
  Slot<void(SignalingState)> signaling_state;
  Slot<void(TrackEvent)> track;
};

namespace {

// The box the native connection keeps: one more reference to the state.
// Runs on the engine's signalling thread.
class ObserverWrapper final : public livekit_ffi::PeerConnectionObserverWrapper {
 public:
  explicit ObserverWrapper(std::shared_ptr<PeerConnection::ObserverState> state) : state_(std::move(state)) {}

  void on_signaling_change(int32_t state) override {
    dispatch(state_->signaling_state, [&] { return signaling_state_from_engine(state); });
  }
  void on_data_channel(std::shared_ptr<livekit_ffi::DataChannel> channel) override {
    // Without a handler the channel is released here and not kept.
    dispatch(state_->data_channel,
             [&] { return DataChannel::wrap(SharedHandle<livekit_ffi::DataChannel>(std::move(channel))); });
  }
  void on_negotiation_needed_event(uint32_t event_id) override {
    dispatch(state_->negotiation_needed, [&] { return event_id; });
  }
  void on_standardized_ice_connection_change(int32_t state) override {
    dispatch(state_->ice_connection_state, [&] { return ice_connection_state_from_engine(state); });
  }
  void on_connection_change(int32_t state) override {
    dispatch(state_->connection_state, [&] { return peer_connection_state_from_engine(state); });
  }
  void on_ice_gathering_change(int32_t state) override {
    dispatch(state_->ice_gathering_state, [&] { return ice_gathering_state_from_engine(state); });
  }
  void on_ice_candidate(std::shared_ptr<livekit_ffi::IceCandidate> candidate) override {
    dispatch(state_->ice_candidate,
             [&] { return IceCandidate(SharedHandle<livekit_ffi::IceCandidate>(std::move(candidate))); });
  }
  void on_ice_candidate_error(std::string address, int32_t port, std::string url, int32_t error_code,
                              std::string error_text) override {
    dispatch(state_->ice_candidate_error, [&] {
      return IceCandidateError{std::move(address), port, std::move(url), error_code, std::move(error_text)};
    });
  }
  void on_track(std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver) override {
    auto& slot = state_->track;
    std::lock_guard lock(slot.mutex);
    if (!slot.callback) return;  // the transceiver is released
    if (!transceiver) fatal("called deref on a null SharedPtr<RtpTransceiver>");
    auto receiver = transceiver->receiver();
    if (!receiver) fatal("called deref on a null SharedPtr<RtpReceiver>");
    auto streams = wrap_streams(receiver->streams());
    auto native_track = receiver->track();
    if (!native_track) return;
    auto track = MediaStreamTrack::from_native(SharedHandle<livekit_ffi::MediaStreamTrack>(native_track));
    if (!track) return;
    slot.callback(TrackEvent{RtpReceiver(SharedHandle<livekit_ffi::RtpReceiver>(receiver)), std::move(streams),
                             std::move(*track),
                             RtpTransceiver(SharedHandle<livekit_ffi::RtpTransceiver>(std::move(transceiver)))});
  }
  // The other events (add and remove stream, renegotiation needed, the
  // legacy ICE state, removed candidates, receiving, selected pair, add and
  // remove track, interesting usage) are not used by the core: their
  // handles are released when the arguments go.

 private:
  template <class F, class Make>
  static void dispatch(Slot<F>& slot, Make make) {
    std::lock_guard lock(slot.mutex);
    if (slot.callback) slot.callback(make());
  }

  std::shared_ptr<PeerConnection::ObserverState> state_;
};

using SdpBox = ResultBox<livekit_ffi::PeerContext, SdpResult>;
using VoidBox = ResultBox<livekit_ffi::PeerContext, VoidResult>;

// Entry points; they run on the engine's signalling thread.
void on_create_offer_success(std::unique_ptr<livekit_ffi::PeerContext> context,
                             std::unique_ptr<livekit_ffi::SessionDescription> sdp) {
  open_box<SdpResult>(context, "rtc_bridge::peer_connection::create_offer::on_success")
      .sender.blocking_send(SessionDescription(OwnedHandle<livekit_ffi::SessionDescription>(std::move(sdp))));
}
void on_create_offer_error(std::unique_ptr<livekit_ffi::PeerContext> context, livekit_ffi::RtcError error) {
  open_box<SdpResult>(context, "rtc_bridge::peer_connection::create_offer::on_error")
      .sender.blocking_send(tavix::unexpected(from_bridge_error(error)));
}
void on_create_answer_success(std::unique_ptr<livekit_ffi::PeerContext> context,
                              std::unique_ptr<livekit_ffi::SessionDescription> sdp) {
  open_box<SdpResult>(context, "rtc_bridge::peer_connection::create_answer::on_success")
      .sender.blocking_send(SessionDescription(OwnedHandle<livekit_ffi::SessionDescription>(std::move(sdp))));
}
void on_create_answer_error(std::unique_ptr<livekit_ffi::PeerContext> context, livekit_ffi::RtcError error) {
  open_box<SdpResult>(context, "rtc_bridge::peer_connection::create_answer::on_error")
      .sender.blocking_send(tavix::unexpected(from_bridge_error(error)));
}

VoidResult completion_result(const livekit_ffi::RtcError& error) {
  // Type 0 is success, whatever the message says.
  if (error.ok()) return {};
  return tavix::unexpected(from_bridge_error(error));
}

void on_set_local_complete(std::unique_ptr<livekit_ffi::PeerContext> context, livekit_ffi::RtcError error) {
  open_box<VoidResult>(context, "rtc_bridge::peer_connection::set_local_description::on_complete")
      .sender.send(completion_result(error));
}
void on_set_remote_complete(std::unique_ptr<livekit_ffi::PeerContext> context, livekit_ffi::RtcError error) {
  open_box<VoidResult>(context, "rtc_bridge::peer_connection::set_remote_description::on_complete")
      .sender.send(completion_result(error));
}
void on_add_ice_candidate_complete(std::unique_ptr<livekit_ffi::PeerContext> context, livekit_ffi::RtcError error) {
  open_box<VoidResult>(context, "rtc_bridge::peer_connection::add_ice_candidate::on_complete")
      .sender.send(completion_result(error));
}

using StatsBox = ResultBox<livekit_ffi::PeerContext, StatsResult>;

void on_peer_stats(std::unique_ptr<livekit_ffi::PeerContext> context, StatsReport report,
                   std::vector<StatsFault> faults) {
  auto& box = open_box<StatsResult>(context, "rtc_bridge::peer_connection::get_stats::on_stats");
  deliver_stats(box.sender, "peer connection statistics", std::move(report), faults);
}

template <class T>
Task<T> await_result(std::shared_ptr<BoundedChannel<T>> channel, const char* cancelled) {
  auto result = co_await channel->receive();
  if (!result) co_return T(tavix::unexpected(RtcError{RtcErrorType::Internal, cancelled}));
  co_return std::move(*result);
}

std::optional<SessionDescription> wrap_description(std::unique_ptr<livekit_ffi::SessionDescription> description) {
  if (!description) return std::nullopt;
  return SessionDescription(OwnedHandle<livekit_ffi::SessionDescription>(std::move(description)));
}

}  // namespace

livekit_ffi::RtcConfiguration configuration_to_bridge(const RtcConfiguration& config) {
  livekit_ffi::RtcConfiguration out;
  for (const auto& server : config.ice_servers)
    out.ice_servers.push_back({server.urls, server.username, server.password});
  out.continual_gathering_policy = static_cast<int32_t>(config.continual_gathering_policy);
  out.ice_transport_type = static_cast<int32_t>(config.ice_transport_type) + 1;
  return out;
}

livekit_ffi::RtcOfferAnswerOptions offer_options_to_bridge(const OfferOptions& options) {
  livekit_ffi::RtcOfferAnswerOptions out;
  out.offer_to_receive_video = options.offer_to_receive_video ? 1 : 0;
  out.offer_to_receive_audio = options.offer_to_receive_audio ? 1 : 0;
  out.voice_activity_detection = true;
  out.ice_restart = options.ice_restart;
  out.use_rtp_mux = true;
  out.raw_packetization_for_video = false;
  out.num_simulcast_layers = 1;
  out.use_obsolete_sctp_sdp = false;
  return out;
}

livekit_ffi::RtcOfferAnswerOptions answer_options_to_bridge(const AnswerOptions&) {
  livekit_ffi::RtcOfferAnswerOptions out;
  out.offer_to_receive_video = -1;
  out.offer_to_receive_audio = -1;
  out.ice_restart = false;
  return out;
}

std::pair<std::shared_ptr<PeerConnection::ObserverState>, std::unique_ptr<livekit_ffi::PeerConnectionObserverWrapper>>
PeerConnection::new_observer() {
  auto state = std::make_shared<ObserverState>();
  return {state, std::make_unique<ObserverWrapper>(state)};
}

namespace {

// The awaitables start lazily: each holds its own reference to the native
// connection, so the PeerConnection value that asked may be gone by then.
using NativePc = std::shared_ptr<livekit_ffi::PeerConnection>;

Task<SdpResult> offer_task(NativePc pc, livekit_ffi::RtcOfferAnswerOptions options) {
  auto one = make_one_result<SdpResult>(co_await asio::this_coro::executor);
  pc->create_offer(options, std::make_unique<SdpBox>(std::move(one.sender)), &on_create_offer_success,
                   &on_create_offer_error);
  co_return co_await await_result(one.channel, "create_offer cancelled");
}

Task<SdpResult> answer_task(NativePc pc, livekit_ffi::RtcOfferAnswerOptions options) {
  auto one = make_one_result<SdpResult>(co_await asio::this_coro::executor);
  pc->create_answer(options, std::make_unique<SdpBox>(std::move(one.sender)), &on_create_answer_success,
                    &on_create_answer_error);
  co_return co_await await_result(one.channel, "create_answer cancelled");
}

Task<VoidResult> set_local_task(NativePc pc, std::unique_ptr<livekit_ffi::SessionDescription> description) {
  auto one = make_one_result<VoidResult>(co_await asio::this_coro::executor);
  pc->set_local_description(std::move(description), std::make_unique<VoidBox>(std::move(one.sender)),
                            &on_set_local_complete);
  co_return co_await await_result(one.channel, "set_local_description cancelled");
}

Task<VoidResult> set_remote_task(NativePc pc, std::unique_ptr<livekit_ffi::SessionDescription> description) {
  auto one = make_one_result<VoidResult>(co_await asio::this_coro::executor);
  pc->set_remote_description(std::move(description), std::make_unique<VoidBox>(std::move(one.sender)),
                             &on_set_remote_complete);
  co_return co_await await_result(one.channel, "set_remote_description cancelled");
}

Task<VoidResult> add_candidate_task(NativePc pc, std::shared_ptr<livekit_ffi::IceCandidate> candidate) {
  auto one = make_one_result<VoidResult>(co_await asio::this_coro::executor);
  pc->add_ice_candidate(std::move(candidate), std::make_unique<VoidBox>(std::move(one.sender)),
                        &on_add_ice_candidate_complete);
  co_return co_await await_result(one.channel, "add_ice_candidate cancelled");
}

Task<StatsResult> stats_task(NativePc pc) {
  auto one = make_one_result<StatsResult>(co_await asio::this_coro::executor);
  pc->get_stats(std::make_unique<StatsBox>(std::move(one.sender)), &on_peer_stats);
  co_return co_await await_result(one.channel, "get_stats cancelled");
}

}  // namespace

Task<StatsResult> PeerConnection::get_stats() const {
  handle_.deref();
  return stats_task(handle_.shared());
}

Task<SdpResult> PeerConnection::create_offer(OfferOptions options) {
  handle_.deref();
  return offer_task(handle_.shared(), offer_options_to_bridge(options));
}

Task<SdpResult> PeerConnection::create_answer(AnswerOptions options) {
  handle_.deref();
  return answer_task(handle_.shared(), answer_options_to_bridge(options));
}

Task<VoidResult> PeerConnection::set_local_description(SessionDescription description) {
  handle_.deref();
  return set_local_task(handle_.shared(), description.take());
}

Task<VoidResult> PeerConnection::set_remote_description(SessionDescription description) {
  handle_.deref();
  return set_remote_task(handle_.shared(), description.take());
}

Task<VoidResult> PeerConnection::add_ice_candidate(IceCandidate candidate) {
  handle_.deref();
  if (candidate.handle().empty()) fatal("called deref on a null SharedPtr<IceCandidate>");
  return add_candidate_task(handle_.shared(), candidate.handle().shared());
}

tavix::expected<RtpTransceiver, RtcError> PeerConnection::add_transceiver(MediaStreamTrack track,
                                                                          RtpTransceiverInit init) {
  auto& pc = handle_.deref();
  auto added = pc.add_transceiver(track.native().take(), transceiver_init_to_bridge(init));
  if (!added) return tavix::unexpected(rtc_error_from_failure(added.error()));
  return RtpTransceiver(SharedHandle<livekit_ffi::RtpTransceiver>(std::move(*added)));
}

tavix::expected<RtpTransceiver, RtcError> PeerConnection::add_transceiver_for_media(MediaKind media_type,
                                                                                    RtpTransceiverInit init) {
  auto added = handle_.deref().add_transceiver_for_media(static_cast<int32_t>(media_type),
                                                         transceiver_init_to_bridge(init));
  if (!added) return tavix::unexpected(rtc_error_from_failure(added.error()));
  return RtpTransceiver(SharedHandle<livekit_ffi::RtpTransceiver>(std::move(*added)));
}

VoidResult PeerConnection::remove_track(const RtpSender& sender) {
  auto& pc = handle_.deref();
  auto removed = pc.remove_track(sender.handle().clone().take());
  if (!removed) return tavix::unexpected(rtc_error_from_failure(removed.error()));
  return {};
}

std::optional<std::chrono::steady_clock::duration> PeerConnection::sctp_unanswered_for() const {
  auto activity = handle_.deref().sctp_activity();
  if (!activity) return std::nullopt;
  return activity->unanswered_for();
}

std::optional<uint64_t> PeerConnection::sctp_delivered_messages(uint16_t stream) const {
  auto activity = handle_.deref().sctp_activity();
  if (!activity) return std::nullopt;
  return activity->delivered_messages(stream);
}

bool PeerConnection::on_next_sctp_delivery(std::function<void()> notice) const {
  auto activity = handle_.deref().sctp_activity();
  if (!activity) return false;
  activity->on_next_delivery(std::move(notice));
  return true;
}

std::vector<RtpTransceiver> PeerConnection::get_transceivers() const {
  std::vector<RtpTransceiver> out;
  for (auto& transceiver : handle_.deref().get_transceivers()) {
    out.emplace_back(SharedHandle<livekit_ffi::RtpTransceiver>(std::move(transceiver)));
  }
  return out;
}

tavix::expected<DataChannel, RtcError> PeerConnection::create_data_channel(std::string_view label,
                                                                           const DataChannelInit& init) {
  livekit_ffi::DataChannelInit bridge;
  bridge.ordered = init.ordered;
  bridge.max_retransmit_time = init.max_retransmit_time;
  bridge.max_retransmits = init.max_retransmits;
  bridge.protocol = init.protocol;
  bridge.negotiated = init.negotiated;
  bridge.id = init.id;
  bridge.priority = std::nullopt;  // the core never sets one
  auto created = handle_.deref().create_data_channel(std::string(label), bridge);
  if (!created) return tavix::unexpected(rtc_error_from_failure(created.error()));
  return DataChannel::wrap(SharedHandle<livekit_ffi::DataChannel>(std::move(*created)));
}

VoidResult PeerConnection::set_configuration(const RtcConfiguration& config) {
  auto applied = handle_.deref().set_configuration(configuration_to_bridge(config));
  if (!applied) return tavix::unexpected(rtc_error_from_failure(applied.error()));
  return {};
}

SignalingState PeerConnection::signaling_state() const {
  return signaling_state_from_engine(handle_.deref().signaling_state());
}

PeerConnectionState PeerConnection::connection_state() const {
  return peer_connection_state_from_engine(handle_.deref().connection_state());
}

std::optional<SessionDescription> PeerConnection::current_local_description() const {
  return wrap_description(handle_.deref().current_local_description());
}

std::optional<SessionDescription> PeerConnection::current_remote_description() const {
  return wrap_description(handle_.deref().current_remote_description());
}

void PeerConnection::close() { handle_.deref().close(); }

void PeerConnection::on_connection_state_change(std::function<void(PeerConnectionState)> callback) {
  observer_->connection_state.set(std::move(callback));
}
void PeerConnection::on_data_channel(std::function<void(DataChannel)> callback) {
  observer_->data_channel.set(std::move(callback));
}
void PeerConnection::on_ice_candidate(std::function<void(IceCandidate)> callback) {
  observer_->ice_candidate.set(std::move(callback));
}
void PeerConnection::on_ice_candidate_error(std::function<void(IceCandidateError)> callback) {
  observer_->ice_candidate_error.set(std::move(callback));
}
void PeerConnection::on_ice_connection_state_change(std::function<void(IceConnectionState)> callback) {
  observer_->ice_connection_state.set(std::move(callback));
}
void PeerConnection::on_ice_gathering_state_change(std::function<void(IceGatheringState)> callback) {
  observer_->ice_gathering_state.set(std::move(callback));
}
void PeerConnection::on_negotiation_needed(std::function<void(uint32_t)> callback) {
  observer_->negotiation_needed.set(std::move(callback));
}
void PeerConnection::on_signaling_state_change(std::function<void(SignalingState)> callback) {
  observer_->signaling_state.set(std::move(callback));
}
void PeerConnection::on_track(std::function<void(TrackEvent)> callback) { observer_->track.set(std::move(callback)); }

}  // namespace tavix::rtc
