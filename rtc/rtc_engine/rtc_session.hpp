#pragma once
// One session with the server: the signalling client, the publisher and
// subscriber peer connections, the publisher's data channels, and the
// session's tasks (signal, peer-connection events, data channel).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "rtc/bindings/data_channel.hpp"
#include "rtc/bindings/peer_connection.hpp"
#include "rtc/bindings/peer_connection_factory.hpp"
#include "rtc/bindings/rtp_parameters.hpp"
#include "rtc/bindings/rtp_transceiver.hpp"
#include "rtc/rtc_engine/data_track_io.hpp"
#include "rtc/rtc_engine/debouncer.hpp"
#include "rtc/rtc_engine/events.hpp"
#include "rtc/rtc_engine/negotiation.hpp"
#include "rtc/rtc_engine/peer_transport.hpp"
#include "rtc/rtc_engine/signal_client.hpp"

namespace tavix::rtc_engine {

// The process-wide peer-connection factory, shared by every session while
// anyone holds it.
class LkRuntime {
 public:
  static std::shared_ptr<LkRuntime> get();
  // Factory options for runtimes created from now on (loopback for tests and
  // the local default server).
  static void set_factory_options(rtc::PeerConnectionFactoryOptions options);
  rtc::PeerConnectionFactory& factory() { return factory_; }

 private:
  explicit LkRuntime(rtc::PeerConnectionFactory factory) : factory_(std::move(factory)) {}
  rtc::PeerConnectionFactory factory_;
};

class DataPacketEncryption;

struct EngineOptions {
  rtc::RtcConfiguration rtc_config{.ice_servers = {},
                                   .continual_gathering_policy = rtc::ContinualGatheringPolicy::GatherContinually,
                                   .ice_transport_type = rtc::IceTransportsType::All};
  SignalOptions signal;
  uint32_t join_retries = 3;
  // Data packets are sealed and opened with this when it is set (the room's
  // encryption manager); none leaves every packet as it is.
  std::shared_ptr<DataPacketEncryption> e2ee;
};

// A task's end, awaitable.
struct TaskHandle {
  CancellationToken finished;
  Task<void> join() const { co_await finished.wait(); }
};
TaskHandle spawn_task(Executor ex, std::string name, Task<void> task);

// Keeps a value per key for a fixed time after it was written.
class TtlMap {
 public:
  explicit TtlMap(std::chrono::milliseconds ttl, Clocks& clocks = system_clocks()) : ttl_(ttl), clocks_(&clocks) {}
  std::optional<uint32_t> get(const std::string& key);
  void set(const std::string& key, std::optional<uint32_t> value);
  std::size_t size() const { return map_.size(); }
  // Drops every entry whose time has run out; the rest, oldest key first.
  std::vector<std::pair<std::string, uint32_t>> live_entries();

 private:
  std::chrono::milliseconds ttl_;
  Clocks* clocks_;
  WallTime last_sweep_{};
  std::map<std::string, std::pair<uint32_t, WallTime>> map_;
};

uint64_t max_message_size_from_sdp(const std::string& sdp);  // 64000 when absent or unreadable, capped at 64000

struct RtcStop {};
namespace rtc_ev {
struct IceCandidate {
  rtc::IceCandidate candidate;
  SignalTarget target;
};
struct ConnectionChange {
  rtc::PeerConnectionState state;
  SignalTarget target;
};
struct DataChannel {
  rtc::DataChannel channel;
  SignalTarget target;
};
struct Offer {
  rtc::SessionDescription offer;
  SignalTarget target;
  uint32_t id = 0;  // the transport's offer id, echoed by the answer
};
struct Track {
  rtc::TrackEvent track;
  SignalTarget target;
};
struct Data {
  std::string data;
  bool binary;
  DataPacketKind kind;
};
struct BufferedAmountChange {
  uint64_t sent;
  uint64_t amount;
  DataPacketKind kind;
};
}  // namespace rtc_ev
using RtcEvent = std::variant<RtcStop, rtc_ev::IceCandidate, rtc_ev::ConnectionChange, rtc_ev::DataChannel,
                              rtc_ev::Offer, rtc_ev::Track, rtc_ev::Data, rtc_ev::BufferedAmountChange>;

// Requests of the data-channel task.
namespace dc_req {
struct Publish {
  livekit::DataPacket packet;
  DataPacketKind kind;
  std::shared_ptr<BoundedChannel<EngineResult<>>> reply;
};
struct RetryReliable {
  uint32_t last_seq;
};
struct BufferedAmount {
  DataPacketKind kind;
  uint64_t amount;
};
}  // namespace dc_req
using DataChannelEvent = std::variant<RtcStop, dc_req::Publish, dc_req::RetryReliable, dc_req::BufferedAmount>;

// What the data-channel task keeps of the reliable packets it sent, so a
// resume can send again what the server did not get. Entries leave only by
// age once the history is over its byte budget, never because the engine
// reported them written: written is not received.
class ReliableHistory {
 public:
  explicit ReliableHistory(std::size_t byte_budget) : budget_(byte_budget) {}
  void push(uint32_t seq, std::string bytes);
  // Everything after `last_seq`, in sending order.
  std::vector<std::pair<uint32_t, std::string>> after(uint32_t last_seq) const;
  // Sends the packets after `last_seq` again, in order, and stops at the
  // first one `send` refuses, so that none after it reaches the server ahead
  // of it. Nothing when all went; otherwise the sequence to send again after
  // next time: the refused packet and everything after it stay for that.
  std::optional<uint32_t> resend(uint32_t last_seq, const std::function<bool(const std::string&)>& send) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::size_t budget_;
  std::size_t bytes_ = 0;
  std::deque<std::pair<uint32_t, std::string>> entries_;
};

// Whether a data channel still moves data. A channel whose queue holds
// bytes and has not shrunk for `limit` is dead even while the connection
// says it is up (seen: the data path silent for minutes behind live video
// and signalling). Told each queue size as it is seen; answers true when a
// stall reaches the limit, and again after each further `limit` it lasts.
class DataStallWatch {
 public:
  explicit DataStallWatch(std::chrono::steady_clock::duration limit) : limit_(limit) {}
  bool stalled(uint64_t queued, std::chrono::steady_clock::time_point now) {
    if (queued == 0 || !seen_ || queued < last_ || last_ == 0) since_ = now;
    seen_ = true;
    last_ = queued;
    if (queued == 0 || now - since_ < limit_) return false;
    since_ = now;
    return true;
  }

