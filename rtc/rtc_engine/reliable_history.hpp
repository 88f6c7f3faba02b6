#pragma once
// What the data-channel task keeps of the reliable packets it sent, and the
// order of their sequence numbers.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rtc/rtc_engine/publish_reply.hpp"

namespace tavix::rtc_engine {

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

}  // namespace tavix::rtc_engine
