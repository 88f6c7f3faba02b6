// The session's data-channel task: the publisher's "_reliable" and "_lossy"
// channels' queues, their liveness check and the association's
// acknowledgements, one handler per request.

#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/check.hpp"
#include "base/runtime.hpp"
#include "logging/log.hpp"
#include "rtc/rtc_engine/answer_watch.hpp"
#include "rtc/rtc_engine/data_channel_queues.hpp"
#include "rtc/rtc_engine/data_channel_requests.hpp"
#include "rtc/rtc_engine/data_stall_watch.hpp"
#include "rtc/rtc_engine/peer_transport.hpp"
#include "rtc/rtc_engine/publish_reply.hpp"
#include "rtc/rtc_engine/session_inner.hpp"

namespace tavix::rtc_engine {

namespace {
constexpr const char* kTarget = "livekit::rtc_engine::rtc_session";
constexpr const char* kDcTarget = "livekit::rtc_engine::dc_sender";
// Long past any queue a live association drains (it empties within round
// trips), short of what a user waits before giving up on a chat message.
constexpr auto kDataStallLimit = std::chrono::seconds(10);
// How soon a re-send the channel refused is tried again.
constexpr std::chrono::milliseconds kResendRetryInterval{200};
// What a byte stream may have unacknowledged while lossy packets go out
// beside it (the queues hold it for a second after the last lossy packet).
// Measured through the test media server: with 2 MB handed over, lossy
// packets took 150-750 ms (p50-p99) against 2 ms idle; with 128 KB
// 49-112 ms, with 32 KB 15-62 ms, the stream's rate the same (the server's
// relay sets it).
constexpr uint64_t kReliableWindowBesideLossy = 32 * 1024;
// How often the liveness check looks at the queues when nothing else wakes
// it: a stalled association sends no buffered-amount notices, and a chat
// message queued behind it may be the last thing published for minutes.
constexpr std::chrono::seconds kDataWatchInterval{1};

using WeakRequests = std::weak_ptr<UnboundedChannel<DataChannelEvent>>;

// The task's own state: the queues, the liveness watches and what is armed
// to wake the task. It lives in the task's frame, on the session's strand,
// and holds the session by reference (the task holds the session).
class DataChannelTask {
 public:
  explicit DataChannelTask(SessionInner& session);

  void handle(dc_req::Publish& publish);
  void handle(dc_req::CarryOver& carried);
  void handle(dc_req::Delivered& delivered);
  void handle(dc_req::BufferedAmount& sent);
  void handle(dc_req::RetryReliable& resend);
  void handle(dc_req::RetryTick& tick);
  void handle(dc_req::WatchTick& tick);
  void handle(RtcStop&) {}  // the task's loop ends before it gets here
  // After each request: the wake-ups the queues' new state needs.
  void arm();
  // At the task's end: what is still queued answers "closed", and what the
  // association never acknowledged is left for a restart.
  void finish();

 private:
  void arm_retry();
  void arm_delivery();
  void read_delivered();
  void mend(const std::string& what);
  void watch(bool reliable);
  void watch_answers(PeerTransport* transport, AnswerWatch& answers, const char* which);

