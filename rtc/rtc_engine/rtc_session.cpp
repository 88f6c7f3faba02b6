#include "rtc/rtc_engine/rtc_session.hpp"

#include <nlohmann/json.hpp>

#include <random>

#include "logging/log.hpp"
#include "rtc/rtc_engine/data_crypto.hpp"
#include "rtc/rtc_engine/data_ice.hpp"
#include "rtc/rtc_engine/data_track.hpp"

namespace tavix::rtc_engine {

using namespace std::chrono_literals;

namespace {
constexpr const char* kTarget = "livekit::rtc_engine::rtc_session";
constexpr const char* kRuntimeTarget = "livekit::rtc_engine::lk_runtime";
constexpr const char* kDcTarget = "livekit::rtc_engine::dc_sender";
constexpr const char* kEventsTarget = "livekit::rtc_engine::rtc_events";
constexpr uint64_t kMaxMessageSize = 64000;
constexpr uint64_t kBufferedLowThreshold = 2 * 1024 * 1024;
// Long past any queue a live association drains (it empties within round
// trips), short of what a user waits before giving up on a chat message.
constexpr auto kDataStallLimit = std::chrono::seconds(10);
constexpr std::chrono::milliseconds kNegotiationDebounce{150};
constexpr std::chrono::seconds kAnswerWait{10};
constexpr std::chrono::seconds kPcTimeout{15};
constexpr std::chrono::seconds kHandlerWatchdog{10};
// How soon a re-send the channel refused is tried again.
constexpr std::chrono::milliseconds kResendRetryInterval{200};
// What a byte stream may have unacknowledged while lossy packets go out
// beside it, and how long after the last lossy packet that lasts. Measured
// through the test media server: with 2 MB handed over, lossy packets took
// 150-750 ms (p50-p99) against 2 ms idle; with 128 KB 49-112 ms, with 32 KB
// 15-62 ms, the stream's rate the same (the server's relay sets it).
constexpr uint64_t kReliableWindowBesideLossy = 32 * 1024;
constexpr std::chrono::seconds kLossyRecent{1};
// How often the liveness check looks at the queues when nothing else wakes
// it: a stalled association sends no buffered-amount notices, and a chat
// message queued behind it may be the last thing published for minutes.
constexpr std::chrono::seconds kDataWatchInterval{1};
}  // namespace

// ---- small pieces ------------------------------------------------------------

TaskHandle spawn_task(Executor ex, std::string name, Task<void> task) {
  TaskHandle handle;
  auto finished = handle.finished;
  // Posted, never started inline: callers may hold a lock that the task's
  // first steps take.
  auto shared = std::make_shared<Task<void>>(std::move(task));
  asio::post(ex, [ex, shared, finished, name]() mutable {
    asio::co_spawn(ex, std::move(*shared), [finished, name](std::exception_ptr e) mutable {
      if (e) report_task_failure(name, e);
      finished.cancel();
    });
  });
  return handle;
}

std::optional<uint32_t> TtlMap::get(const std::string& key) {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  if (it->second.second + ttl_ < clocks_->wall_now()) {
    map_.erase(it);
    return std::nullopt;
  }
  return it->second.first;
}

void TtlMap::set(const std::string& key, std::optional<uint32_t> value) {
  auto now = clocks_->wall_now();
  if (now < last_sweep_) {
    TAVIX_ERROR(kTarget, "System clock anomaly detected");
    return;
  }
  if (now - last_sweep_ > ttl_ / 2) {
    for (auto it = map_.begin(); it != map_.end();)
      it = it->second.second + ttl_ < now ? map_.erase(it) : std::next(it);
    last_sweep_ = now;
  }
  if (value) map_[key] = {*value, now};
  else map_.erase(key);
}

std::vector<std::pair<std::string, uint32_t>> TtlMap::live_entries() {
  auto now = clocks_->wall_now();
  for (auto it = map_.begin(); it != map_.end();) it = it->second.second + ttl_ < now ? map_.erase(it) : std::next(it);
  last_sweep_ = now;
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const auto& [key, entry] : map_) out.emplace_back(key, entry.first);
  return out;
}

