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
// One of the publisher's own channels closed.
struct PublisherChannelClosed {
  std::string label;
};
}  // namespace rtc_ev
using RtcEvent = std::variant<RtcStop, rtc_ev::IceCandidate, rtc_ev::ConnectionChange, rtc_ev::DataChannel,
                              rtc_ev::Offer, rtc_ev::Track, rtc_ev::Data, rtc_ev::PublisherChannelClosed>;

// The answer slot of one publish: answered at most once. Dropped without an
// answer it answers "closed": the packet never reached the channel, so the
// publisher may send it again elsewhere. A publisher that stops waiting
// closes the slot, and a packet still queued for it is then dropped unsent.
class PublishReply {
 public:
  PublishReply() = default;
  explicit PublishReply(std::shared_ptr<BoundedChannel<EngineResult<>>> slot) : slot_(std::move(slot)) {}
  PublishReply(PublishReply&& other) noexcept : slot_(std::move(other.slot_)) {}
  PublishReply& operator=(PublishReply&& other) noexcept;
  PublishReply(const PublishReply&) = delete;
  PublishReply& operator=(const PublishReply&) = delete;
  ~PublishReply();
  void answer(EngineResult<> result);
  bool present() const { return slot_ != nullptr; }
  // The publisher no longer waits for this answer.
  bool abandoned() const { return slot_ && !slot_->is_open(); }

 private:
  std::shared_ptr<BoundedChannel<EngineResult<>>> slot_;
};

// Whether sequence number `a` comes after `b`, across the 32-bit wrap
// (serial-number arithmetic: within half the range ahead of it).
constexpr bool seq_after(uint32_t a, uint32_t b) { return a != b && static_cast<uint32_t>(a - b) < 0x80000000u; }

// What the data-channel task keeps of the reliable packets it sent, so a
// resume can send again what the server did not get, and a restart what
// the old association never acknowledged. Entries leave only by age once
// the history is over its byte budget, never because the engine reported
// them written: written is not received.
class ReliableHistory {
 public:
  struct Entry {
    uint32_t seq = 0;
    std::string bytes;
    // Its place among the messages handed to the channel (1 for the
    // first): what the association's acknowledged count is compared with.
    uint64_t ordinal = 0;
    // A publisher waiting for the peer's acknowledgement, not only the
    // hand-over.
    PublishReply reply;
  };
  explicit ReliableHistory(std::size_t byte_budget) : budget_(byte_budget) {}
  void push(uint32_t seq, std::string bytes, uint64_t ordinal = 0, PublishReply reply = {});
  // Everything after `last_seq`, in sending order.
  std::vector<std::pair<uint32_t, std::string>> after(uint32_t last_seq) const;
  // Empties the history and gives what came after `last_seq`, in sending
  // order: what a resume sends again (and keeps again once it is sent).
  std::vector<Entry> take_after(uint32_t last_seq);
  // Answers the waiting publishers of the first `delivered` messages.
  void acknowledge(uint64_t delivered);
  // Empties the history and gives, in sending order, what the association
  // never acknowledged (past its first `delivered` messages) and, when the
  // server said so, came after its last received sequence.
  std::vector<Entry> take_unacknowledged(uint64_t delivered, std::optional<uint32_t> server_last_seq);
  bool awaiting_acknowledgement() const { return waiting_ > 0; }
  // How many packets after `last_seq` the history no longer holds (its
  // oldest entry is further on than last_seq + 1): 0 when none is missing.
  uint32_t missing_after(uint32_t last_seq) const;
  std::optional<uint32_t> oldest() const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::size_t budget_;
  std::size_t bytes_ = 0;
  std::size_t waiting_ = 0;  // entries with a reply present
  std::deque<Entry> entries_;
};

// A reliable packet that a closed session handed to its association and
// never saw acknowledged: a restart sends it again on the next session,
// with the publisher that still waits for it, if any.
struct UnsentPacket {
  livekit::DataPacket packet;
  PublishReply reply;
};