  SessionInner& session_;
  DataChannelQueues queues_;
  // A refused re-send is tried again when this runs out, also when nothing
  // else happens on the channel meanwhile.
  bool retry_armed_ = false;
  // The liveness check of both channels: a stall asks the reconnect path to
  // mend it, with a resume first and a full restart when a second stall
  // follows within a minute (a resume keeps the same data association).
  DataStallWatch reliable_watch_{kDataStallLimit}, lossy_watch_{kDataStallLimit};
  std::optional<std::chrono::steady_clock::time_point> last_stall_;
  // The same mend for an association whose peer has stopped answering, as
  // the queues only show once megabytes wait: the publisher's, and the
  // subscriber's, which carries what the others send.
  AnswerWatch publisher_answers_{kDataStallLimit}, subscriber_answers_{kDataStallLimit};
  // What the association has acknowledged of the reliable channel: read
  // when something may have changed, and, while a publisher waits for an
  // acknowledgement, announced by the association itself.
  std::optional<uint32_t> server_last_seq_;
  bool delivery_armed_ = false;
  bool window_set_ = false;
};

DataChannelQueues::Options queue_options(const SessionInner& session) {
  DataChannelQueues::Options options;
  options.reliable_threshold = session.reliable_threshold;
  options.lossy_threshold = session.lossy_threshold;
  options.history_budget = 2 * kBufferedLowThreshold;
  return options;
}

DataChannelTask::DataChannelTask(SessionInner& session)
    : session_(session),
      queues_(
          [s = &session](DataPacketKind kind, const std::string& bytes) {
            // A test's refusal comes first: the channel never sees the send.
            if (s->refused_for_test()) return false;
            auto& dc = kind == DataPacketKind::Reliable ? s->reliable_dc : s->lossy_dc;
            return dc->send(bytes, true).has_value();
          },
          queue_options(session)) {}

void DataChannelTask::handle(dc_req::Publish& publish) {
  const bool reliable = publish.kind == DataPacketKind::Reliable;
  if (!window_set_ && session_.channel_open(DataPacketKind::Reliable)) read_delivered();
  queues_.publish(std::move(publish.packet), publish.kind, std::move(publish.reply), session_.dc_max_message_size,
                  publish.confirm);
  watch(reliable);
}

void DataChannelTask::handle(dc_req::CarryOver& carried) {
  TAVIX_INFO(kDcTarget, "sending {} reliable packets the previous session never got acknowledged",
             carried.packets.size());
  for (auto& p : carried.packets) {
    // Renumbered and stamped for this session; a sealed value stays sealed.
    p.packet.set_participant_identity(session_.local_participant_identity);
    p.packet.set_participant_sid(session_.local_participant_sid);
    const bool confirm = p.reply.present();
    queues_.publish(std::move(p.packet), DataPacketKind::Reliable, std::move(p.reply), session_.dc_max_message_size,
                    confirm);
  }
}

void DataChannelTask::handle(dc_req::Delivered&) {
  delivery_armed_ = false;
  read_delivered();
}

void DataChannelTask::handle(dc_req::BufferedAmount& sent) {
  queues_.on_sent(sent.kind, sent.sent);
  watch(sent.kind == DataPacketKind::Reliable);
}

void DataChannelTask::handle(dc_req::RetryReliable& resend) {
  server_last_seq_ = resend.last_seq;
  queues_.resend_after(resend.last_seq);
}

void DataChannelTask::handle(dc_req::RetryTick&) {
  retry_armed_ = false;
  queues_.retry();
}

void DataChannelTask::handle(dc_req::WatchTick&) {
  watch(true);
  watch(false);
  watch_answers(session_.publisher_pc.get(), publisher_answers_, "publisher's");
  watch_answers(session_.subscriber_pc.get(), subscriber_answers_, "subscriber's");
  read_delivered();
  // A hold the lossy packets' end lifted without an acknowledgement.
  queues_.on_sent(DataPacketKind::Reliable, 0);
}

void DataChannelTask::arm() {
  arm_retry();
  arm_delivery();
}

void DataChannelTask::finish() {
  auto& requests = *session_.dc_emitter;
  // Later requests find the channel closed; what is still queued, here and
  // in the queues (as they go), answers "closed".
  requests.close();
  while (auto rest = requests.try_receive()) {
    if (auto* publish = std::get_if<dc_req::Publish>(&*rest)) publish->reply.answer(unexpected(session_closed()));
    // Not yet sent here either: still owed to the server.
    if (auto* carried = std::get_if<dc_req::CarryOver>(&*rest))
      for (auto& p : carried->packets) session_.unacknowledged.push_back(std::move(p));
  }
  // The connections are still open here (the close shuts them after the
  // tasks): the last word of the association on what it acknowledged.
  read_delivered();
  auto owed = queues_.take_unacknowledged(server_last_seq_);
  if (!owed.empty()) TAVIX_INFO(kDcTarget, "{} reliable packets were never acknowledged on this session", owed.size());
  session_.unacknowledged.insert(session_.unacknowledged.begin(), std::make_move_iterator(owed.begin()),
                                 std::make_move_iterator(owed.end()));
}

void DataChannelTask::arm_retry() {
  if (retry_armed_ || !queues_.resend_waiting()) return;
  retry_armed_ = true;
  WeakRequests weak = session_.dc_emitter;
  asio::co_spawn(
      session_.strand,
      [](WeakRequests to) -> Task<void> {
        co_await sleep_for(kResendRetryInterval);
        if (auto ch = to.lock()) ch->send(dc_req::RetryTick{});
      }(std::move(weak)),
      asio::detached);
}

void DataChannelTask::arm_delivery() {
  if (delivery_armed_ || !(queues_.awaiting_delivery() || queues_.held_by_window())) return;
  WeakRequests weak = session_.dc_emitter;
  delivery_armed_ = session_.publisher_pc->pc().on_next_sctp_delivery([weak] {
    if (auto ch = weak.lock()) ch->send(dc_req::Delivered{});
  });
  // Armed after the last read: what was acknowledged in between is read now.
  read_delivered();
}

void DataChannelTask::read_delivered() {
  const int32_t stream = session_.reliable_dc->id();
  if (stream < 0 || stream > 0xffff) return;
  if (auto n = session_.publisher_pc->pc().sctp_delivered_messages(static_cast<uint16_t>(stream))) {
    // Only where acknowledgements can be read: a window nothing opens
    // would hold the stream for good.
    if (!window_set_) queues_.set_reliable_window(kReliableWindowBesideLossy);
    window_set_ = true;
    queues_.on_delivered(*n);
  }
}

// One mend per limit, whichever watch saw the stall first: the others see
// the same dead path (a queue that stands, the association's unanswered
// packets, both connections' associations), and a second mend within a
// resume would escalate it to a restart.
void DataChannelTask::mend(const std::string& what) {
  const auto now = std::chrono::steady_clock::now();
  if (last_stall_ && now - *last_stall_ < kDataStallLimit) return;
  const bool again = last_stall_ && now - *last_stall_ < std::chrono::minutes(1);
  last_stall_ = now;
  TAVIX_WARN(kDcTarget, "{}; {} the connection", what, again ? "restarting" : "resuming");
  session_.emit_close("data channel stalled", livekit::UNKNOWN_REASON,
                      again ? LeaveRequestAction::Reconnect : LeaveRequestAction::Resume, true);
}

// Seen on every publish and drain, so it reads what the queues count as
// handed over and not yet drained, which the drains keep equal to the
// channel's own buffer, rather than asking the channel: each question is a
// blocking call into the engine's signalling thread, several a packet.
void DataChannelTask::watch(bool reliable) {
  const auto kind = reliable ? DataPacketKind::Reliable : DataPacketKind::Lossy;
  if (!session_.channel_open(kind) || session_.closed) return;
  const uint64_t queued = queues_.buffered(kind);
  if (!(reliable ? reliable_watch_ : lossy_watch_).stalled(queued, std::chrono::steady_clock::now())) return;
  mend(fmt::format("the {} data channel has sent nothing for {} s with {} bytes queued",
                   reliable ? "reliable" : "lossy",
                   std::chrono::duration_cast<std::chrono::seconds>(kDataStallLimit).count(), queued));
}

void DataChannelTask::watch_answers(PeerTransport* transport, AnswerWatch& answers, const char* which) {
  if (!transport || session_.closed || !transport->is_connected()) return;
  const auto unanswered = transport->pc().sctp_unanswered_for();
  if (!answers.dead(unanswered, std::chrono::steady_clock::now())) return;
  mend(fmt::format("the {} data association has heard no answer for {} s", which,
                   std::chrono::duration_cast<std::chrono::seconds>(*unanswered).count()));
}

// A stalled channel reports no drain, so the watch also runs on a tick of
// its own while the task's channel is open.
void spawn_watch_ticks(Executor strand, WeakRequests requests) {
  asio::co_spawn(
      strand,
      [](WeakRequests to) -> Task<void> {
        for (;;) {
          co_await sleep_for(kDataWatchInterval);
          auto ch = to.lock();
          if (!ch || !ch->is_open()) co_return;
          ch->send(dc_req::WatchTick{});
        }
      }(std::move(requests)),
      asio::detached);
}
}  // namespace

Task<void> SessionInner::data_channel_task() {
  TAVIX_CHECK(on_strand());
  auto self = shared_from_this();
  DataChannelTask task(*this);
  spawn_watch_ticks(strand, dc_emitter);
  // No handler waits: each request is handled at once, so a close, a lossy
  // packet or a re-send request never waits behind a paced reliable packet.
  for (;;) {
    auto item = co_await dc_emitter->receive();
    if (!item || std::holds_alternative<RtcStop>(*item)) break;
    std::visit([&](auto& request) { task.handle(request); }, *item);
    task.arm();
  }
  task.finish();
  TAVIX_DEBUG(kTarget, "closing data_channel_task");
}

}  // namespace tavix::rtc_engine