uint64_t max_message_size_from_sdp(const std::string& sdp) {
  std::size_t pos = 0;
  while (pos <= sdp.size()) {
    auto end = sdp.find('\n', pos);
    std::string line = sdp.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? sdp.size() + 1 : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto b = line.find_first_not_of(" \t");
    if (b == std::string::npos) continue;
    line = line.substr(b, line.find_last_not_of(" \t") - b + 1);
    static const std::string key = "a=max-message-size:";
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    auto vb = v.find_first_not_of(" \t");
    if (vb == std::string::npos) return kMaxMessageSize;
    v = v.substr(vb, v.find_last_not_of(" \t") - vb + 1);
    if (!v.empty() && v[0] == '+') v.erase(0, 1);
    if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) return kMaxMessageSize;
    return std::min<uint64_t>(std::stoull(v), kMaxMessageSize);
  }
  return kMaxMessageSize;
}

namespace {
EngineError not_kept() {
  return EngineError::internal("the reliable packet was not acknowledged and can no longer be sent again");
}
}  // namespace

void ReliableHistory::push(uint32_t seq, std::string bytes, uint64_t ordinal, PublishReply reply) {
  bytes_ += bytes.size();
  if (reply.present()) ++waiting_;
  entries_.push_back(Entry{seq, std::move(bytes), ordinal, std::move(reply)});
  while (bytes_ > budget_ && entries_.size() > 1) {
    auto& old = entries_.front();
    bytes_ -= old.bytes.size();
    if (old.reply.present()) {
      // Out of the history before its acknowledgement: it could not be sent
      // again, so its publisher is not told it arrived.
      --waiting_;
      old.reply.answer(unexpected(not_kept()));
    }
    entries_.pop_front();
  }
}

std::vector<std::pair<uint32_t, std::string>> ReliableHistory::after(uint32_t last_seq) const {
  std::vector<std::pair<uint32_t, std::string>> out;
  for (const auto& e : entries_)
    if (seq_after(e.seq, last_seq)) out.emplace_back(e.seq, e.bytes);
  return out;
}

namespace {
// Empties the history: the entries the server lacks come back, in order, and
// the publishes still waiting on the others are answered as delivered.
template <class Lacks>
std::vector<ReliableHistory::Entry> take_lacking(std::deque<ReliableHistory::Entry>& entries, Lacks server_lacks) {
  std::vector<ReliableHistory::Entry> out;
  for (auto& e : entries) {
    if (server_lacks(e)) out.push_back(std::move(e));
    else if (e.reply.present()) e.reply.answer(EngineResult<>{});
  }
  entries.clear();
  return out;
}
}  // namespace

std::vector<ReliableHistory::Entry> ReliableHistory::take_after(uint32_t last_seq) {
  bytes_ = 0;
  waiting_ = 0;
  return take_lacking(entries_, [&](const Entry& e) { return seq_after(e.seq, last_seq); });
}

void ReliableHistory::acknowledge(uint64_t delivered) {
  if (waiting_ == 0) return;
  for (auto& e : entries_) {
    if (e.ordinal == 0 || e.ordinal > delivered) break;  // handed over in order: the rest are later
    if (e.reply.present()) {
      --waiting_;
      e.reply.answer(EngineResult<>{});
    }
  }
}

std::vector<ReliableHistory::Entry> ReliableHistory::take_unacknowledged(uint64_t delivered,
                                                                         std::optional<uint32_t> server_last_seq) {
  bytes_ = 0;
  waiting_ = 0;
  return take_lacking(entries_, [&](const Entry& e) {
    const bool acknowledged = e.ordinal != 0 && e.ordinal <= delivered;
    const bool server_has = server_last_seq && !seq_after(e.seq, *server_last_seq);
    return !acknowledged && !server_has;
  });
}

