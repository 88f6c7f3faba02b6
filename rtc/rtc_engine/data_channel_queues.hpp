#pragma once
// The outgoing side of the publisher's "_reliable" and "_lossy" channels.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rtc/protocol/livekit.hpp"
#include "rtc/rtc_engine/events.hpp"
#include "rtc/rtc_engine/publish_reply.hpp"
#include "rtc/rtc_engine/reliable_history.hpp"

namespace tavix::rtc_engine {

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

}  // namespace tavix::rtc_engine
