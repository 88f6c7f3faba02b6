#pragma once
// One engine peer connection. The native object is the engine's observer of
// that connection and forwards each event at once, on the engine's
// signaling thread, to the core's observer context. The asynchronous
// operations report through a callback with the core's per-operation
// context, exactly once: either the callback runs, or (when the engine drops
// the request) the context is destroyed, which is its release.
//
// Lifetime: close() before the last reference goes. The destructor closes a
// connection that is still open, so the engine never calls into a freed
// observer context.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/scoped_refptr.h"
#include "rtc/native/bridge.hpp"
#include "rtc/native/rtp_parameters.hpp"
#include "rtc/native/stats_records.hpp"

namespace webrtc {
class PeerConnectionInterface;
class PeerConnectionFactoryInterface;
}  // namespace webrtc

namespace livekit_ffi {

class RtcRuntime;
class MediaStream;
class MediaStreamTrack;
class DataChannel;
class IceCandidate;
class Candidate;
class SessionDescription;
class RtpReceiver;
class RtpSender;
class RtpTransceiver;
struct DataChannelInit;

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string password;
};

// Enumerations in the engine's numbering: gathering 0 once, 1 continually;
// transport type 0 none, 1 relay, 2 no host, 3 all.
struct RtcConfiguration {
  std::vector<IceServer> ice_servers;
  int32_t continual_gathering_policy = 0;
  int32_t ice_transport_type = 3;
};

struct RtcOfferAnswerOptions {
  int32_t offer_to_receive_video = -1;
  int32_t offer_to_receive_audio = -1;
  bool voice_activity_detection = true;
  bool ice_restart = false;
  bool use_rtp_mux = true;
  bool raw_packetization_for_video = false;
  int32_t num_simulcast_layers = 1;
  bool use_obsolete_sctp_sdp = false;
};

struct CandidatePairChangeEvent {
  std::shared_ptr<Candidate> local;
  std::shared_ptr<Candidate> remote;
  int64_t last_data_received_ms = 0;
  std::string reason;
  int64_t estimated_disconnected_time_ms = 0;
};

// The core's observer context, owned by the native peer connection for its
// whole life and lent to every event; destroying it is its release. Every
// event builds new native objects. States pass as the engine numbers them.
class PeerConnectionObserverWrapper {
 public:
  virtual ~PeerConnectionObserverWrapper() = default;
  virtual void on_signaling_change(int32_t /*state*/) {}
  virtual void on_add_stream(std::shared_ptr<MediaStream> /*stream*/) {}
  virtual void on_data_channel(std::shared_ptr<DataChannel> /*channel*/) {}
  virtual void on_renegotiation_needed() {}
  virtual void on_negotiation_needed_event(uint32_t /*event_id*/) {}
  virtual void on_ice_connection_change(int32_t /*state*/) {}
  virtual void on_standardized_ice_connection_change(int32_t /*state*/) {}
  virtual void on_connection_change(int32_t /*state*/) {}
  virtual void on_ice_gathering_change(int32_t /*state*/) {}
  virtual void on_ice_candidate(std::shared_ptr<IceCandidate> /*candidate*/) {}
  virtual void on_ice_candidate_error(std::string /*address*/, int32_t /*port*/, std::string /*url*/,
                                      int32_t /*error_code*/, std::string /*error_text*/) {}
  virtual void on_ice_candidates_removed(std::vector<std::shared_ptr<Candidate>> /*candidates*/) {}
  virtual void on_ice_connection_receiving_change(bool /*receiving*/) {}
  virtual void on_ice_selected_candidate_pair_changed(CandidatePairChangeEvent /*event*/) {}
  virtual void on_add_track(std::shared_ptr<RtpReceiver> /*receiver*/,
                            std::vector<std::shared_ptr<MediaStream>> /*streams*/) {}
  virtual void on_track(std::shared_ptr<RtpTransceiver> /*transceiver*/) {}
  virtual void on_remove_track(std::shared_ptr<RtpReceiver> /*receiver*/) {}
  virtual void on_interesting_usage(int32_t /*usage_pattern*/) {}
};