// Requests of the data-channel task.
namespace dc_req {
struct Publish {
  livekit::DataPacket packet;
  DataPacketKind kind;
  PublishReply reply;
  // Answered once the peer acknowledged the packet, not when it was handed
  // to the channel.
  bool confirm = false;
};
// The resume's request: send again what the server did not get after
// `last_seq`.
struct RetryReliable {
  uint32_t last_seq;
};
// The channel of `kind` drained `sent` bytes of what it was handed.
struct BufferedAmount {
  DataPacketKind kind;
  uint64_t sent;
};
// The re-send timer ran out: try a refused re-send again.
struct RetryTick {};
// The liveness watch's tick.
struct WatchTick {};
// The association acknowledged more of what it was handed.
struct Delivered {};
// What the previous session never got acknowledged, sent ahead of
// everything published on this one.
struct CarryOver {
  std::vector<UnsentPacket> packets;
};
}  // namespace dc_req
using DataChannelEvent = std::variant<RtcStop, dc_req::Publish, dc_req::RetryReliable, dc_req::BufferedAmount,
                                      dc_req::RetryTick, dc_req::WatchTick, dc_req::Delivered, dc_req::CarryOver>;

// The outgoing side of the publisher's "_reliable" and "_lossy" channels,
// owned by the data-channel task: one queue per kind, each paced against
// what its channel has been handed and has not yet reported drained, so a
// lossy packet never waits behind reliable ones. Reliable packets are
// numbered and kept for a resume's re-send. A re-send the channel refuses
// stays at the head of the reliable queue (nothing may overtake it) until
// `retry`; fresh reliable packets are refused meanwhile.
class DataChannelQueues {
 public:
  // False when the channel refuses the message (not open, buffer full).
  using Send = std::function<bool(DataPacketKind kind, const std::string& bytes)>;
  struct Options {
    uint64_t reliable_threshold = 2 * 1024 * 1024;
    uint64_t lossy_threshold = 2 * 1024 * 1024;
    std::size_t history_budget = 4 * 1024 * 1024;
    uint32_t first_sequence = 1;
  };
  DataChannelQueues(Send send, Options options);
  DataChannelQueues(const DataChannelQueues&) = delete;
  DataChannelQueues& operator=(const DataChannelQueues&) = delete;
  ~DataChannelQueues();  // what is still queued answers "closed"

  // Numbers a reliable packet, encodes it, refuses it above
  // `max_message_size` (0: no limit) and queues it; sends what fits. With
  // `confirm` (reliable only) the reply waits for `on_delivered` to cover
  // the packet.
  void publish(livekit::DataPacket packet, DataPacketKind kind, PublishReply reply, uint64_t max_message_size,
               bool confirm = false);
  // The association has acknowledged the first `count` reliable messages
  // handed to it.
  void on_delivered(uint64_t count);
  bool awaiting_delivery() const { return history_.awaiting_acknowledgement(); }
  // At the session's end: the reliable packets handed over and never
  // acknowledged (and after `server_last_seq`, when known), then the
  // re-sends still queued, in sending order, each with its waiting
  // publisher. Fresh packets still queued are left to answer "closed".
  std::vector<UnsentPacket> take_unacknowledged(std::optional<uint32_t> server_last_seq);
  // The channel of `kind` drained `sent` bytes; sends what fits again.
  void on_sent(DataPacketKind kind, uint64_t sent);
  // Puts what the server did not get after `last_seq` at the head of the
  // reliable queue, in order, and sends what fits.
  void resend_after(uint32_t last_seq);
  // Tries a refused re-send again.
  void retry();
  // While lossy packets go out, hands reliable ones over only until `bytes`
  // of them wait for the association's acknowledgement (0: no limit), as
  // told by `on_delivered`. Every queue between us and the receiver (the
  // association's, the server's) is first come, first served across
  // channels: a lossy packet behind megabytes of a byte stream waited
  // hundreds of milliseconds. Set only where acknowledgements are read.
  void set_reliable_window(uint64_t bytes) { window_ = bytes; }
  // Reliable packets wait for acknowledgements before they go.
  bool held_by_window() const;
  // A refused re-send waits for `retry`.
  bool resend_waiting() const { return resend_refused_; }

