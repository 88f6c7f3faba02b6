#pragma once
// What the receiver refuses before it reads a packet of "tavix.remote-control":
// payloads larger than any packet we send ourselves, and senders over their
// rate. Each sender has two buckets: every packet takes from one (1,000 a
// second), control requests also take from the other (2 a second), so one
// participant can neither flood the parser nor the sharer's consent prompts.
//
// Owned by one receive loop; not thread-safe. It counts what it drops; the
// receiver logs it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/clock.hpp"
#include "base/rate_limiter.hpp"

namespace tavix::remote_control::sessions {

// Our largest packet is a paced bundle of 48 new text inputs, which the
// bundle writer does not cut by size: 48 texts of 1,000 characters, each
// character at worst a six-byte JSON escape, plus each message's own fields.
inline constexpr std::size_t kMaxControlPayloadBytes = 384 * 1024;
inline constexpr double kPacketsPerSecond = 1000.0;
inline constexpr double kRequestsPerSecond = 2.0;

class ReceiverLimits {
 public:
  enum class Verdict : std::uint8_t { accept, too_large, over_rate };

  explicit ReceiverLimits(MonoTime start);

  // Before parsing: the size cap, then the sender's packet bucket. An
  // oversized payload takes no token (it costs nothing to drop).
  Verdict admit_packet(std::string_view sender, std::size_t payload_bytes, MonoTime now);
  // After parsing, for a control request: the sender's request bucket.
  Verdict admit_request(std::string_view sender, MonoTime now);

  std::uint64_t dropped() const { return dropped_; }
  std::size_t tracked_senders() const { return packets_.bucket_count() + requests_.bucket_count(); }

 private:
  Verdict note_drop(Verdict verdict);

  RateLimiter packets_;
  RateLimiter requests_;
  SenderSweep packet_sweep_;
  SenderSweep request_sweep_;
  std::uint64_t dropped_ = 0;
};

std::string_view as_str(ReceiverLimits::Verdict verdict);

}  // namespace tavix::remote_control::sessions
