/*
 * Wraps one engine peer connection for the core: calls go down to the engine, and events and
 * results come back through an adapter and one-shot completions. An asynchronous request gives its
 * caller's context to a shared completion object, which moves it into the callback at the first
 * report or destroys it if none comes. Engine objects are handed out in wrappers that share the
 * runtime. create_native_peer_connection must succeed before the engine is used, because the other
 * methods dereference connection_ unchecked, and the destructor closes the connection before it
 * frees the adapter.
 */
#include "rtc/native/peer_connection.hpp"

#include <api/jsep.h>
#include <api/peer_connection_interface.h>
#include <api/set_local_description_observer_interface.h>
#include <api/set_remote_description_observer_interface.h>
#include <pc/dtls_transport.h>
#include <rtc_base/logging.h>
#include <rtc_base/ref_counted_object.h>
#include <rtc_base/thread.h>

#include "base/unicode.hpp"
#include "rtc/native/data_channel.hpp"
#include "rtc/native/engine_util.hpp"
#include "rtc/native/jsep.hpp"
#include "rtc/native/media_stream.hpp"
#include "rtc/native/rtp_sender.hpp"
#include "rtc/native/sctp_watch.hpp"
#include "rtc/native/stats_collector.hpp"
#include "rtc/native/webrtc.hpp"

namespace livekit_ffi {

namespace {

// Used both at creation and by set_configuration, so the two treat the same input alike. Settings
// that RtcConfiguration does not carry keep the engine's defaults.
webrtc::PeerConnectionInterface::RTCConfiguration to_native_rtc_configuration(const RtcConfiguration& config) {
  webrtc::PeerConnectionInterface::RTCConfiguration out;
  for (const auto& server : config.ice_servers) {
    webrtc::PeerConnectionInterface::IceServer native;
    native.urls = server.urls;
    native.username = server.username;
    native.password = server.password;
    out.servers.push_back(std::move(native));
  }
  // A plain cast with no translation: the numbers in RtcConfiguration must be those of the
  // engine's enumerators. The gathering policy below follows the same rule.
  out.type = static_cast<webrtc::PeerConnectionInterface::IceTransportsType>(config.ice_transport_type);
  out.continual_gathering_policy = static_cast<webrtc::PeerConnectionInterface::ContinualGatheringPolicy>(
      config.continual_gathering_policy);
  return out;
}

// Copied field by field, so a new option reaches the engine only when it gets a line here; options
// not listed keep the engine's defaults.
webrtc::PeerConnectionInterface::RTCOfferAnswerOptions to_native_options(const RtcOfferAnswerOptions& options) {
  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions out;
  out.offer_to_receive_video = options.offer_to_receive_video;
  out.offer_to_receive_audio = options.offer_to_receive_audio;
  out.voice_activity_detection = options.voice_activity_detection;
  out.ice_restart = options.ice_restart;
  out.use_rtp_mux = options.use_rtp_mux;
  out.raw_packetization_for_video = options.raw_packetization_for_video;
  out.num_simulcast_layers = options.num_simulcast_layers;
  out.use_obsolete_sctp_sdp = options.use_obsolete_sctp_sdp;
  return out;
}

// The context moves out of the observer when the engine reports; an
// observer the engine drops unreported destroys the context it still holds,
// which is the context's release.
class NativeCreateSdpObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  NativeCreateSdpObserver(std::unique_ptr<PeerContext> context, CreateSdpSuccess on_success, CreateSdpError on_error)
      : context_(std::move(context)), on_success_(on_success), on_error_(on_error) {}

  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    // The engine passes ownership with the raw pointer. Wrapping it before the test below frees
    // the description on the early return as well.
    std::unique_ptr<webrtc::SessionDescriptionInterface> owned(desc);
    // Moving the context out leaves the pointer null, so this test makes a second report, of
    // either kind, do nothing. The context thus reaches one of the two callbacks at most once.
    if (!context_) return;
    on_success_(std::move(context_), std::make_unique<SessionDescription>(std::move(owned)));
  }