// The core's context of one asynchronous operation; destroying it is its
// release.
class PeerContext {
 public:
  virtual ~PeerContext() = default;
};

using CreateSdpSuccess = void (*)(std::unique_ptr<PeerContext> context, std::unique_ptr<SessionDescription> sdp);
using CreateSdpError = void (*)(std::unique_ptr<PeerContext> context, RtcError error);
// `error.error_type` 0 is success.
using SdpCompletion = void (*)(std::unique_ptr<PeerContext> context, RtcError error);

// The whole connection's report read into records (rtc/native/stats.hpp),
// with the values that the reader could not use; on the signaling thread.
using PeerStatsCallback = void (*)(std::unique_ptr<PeerContext> context, tavix::rtc::StatsReport report,
                                   std::vector<tavix::rtc::StatsFault> faults);

class PeerConnectionObserverAdapter;
class SctpActivity;

class PeerConnection {
 public:
  static constexpr const char* kTypeName = "PeerConnection";

  PeerConnection(std::shared_ptr<RtcRuntime> runtime,
                 rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory,
                 std::unique_ptr<PeerConnectionObserverWrapper> observer);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Creates the engine connection with this object as its observer; false
  // (with the engine's reason logged) when the engine refuses.
  bool create_native_peer_connection(const RtcConfiguration& config);

  void create_offer(const RtcOfferAnswerOptions& options, std::unique_ptr<PeerContext> context,
                    CreateSdpSuccess on_success, CreateSdpError on_error);
  void create_answer(const RtcOfferAnswerOptions& options, std::unique_ptr<PeerContext> context,
                     CreateSdpSuccess on_success, CreateSdpError on_error);
  void set_local_description(std::unique_ptr<SessionDescription> description, std::unique_ptr<PeerContext> context,
                             SdpCompletion on_complete);
  void set_remote_description(std::unique_ptr<SessionDescription> description, std::unique_ptr<PeerContext> context,
                              SdpCompletion on_complete);
  // Takes the engine candidate out of `candidate`, which is left empty.
  void add_ice_candidate(std::shared_ptr<IceCandidate> candidate, std::unique_ptr<PeerContext> context,
                         SdpCompletion on_complete);

  // These fail with the serialized RtcError of the engine.
  Fallible<std::shared_ptr<RtpTransceiver>> add_transceiver(std::shared_ptr<MediaStreamTrack> track,
                                                            RtpTransceiverInit init);
  Fallible<std::shared_ptr<RtpTransceiver>> add_transceiver_for_media(int32_t media_type, RtpTransceiverInit init);
  Fallible<void> remove_track(std::shared_ptr<RtpSender> sender);
  Fallible<std::shared_ptr<DataChannel>> create_data_channel(std::string label, const DataChannelInit& init);
  Fallible<void> set_configuration(const RtcConfiguration& config);

  std::vector<std::shared_ptr<RtpTransceiver>> get_transceivers() const;
  int32_t signaling_state() const;
  int32_t connection_state() const;
  // Copies of the current descriptions; null when there is none.
  std::unique_ptr<SessionDescription> current_local_description() const;
  std::unique_ptr<SessionDescription> current_remote_description() const;
  void get_stats(std::unique_ptr<PeerContext> context, PeerStatsCallback callback) const;
  void close();
  // The record of this connection's data association (sctp_watch.hpp);
  // null until it has one.
  std::shared_ptr<SctpActivity> sctp_activity() const;

 private:
  std::shared_ptr<RtcRuntime> runtime_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  std::unique_ptr<PeerConnectionObserverAdapter> observer_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection_;
  mutable std::mutex sctp_mutex_;
  mutable std::shared_ptr<SctpActivity> sctp_activity_;
};

}  // namespace livekit_ffi
