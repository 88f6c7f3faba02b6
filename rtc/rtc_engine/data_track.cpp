#include "rtc/rtc_engine/data_track.hpp"

#include "logging/log.hpp"
#include "rtc/bindings/data_channel.hpp"

namespace tavix::rtc_engine {

namespace {
constexpr const char* kTarget = "livekit::rtc_engine::dc_sender";
constexpr const char* kSessionTarget = "livekit::rtc_engine::rtc_session";

uint64_t frame_bytes(const data_track::Frame& frame) {
  uint64_t total = 0;
  for (const auto& p : frame) total += p ? p->size() : 0;
  return total;
}

class RtcPacketChannel final : public PacketChannel {
 public:
  explicit RtcPacketChannel(rtc::DataChannel channel) : channel_(std::move(channel)) {}
  std::string label() const override { return channel_.label(); }
  Result<void> send(std::string_view bytes) override {
    auto sent = channel_.send(bytes, true);
    if (!sent) return unexpected(sent.error().to_string());
    return {};
  }
  void on_buffered_amount_change(std::function<void(uint64_t)> handler) override {
    channel_.on_buffered_amount_change(std::move(handler));
  }

 private:
  rtc::DataChannel channel_;
};
}  // namespace

std::unique_ptr<PacketChannel> rtc_packet_channel(rtc::DataChannel channel) {
  return std::make_unique<RtcPacketChannel>(std::move(channel));
}

// ---- the queue --------------------------------------------------------------

SendQueue::SendQueue(std::size_t capacity, std::weak_ptr<UnboundedChannel<dc_sender::Signal>> wake)
    : capacity_(capacity), wake_(std::move(wake)) {}

std::optional<data_track::Frame> SendQueue::push(data_track::Frame frame) {
  if (frame.empty()) return std::nullopt;
  std::optional<data_track::Frame> evicted;
  {
    std::lock_guard lock(mutex_);
    if (frames_.size() >= capacity_ && !frames_.empty()) {
      evicted = std::move(frames_.front());
      frames_.pop_front();
    }
    frames_.push_back(std::move(frame));
  }
  if (!woken_.exchange(true)) {
    if (auto inbox = wake_.lock()) inbox->send(dc_sender::Wake{});
  }
  return evicted;
}

std::optional<data_track::Frame> SendQueue::pop() {
  std::lock_guard lock(mutex_);
  if (frames_.empty()) return std::nullopt;
  auto frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

std::vector<data_track::Frame> SendQueue::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<data_track::Frame> out(std::make_move_iterator(frames_.begin()), std::make_move_iterator(frames_.end()));
  frames_.clear();
  return out;
}

void push_data_track_frame(SendQueue& queue, data_track::Frame frame) {
  if (frame.empty()) return;
  std::size_t count = frame.size();
  if (auto evicted = queue.push(std::move(frame)))
    TAVIX_TRACE(
        kSessionTarget,
        "evicted oldest queued data-track frame ({} packets / {} total bytes) in favor of newer {}-packet frame",
        evicted->size(), frame_bytes(*evicted), count);
}

// ---- the sender -------------------------------------------------------------

DataChannelSender::Created DataChannelSender::create(Executor ex, std::unique_ptr<PacketChannel> channel,
                                                     CancellationToken close, uint64_t threshold) {
  std::unique_ptr<DataChannelSender> sender(new DataChannelSender());
  sender->channel_ = std::move(channel);
  sender->inbox_ = std::make_shared<UnboundedChannel<dc_sender::Signal>>(ex);
  sender->queue_ = std::make_shared<SendQueue>(1, sender->inbox_);
  sender->close_ = std::move(close);
  sender->threshold_ = threshold;
  auto queue = sender->queue_;
  return {std::move(sender), std::move(queue)};
}

void DataChannelSender::on_sent(uint64_t sent) {
  if (buffered_ < sent) {
    TAVIX_ERROR(kTarget, "Unexpected buffer amount");
    buffered_ = 0;
    return;
  }
  buffered_ -= sent;
}

void DataChannelSender::send_pending() {
  while (buffered_ <= threshold_ && !pending_.empty()) {
    auto packet = std::move(pending_.front());
    pending_.pop_front();
    if (!packet) continue;
    // Counted before the send: a refused packet keeps its size, so a channel
    // that refuses everything stops the sender instead of spinning it.
    buffered_ += packet->size();
    if (auto sent = channel_->send(*packet); !sent) TAVIX_ERROR(kTarget, "Failed to send data: {}", sent.error());
  }
}

void DataChannelSender::watch_buffered_amount() {
  std::weak_ptr<UnboundedChannel<dc_sender::Signal>> weak = inbox_;
  channel_->on_buffered_amount_change([weak](uint64_t sent) {
    if (auto inbox = weak.lock()) inbox->send(dc_sender::Sent{sent});
  });
}

bool DataChannelSender::take_frame() {
  if (!pending_.empty() || buffered_ > threshold_) return false;
  queue_->take_permit();
  auto frame = queue_->pop();
  if (!frame) return false;
  for (auto& p : *frame) pending_.push_back(std::move(p));
  return true;
}

Task<void> send_task(std::unique_ptr<DataChannelSender> s) {
  auto label = s->channel_->label();
  TAVIX_DEBUG(kTarget, "Send task started for data channel '{}'", label);
  s->watch_buffered_amount();
  std::weak_ptr<UnboundedChannel<dc_sender::Signal>> weak = s->inbox_;
  auto stop = s->close_.on_cancel([weak] {
    if (auto inbox = weak.lock()) inbox->send(dc_sender::Stop{});
  });
  // A frame queued before the task started has its wake-up stored already.
  for (;;) {
    auto signal = co_await s->inbox_->receive();
    if (!signal || std::holds_alternative<dc_sender::Stop>(*signal)) break;
    if (auto* sent = std::get_if<dc_sender::Sent>(&*signal)) {
      s->on_sent(sent->bytes);
      s->send_pending();
    }
    // After a drained send as after a wake-up: an idle sender takes the
    // frame that waits, so a frame pushed while it was busy is not stranded.
    while (s->take_frame()) s->send_pending();
  }
  stop.reset();
  uint64_t left = 0;
  for (const auto& f : s->queue_->take_all()) left += frame_bytes(f);
  if (left > 0) TAVIX_INFO(kTarget, "{} byte(s) remain in queue", left);
  TAVIX_DEBUG(kTarget, "Send task ended for data channel '{}'", label);
  // Later reports of the channel find no inbox and do nothing.
  s->inbox_->close();
}

}  // namespace tavix::rtc_engine