  void OnFailure(webrtc::RTCError error) override {
    if (!context_) return;
    on_error_(std::move(context_), to_rtc_error(error));
  }

 private:
  std::unique_ptr<PeerContext> context_;
  CreateSdpSuccess on_success_;
  CreateSdpError on_error_;
};

// Common part of the two set-description observers. The engine's interfaces differ only in the
// name of the method they report through, so each subclass just overrides that one and calls
// complete.
template <class Interface>
class NativeSetSdpObserver : public Interface {
 public:
  NativeSetSdpObserver(std::unique_ptr<PeerContext> context, SdpCompletion on_complete)
      : context_(std::move(context)), on_complete_(on_complete) {}

 protected:
  // Reports success as well as failure: the error object is passed on even when it says OK, and
  // the callback has to inspect it. As in the create observer, the emptied context blocks a second
  // report.
  void complete(const webrtc::RTCError& error) {
    if (!context_) return;
    on_complete_(std::move(context_), to_rtc_error(error));
  }

 private:
  std::unique_ptr<PeerContext> context_;
  SdpCompletion on_complete_;
};

class NativeSetLocalSdpObserver : public NativeSetSdpObserver<webrtc::SetLocalDescriptionObserverInterface> {
 public:
  using NativeSetSdpObserver::NativeSetSdpObserver;
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { complete(error); }
};

class NativeSetRemoteSdpObserver : public NativeSetSdpObserver<webrtc::SetRemoteDescriptionObserverInterface> {
 public:
  using NativeSetSdpObserver::NativeSetSdpObserver;
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { complete(error); }
};

// Owns the context and calls the completion at most once; destroyed
// unreported, it destroys the context (its release).
class CandidateCompletion {
 public:
  CandidateCompletion(std::unique_ptr<PeerContext> context, SdpCompletion on_complete)
      : context_(std::move(context)), on_complete_(on_complete) {}
  void operator()(const webrtc::RTCError& error) {
    // The shared state may be invoked through several copies of the engine's callback; whichever
    // comes first takes the context, and later calls find it null.
    if (!context_) return;
    on_complete_(std::move(context_), to_rtc_error(error));
  }

 private:
  std::unique_ptr<PeerContext> context_;
  SdpCompletion on_complete_;
};

}  // namespace

// The engine's observer of one connection: forwards every event at once to
// the core's observer context, on the thread that delivers it (the
// signaling thread).
class PeerConnectionObserverAdapter final : public webrtc::PeerConnectionObserver {
 public:
  PeerConnectionObserverAdapter(std::shared_ptr<RtcRuntime> runtime,
                                std::unique_ptr<PeerConnectionObserverWrapper> observer)
      : runtime_(std::move(runtime)), observer_(std::move(observer)) {}

