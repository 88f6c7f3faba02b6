/*
 * Copies the engine's typed statistics report into the smaller records that diagnostics reads.
 * `read_stats_report` visits the entries in turn, and overload resolution on `Reader` picks the
 * conversion for the type each one holds. The conversions keep no state, so one entry never
 * affects another.
 */
#include "diagnostics/records/stats_records.hpp"

namespace tavix::diagnostics::records {

namespace {

struct Reader {
  StatsEntry operator()(const rtc::OutboundRtpStats& r) const {
    OutboundRtpStats o;
    o.kind = r.stream.kind;
    o.bytes_sent = r.sent.bytes_sent;
    o.frame_width = r.outbound.frame_width;
    o.frame_height = r.outbound.frame_height;
    o.frames_per_second = r.outbound.frames_per_second;
    o.encoder_implementation = r.outbound.encoder_implementation;
    // A false from the engine leaves the field absent, so a reader must not take absence as proof
    // of a hardware encoder.
    if (r.outbound.power_efficient_encoder) o.power_efficient_encoder = true;
    o.active = r.outbound.active;
    // Audio keeps nullopt here, which is distinct from a reason of none.
    if (r.stream.kind == "video") o.quality_limitation_reason = r.outbound.quality_limitation_reason;
    o.target_bitrate = r.outbound.target_bitrate;
    o.frames_encoded = r.outbound.frames_encoded;
    o.key_frames_encoded = r.outbound.key_frames_encoded;
    o.nack_count = r.outbound.nack_count;
    o.fir_count = r.outbound.fir_count;
    o.pli_count = r.outbound.pli_count;
    return o;
  }
  StatsEntry operator()(const rtc::RemoteInboundRtpStats& r) const {
    // Filled by position, so the order must follow the struct's fields: the first three are all
    // doubles, and a swap would still compile.
    return RemoteInboundRtpStats{r.remote_inbound.round_trip_time, r.received.jitter, r.remote_inbound.fraction_lost,
                                 r.received.packets_lost};
  }
  StatsEntry operator()(const rtc::InboundRtpStats& r) const {
    InboundRtpStats i;
    i.kind = r.stream.kind;
    i.bytes_received = r.inbound.bytes_received;
    i.frame_width = r.inbound.frame_width;
    i.frame_height = r.inbound.frame_height;
    i.frames_per_second = r.inbound.frames_per_second;
    i.decoder_implementation = r.inbound.decoder_implementation;
    i.packets_lost = r.received.packets_lost;
    i.frames_decoded = r.inbound.frames_decoded;
    i.key_frames_decoded = r.inbound.key_frames_decoded;
    i.frames_dropped = r.inbound.frames_dropped;
    i.nack_count = r.inbound.nack_count;
    i.fir_count = r.inbound.fir_count;
    i.pli_count = r.inbound.pli_count;
    i.jitter = r.received.jitter;
    i.jitter_buffer_delay = r.inbound.jitter_buffer_delay;
    i.jitter_buffer_target_delay = r.inbound.jitter_buffer_target_delay;
    i.jitter_buffer_minimum_delay = r.inbound.jitter_buffer_minimum_delay;
    i.jitter_buffer_emitted_count = r.inbound.jitter_buffer_emitted_count;
    return i;
  }
  // The exact overloads above win over this template. A stats type newly added to the engine's
  // variant lands here without a compile error.
  template <class Other>
  StatsEntry operator()(const Other&) const {
    return OtherStats{};
  }
};

}  // namespace

StatsReport read_stats_report(const rtc::StatsReport& report) {
  StatsReport out;
  // One record is pushed per entry, so this single allocation is enough and indexes match the
  // engine's report.
  out.reserve(report.size());
  for (const auto& entry : report) out.push_back(std::visit(Reader{}, entry));
  return out;
}

}  // namespace tavix::diagnostics::records