 private:
  std::chrono::steady_clock::duration limit_;
  std::chrono::steady_clock::time_point since_{};
  bool seen_ = false;
  uint64_t last_ = 0;
};

struct SessionInner;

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
  Task<void> close(DisconnectReason reason);

  Task<EngineResult<>> publish_data(livekit::DataPacket packet, DataPacketKind kind);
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
  std::vector<std::pair<std::string, uint32_t>> data_channel_receive_states();
  // The session's data channels for the sync state: the publisher's three and
  // the server's that the session keeps, each with its label, id and target.
  std::vector<livekit::DataChannelInfo> data_channels_info() const;
  // The id of the channel the server opened for `label` ("_reliable",
  // "_lossy", "_data_track") and the session keeps; none before it came.
  std::optional<int32_t> remote_data_channel_id(std::string_view label) const;

  // Publishing media. A waiter for the server's TrackPublished answer to the
  // AddTrack request of `cid`: null when one already waits for that cid.
  std::shared_ptr<BoundedChannel<livekit::TrackInfo>> register_pending_track(const std::string& cid);
  void forget_pending_track(const std::string& cid);
  // Adds a transceiver for `track` to the publisher connection.
  EngineResult<rtc::RtpTransceiver> add_publisher_transceiver(rtc::MediaStreamTrack track,
                                                              rtc::RtpTransceiverInit init);
  // Forgets the pending publish of the sender's track and takes the sender
  // off the publisher connection.
  EngineResult<> remove_track(const rtc::RtpSender& sender);
  // The publisher's start bitrate for VP9 and AV1 offers derives from this
  // (bits per second; none when absent).
  void set_max_send_bitrate(std::optional<uint64_t> bps);

  // The slot that the server's RequestResponse with `request_id` goes to; a
  // second registration under one id closes the first slot unanswered.
  std::shared_ptr<BoundedChannel<livekit::RequestResponse>> register_response(uint32_t request_id);

  // The id of the track that the server sends on the section `mid`, as its
  // answers in single-connection mode name it; none for an unnamed mid.
  std::optional<std::string> track_id_for_mid(const std::string& mid) const;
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
  void simulate_data_channel_failure_for_test(bool refuse);
  // The publisher's data channels take the next `after` sends, then refuse
  // every one until the failure above is turned off.
  void refuse_data_channel_sends_for_test(int after);
  // The publisher transport, for tests that look at its negotiation.
  PeerTransport& publisher_transport_for_test() const;
  SyncStateParts sync_state_parts();

  std::shared_ptr<SessionInner> inner() const { return inner_; }

 private:
  explicit RtcSession(std::shared_ptr<SessionInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<SessionInner> inner_;
  std::mutex handle_mutex_;
  struct Handle {
    TaskHandle signal_task, rtc_task, dc_task, data_track_task;
  };
  std::optional<Handle> handle_;  // guarded by handle_mutex_
};

}  // namespace tavix::rtc_engine