  // A plain pointer, not a counted reference: PeerConnection owns both the reference and this
  // adapter, and closes the connection before either goes away.
  void set_connection(webrtc::PeerConnectionInterface* connection) { connection_ = connection; }

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) override {
    // States cross to the core as the engine's own enumerator numbers, here and in the other state
    // events, so the receiving side has to use the same numbering.
    observer_->on_signaling_change(static_cast<int32_t>(state));
  }
  void OnAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override {
    observer_->on_add_stream(std::make_shared<MediaStream>(runtime_, stream));
  }
  // Not forwarded to the core, which hears of removals track by track through OnRemoveTrack.
  void OnRemoveStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> /*stream*/) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    observer_->on_data_channel(std::make_shared<DataChannel>(runtime_, channel));
  }
  void OnRenegotiationNeeded() override { observer_->on_renegotiation_needed(); }
  void OnNegotiationNeededEvent(uint32_t event_id) override { observer_->on_negotiation_needed_event(event_id); }
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override {
    observer_->on_ice_connection_change(static_cast<int32_t>(state));
  }
  void OnStandardizedIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override {
    observer_->on_standardized_ice_connection_change(static_cast<int32_t>(state));
  }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    observer_->on_connection_change(static_cast<int32_t>(state));
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    observer_->on_ice_gathering_change(static_cast<int32_t>(state));
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    // The candidate belongs to the engine and is valid only during this callback, so an
    // independent one is built from its mid, line index and candidate data for the core to keep.
    observer_->on_ice_candidate(std::make_shared<IceCandidate>(
        webrtc::CreateIceCandidate(candidate->sdp_mid(), candidate->sdp_mline_index(), candidate->candidate())));
  }
  void OnIceCandidateError(const std::string& address, int port, const std::string& url, int error_code,
                           const std::string& error_text) override {
    // These strings can carry text from a remote server, which need not be well-formed UTF-8, so
    // they are converted before they reach the core. The selected-pair reason below is treated the
    // same way.
    observer_->on_ice_candidate_error(tavix::to_valid_utf8(address), port, tavix::to_valid_utf8(url), error_code,
                                      tavix::to_valid_utf8(error_text));
  }
  void OnIceCandidatesRemoved(const std::vector<cricket::Candidate>& candidates) override {
    std::vector<std::shared_ptr<Candidate>> out;
    out.reserve(candidates.size());
    // Each candidate is wrapped separately, so the core's list does not depend on the engine's
    // vector, which is only lent for the call.
    for (const auto& candidate : candidates) out.push_back(std::make_shared<Candidate>(candidate));
    observer_->on_ice_candidates_removed(std::move(out));
  }
  void OnIceConnectionReceivingChange(bool receiving) override {
    observer_->on_ice_connection_receiving_change(receiving);
  }
  void OnIceSelectedCandidatePairChanged(const cricket::CandidatePairChangeEvent& event) override {
    CandidatePairChangeEvent out;
    // `event` is only lent for the duration of the callback; the two ends of the pair go into
    // handles of their own that the core may keep.
    out.local = std::make_shared<Candidate>(event.selected_candidate_pair.local_candidate());
    out.remote = std::make_shared<Candidate>(event.selected_candidate_pair.remote_candidate());
    out.last_data_received_ms = event.last_data_received_ms;
    out.reason = tavix::to_valid_utf8(event.reason);
    out.estimated_disconnected_time_ms = event.estimated_disconnected_time_ms;
    observer_->on_ice_selected_candidate_pair_changed(std::move(out));
  }
  void OnAddTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
                  const std::vector<rtc::scoped_refptr<webrtc::MediaStreamInterface>>& streams) override {
    std::vector<std::shared_ptr<MediaStream>> out;
    out.reserve(streams.size());
    for (const auto& stream : streams) out.push_back(std::make_shared<MediaStream>(runtime_, stream));
    // The receiver wrapper also gets a reference to the connection. Such wrappers can therefore
    // outlive the PeerConnection object, which is why its destructor closes the connection
    // explicitly.
    observer_->on_add_track(std::make_shared<RtpReceiver>(runtime_, receiver, connection()), std::move(out));
  }
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
    observer_->on_track(std::make_shared<RtpTransceiver>(runtime_, transceiver, connection()));
  }
  void OnRemoveTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) override {
    observer_->on_remove_track(std::make_shared<RtpReceiver>(runtime_, receiver, connection()));
  }
  void OnInterestingUsage(int usage_pattern) override { observer_->on_interesting_usage(usage_pattern); }

 private:
  // Makes a new counted reference from the plain pointer on each call. It is a null reference
  // until set_connection has run.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection() const {
    return rtc::scoped_refptr<webrtc::PeerConnectionInterface>(connection_);
  }

  std::shared_ptr<RtcRuntime> runtime_;
  std::unique_ptr<PeerConnectionObserverWrapper> observer_;
  webrtc::PeerConnectionInterface* connection_ = nullptr;  // set once the engine connection exists
};

