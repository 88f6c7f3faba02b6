#include "remote_control/sessions/receiver_limits.hpp"

namespace tavix::remote_control::sessions {

ReceiverLimits::ReceiverLimits(MonoTime start)
    : packets_(kPacketsPerSecond, kPacketsPerSecond),
      requests_(kRequestsPerSecond, kRequestsPerSecond),
      packet_sweep_(start),
      request_sweep_(start) {}

ReceiverLimits::Verdict ReceiverLimits::admit_packet(std::string_view sender, std::size_t payload_bytes, MonoTime now) {
  if (payload_bytes > kMaxControlPayloadBytes) return note_drop(Verdict::too_large);
  if (!packets_.try_acquire(sender, now)) return note_drop(Verdict::over_rate);
  packet_sweep_.maybe_sweep(packets_, now);
  return Verdict::accept;
}

ReceiverLimits::Verdict ReceiverLimits::admit_request(std::string_view sender, MonoTime now) {
  if (!requests_.try_acquire(sender, now)) return note_drop(Verdict::over_rate);
  request_sweep_.maybe_sweep(requests_, now);
  return Verdict::accept;
}

ReceiverLimits::Verdict ReceiverLimits::note_drop(Verdict verdict) {
  // The receiver logs the drop, a count at a time (a flood must not become a
  // flood of log lines).
  ++dropped_;
  return verdict;
}

std::string_view as_str(ReceiverLimits::Verdict verdict) {
  switch (verdict) {
    case ReceiverLimits::Verdict::accept: return "accept";
    case ReceiverLimits::Verdict::too_large: return "too large";
    case ReceiverLimits::Verdict::over_rate: return "over rate";
  }
  return "accept";
}

}  // namespace tavix::remote_control::sessions