uint32_t ReliableHistory::missing_after(uint32_t last_seq) const {
  if (entries_.empty()) return 0;
  const uint32_t first = entries_.front().seq;
  const uint32_t expected = last_seq + 1;
  return seq_after(first, expected) ? first - expected : 0;
}

std::optional<uint32_t> ReliableHistory::oldest() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.front().seq;
}

// ---- the publish answer and the data-channel queues --------------------------

namespace {
EngineError session_closed() { return EngineError::connection("closed"); }
}  // namespace

PublishReply& PublishReply::operator=(PublishReply&& other) noexcept {
  if (this != &other) {
    if (slot_) slot_->try_send(unexpected(session_closed()));
    slot_ = std::move(other.slot_);
  }
  return *this;
}

PublishReply::~PublishReply() {
  if (slot_) slot_->try_send(unexpected(session_closed()));
}

void PublishReply::answer(EngineResult<> result) {
  if (!slot_) return;
  slot_->try_send(std::move(result));  // a publisher that stopped waiting drops it
  slot_.reset();
}

DataChannelQueues::DataChannelQueues(Send send, Options options)
    : send_(std::move(send)), history_(options.history_budget), next_sequence_(options.first_sequence) {
  reliable_.threshold = options.reliable_threshold;
  lossy_.threshold = options.lossy_threshold;
}

DataChannelQueues::~DataChannelQueues() = default;

uint64_t DataChannelQueues::buffered(DataPacketKind kind) const { return lane(kind).buffered; }
std::size_t DataChannelQueues::queued(DataPacketKind kind) const { return lane(kind).queue.size(); }

void DataChannelQueues::publish(livekit::DataPacket packet, DataPacketKind kind, PublishReply reply,
                                uint64_t max_message_size, bool confirm) {
  const bool reliable = kind == DataPacketKind::Reliable;
  if (reliable && resend_refused_) {
    // Nothing may reach the server ahead of a packet it still has to get.
    reply.answer(
        unexpected(EngineError::internal("failed to send data, an earlier reliable packet waits for its re-send")));
    return;
  }
  uint32_t seq = packet.sequence();
  if (reliable) {
    seq = next_sequence_++;
    packet.set_sequence(seq);
  }
  std::string data = packet.SerializeAsString();
  if (max_message_size != 0 && data.size() > max_message_size) {
    auto error = EngineError::internal("data packet size (" + std::to_string(data.size()) +
                                       " bytes) exceeds the negotiated maximum message size (" +
                                       std::to_string(max_message_size) + " bytes)");
    TAVIX_WARN(kTarget, "{}", error.display());
    reply.answer(unexpected(std::move(error)));
    return;
  }
  // A hold it starts ends with the acknowledgements of what is in flight.
  if (!reliable) last_lossy_ = std::chrono::steady_clock::now();
  lane(kind).queue.push_back(Request{std::move(reply), std::move(data), seq, false, confirm && reliable});
  send_until_threshold(kind);
}

void DataChannelQueues::on_delivered(uint64_t count) {
  if (count <= reliable_delivered_) return;
  reliable_delivered_ = count;
  history_.acknowledge(count);
  if (unacknowledged_.empty()) return;
  while (!unacknowledged_.empty() && unacknowledged_.front().first <= count) {
    unacknowledged_bytes_ -= unacknowledged_.front().second;
    unacknowledged_.pop_front();
  }
  send_until_threshold(DataPacketKind::Reliable);
}

bool DataChannelQueues::held_by_window() const {
  return window_ != 0 && unacknowledged_bytes_ >= window_ && !reliable_.queue.empty() &&
         std::chrono::steady_clock::now() - last_lossy_ < kLossyRecent;
}

