#pragma once
// The state behind an `RtcSession`, shared by the files that make up the
// session (its connect and tasks, its data-channel task). Nothing outside
// the session includes it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/channel.hpp"
#include "base/check.hpp"
#include "base/runtime.hpp"
#include "base/task_of.hpp"
#include "rtc/bindings/data_channel.hpp"
#include "rtc/protocol/livekit.hpp"
#include "rtc/rtc_engine/data_channel_requests.hpp"
#include "rtc/rtc_engine/data_track.hpp"
#include "rtc/rtc_engine/debouncer.hpp"
#include "rtc/rtc_engine/engine_options.hpp"
#include "rtc/rtc_engine/events.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"
#include "rtc/rtc_engine/max_message_size.hpp"
#include "rtc/rtc_engine/negotiation.hpp"
#include "rtc/rtc_engine/peer_transport.hpp"
#include "rtc/rtc_engine/publish_reply.hpp"
#include "rtc/rtc_engine/rtc_events.hpp"
#include "rtc/rtc_engine/signal_client.hpp"
#include "rtc/rtc_engine/task_handle.hpp"
#include "rtc/rtc_engine/ttl_map.hpp"

namespace tavix::rtc_engine {

// What each publisher channel may hold handed over and not yet drained
// before its queue waits.
inline constexpr uint64_t kBufferedLowThreshold = 2 * 1024 * 1024;

struct SyncStateParts;

// The session's state. Who may touch what:
//   - fixed at connect, before the first task starts, and read from any
//     thread afterwards: the executors, the participant, the options, the
//     signalling client, the transports, the publisher's channels, the
//     encryption, the channels into the tasks and the mode flags;
//   - owned by the strand: everything under "the strand's" below; only code
//     running on `strand` reads or writes it, and each such function checks
//     that it does (`TAVIX_CHECK(on_strand())`);
//   - the two atomics at the end cross threads, each saying which.
struct SessionInner : std::enable_shared_from_this<SessionInner> {
  Executor ex;
  asio::strand<Executor> strand_impl;
  Executor strand;  // `strand_impl`, as the executor the tasks run on
  std::shared_ptr<LkRuntime> runtime;
  std::string local_participant_sid;
  std::string local_participant_identity;
  EngineOptions options;
  std::shared_ptr<SignalClient> signal_client;
  std::shared_ptr<SignalStream> signal_stream;
  std::unique_ptr<PeerTransport> publisher_pc;
  std::unique_ptr<PeerTransport> subscriber_pc;
  std::optional<rtc::DataChannel> reliable_dc, lossy_dc, data_track_dc;
  std::shared_ptr<DataPacketEncryption> e2ee_manager;
  std::shared_ptr<SendQueue> data_track_sender;  // guards itself: producers push from any task
  std::shared_ptr<SessionEventChannel> emitter;
  std::shared_ptr<UnboundedChannel<RtcEvent>> rtc_events;
  std::shared_ptr<UnboundedChannel<DataChannelEvent>> dc_emitter;
  bool single_pc_mode = false;  // one connection, the publisher's, both ways
  bool subscriber_primary = false;
  bool fast_publish = false;
  // Cancelled by the close; ends the data-track send task.
  CancellationToken close_signal;
  // The server's channels come on the subscriber connection, or on the
  // publisher's when the session has no subscriber connection. A server
  // channel can open only once a remote description is set, after connect.
  bool carries_remote_channels(SignalTarget target) const {
    return subscriber_pc ? target == SignalTarget::Subscriber : target == SignalTarget::Publisher;
  }

  // ---- the strand's ----
  struct Tasks {
    TaskHandle signal_task, rtc_task, dc_task, data_track_task;
  };
  std::optional<Tasks> handle;
  // The channels the server opened, one per label; a later channel of a
  // label replaces the earlier one.
  std::optional<rtc::DataChannel> subscriber_reliable_dc, subscriber_lossy_dc, subscriber_data_track_dc;
  std::optional<rtc::DataChannel>* remote_slot(std::string_view label) {
    if (label == "_reliable") return &subscriber_reliable_dc;
    if (label == "_lossy") return &subscriber_lossy_dc;
    if (label == "_data_track") return &subscriber_data_track_dc;
    return nullptr;
  }
  uint64_t reliable_threshold = kBufferedLowThreshold;
  uint64_t lossy_threshold = kBufferedLowThreshold;
  uint64_t dc_max_message_size = kMaxMessageSize;
  TtlMap reliable_received_state{std::chrono::seconds(30)};
  // Debounced publisher negotiation (fast_publish off).
  std::optional<Debouncer> negotiation_debouncer;
  // Fast-mode publisher negotiation (fast_publish on).
  NegotiationState negotiation_state = NegotiationState::Idle;
  bool awaiting_answer = false;
  AnswerNotify answer_notify;
  CancellationToken pc_state_notify;  // replaced after every wake
  bool has_published = false;
  // Set by the close first thing: the session takes no more packets.
  bool closing = false;
  // cid of an AddTrack request -> the waiter for its TrackPublished answer.
  std::map<std::string, std::shared_ptr<BoundedChannel<livekit::TrackInfo>>> pending_tracks;
  // request id -> the slot of its RequestResponse.
  std::map<uint32_t, std::shared_ptr<BoundedChannel<livekit::RequestResponse>>> pending_requests;
  // mid -> the id of the track that the server sends on it, from the answers
  // of a single-connection session.
  std::map<std::string, std::string> mid_track_ids;
  // (mid, stream id) pairs already announced as remote tracks.
  std::set<std::pair<std::string, std::string>> pending_media_tracks;
  // Left by the data-channel task when it ends: what the association never
  // acknowledged, for a restart to send again.
  std::vector<UnsentPacket> unacknowledged;