  uint64_t buffered(DataPacketKind kind) const;
  std::size_t queued(DataPacketKind kind) const;
  uint32_t next_sequence() const { return next_sequence_; }
  const ReliableHistory& history() const { return history_; }
  // The test's refusal of the channel's sends, asked before each send.
  std::function<bool()> refuse_for_test;

 private:
  struct Request {
    PublishReply reply;
    std::string data;
    uint32_t sequence = 0;
    bool resend = false;   // sent before, its place kept ahead of fresh packets
    bool confirm = false;  // `reply` waits for the peer's acknowledgement
  };
  struct Lane {
    std::deque<Request> queue;
    uint64_t buffered = 0;
    uint64_t threshold = 0;
  };
  Lane& lane(DataPacketKind kind) { return kind == DataPacketKind::Reliable ? reliable_ : lossy_; }
  const Lane& lane(DataPacketKind kind) const { return kind == DataPacketKind::Reliable ? reliable_ : lossy_; }
  void send_until_threshold(DataPacketKind kind);

  Send send_;
  Lane reliable_, lossy_;
  ReliableHistory history_;
  uint32_t next_sequence_;
  bool resend_refused_ = false;
  uint64_t reliable_handed_ = 0;     // reliable messages the channel took
  uint64_t reliable_delivered_ = 0;  // of them, acknowledged by the peer
  // With a window: (ordinal, size) of each reliable message handed over and
  // not yet acknowledged, and their total.
  uint64_t window_ = 0;
  std::deque<std::pair<uint64_t, std::size_t>> unacknowledged_;
  uint64_t unacknowledged_bytes_ = 0;
  std::chrono::steady_clock::time_point last_lossy_{};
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

// Whether a data association is dead by what it hears back: told how long
// its oldest packet has waited for the peer's answer (none while nothing
// waits), answers true when that wait reaches `limit`, and again after each
// further `limit` it lasts. Catches a dead path whatever the traffic, where
// a queue only forms once megabytes are sent into it.
class AnswerWatch {
 public:
  explicit AnswerWatch(std::chrono::steady_clock::duration limit) : limit_(limit) {}
  bool dead(std::optional<std::chrono::steady_clock::duration> unanswered, std::chrono::steady_clock::time_point now) {
    if (!unanswered || *unanswered < limit_) {
      reported_ = false;
      return false;
    }
    if (reported_ && now - reported_at_ < limit_) return false;
    reported_ = true;
    reported_at_ = now;
    return true;
  }

 private:
  std::chrono::steady_clock::duration limit_;
  bool reported_ = false;
  std::chrono::steady_clock::time_point reported_at_{};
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

// How long a publish waits for the data-channel task to hand its packet to
// the channel. A packet still queued then is dropped unsent, so the room's
// one-at-a-time stream queue cannot stall behind a channel that never
// drains.
inline constexpr std::chrono::seconds kPublishAnswerLimit{30};
// How long a publish that waits for the peer's acknowledgement waits: long
// enough for a dead path to be noticed and mended by a restart.
inline constexpr std::chrono::seconds kConfirmLimit{90};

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
  void simulate_data_channel_failure_for_test(bool refuse);
  // The publisher's data channels take the next `after` sends, then refuse
  // every one until the failure above is turned off.
  void refuse_data_channel_sends_for_test(int after);
  // The publisher transport, for tests that look at its negotiation.
  PeerTransport& publisher_transport_for_test() const;
  Task<SyncStateParts> sync_state_parts();

  std::shared_ptr<SessionInner> inner() const { return inner_; }

 private:
  explicit RtcSession(std::shared_ptr<SessionInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<SessionInner> inner_;
};

}  // namespace tavix::rtc_engine
