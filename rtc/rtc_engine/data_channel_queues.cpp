#include "rtc/rtc_engine/data_channel_queues.hpp"

#include "logging/log.hpp"

namespace tavix::rtc_engine {

namespace {
constexpr const char* kTarget = "livekit::rtc_engine::rtc_session";
constexpr const char* kDcTarget = "livekit::rtc_engine::dc_sender";
// How long after the last lossy packet the reliable window holds.
constexpr std::chrono::seconds kLossyRecent{1};
}  // namespace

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
    const bool sent = send_(kind, next.data);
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

}  // namespace tavix::rtc_engine