PeerConnection::PeerConnection(std::shared_ptr<RtcRuntime> runtime,
                               rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory,
                               std::unique_ptr<PeerConnectionObserverWrapper> observer)
    : runtime_(std::move(runtime)),
      factory_(std::move(factory)),
      observer_(std::make_unique<PeerConnectionObserverAdapter>(runtime_, std::move(observer))) {
  // Only the adapter exists at this point; connection_ stays null until
  // create_native_peer_connection succeeds.
  RTC_LOG(LS_VERBOSE) << "PeerConnection::PeerConnection()";
}

PeerConnection::~PeerConnection() {
  RTC_LOG(LS_VERBOSE) << "PeerConnection::~PeerConnection()";
  // Senders, receivers and transceivers may keep the engine connection alive
  // past this object; once closed, the engine no longer calls its observer,
  // which is about to be destroyed.
  if (connection_) {
    // Must come before observer_.reset(): the engine holds the adapter by raw pointer and could
    // otherwise call into freed memory. The state test skips a second Close after an explicit
    // close().
    if (connection_->signaling_state() != webrtc::PeerConnectionInterface::kClosed) connection_->Close();
    connection_ = nullptr;
  }
  // The remaining order matters too: the runtime keeps the engine's threads alive, so this object
  // gives up its share of it last, after the connection, adapter and factory.
  observer_.reset();
  factory_ = nullptr;
  runtime_.reset();
}

bool PeerConnection::create_native_peer_connection(const RtcConfiguration& config) {
  // The engine stores this observer pointer without owning it, so observer_ has to live until the
  // connection is closed.
  webrtc::PeerConnectionDependencies deps(observer_.get());
  auto result = factory_->CreatePeerConnectionOrError(to_native_rtc_configuration(config), std::move(deps));
  if (!result.ok()) {
    RTC_LOG(LS_ERROR) << "Failed to create peer connection: " << result.error().message();
    // connection_ is still null on this path, so after false the object is fit only for
    // destruction or another attempt.
    return false;
  }
  connection_ = result.MoveValue();
  // The adapter needs the connection to build receiver and transceiver wrappers; it can be set
  // only now, because the engine required the observer before the connection existed.
  observer_->set_connection(connection_.get());
  return true;
}

void PeerConnection::create_offer(const RtcOfferAnswerOptions& options, std::unique_ptr<PeerContext> context,
                                  CreateSdpSuccess on_success, CreateSdpError on_error) {
  // The engine takes its own reference to the observer, so it survives this local one until the
  // result is reported. The callbacks may therefore run after create_offer has returned.
  auto observer = rtc::make_ref_counted<NativeCreateSdpObserver>(std::move(context), on_success, on_error);
  connection_->CreateOffer(observer.get(), to_native_options(options));
}

void PeerConnection::create_answer(const RtcOfferAnswerOptions& options, std::unique_ptr<PeerContext> context,
                                   CreateSdpSuccess on_success, CreateSdpError on_error) {
  // Same one-shot observer as for offers; a failure, such as a missing remote offer, also arrives
  // through on_error and not as a return value.
  auto observer = rtc::make_ref_counted<NativeCreateSdpObserver>(std::move(context), on_success, on_error);
  connection_->CreateAnswer(observer.get(), to_native_options(options));
}

void PeerConnection::set_local_description(std::unique_ptr<SessionDescription> description,
                                           std::unique_ptr<PeerContext> context, SdpCompletion on_complete) {
  auto observer = rtc::make_ref_counted<NativeSetLocalSdpObserver>(std::move(context), on_complete);
  // The description is given away through release(), so the engine owns it whether or not it is
  // applied. The outcome comes back only through on_complete.
  connection_->SetLocalDescription(description->release(), observer);
}