  // ---- crossing threads ----
  // Written by the close on the strand; read by `RtcSession::is_closed` from
  // whoever holds the session (the engine, the room, tests).
  std::atomic<bool> closed{false};
  // Whether each publisher channel is open, written by its state handler on
  // the engine's signalling thread. A publish reads it to skip the strand
  // round trip of the wait for an open channel, and the stall watch instead
  // of asking the channel (a blocking call into that thread each time).
  // Shared with the handlers, which the channels may run after the session.
  std::shared_ptr<std::atomic<bool>> reliable_open = std::make_shared<std::atomic<bool>>(false),
                                     lossy_open = std::make_shared<std::atomic<bool>>(false),
                                     data_track_open = std::make_shared<std::atomic<bool>>(false);
  bool channel_open(DataPacketKind kind) const {
    return (kind == DataPacketKind::Reliable ? *reliable_open : *lossy_open).load();
  }
  // Sends the test lets through before the channel refuses every one
  // (negative: none refused); set from the test's thread.
  std::atomic<int> sends_before_refusal_for_test{-1};
  bool refused_for_test() {
    int n = sends_before_refusal_for_test.load();
    while (n > 0 && !sends_before_refusal_for_test.compare_exchange_weak(n, n - 1)) {
    }
    return n == 0;
  }

  explicit SessionInner(Executor executor)
      : ex(executor), strand_impl(asio::make_strand(executor)), strand(strand_impl) {}

  bool on_strand() const { return strand_impl.running_in_this_thread(); }

  // Runs `f` on the strand and gives its result. Name the lambda in a
  // declaration of its own before awaiting this: g++ 12 destroys a lambda
  // written inside a co_await expression twice (see base/runtime.hpp).
  template <class F>
  Task<std::invoke_result_t<F&>> call(F f) {
    co_return co_await run_on(strand, task_of(std::move(f)));
  }
  // Runs `f` on the strand later, in posting order; never waits.
  template <class F>
  void post(F f) {
    asio::post(strand, [self = shared_from_this(), f = std::move(f)]() mutable { f(); });
  }

  void notify_pc_state() {
    TAVIX_CHECK(on_strand());
    std::exchange(pc_state_notify, CancellationToken()).cancel();
  }

  void emit_close(std::string source, DisconnectReason reason, LeaveRequestAction action, bool retry_now) {
    emitter->send(ev::Close{std::move(source), reason, action, retry_now});
  }

  EngineResult<> create_data_channels();
  void synthesize_media_track(rtc::PeerConnection& pc);
  EngineResult<> handle_media_sections_requirement(uint32_t audios, uint32_t videos);
  Task<EngineResult<>> on_signal_event(livekit::SignalResponse message);
  Task<EngineResult<>> on_publisher_answer(rtc::SessionDescription answer, uint32_t id);
  Task<EngineResult<>> on_rtc_event(RtcEvent event);
  EngineResult<> handle_incoming_data(const rtc_ev::Data& data);
  void handle_incoming_data_packet(DataPacketKind kind, const std::optional<std::string>& sid,
                                   const std::optional<std::string>& identity, livekit::DataPacket& value,
                                   EncryptionType encryption_type);
  bool accept_reliable_sequence(const livekit::DataPacket& packet);
  void send_offer(const rtc::SessionDescription& offer, uint32_t id);
  Task<void> negotiate_debounced();
  static Task<void> negotiation_task(std::shared_ptr<SessionInner> self);
  Task<void> signal_task();
  Task<void> rtc_session_task();
  Task<void> data_channel_task();
  Task<EngineResult<>> wait_pc_connection(std::chrono::milliseconds initial_pause);
  Task<void> close(DisconnectReason reason);
  SyncStateParts sync_state_parts();
  std::vector<std::pair<std::string, uint32_t>> receive_states();
};

void publisher_negotiation_needed(const std::shared_ptr<SessionInner>& inner);

}  // namespace tavix::rtc_engine
