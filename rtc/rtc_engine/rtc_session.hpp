#pragma once
// One session with the server: the signalling client, the publisher and
// subscriber peer connections, the publisher's data channels, and the
// session's tasks (signal, peer-connection events, data channel). This is
// what the engine and its callers use of a session; the state behind it
// and the parts its tasks are made of have files of their own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "rtc/bindings/media_stream_track.hpp"
#include "rtc/bindings/peer_connection.hpp"
#include "rtc/bindings/rtp_sender.hpp"
#include "rtc/bindings/rtp_transceiver.hpp"
#include "rtc/protocol/livekit.hpp"
#include "rtc/rtc_engine/data_track_io.hpp"
#include "rtc/rtc_engine/engine_options.hpp"
#include "rtc/rtc_engine/events.hpp"
#include "rtc/rtc_engine/publish_reply.hpp"
#include "rtc/rtc_engine/signal_client.hpp"

namespace tavix::rtc_engine {

// What a resume's SyncState reports of the session: the subscriber's last
// offer and answer, the data channels in use and what reliable data was
// received from whom.
struct SyncStateParts {
  std::optional<livekit::SessionDescription> answer;
  std::optional<livekit::SessionDescription> offer;
  bool has_subscriber = false;
  // Single-connection mode: the publisher connection's local offer and the
  // server's answer to it.
  bool single_pc = false;
  std::optional<livekit::SessionDescription> publisher_offer;
  std::optional<livekit::SessionDescription> publisher_answer;
  std::vector<livekit::DataChannelInfo> data_channels;
  std::vector<livekit::DataChannelReceiveState> receive_states;
};

// How long a publish waits for the data-channel task to hand its packet to
// the channel. A packet still queued then is dropped unsent, so the room's
// one-at-a-time stream queue cannot stall behind a channel that never
// drains.
inline constexpr std::chrono::seconds kPublishAnswerLimit{30};
// How long a publish that waits for the peer's acknowledgement waits: long
// enough for a dead path to be noticed and mended by a restart.
inline constexpr std::chrono::seconds kConfirmLimit{90};

struct SessionInner;
struct RtcSessionTestAccess;

// One session with the server. Its state has one owner: the session's
// strand. The session's tasks and their handlers run there; every entry
// point below posts to the strand (awaiting the answer where there is one)
// and touches that state only from it. What is fixed at connect (the
// participant, the transports, the channels) is read from anywhere.
class RtcSession {
 public:
  struct Connected {
    std::shared_ptr<RtcSession> session;
    livekit::JoinResponse join;
    std::shared_ptr<SessionEventChannel> events;
  };
  static Task<EngineResult<Connected>> connect(Executor ex, std::string url, std::string token, EngineOptions options);

  ~RtcSession();

  Task<EngineResult<>> wait_pc_connection(std::chrono::milliseconds initial_pause = {});
  // Stops the session's tasks (what they still hold is answered "closed"),
  // tells the server we leave and closes the connections.
  Task<void> close(DisconnectReason reason);

  // Stamps and seals the packet and waits (at most kPublishAnswerLimit)
  // until the data-channel task has handed it to the channel. "closed" when
  // the session closed before it was handed over: it was not sent.
  // With `confirm` (reliable packets) the wait lasts until the peer has
  // acknowledged the packet, at most kConfirmLimit.
  Task<EngineResult<>> publish_data(livekit::DataPacket packet, DataPacketKind kind, bool confirm = false);
  // After the close: what the session's association never acknowledged
  // (once; later calls give nothing).
  Task<std::vector<UnsentPacket>> take_unacknowledged();
  // Sends what an earlier session left unacknowledged, ahead of everything
  // published from now on.
  void carry_over(std::vector<UnsentPacket> packets);
  Task<EngineResult<>> ensure_publisher_connected(DataPacketKind kind);
  // Asks for a publisher offer; never waits for it. Bursts of requests are
  // folded into one offer, and a request while an offer waits for its answer
  // into the next one.
  void publisher_negotiation_needed();
  // The same wait for the "_data_track" channel.
  Task<EngineResult<>> ensure_data_track_connected();
  // Queues one data-track frame for the "_data_track" channel; a frame that
  // still waits gives way to it.
  void push_data_track_frame(data_track::Frame frame);
  // Per publisher, the last reliable sequence received from it within the
  // last 30 s, for the sync state of a resume.
  Task<std::vector<std::pair<std::string, uint32_t>>> data_channel_receive_states();
  // The session's data channels for the sync state: the publisher's three and
  // the server's that the session keeps, each with its label, id and target.
  Task<std::vector<livekit::DataChannelInfo>> data_channels_info();
  // The id of the channel the server opened for `label` ("_reliable",
  // "_lossy", "_data_track") and the session keeps; none before it came.
  Task<std::optional<int32_t>> remote_data_channel_id(std::string label);

  // Publishing media. A waiter for the server's TrackPublished answer to the
  // AddTrack request of `cid`: null when one already waits for that cid.
  Task<std::shared_ptr<BoundedChannel<livekit::TrackInfo>>> register_pending_track(std::string cid);
  void forget_pending_track(const std::string& cid);
  // Adds a transceiver for `track` to the publisher connection.
  Task<EngineResult<rtc::RtpTransceiver>> add_publisher_transceiver(rtc::MediaStreamTrack track,
                                                                    rtc::RtpTransceiverInit init);
  // Forgets the pending publish of the sender's track and takes the sender
  // off the publisher connection.
  Task<EngineResult<>> remove_track(rtc::RtpSender sender);
  // The publisher's start bitrate for VP9 and AV1 offers derives from this
  // (bits per second; none when absent).
  void set_max_send_bitrate(std::optional<uint64_t> bps);

  // The slot that the server's RequestResponse with `request_id` goes to; a
  // second registration under one id closes the first slot unanswered. The
  // registration reaches the strand ahead of any answer to a request sent
  // after this call.
  std::shared_ptr<BoundedChannel<livekit::RequestResponse>> register_response(uint32_t request_id);

  // The id of the track that the server sends on the section `mid`, as its
  // answers in single-connection mode name it; none for an unnamed mid.
  Task<std::optional<std::string>> track_id_for_mid(std::string mid);
  // Adds receive-only transceivers, audio ones first; those added before a
  // failure stay.
  static EngineResult<> add_recvonly_transceivers(rtc::PeerConnection& pc, uint32_t audios, uint32_t videos);

  Task<EngineResult<livekit::ReconnectResponse>> resume_signalling();
  Task<EngineResult<>> restart_publisher_ice();

  const std::shared_ptr<SignalClient>& signal_client() const;
  std::string local_participant_sid() const;
  std::string local_participant_identity() const;
  bool is_closed() const;
  // One peer connection, the publisher's, carries both directions.
  bool single_pc_mode() const;
  bool publisher_connected() const;
  bool subscriber_connected() const;
  Task<SyncStateParts> sync_state_parts();

 private:
  // Tests reach the session's inside only through this one seam.
  friend struct RtcSessionTestAccess;
  explicit RtcSession(std::shared_ptr<SessionInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<SessionInner> inner_;
};

}  // namespace tavix::rtc_engine