void PeerConnection::set_remote_description(std::unique_ptr<SessionDescription> description,
                                            std::unique_ptr<PeerContext> context, SdpCompletion on_complete) {
  auto observer = rtc::make_ref_counted<NativeSetRemoteSdpObserver>(std::move(context), on_complete);
  // Ownership moves as for the local description; only the observer type differs, because the
  // engine reports remote descriptions through a separate interface.
  connection_->SetRemoteDescription(description->release(), observer);
}

void PeerConnection::add_ice_candidate(std::shared_ptr<IceCandidate> candidate, std::unique_ptr<PeerContext> context,
                                       SdpCompletion on_complete) {
  // The engine takes the callback as a std::function, which must be copyable, while the context is
  // a unique_ptr and is not. Capturing a shared_ptr solves this, and all copies then share one
  // completion and its single report.
  auto completion = std::make_shared<CandidateCompletion>(std::move(context), on_complete);
  connection_->AddIceCandidate(candidate->release(), [completion](webrtc::RTCError error) { (*completion)(error); });
}

Fallible<std::shared_ptr<RtpTransceiver>> PeerConnection::add_transceiver(std::shared_ptr<MediaStreamTrack> track,
                                                                          RtpTransceiverInit init) {
  // The counted reference made here lets the engine keep the track independently of the
  // MediaStreamTrack wrapper passed in.
  auto result = connection_->AddTransceiver(
      rtc::scoped_refptr<webrtc::MediaStreamTrackInterface>(track->engine_track()),
      to_native_rtp_transceiver_init(init));
  // Engine errors are returned as values, here and in the other Fallible methods; a wrapper is
  // built only once the result is known to be good.
  if (!result.ok()) return engine_failure(result.error());
  return std::make_shared<RtpTransceiver>(runtime_, result.MoveValue(), connection_);
}

Fallible<std::shared_ptr<RtpTransceiver>> PeerConnection::add_transceiver_for_media(int32_t media_type,
                                                                                    RtpTransceiverInit init) {
  // Creates a transceiver from a media kind alone, with no track to send yet. The number is cast
  // directly and must be one of the engine's media type values.
  auto result = connection_->AddTransceiver(static_cast<cricket::MediaType>(media_type),
                                            to_native_rtp_transceiver_init(init));
  if (!result.ok()) return engine_failure(result.error());
  return std::make_shared<RtpTransceiver>(runtime_, result.MoveValue(), connection_);
}

Fallible<void> PeerConnection::remove_track(std::shared_ptr<RtpSender> sender) {
  // Removes by the engine's sender, so any wrapper around the same engine sender will do; it need
  // not be the one handed out first.
  auto error = connection_->RemoveTrackOrError(rtc::scoped_refptr<webrtc::RtpSenderInterface>(sender->engine_sender()));
  if (!error.ok()) return engine_failure(error);
  return {};
}

Fallible<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(std::string label,
                                                                           const DataChannelInit& init) {
  // Kept in a local because the engine takes the settings by pointer; it needs them only during
  // the call below.
  auto native_init = to_native_data_channel_init(init);
  auto result = connection_->CreateDataChannelOrError(label, &native_init);
  if (!result.ok()) return engine_failure(result.error());
  return std::make_shared<DataChannel>(runtime_, result.MoveValue());
}

Fallible<void> PeerConnection::set_configuration(const RtcConfiguration& config) {
  // Goes through the same conversion as creation. Settings outside RtcConfiguration therefore have
  // the same values both times, and the engine does not see them as changed.
  auto error = connection_->SetConfiguration(to_native_rtc_configuration(config));
  if (!error.ok()) return engine_failure(error);
  return {};
}

std::vector<std::shared_ptr<RtpTransceiver>> PeerConnection::get_transceivers() const {
  std::vector<std::shared_ptr<RtpTransceiver>> out;
  for (auto& transceiver : connection_->GetTransceivers()) {
    // Wrappers are made afresh on each call, so two calls give different handles for the same
    // engine transceiver; comparing handle addresses says nothing about identity.
    out.push_back(std::make_shared<RtpTransceiver>(runtime_, transceiver, connection_));
  }
  return out;
}