std::vector<UnsentPacket> DataChannelQueues::take_unacknowledged(std::optional<uint32_t> server_last_seq) {
  std::vector<UnsentPacket> out;
  auto add = [&](std::string& bytes, PublishReply reply) {
    UnsentPacket p;
    if (!p.packet.ParseFromString(bytes)) return;  // our own encoding: cannot fail
    p.reply = std::move(reply);
    out.push_back(std::move(p));
  };
  for (auto& e : history_.take_unacknowledged(reliable_delivered_, server_last_seq)) add(e.bytes, std::move(e.reply));
  unacknowledged_.clear();
  unacknowledged_bytes_ = 0;
  // Re-sends still queued come after everything sent (they were taken out
  // of the history at a resume); fresh packets behind them answer "closed".
  for (auto& r : reliable_.queue) {
    if (!r.resend) continue;
    add(r.data, r.confirm ? std::move(r.reply) : PublishReply());
  }
  return out;
}

void DataChannelQueues::on_sent(DataPacketKind kind, uint64_t sent) {
  auto& l = lane(kind);
  if (l.buffered < sent) {
    TAVIX_ERROR(kTarget, "unexpected buffer size detected: {}_buffered_amount={}, sent={}",
                kind == DataPacketKind::Reliable ? "reliable" : "lossy", l.buffered, sent);
    l.buffered = 0;
  } else {
    l.buffered -= sent;
  }
  send_until_threshold(kind);
}

void DataChannelQueues::resend_after(uint32_t last_seq) {
  if (auto missing = history_.missing_after(last_seq))
    TAVIX_WARN(kTarget, "Wrong packet sequence while retrying: {} > {}, {} packets missing", *history_.oldest(),
               last_seq + 1, missing);
  auto again = history_.take_after(last_seq);
  TAVIX_DEBUG(kDcTarget, "re-sending {} reliable packets after {}", again.size(), last_seq);
  // Ahead of everything not yet sent: they carry older sequence numbers,
  // and a receiver drops a packet older than one it already has. A
  // publisher waiting for the acknowledgement goes along.
  for (auto it = again.rbegin(); it != again.rend(); ++it) {
    const bool confirm = it->reply.present();
    reliable_.queue.push_front(Request{std::move(it->reply), std::move(it->bytes), it->seq, true, confirm});
  }
  resend_refused_ = false;
  send_until_threshold(DataPacketKind::Reliable);
}

void DataChannelQueues::retry() {
  if (!resend_refused_) return;
  resend_refused_ = false;
  send_until_threshold(DataPacketKind::Reliable);
}

void DataChannelQueues::send_until_threshold(DataPacketKind kind) {
  auto& l = lane(kind);
  const bool reliable = kind == DataPacketKind::Reliable;
  while (!l.queue.empty() && l.buffered <= l.threshold && !(reliable && (resend_refused_ || held_by_window()))) {
    auto& next = l.queue.front();
    if (next.reply.abandoned() && !next.resend) {
      // Its publisher gave up waiting: it was told the packet did not go.
      l.queue.pop_front();
      continue;
    }
    const bool resend = next.resend && reliable;
    const bool sent = !(refuse_for_test && refuse_for_test()) && send_(kind, next.data);
    if (!sent) {
      if (resend) {
        // Kept at the head; the task's timer tries it again.
        TAVIX_WARN(kDcTarget, "re-send of reliable packet {} refused", next.sequence);
        resend_refused_ = true;
        return;
      }
      // Refused by the channel: nothing was queued, so nothing is counted or
      // kept for a re-send; the publisher learns it failed.
      TAVIX_WARN(kDcTarget, "data channel refused a {} packet", reliable ? "reliable" : "lossy");
      next.reply.answer(unexpected(EngineError::internal("failed to send data packet: Send")));
      l.queue.pop_front();
      continue;
    }
    Request request = std::move(next);
    l.queue.pop_front();
    l.buffered += request.data.size();
    if (!request.confirm) request.reply.answer(EngineResult<>{});
    if (reliable) {
      if (window_ != 0) {
        unacknowledged_.emplace_back(reliable_handed_ + 1, request.data.size());
        unacknowledged_bytes_ += request.data.size();
      }
      history_.push(request.sequence, std::move(request.data), ++reliable_handed_,
                    request.confirm ? std::move(request.reply) : PublishReply());
    }
  }
}

