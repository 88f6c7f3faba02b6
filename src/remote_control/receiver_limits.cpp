#include "remote_control/receiver_limits.hpp"

#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace tavix::remote_control {

namespace {
constexpr std::string_view kTarget = "desktop_lib::remote_control";
}

ReceiverLimits::ReceiverLimits(MonoTime start)
    : packets_(kPacketsPerSecond, kPacketsPerSecond),
      requests_(kRequestsPerSecond, kRequestsPerSecond),
      packet_sweep_(start),
      request_sweep_(start) {}

ReceiverLimits::Verdict ReceiverLimits::admit_packet(std::string_view sender, std::size_t payload_bytes, MonoTime now) {
  if (payload_bytes > kMaxControlPayloadBytes) return note_drop(Verdict::too_large, sender, payload_bytes);
  if (!packets_.try_acquire(sender, now)) return note_drop(Verdict::over_rate, sender, payload_bytes);
  packet_sweep_.maybe_sweep(packets_, now);
  return Verdict::accept;
}

ReceiverLimits::Verdict ReceiverLimits::admit_request(std::string_view sender, MonoTime now) {
  if (!requests_.try_acquire(sender, now)) return note_drop(Verdict::over_rate, sender, 0);
  request_sweep_.maybe_sweep(requests_, now);
  return Verdict::accept;
}

ReceiverLimits::Verdict ReceiverLimits::note_drop(Verdict verdict, std::string_view sender, std::size_t payload_bytes) {
  // A flood must not become a flood of log lines: the first drop and every
  // 64th at WARN, the rest at DEBUG.
  const bool loud = dropped_ % 64 == 0;
  ++dropped_;
  const auto level = loud ? logging::Level::warn : logging::Level::debug;
  TAVIX_LOG(level, kTarget, "remote-control: dropped packet from '{}' ({}, {} bytes, {} dropped)",
            logging::neutralize(sender), as_str(verdict), payload_bytes, dropped_);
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

}  // namespace tavix::remote_control
