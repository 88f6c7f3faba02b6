#pragma once
// The paced sender of the publisher's "_data_track" channel. What matters
// for data tracks is that the newest frame gets through quickly, not that
// every frame does: one frame waits in front of the channel (a newer one
// takes its place), one is being handed over, and the sender keeps about
// `threshold` bytes in the channel's own buffer.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/cancellation.hpp"
#include "base/channel.hpp"
#include "base/expected.hpp"
#include "rtc/rtc_engine/data_track_io.hpp"

namespace tavix::rtc {
class DataChannel;
}

namespace tavix::rtc_engine {

inline constexpr uint64_t kDataTrackThreshold = 8192;

// The part of a data channel the sender uses; `RtcPacketChannel` below is
// the real one.
class PacketChannel {
 public:
  virtual ~PacketChannel() = default;
  virtual std::string label() const = 0;
  // One binary message; the error text when the channel refuses it.
  virtual Result<void> send(std::string_view bytes) = 0;
  // `handler` gets the byte count of each drained send; it replaces any
  // earlier one and may run on any thread.
  virtual void on_buffered_amount_change(std::function<void(uint64_t)> handler) = 0;
};
std::unique_ptr<PacketChannel> rtc_packet_channel(rtc::DataChannel channel);

namespace dc_sender {
struct Sent {
  uint64_t bytes;
};
struct Wake {};
struct Stop {};
using Signal = std::variant<Sent, Wake, Stop>;
}  // namespace dc_sender

// Frames waiting for the sender; shared between the producers and the send
// task. The wake-up keeps one permit, so a push between the task's empty pop
// and its next wait is not lost.
class SendQueue {
 public:
  SendQueue(std::size_t capacity, std::weak_ptr<UnboundedChannel<dc_sender::Signal>> wake);
  // The evicted (oldest) frame when the queue was full; an empty frame is
  // dropped and wakes nobody.
  std::optional<data_track::Frame> push(data_track::Frame frame);
  std::optional<data_track::Frame> pop();
  std::vector<data_track::Frame> take_all();
  // The task takes the permit before it looks at the queue.
  void take_permit() { woken_ = false; }

 private:
  const std::size_t capacity_;
  std::weak_ptr<UnboundedChannel<dc_sender::Signal>> wake_;
  std::atomic<bool> woken_{false};
  std::mutex mutex_;
  std::deque<data_track::Frame> frames_;  // guarded by mutex_
};

class DataChannelSender {
 public:
  struct Created {
    std::unique_ptr<DataChannelSender> sender;
    std::shared_ptr<SendQueue> queue;
  };
  // The task ends when `close` is cancelled.
  static Created create(Executor ex, std::unique_ptr<PacketChannel> channel, CancellationToken close,
                        uint64_t threshold = kDataTrackThreshold);

  uint64_t buffered() const { return buffered_; }
  std::size_t pending() const { return pending_.size(); }

  // Internal to the send task; public for the pacing tests.
  void on_sent(uint64_t sent);
  void send_pending();
  void watch_buffered_amount();
  // Takes the next queued frame when the sender is idle; true when it did.
  bool take_frame();

 private:
  friend Task<void> send_task(std::unique_ptr<DataChannelSender> sender);
  DataChannelSender() = default;

  std::unique_ptr<PacketChannel> channel_;
  std::shared_ptr<SendQueue> queue_;
  std::shared_ptr<UnboundedChannel<dc_sender::Signal>> inbox_;
  CancellationToken close_;
  uint64_t threshold_ = kDataTrackThreshold;
  uint64_t buffered_ = 0;
  std::deque<data_track::Packet> pending_;
};

// Runs until the close token is cancelled; frames still queued then are
// counted in one line and dropped.
Task<void> send_task(std::unique_ptr<DataChannelSender> sender);

// The session's entry: queues `frame` for the data-track channel, evicting
// the frame that still waits.
void push_data_track_frame(SendQueue& queue, data_track::Frame frame);

}  // namespace tavix::rtc_engine