// ---- the process-wide factory ---------------------------------------------

namespace {
std::mutex g_runtime_mutex;  // every connect, from any thread, asks for the runtime
std::weak_ptr<LkRuntime> g_runtime;
rtc::PeerConnectionFactoryOptions g_factory_options;
}  // namespace

void LkRuntime::set_factory_options(rtc::PeerConnectionFactoryOptions options) {
  std::lock_guard lock(g_runtime_mutex);
  g_factory_options = options;
}

std::shared_ptr<LkRuntime> LkRuntime::get() {
  std::lock_guard lock(g_runtime_mutex);
  if (auto live = g_runtime.lock()) return live;
  TAVIX_DEBUG(kRuntimeTarget, "LkRuntime::new()");
  auto factory = rtc::PeerConnectionFactory::create(g_factory_options);
  if (!factory) {
    TAVIX_ERROR(kRuntimeTarget, "failed to create the peer connection factory: {}", factory.error().message);
    return nullptr;
  }
  auto rt = std::shared_ptr<LkRuntime>(new LkRuntime(std::move(*factory)));
  g_runtime = rt;
  return rt;
}

// ---- shared state -------------------------------------------------------------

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
    co_return co_await run_on(strand, invoke_on_strand(std::move(f)));
  }
  template <class F>
  static Task<std::invoke_result_t<F&>> invoke_on_strand(F f) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      co_return;
    } else {
      co_return f();
    }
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
  for (auto [kind, count] : {std::pair{rtc::MediaType::Audio, audios}, std::pair{rtc::MediaType::Video, videos}}) {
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

Task<void> SessionInner::data_channel_task() {
  TAVIX_CHECK(on_strand());
  auto self = shared_from_this();
  DataChannelQueues::Options options;
  options.reliable_threshold = reliable_threshold;
  options.lossy_threshold = lossy_threshold;
  options.history_budget = 2 * kBufferedLowThreshold;
  DataChannelQueues queues(
      [this](DataPacketKind kind, const std::string& bytes) {
        auto& dc = kind == DataPacketKind::Reliable ? reliable_dc : lossy_dc;
        return dc->send(bytes, true).has_value();
      },
      options);
  queues.refuse_for_test = [this] { return refused_for_test(); };
  // A refused re-send is tried again when this runs out, also when nothing
  // else happens on the channel meanwhile.
  bool retry_armed = false;
  auto arm_retry = [&] {
    if (retry_armed || !queues.resend_waiting()) return;
    retry_armed = true;
    std::weak_ptr<UnboundedChannel<DataChannelEvent>> weak = dc_emitter;
    asio::co_spawn(
        strand,
        [](std::weak_ptr<UnboundedChannel<DataChannelEvent>> to) -> Task<void> {
          co_await sleep_for(kResendRetryInterval);
          if (auto ch = to.lock()) ch->send(dc_req::RetryTick{});
        }(std::move(weak)),
        asio::detached);
  };
  // The liveness check of both channels: a stall asks the reconnect path to
  // mend it, with a resume first and a full restart when a second stall
  // follows within a minute (a resume keeps the same data association).
  DataStallWatch reliable_watch(kDataStallLimit), lossy_watch(kDataStallLimit);
  std::optional<std::chrono::steady_clock::time_point> last_stall;
  // One mend per limit, whichever watch saw the stall first: the others see
  // the same dead path (a queue that stands, the association's unanswered
  // packets, both connections' associations), and a second mend within a
  // resume would escalate it to a restart.
  auto mend = [&](const std::string& what) {
    const auto now = std::chrono::steady_clock::now();
    if (last_stall && now - *last_stall < kDataStallLimit) return;
    const bool again = last_stall && now - *last_stall < std::chrono::minutes(1);
    last_stall = now;
    TAVIX_WARN(kDcTarget, "{}; {} the connection", what, again ? "restarting" : "resuming");
    emit_close("data channel stalled", livekit::UNKNOWN_REASON,
               again ? LeaveRequestAction::Reconnect : LeaveRequestAction::Resume, true);
  };
  // Seen on every publish and drain, so it reads what the queues count as
  // handed over and not yet drained, which the drains keep equal to the
  // channel's own buffer, rather than asking the channel: each question is
  // a blocking call into the engine's signalling thread, several a packet.
  auto watch = [&](bool reliable) {
    const auto kind = reliable ? DataPacketKind::Reliable : DataPacketKind::Lossy;
    if (!channel_open(kind) || closed) return;
    const uint64_t queued = queues.buffered(kind);
    if (!(reliable ? reliable_watch : lossy_watch).stalled(queued, std::chrono::steady_clock::now())) return;
    mend(fmt::format("the {} data channel has sent nothing for {} s with {} bytes queued",
                     reliable ? "reliable" : "lossy",
                     std::chrono::duration_cast<std::chrono::seconds>(kDataStallLimit).count(), queued));
  };
  // The same mend for an association whose peer has stopped answering, as
  // the queues above only show once megabytes wait: the publisher's, and
  // the subscriber's, which carries what the others send.
  AnswerWatch publisher_answers(kDataStallLimit), subscriber_answers(kDataStallLimit);
  auto watch_answers = [&](PeerTransport* transport, AnswerWatch& answers, const char* which) {
    if (!transport || closed || !transport->is_connected()) return;
    const auto unanswered = transport->pc().sctp_unanswered_for();
    if (!answers.dead(unanswered, std::chrono::steady_clock::now())) return;
    mend(fmt::format("the {} data association has heard no answer for {} s", which,
                     std::chrono::duration_cast<std::chrono::seconds>(*unanswered).count()));
  };
  // A stalled channel reports no drain, so the watch also runs on a tick of
  // its own while the task lives.
  asio::co_spawn(
      strand,
      [](std::weak_ptr<UnboundedChannel<DataChannelEvent>> to) -> Task<void> {
        for (;;) {
          co_await sleep_for(kDataWatchInterval);
          auto ch = to.lock();
          if (!ch || !ch->is_open()) co_return;
          ch->send(dc_req::WatchTick{});
        }
      }(dc_emitter),
      asio::detached);
  // What the association has acknowledged of the reliable channel: read
  // when something may have changed, and, while a publisher waits for an
  // acknowledgement, announced by the association itself.
  std::optional<uint32_t> server_last_seq;
  bool delivery_armed = false;
  bool window_set = false;
  auto read_delivered = [&] {
    const int32_t stream = reliable_dc->id();
    if (stream < 0 || stream > 0xffff) return;
    if (auto n = publisher_pc->pc().sctp_delivered_messages(static_cast<uint16_t>(stream))) {
      // Only where acknowledgements can be read: a window nothing opens
      // would hold the stream for good.
      if (!window_set) queues.set_reliable_window(kReliableWindowBesideLossy);
      window_set = true;
      queues.on_delivered(*n);
    }
  };
  auto arm_delivery = [&] {
    if (delivery_armed || !(queues.awaiting_delivery() || queues.held_by_window())) return;
    std::weak_ptr<UnboundedChannel<DataChannelEvent>> weak = dc_emitter;
    delivery_armed = publisher_pc->pc().on_next_sctp_delivery([weak] {
      if (auto ch = weak.lock()) ch->send(dc_req::Delivered{});
    });
    // Armed after the last read: what was acknowledged in between is read now.
    read_delivered();
  };
  // No handler waits: each request is handled at once, so a close, a lossy
  // packet or a re-send request never waits behind a paced reliable packet.
  for (;;) {
    auto item = co_await dc_emitter->receive();
    if (!item || std::holds_alternative<RtcStop>(*item)) break;
    if (auto* publish = std::get_if<dc_req::Publish>(&*item)) {
      const bool reliable = publish->kind == DataPacketKind::Reliable;
      if (!window_set && channel_open(DataPacketKind::Reliable)) read_delivered();
      queues.publish(std::move(publish->packet), publish->kind, std::move(publish->reply), dc_max_message_size,
                     publish->confirm);
      watch(reliable);
    } else if (auto* carried = std::get_if<dc_req::CarryOver>(&*item)) {
      TAVIX_INFO(kDcTarget, "sending {} reliable packets the previous session never got acknowledged",
                 carried->packets.size());
      for (auto& p : carried->packets) {
        // Renumbered and stamped for this session; a sealed value stays sealed.
        p.packet.set_participant_identity(local_participant_identity);
        p.packet.set_participant_sid(local_participant_sid);
        const bool confirm = p.reply.present();
        queues.publish(std::move(p.packet), DataPacketKind::Reliable, std::move(p.reply), dc_max_message_size, confirm);
      }
    } else if (std::holds_alternative<dc_req::Delivered>(*item)) {
      delivery_armed = false;
      read_delivered();
    } else if (auto* sent = std::get_if<dc_req::BufferedAmount>(&*item)) {
      queues.on_sent(sent->kind, sent->sent);
      watch(sent->kind == DataPacketKind::Reliable);
    } else if (auto* resend = std::get_if<dc_req::RetryReliable>(&*item)) {
      server_last_seq = resend->last_seq;
      queues.resend_after(resend->last_seq);
    } else if (std::holds_alternative<dc_req::RetryTick>(*item)) {
      retry_armed = false;
      queues.retry();
    } else if (std::holds_alternative<dc_req::WatchTick>(*item)) {
      watch(true);
      watch(false);
      watch_answers(publisher_pc.get(), publisher_answers, "publisher's");
      watch_answers(subscriber_pc.get(), subscriber_answers, "subscriber's");
      read_delivered();
      // A hold the lossy packets' end lifted without an acknowledgement.
      queues.on_sent(DataPacketKind::Reliable, 0);
    }
    arm_retry();
    arm_delivery();
  }
  // Later requests find the channel closed; what is still queued, here and
  // in the queues (as they go), answers "closed".
  dc_emitter->close();
  while (auto rest = dc_emitter->try_receive()) {
    if (auto* publish = std::get_if<dc_req::Publish>(&*rest)) publish->reply.answer(unexpected(session_closed()));
    // Not yet sent here either: still owed to the server.
    if (auto* carried = std::get_if<dc_req::CarryOver>(&*rest))
      for (auto& p : carried->packets) unacknowledged.push_back(std::move(p));
  }
  // The connections are still open here (the close shuts them after the
  // tasks): the last word of the association on what it acknowledged.
  read_delivered();
  auto owed = queues.take_unacknowledged(server_last_seq);
  if (!owed.empty()) TAVIX_INFO(kDcTarget, "{} reliable packets were never acknowledged on this session", owed.size());
  unacknowledged.insert(unacknowledged.begin(), std::make_move_iterator(owed.begin()),
                        std::make_move_iterator(owed.end()));
  TAVIX_DEBUG(kTarget, "closing data_channel_task");
}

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
void RtcSession::simulate_data_channel_failure_for_test(bool refuse) {
  inner_->sends_before_refusal_for_test = refuse ? 0 : -1;
}
void RtcSession::refuse_data_channel_sends_for_test(int after) { inner_->sends_before_refusal_for_test = after; }
PeerTransport& RtcSession::publisher_transport_for_test() const { return *inner_->publisher_pc; }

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