int32_t PeerConnection::signaling_state() const { return static_cast<int32_t>(connection_->signaling_state()); }

int32_t PeerConnection::connection_state() const { return static_cast<int32_t>(connection_->peer_connection_state()); }

// The current descriptions belong to the signaling thread: copy them there.
std::unique_ptr<SessionDescription> PeerConnection::current_local_description() const {
  // Blocks the caller until the signaling thread has run the lambda. Capturing `this` by pointer
  // is sound because the call does not return before the lambda ends.
  auto copy = runtime_->signaling_thread()->BlockingCall(
      [this]() -> std::unique_ptr<webrtc::SessionDescriptionInterface> {
        auto* current = connection_->current_local_description();
        // The raw pointer belongs to the connection and may be replaced by a later negotiation, so
        // the clone is made before leaving the signaling thread.
        return current ? current->Clone() : nullptr;
      });
  // No description has been settled yet: the caller gets null, not a wrapper around nothing.
  if (!copy) return nullptr;
  return std::make_unique<SessionDescription>(std::move(copy));
}

std::unique_ptr<SessionDescription> PeerConnection::current_remote_description() const {
  // Same hop and clone as for the local description; null until a remote description has become
  // current.
  auto copy = runtime_->signaling_thread()->BlockingCall(
      [this]() -> std::unique_ptr<webrtc::SessionDescriptionInterface> {
        auto* current = connection_->current_remote_description();
        return current ? current->Clone() : nullptr;
      });
  if (!copy) return nullptr;
  return std::make_unique<SessionDescription>(std::move(copy));
}

void PeerConnection::get_stats(std::unique_ptr<PeerContext> context, PeerStatsCallback callback) const {
  // The collector takes the context with it, and the engine's reference keeps it alive until the
  // report arrives, after this method may have returned.
  auto collector = rtc::make_ref_counted<StatsCollector<PeerContext, PeerStatsCallback>>(std::move(context), callback);
  connection_->GetStats(collector.get());
}

// Keeps connection_, so the state getters still work afterwards; the reference itself is dropped
// in the destructor.
void PeerConnection::close() { connection_->Close(); }

// The association is found by the DTLS transport it runs over. Its public
// transport objects belong to the network thread, so the lookup runs there;
// what it finds is cached, as a connection keeps its association.
std::shared_ptr<SctpActivity> PeerConnection::sctp_activity() const {
  // Held across the blocking call below, so concurrent callers cause one search at a time. Code
  // running on the network thread must not wait for this mutex, or both sides would block.
  std::lock_guard lock(sctp_mutex_);
  // Once found, the activity is returned even after the connection has closed, because this test
  // precedes the one for the closed state.
  if (sctp_activity_) return sctp_activity_;
  if (connection_->signaling_state() == webrtc::PeerConnectionInterface::kClosed) return nullptr;
  // A null result is stored but does not count as cached: the next call searches again. Asking
  // before an SCTP transport has been negotiated thus gives null now and can still succeed later.
  sctp_activity_ = runtime_->network_thread()->BlockingCall([this]() -> std::shared_ptr<SctpActivity> {
    auto sctp = connection_->GetSctpTransport();
    if (!sctp) return nullptr;
    auto dtls = sctp->dtls_transport();
    if (!dtls) return nullptr;
    // The engine's only implementation of the interface.
    const rtc::PacketTransportInternal* internal = static_cast<webrtc::DtlsTransport*>(dtls.get())->internal();
    // The search goes by the internal transport object, which may be absent; without it there is
    // nothing to match and the result is null.
    return internal ? find_sctp_activity(internal) : nullptr;
  });
  return sctp_activity_;
}

}  // namespace livekit_ffi
