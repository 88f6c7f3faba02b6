#pragma once
// A peer connection as the core drives it. The engine's events reach the
// nine callback slots of its observer state on the engine's signalling
// thread; each slot has its own lock, a callback runs with its slot locked
// (it must not set its own slot) and should return quickly. An event whose
// slot is empty is dropped.
//
// The asynchronous operations complete exactly once; one whose engine
// request is dropped unreported ends with an Internal error ("... cancelled").

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "rtc/bindings/data_channel.hpp"
#include "rtc/bindings/handle.hpp"
#include "rtc/bindings/media_stream_track.hpp"
#include "rtc/bindings/rtc_error.hpp"
#include "rtc/bindings/rtp_transceiver.hpp"
#include "rtc/bindings/session_description.hpp"
#include "rtc/native/peer_connection.hpp"

namespace tavix::rtc {

enum class SignalingState : int32_t {
  Stable = 0,
  HaveLocalOffer = 1,
  HaveLocalPrAnswer = 2,
  HaveRemoteOffer = 3,
  HaveRemotePrAnswer = 4,
  Closed = 5,
  Unknown = -1,
};
enum class PeerConnectionState : int32_t {
  New = 0,
  Connecting = 1,
  Connected = 2,
  Disconnected = 3,
  Failed = 4,
  Closed = 5,
  Unknown = -1,
};
// The engine's end marker, 7, is accepted as a value.
enum class IceConnectionState : int32_t {
  New = 0,
  Checking = 1,
  Connected = 2,
  Completed = 3,
  Failed = 4,
  Disconnected = 5,
  Closed = 6,
  Max = 7,
  Unknown = -1,
};
enum class IceGatheringState : int32_t { New = 0, Gathering = 1, Complete = 2, Unknown = -1 };

// Engine numbers; an unknown one is logged ("unknown SignalingState", ...)
// and becomes Unknown.
SignalingState signaling_state_from_engine(int32_t value);
PeerConnectionState peer_connection_state_from_engine(int32_t value);
IceConnectionState ice_connection_state_from_engine(int32_t value);
IceGatheringState ice_gathering_state_from_engine(int32_t value);

struct IceCandidateError {
  std::string address;
  int32_t port = 0;
  std::string url;
  int32_t error_code = 0;
  std::string error_text;
};

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string password;
};

enum class ContinualGatheringPolicy : int32_t { GatherOnce = 0, GatherContinually = 1 };
// The engine numbers these one higher (1 relay, 2 no host, 3 all).
enum class IceTransportsType : int32_t { Relay = 0, NoHost = 1, All = 2 };

struct RtcConfiguration {
  std::vector<IceServer> ice_servers;
  ContinualGatheringPolicy continual_gathering_policy = ContinualGatheringPolicy::GatherOnce;
  IceTransportsType ice_transport_type = IceTransportsType::All;
};

livekit_ffi::RtcConfiguration configuration_to_bridge(const RtcConfiguration& config);

struct OfferOptions {
  bool ice_restart = false;
  bool offer_to_receive_audio = false;
  bool offer_to_receive_video = false;
};
struct AnswerOptions {};

livekit_ffi::RtcOfferAnswerOptions offer_options_to_bridge(const OfferOptions& options);
livekit_ffi::RtcOfferAnswerOptions answer_options_to_bridge(const AnswerOptions& options);

// What the on-track event carries.
struct TrackEvent {
  RtpReceiver receiver;
  std::vector<MediaStream> streams;
  MediaStreamTrack track;
  RtpTransceiver transceiver;
};

using SdpResult = tavix::expected<SessionDescription, RtcError>;
using VoidResult = tavix::expected<void, RtcError>;

class PeerConnection {
 public:
  struct ObserverState;

  PeerConnection(SharedHandle<livekit_ffi::PeerConnection> handle, std::shared_ptr<ObserverState> observer)
      : handle_(std::move(handle)), observer_(std::move(observer)) {}
  PeerConnection clone() const { return PeerConnection(handle_.clone(), observer_); }

  // A fresh observer state and the box that the native connection keeps.
  static std::pair<std::shared_ptr<ObserverState>, std::unique_ptr<livekit_ffi::PeerConnectionObserverWrapper>>
  new_observer();

  Task<SdpResult> create_offer(OfferOptions options = {});
  Task<SdpResult> create_answer(AnswerOptions options = {});
  Task<VoidResult> set_local_description(SessionDescription description);
  Task<VoidResult> set_remote_description(SessionDescription description);
  Task<VoidResult> add_ice_candidate(IceCandidate candidate);

  tavix::expected<RtpTransceiver, RtcError> add_transceiver(MediaStreamTrack track, RtpTransceiverInit init);
  tavix::expected<RtpTransceiver, RtcError> add_transceiver_for_media(MediaKind media_type, RtpTransceiverInit init);
  VoidResult remove_track(const RtpSender& sender);
  std::vector<RtpTransceiver> get_transceivers() const;
  tavix::expected<DataChannel, RtcError> create_data_channel(std::string_view label, const DataChannelInit& init);
  VoidResult set_configuration(const RtcConfiguration& config);
  SignalingState signaling_state() const;
  PeerConnectionState connection_state() const;
  std::optional<SessionDescription> current_local_description() const;
  std::optional<SessionDescription> current_remote_description() const;
  // The whole connection's report. Ends with Internal "get_stats cancelled"
  // if the engine drops the request.
  Task<StatsResult> get_stats() const;
  void close();
  // How long a packet of this connection's data association has waited for
  // its peer's answer: none while nothing waits or before it has one.
  std::optional<std::chrono::steady_clock::duration> sctp_unanswered_for() const;
  // How many of the messages sent on the data channel with SCTP stream
  // `stream` its peer has acknowledged, counted from the first in sending
  // order; none before the connection has a data association.
  std::optional<uint64_t> sctp_delivered_messages(uint16_t stream) const;
  // Calls `notice` once, on an engine thread, when any channel's delivered
  // count next grows; false (and never called) without an association.
  bool on_next_sctp_delivery(std::function<void()> notice) const;

  void on_connection_state_change(std::function<void(PeerConnectionState)> callback);
  void on_data_channel(std::function<void(DataChannel)> callback);
  void on_ice_candidate(std::function<void(IceCandidate)> callback);
  void on_ice_candidate_error(std::function<void(IceCandidateError)> callback);
  void on_ice_connection_state_change(std::function<void(IceConnectionState)> callback);
  void on_ice_gathering_state_change(std::function<void(IceGatheringState)> callback);
  void on_negotiation_needed(std::function<void(uint32_t)> callback);
  void on_signaling_state_change(std::function<void(SignalingState)> callback);
  void on_track(std::function<void(TrackEvent)> callback);

 private:
  SharedHandle<livekit_ffi::PeerConnection> handle_;
  std::shared_ptr<ObserverState> observer_;
};

}  // namespace tavix::rtc
