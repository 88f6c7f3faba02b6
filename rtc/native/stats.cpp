/*
 * Turns the engine's statistics report into typed records, collecting a fault for each value it
 * cannot use instead of failing the report. Each entry's type name gives an index, which picks the
 * record to fill and the field tables that go with it. The entry's members are then walked once;
 * each is offered to the tables in turn, and the matching row calls the read_value overload for
 * its field's type. A member that does not convert leaves its field as it was and adds a fault, so
 * the rest of the entry still arrives. The same tables supply the list of member keys, so a row
 * added to a table shows up in both.
 */
#include "rtc/native/stats.hpp"

#include <api/stats/rtc_stats.h>
#include <api/stats/rtc_stats_report.h>

#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/unicode.hpp"

namespace livekit_ffi {

namespace {

namespace tr = tavix::rtc;
namespace m = tavix::rtc::members;
using Member = webrtc::RTCStatsMemberInterface;

// --- value conversions -------------------------------------------------------
// Each takes a defined member and either fills `out` or says why not in
// `why`, leaving `out` untouched.

const char* member_type_text(Member::Type type) {
  // Words for fault messages. The scalar, string and map types are named one by one, so the
  // default stands for the sequence types.
  switch (type) {
    case Member::kBool: return "bool";
    case Member::kInt32: return "int32";
    case Member::kUint32: return "uint32";
    case Member::kInt64: return "int64";
    case Member::kUint64: return "uint64";
    case Member::kDouble: return "double";
    case Member::kString: return "string";
    case Member::kMapStringUint64:
    case Member::kMapStringDouble: return "map";
    default: return "sequence";
  }
}

// "int32 -1", "string \"x\"": what the member held, short and printable.
std::string found(const Member& member) {
  constexpr std::size_t kLimit = 64;
  std::string value = tavix::to_valid_utf8(member.ValueToString());
  // The cut counts bytes and can fall inside a multi-byte character, so the shortened piece is
  // made valid UTF-8 once more.
  if (value.size() > kLimit) value = tavix::to_valid_utf8(value.substr(0, kLimit)) + "...";
  // The quotes go on after the cut, so a long string still ends in a closing quote, behind the
  // dots.
  if (member.type() == Member::kString) value = "\"" + value + "\"";
  return std::string(member_type_text(member.type())) + " " + value;
}

// The caller must have matched member.type() to T first, since the cast's result is used without a
// further test here. The reference points into the member and lasts as long as it does.
template <class T>
const T& value_of(const Member& member) {
  return *member.cast_to<webrtc::RTCStatsMember<T>>();
}

// The wording for faults. What is left after the three tests is int64_t, the fourth type that
// read_integer is called with.
template <class Int>
constexpr const char* int_type_text() {
  if constexpr (std::is_same_v<Int, uint32_t>) return "unsigned 32-bit";
  if constexpr (std::is_same_v<Int, uint64_t>) return "unsigned 64-bit";
  if constexpr (std::is_same_v<Int, int32_t>) return "signed 32-bit";
  return "signed 64-bit";
}

// Integers of any width and sign convert when the value fits; a double
// never does (an integer field given a fraction is a fault, not a cast).
template <class Int>
bool read_integer(const Member& member, Int& out, std::string& why) {
  // std::in_range compares the mathematical values across signs and widths: -1 does not fit
  // uint32_t, where a plain cast would give 4294967295. `out` is written after the test, so a
  // refused value leaves it alone.
  auto fits = [&](auto value) {
    if (!std::in_range<Int>(value)) return false;
    out = static_cast<Int>(value);
    return true;
  };
  // `integer` separates the two faults: a whole number that does not fit, and a member that is no
  // integer at all.
  bool integer = true, ok = false;
  switch (member.type()) {
    case Member::kInt32: ok = fits(value_of<int32_t>(member)); break;
    case Member::kUint32: ok = fits(value_of<uint32_t>(member)); break;
    case Member::kInt64: ok = fits(value_of<int64_t>(member)); break;
    case Member::kUint64: ok = fits(value_of<uint64_t>(member)); break;
    default: integer = false;
  }
  if (!ok) {
    // An int32 member of -1 read into a uint32_t field gives "out of range for unsigned 32-bit,
    // found int32 -1"; a double there gives "expected unsigned 32-bit, found double ..." instead.
    why = std::string(integer ? "out of range for " : "expected ") + int_type_text<Int>() + ", found " + found(member);
  }
  return ok;
}

// One overload for each integer type, so that read_field can pick the reader from the field's type
// alone. The references are non-const and do not convert, so a field of a type without an overload
// fails to compile.
bool read_value(const Member& member, uint32_t& out, std::string& why) { return read_integer(member, out, why); }
bool read_value(const Member& member, uint64_t& out, std::string& why) { return read_integer(member, out, why); }
bool read_value(const Member& member, int32_t& out, std::string& why) { return read_integer(member, out, why); }
bool read_value(const Member& member, int64_t& out, std::string& why) { return read_integer(member, out, why); }

// Integers become the nearest double. NaN and the infinities are faults:
// every consumer does arithmetic on these and none expects them.
bool read_value(const Member& member, double& out, std::string& why) {
  double value = 0.0;
  switch (member.type()) {
    case Member::kDouble: value = value_of<double>(member); break;
    case Member::kInt32: value = value_of<int32_t>(member); break;
    case Member::kUint32: value = value_of<uint32_t>(member); break;
    // A double holds whole numbers exactly up to 2^53. Above that the value is rounded:
    // 9007199254740993 becomes 9007199254740992.
    case Member::kInt64: value = static_cast<double>(value_of<int64_t>(member)); break;
    case Member::kUint64: value = static_cast<double>(value_of<uint64_t>(member)); break;
    default: why = "expected 64-bit float, found " + found(member); return false;
  }
  // Only a double member can fail this; the integers converted above are finite.
  if (!std::isfinite(value)) {
    why = "expected a finite 64-bit float, found " + found(member);
    return false;
  }
  out = value;
  return true;
}

// Takes a bool member and nothing else: a 0 or 1 held as an integer is a fault.
bool read_value(const Member& member, bool& out, std::string& why) {
  if (member.type() != Member::kBool) {
    why = "expected boolean, found " + found(member);
    return false;
  }
  out = value_of<bool>(member);
  return true;
}

// The engine copies remote text (candidate addresses, labels, codec lines)
// into its members as it is; ours are valid UTF-8 so that they serialise.
bool read_value(const Member& member, std::string& out, std::string& why) {
  if (member.type() != Member::kString) {
    why = "expected string, found " + found(member);
    return false;
  }
  // Repaired text can differ from the engine's bytes, so compare it with other text that went
  // through the same repair.
  out = tavix::to_valid_utf8(value_of<std::string>(member));
  return true;
}

// All or nothing: the map is built aside and moved into `out` at the end, so one value that is not
// finite drops the whole map and leaves the field as it was.
bool read_value(const Member& member, std::unordered_map<std::string, double>& out, std::string& why) {
  std::unordered_map<std::string, double> map;
  auto add = [&](const std::string& key, double value) {
    if (!std::isfinite(value)) {
      why = "expected finite 64-bit floats, found " + std::to_string(value) + " for \"" + tavix::to_valid_utf8(key) +
            "\"";
      return false;
    }
    // Keys that become equal through the UTF-8 repair share one slot, and the later value stays.
    map[tavix::to_valid_utf8(key)] = value;
    return true;
  };
  if (member.type() == Member::kMapStringDouble) {
    for (const auto& [key, value] : value_of<std::map<std::string, double>>(member)) {
      if (!add(key, value)) return false;
    }
  } else if (member.type() == Member::kMapStringUint64) {
    for (const auto& [key, value] : value_of<std::map<std::string, uint64_t>>(member)) {
      // The counts are rounded above 2^53 as in the reader for double.
      if (!add(key, static_cast<double>(value))) return false;
    }
  } else {
    why = "expected map of string to 64-bit float, found " + found(member);
    return false;
  }
  out = std::move(map);
  return true;
}

// The table of names for an enum type. A name's position is the enumerator's value, so the tables
// have to follow the order of their enums, and a new enum used in a record needs its own line
// here.
template <class E>
std::span<const std::string_view> enum_names() {
  if constexpr (std::is_same_v<E, tr::IceRole>) return tr::kIceRoleNames;
  if constexpr (std::is_same_v<E, tr::DtlsRole>) return tr::kDtlsRoleNames;
  if constexpr (std::is_same_v<E, tr::DtlsTransportState>) return tr::kDtlsTransportStateNames;
  if constexpr (std::is_same_v<E, tr::IceTransportState>) return tr::kIceTransportStateNames;
  if constexpr (std::is_same_v<E, tr::IceCandidatePairState>) return tr::kIceCandidatePairStateNames;
  if constexpr (std::is_same_v<E, tr::IceCandidateType>) return tr::kIceCandidateTypeNames;
  if constexpr (std::is_same_v<E, tr::RelayProtocol>) return tr::kRelayProtocolNames;
  if constexpr (std::is_same_v<E, tr::TcpCandidateType>) return tr::kTcpCandidateTypeNames;
  if constexpr (std::is_same_v<E, tr::QualityLimitationReason>) return tr::kQualityLimitationReasonNames;
  if constexpr (std::is_same_v<E, tr::DataChannelState>) return tr::kDataChannelStateNames;
}

// Keeps the two templates below to enum fields, plain or optional; every other field type goes to
// the overloads above.
template <class E>
concept StatsEnum = std::is_enum_v<E>;

// Names match exactly, case included.
template <StatsEnum E>
bool read_value(const Member& member, E& out, std::string& why) {
  // The third name in the table gives the enumerator of value 2. A member that is not a string
  // skips the search and ends in the same fault as an unknown name.
  const auto names = enum_names<E>();
  if (member.type() == Member::kString) {
    const auto& text = value_of<std::string>(member);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) {
        out = static_cast<E>(i);
        return true;
      }
    }
  }
  // The fault lists each accepted name, so a value new to the engine can be told from a wrong
  // type: "expected one of `a`, `b`, found string \"c\"".
  why = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) why += ", ";
    why += "`" + std::string(names[i]) + "`";
  }
  why += ", found " + found(member);
  return false;
}

// For enum fields that may be missing: the optional is filled on success, so a member that was
// absent or unreadable does not look like the enum's first value.
template <StatsEnum E>
bool read_value(const Member& member, std::optional<E>& out, std::string& why) {
  E value{};
  if (!read_value(member, value, why)) return false;
  out = value;
  return true;
}

// --- member records ----------------------------------------------------------

// The faults and the member names already taken, for one entry.
struct EntryContext {
  // `type` is a view and `id` a reference, both into strings owned by the caller, which must
  // outlive this context.
  std::string_view type;
  const std::string& id;
  // May be null when the caller does not want the faults; values are then still skipped in the
  // same way.
  std::vector<tr::StatsFault>* faults;
  // Holds the field keys from the tables, not the spellings met, so two spellings of one field
  // count as the same name.
  std::vector<std::string_view> taken;

  void fault(std::string_view key, std::string reason) const {
    if (faults) faults->push_back(tr::StatsFault{std::string(type), id, std::string(key), std::move(reason)});
  }
  // False for a name met before in this entry.
  bool take(std::string_view key) {
    // A linear search; an entry has at most some dozens of members.
    for (auto seen : taken) {
      if (seen == key) return false;
    }
    taken.push_back(key);
    return true;
  }
};

// One row of a table: a member name and the function that reads that member into its field. It
// holds plain views and a function pointer, so the tables can be constexpr.
template <class Rec>
struct FieldEntry {
  std::string_view key;
  bool (*read)(const Member& member, Rec& record, std::string& why);
  // The field's own key when `key` is another spelling of it; a field is
  // taken once, whichever spelling comes first.
  std::string_view field_key = key;
};

// The field is a template argument, so each row gets a function of its own, all with the one
// signature that FieldEntry stores. The field's type then chooses the read_value overload at
// compile time.
template <auto Field, class Rec>
bool read_field(const Member& member, Rec& record, std::string& why) {
  return read_value(member, record.*Field, why);
}

// Names the record type and the field once for both the entry type and the member pointer. Both
// macros are undefined after the last table.
#define TAVIX_STATS_FIELD(Rec, field, key) \
  FieldEntry<m::Rec> { key, &read_field<&m::Rec::field, m::Rec> }
// A second row for a field that already has one. `field_key` must be exactly the key of the main
// row, or the two spellings would not be seen as the same field.
#define TAVIX_STATS_ALIAS(Rec, field, key, field_key) \
  FieldEntry<m::Rec> { key, &read_field<&m::Rec::field, m::Rec>, field_key }

// One member record of a variant and the keys that it reads.
template <class Rec>
struct Part {
  // Refers to a record inside the one being filled, so a part must not outlive that record.
  Rec& record;
  std::span<const FieldEntry<Rec>> fields;

  // True when `key` belongs to this member, whether or not its value fits.
  bool offer(std::string_view key, const Member& member, EntryContext& entry) const {
    for (const auto& field : fields) {
      if (field.key != key) continue;
      // The name is taken before the value is read, so a first value that fails still uses up the
      // field. If totalPausesDuration is read first and totalPauseDuration follows, the second is
      // reported as repeated and not read.
      if (!entry.take(field.field_key)) {
        entry.fault(key, "repeated member; the first value stands");
        return true;
      }
      std::string why;
      // On failure the field keeps the default it had, and the walk goes on with the next member.
      if (!field.read(member, record, why)) entry.fault(key, std::move(why));
      return true;
    }
    // Not one of this part's keys; read_parts then tries the next part.
    return false;
  }
};

// Deduces the record type and the table's length from the array. The span stays valid because the
// tables have static storage.
template <class Rec, std::size_t N>
Part<Rec> part(Rec& record, const FieldEntry<Rec> (&fields)[N]) {
  return Part<Rec>{record, std::span<const FieldEntry<Rec>>(fields)};
}

// In this table and those below, the keys must match the engine's member names exactly, case
// included. Row order does not affect reading, since offer searches by name, but it is the order
// in which stats_member_keys lists them.
constexpr FieldEntry<m::CodecStats> kCodecFields[] = {
    TAVIX_STATS_FIELD(CodecStats, payload_type, "payloadType"),
    TAVIX_STATS_FIELD(CodecStats, transport_id, "transportId"),
    TAVIX_STATS_FIELD(CodecStats, mime_type, "mimeType"),
    TAVIX_STATS_FIELD(CodecStats, clock_rate, "clockRate"),
    TAVIX_STATS_FIELD(CodecStats, channels, "channels"),
    TAVIX_STATS_FIELD(CodecStats, sdp_fmtp_line, "sdpFmtpLine"),
};

// Common to the four RTP stream types, inbound, outbound and their remote counterparts, so a row
// added here reaches all four.
constexpr FieldEntry<m::RtpStreamStats> kRtpStreamFields[] = {
    TAVIX_STATS_FIELD(RtpStreamStats, ssrc, "ssrc"),
    TAVIX_STATS_FIELD(RtpStreamStats, kind, "kind"),
    TAVIX_STATS_FIELD(RtpStreamStats, transport_id, "transportId"),
    TAVIX_STATS_FIELD(RtpStreamStats, codec_id, "codecId"),
};

// Used for inbound and remote inbound entries.
constexpr FieldEntry<m::ReceivedRtpStreamStats> kReceivedRtpStreamFields[] = {
    TAVIX_STATS_FIELD(ReceivedRtpStreamStats, packets_received, "packetsReceived"),
    TAVIX_STATS_FIELD(ReceivedRtpStreamStats, packets_lost, "packetsLost"),
    TAVIX_STATS_FIELD(ReceivedRtpStreamStats, jitter, "jitter"),
};

// Just the rows that inbound entries have beyond the two shared tables above. Two fields have two
// rows each, one per spelling, and whichever spelling the engine lists first fills the field.
constexpr FieldEntry<m::InboundRtpStreamStats> kInboundRtpStreamFields[] = {
    TAVIX_STATS_FIELD(InboundRtpStreamStats, track_identifier, "trackIdentifier"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, mid, "mid"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, remote_id, "remoteId"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, frames_decoded, "framesDecoded"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, key_frames_decoded, "keyFramesDecoded"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, frames_rendered, "framesRendered"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, frames_dropped, "framesDropped"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, frame_width, "frameWidth"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, frame_height, "frameHeight"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, frames_per_second, "framesPerSecond"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, qp_sum, "qpSum"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, total_decode_time, "totalDecodeTime"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, total_inter_frame_delay, "totalInterFrameDelay"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, total_squared_inter_frame_delay, "totalSquaredInterFrameDelay"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, pause_count, "pauseCount"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, total_pause_duration, "totalPauseDuration"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, freeze_count, "freezeCount"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, total_freeze_duration, "totalFreezeDuration"),
    // The engine (and the W3C text) spell these two in the plural.
    TAVIX_STATS_ALIAS(InboundRtpStreamStats, total_pause_duration, "totalPausesDuration", "totalPauseDuration"),
    TAVIX_STATS_ALIAS(InboundRtpStreamStats, total_freeze_duration, "totalFreezesDuration", "totalFreezeDuration"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, last_packet_received_timestamp, "lastPacketReceivedTimestamp"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, header_bytes_received, "headerBytesReceived"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, packets_discarded, "packetsDiscarded"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, fec_bytes_received, "fecBytesReceived"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, fec_packets_received, "fecPacketsReceived"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, fec_packets_discarded, "fecPacketsDiscarded"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, bytes_received, "bytesReceived"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, nack_count, "nackCount"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, fir_count, "firCount"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, pli_count, "pliCount"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, total_processing_delay, "totalProcessingDelay"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, estimated_playout_timestamp, "estimatedPlayoutTimestamp"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, jitter_buffer_delay, "jitterBufferDelay"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, jitter_buffer_target_delay, "jitterBufferTargetDelay"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, jitter_buffer_emitted_count, "jitterBufferEmittedCount"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, jitter_buffer_minimum_delay, "jitterBufferMinimumDelay"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, total_samples_received, "totalSamplesReceived"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, concealed_samples, "concealedSamples"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, silent_concealed_samples, "silentConcealedSamples"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, concealment_events, "concealmentEvents"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, inserted_samples_for_deceleration, "insertedSamplesForDeceleration"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, removed_samples_for_acceleration, "removedSamplesForAcceleration"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, audio_level, "audioLevel"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, total_audio_energy, "totalAudioEnergy"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, total_samples_duration, "totalSamplesDuration"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, frames_received, "framesReceived"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, decoder_implementation, "decoderImplementation"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, playout_id, "playoutId"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, power_efficient_decoder, "powerEfficientDecoder"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, frames_assembled_from_multiple_packets,
                      "framesAssembledFromMultiplePackets"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, total_assembly_time, "totalAssemblyTime"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, retransmitted_packets_received, "retransmittedPacketsReceived"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, retransmitted_bytes_received, "retransmittedBytesReceived"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, rtx_ssrc, "rtxSsrc"),
    TAVIX_STATS_FIELD(InboundRtpStreamStats, fec_ssrc, "fecSsrc"),
};

// Used for outbound and remote outbound entries.
constexpr FieldEntry<m::SentRtpStreamStats> kSentRtpStreamFields[] = {
    TAVIX_STATS_FIELD(SentRtpStreamStats, packets_sent, "packetsSent"),
    TAVIX_STATS_FIELD(SentRtpStreamStats, bytes_sent, "bytesSent"),
};

// The counts of packets and bytes sent are not here: they come from the shared table above, which
// is offered each member before this one.
constexpr FieldEntry<m::OutboundRtpStreamStats> kOutboundRtpStreamFields[] = {
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, mid, "mid"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, media_source_id, "mediaSourceId"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, remote_id, "remoteId"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, rid, "rid"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, header_bytes_sent, "headerBytesSent"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, retransmitted_packets_sent, "retransmittedPacketsSent"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, retransmitted_bytes_sent, "retransmittedBytesSent"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, rtx_ssrc, "rtxSsrc"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, target_bitrate, "targetBitrate"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, total_encoded_bytes_target, "totalEncodedBytesTarget"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, frame_width, "frameWidth"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, frame_height, "frameHeight"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, frames_per_second, "framesPerSecond"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, frames_sent, "framesSent"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, huge_frames_sent, "hugeFramesSent"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, frames_encoded, "framesEncoded"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, key_frames_encoded, "keyFramesEncoded"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, qp_sum, "qpSum"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, total_encode_time, "totalEncodeTime"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, total_packet_send_delay, "totalPacketSendDelay"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, quality_limitation_reason, "qualityLimitationReason"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, quality_limitation_durations, "qualityLimitationDurations"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, quality_limitation_resolution_changes,
                      "qualityLimitationResolutionChanges"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, nack_count, "nackCount"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, fir_count, "firCount"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, pli_count, "pliCount"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, encoder_implementation, "encoderImplementation"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, power_efficient_encoder, "powerEfficientEncoder"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, active, "active"),
    TAVIX_STATS_FIELD(OutboundRtpStreamStats, scalability_mode, "scalabilityMode"),
};

// Packets received, packets lost and jitter of these entries come from kReceivedRtpStreamFields.
constexpr FieldEntry<m::RemoteInboundRtpStreamStats> kRemoteInboundRtpStreamFields[] = {
    TAVIX_STATS_FIELD(RemoteInboundRtpStreamStats, local_id, "localId"),
    TAVIX_STATS_FIELD(RemoteInboundRtpStreamStats, round_trip_time, "roundTripTime"),
    TAVIX_STATS_FIELD(RemoteInboundRtpStreamStats, total_round_trip_time, "totalRoundTripTime"),
    TAVIX_STATS_FIELD(RemoteInboundRtpStreamStats, fraction_lost, "fractionLost"),
    TAVIX_STATS_FIELD(RemoteInboundRtpStreamStats, round_trip_time_measurements, "roundTripTimeMeasurements"),
};

// Packets and bytes sent of these entries come from kSentRtpStreamFields.
constexpr FieldEntry<m::RemoteOutboundRtpStreamStats> kRemoteOutboundRtpStreamFields[] = {
    TAVIX_STATS_FIELD(RemoteOutboundRtpStreamStats, local_id, "localId"),
    TAVIX_STATS_FIELD(RemoteOutboundRtpStreamStats, remote_timestamp, "remoteTimestamp"),
    TAVIX_STATS_FIELD(RemoteOutboundRtpStreamStats, reports_sent, "reportsSent"),
    TAVIX_STATS_FIELD(RemoteOutboundRtpStreamStats, round_trip_time, "roundTripTime"),
    TAVIX_STATS_FIELD(RemoteOutboundRtpStreamStats, total_round_trip_time, "totalRoundTripTime"),
    TAVIX_STATS_FIELD(RemoteOutboundRtpStreamStats, round_trip_time_measurements, "roundTripTimeMeasurements"),
};

// The part that audio and video sources share; the two tables after it hold what each kind adds.
constexpr FieldEntry<m::MediaSourceStats> kMediaSourceFields[] = {
    TAVIX_STATS_FIELD(MediaSourceStats, track_identifier, "trackIdentifier"),
    TAVIX_STATS_FIELD(MediaSourceStats, kind, "kind"),
};

// Offered for every media source, whatever its kind. A video source has no such members, so this
// record then keeps its defaults.
constexpr FieldEntry<m::AudioSourceStats> kAudioSourceFields[] = {
    TAVIX_STATS_FIELD(AudioSourceStats, audio_level, "audioLevel"),
    TAVIX_STATS_FIELD(AudioSourceStats, total_audio_energy, "totalAudioEnergy"),
    TAVIX_STATS_FIELD(AudioSourceStats, total_samples_duration, "totalSamplesDuration"),
    TAVIX_STATS_FIELD(AudioSourceStats, echo_return_loss, "echoReturnLoss"),
    TAVIX_STATS_FIELD(AudioSourceStats, echo_return_loss_enhancement, "echoReturnLossEnhancement"),
    TAVIX_STATS_FIELD(AudioSourceStats, dropped_samples_duration, "droppedSamplesDuration"),
    TAVIX_STATS_FIELD(AudioSourceStats, dropped_samples_events, "droppedSamplesEvents"),
    TAVIX_STATS_FIELD(AudioSourceStats, total_capture_delay, "totalCaptureDelay"),
    TAVIX_STATS_FIELD(AudioSourceStats, total_samples_captured, "totalSamplesCaptured"),
};

// The counterpart for video, left at its defaults for an audio source.
constexpr FieldEntry<m::VideoSourceStats> kVideoSourceFields[] = {
    TAVIX_STATS_FIELD(VideoSourceStats, width, "width"),
    TAVIX_STATS_FIELD(VideoSourceStats, height, "height"),
    TAVIX_STATS_FIELD(VideoSourceStats, frames, "frames"),
    TAVIX_STATS_FIELD(VideoSourceStats, frames_per_second, "framesPerSecond"),
};

// Some names here, such as totalSamplesDuration, also stand in other tables. They do not collide,
// because an entry is read with the tables of its own type alone.
constexpr FieldEntry<m::AudioPlayoutStats> kAudioPlayoutFields[] = {
    TAVIX_STATS_FIELD(AudioPlayoutStats, kind, "kind"),
    TAVIX_STATS_FIELD(AudioPlayoutStats, synthesized_samples_duration, "synthesizedSamplesDuration"),
    TAVIX_STATS_FIELD(AudioPlayoutStats, synthesized_samples_events, "synthesizedSamplesEvents"),
    TAVIX_STATS_FIELD(AudioPlayoutStats, total_samples_duration, "totalSamplesDuration"),
    TAVIX_STATS_FIELD(AudioPlayoutStats, total_playout_delay, "totalPlayoutDelay"),
    TAVIX_STATS_FIELD(AudioPlayoutStats, total_samples_count, "totalSamplesCount"),
};

constexpr FieldEntry<m::PeerConnectionStats> kPeerConnectionFields[] = {
    TAVIX_STATS_FIELD(PeerConnectionStats, data_channels_opened, "dataChannelsOpened"),
    TAVIX_STATS_FIELD(PeerConnectionStats, data_channels_closed, "dataChannelsClosed"),
};

// These count messages and bytes of a single channel; the connection's totals of opened and closed
// channels are in the table above.
constexpr FieldEntry<m::DataChannelStats> kDataChannelFields[] = {
    TAVIX_STATS_FIELD(DataChannelStats, label, "label"),
    TAVIX_STATS_FIELD(DataChannelStats, protocol, "protocol"),
    TAVIX_STATS_FIELD(DataChannelStats, data_channel_identifier, "dataChannelIdentifier"),
    TAVIX_STATS_FIELD(DataChannelStats, state, "state"),
    TAVIX_STATS_FIELD(DataChannelStats, messages_sent, "messagesSent"),
    TAVIX_STATS_FIELD(DataChannelStats, bytes_sent, "bytesSent"),
    TAVIX_STATS_FIELD(DataChannelStats, messages_received, "messagesReceived"),
    TAVIX_STATS_FIELD(DataChannelStats, bytes_received, "bytesReceived"),
};

constexpr FieldEntry<m::TransportStats> kTransportFields[] = {
    TAVIX_STATS_FIELD(TransportStats, packets_sent, "packetsSent"),
    TAVIX_STATS_FIELD(TransportStats, packets_received, "packetsReceived"),
    TAVIX_STATS_FIELD(TransportStats, bytes_sent, "bytesSent"),
    TAVIX_STATS_FIELD(TransportStats, bytes_received, "bytesReceived"),
    TAVIX_STATS_FIELD(TransportStats, ice_role, "iceRole"),
    TAVIX_STATS_FIELD(TransportStats, ice_local_username_fragment, "iceLocalUsernameFragment"),
    TAVIX_STATS_FIELD(TransportStats, dtls_state, "dtlsState"),
    TAVIX_STATS_FIELD(TransportStats, ice_state, "iceState"),
    TAVIX_STATS_FIELD(TransportStats, selected_candidate_pair_id, "selectedCandidatePairId"),
    TAVIX_STATS_FIELD(TransportStats, local_certificate_id, "localCertificateId"),
    TAVIX_STATS_FIELD(TransportStats, remote_certificate_id, "remoteCertificateId"),
    TAVIX_STATS_FIELD(TransportStats, tls_version, "tlsVersion"),
    TAVIX_STATS_FIELD(TransportStats, dtls_cipher, "dtlsCipher"),
    TAVIX_STATS_FIELD(TransportStats, dtls_role, "dtlsRole"),
    TAVIX_STATS_FIELD(TransportStats, srtp_cipher, "srtpCipher"),
    TAVIX_STATS_FIELD(TransportStats, selected_candidate_pair_changes, "selectedCandidatePairChanges"),
};

// Packet and byte counts have the same names as in the transport's table but belong to one
// candidate pair, and go to a separate record.
constexpr FieldEntry<m::CandidatePairStats> kCandidatePairFields[] = {
    TAVIX_STATS_FIELD(CandidatePairStats, transport_id, "transportId"),
    TAVIX_STATS_FIELD(CandidatePairStats, local_candidate_id, "localCandidateId"),
    TAVIX_STATS_FIELD(CandidatePairStats, remote_candidate_id, "remoteCandidateId"),
    TAVIX_STATS_FIELD(CandidatePairStats, state, "state"),
    TAVIX_STATS_FIELD(CandidatePairStats, nominated, "nominated"),
    TAVIX_STATS_FIELD(CandidatePairStats, packets_sent, "packetsSent"),
    TAVIX_STATS_FIELD(CandidatePairStats, packets_received, "packetsReceived"),
    TAVIX_STATS_FIELD(CandidatePairStats, bytes_sent, "bytesSent"),
    TAVIX_STATS_FIELD(CandidatePairStats, bytes_received, "bytesReceived"),
    TAVIX_STATS_FIELD(CandidatePairStats, last_packet_sent_timestamp, "lastPacketSentTimestamp"),
    TAVIX_STATS_FIELD(CandidatePairStats, last_packet_received_timestamp, "lastPacketReceivedTimestamp"),
    TAVIX_STATS_FIELD(CandidatePairStats, total_round_trip_time, "totalRoundTripTime"),
    TAVIX_STATS_FIELD(CandidatePairStats, current_round_trip_time, "currentRoundTripTime"),
    TAVIX_STATS_FIELD(CandidatePairStats, available_outgoing_bitrate, "availableOutgoingBitrate"),
    TAVIX_STATS_FIELD(CandidatePairStats, available_incoming_bitrate, "availableIncomingBitrate"),
    TAVIX_STATS_FIELD(CandidatePairStats, requests_received, "requestsReceived"),
    TAVIX_STATS_FIELD(CandidatePairStats, requests_sent, "requestsSent"),
    TAVIX_STATS_FIELD(CandidatePairStats, responses_received, "responsesReceived"),
    TAVIX_STATS_FIELD(CandidatePairStats, responses_sent, "responsesSent"),
    TAVIX_STATS_FIELD(CandidatePairStats, consent_requests_sent, "consentRequestsSent"),
    TAVIX_STATS_FIELD(CandidatePairStats, packets_discarded_on_send, "packetsDiscardedOnSend"),
    TAVIX_STATS_FIELD(CandidatePairStats, bytes_discarded_on_send, "bytesDiscardedOnSend"),
};

// Serves local and remote candidates alike; the entry's type tells them apart, not a member.
constexpr FieldEntry<m::IceCandidateStats> kIceCandidateFields[] = {
    TAVIX_STATS_FIELD(IceCandidateStats, transport_id, "transportId"),
    TAVIX_STATS_FIELD(IceCandidateStats, address, "address"),
    TAVIX_STATS_FIELD(IceCandidateStats, port, "port"),
    TAVIX_STATS_FIELD(IceCandidateStats, protocol, "protocol"),
    TAVIX_STATS_FIELD(IceCandidateStats, candidate_type, "candidateType"),
    TAVIX_STATS_FIELD(IceCandidateStats, priority, "priority"),
    TAVIX_STATS_FIELD(IceCandidateStats, url, "url"),
    TAVIX_STATS_FIELD(IceCandidateStats, relay_protocol, "relayProtocol"),
    TAVIX_STATS_FIELD(IceCandidateStats, foundation, "foundation"),
    TAVIX_STATS_FIELD(IceCandidateStats, related_address, "relatedAddress"),
    TAVIX_STATS_FIELD(IceCandidateStats, related_port, "relatedPort"),
    TAVIX_STATS_FIELD(IceCandidateStats, username_fragment, "usernameFragment"),
    TAVIX_STATS_FIELD(IceCandidateStats, tcp_type, "tcpType"),
};

constexpr FieldEntry<m::CertificateStats> kCertificateFields[] = {
    TAVIX_STATS_FIELD(CertificateStats, fingerprint, "fingerprint"),
    TAVIX_STATS_FIELD(CertificateStats, fingerprint_algorithm, "fingerprintAlgorithm"),
    TAVIX_STATS_FIELD(CertificateStats, base64_certificate, "base64Certificate"),
    TAVIX_STATS_FIELD(CertificateStats, issuer_certificate_id, "issuerCertificateId"),
};

constexpr FieldEntry<m::StreamStats> kStreamFields[] = {
    TAVIX_STATS_FIELD(StreamStats, stream_identifier, "streamIdentifier"),
};

#undef TAVIX_STATS_FIELD
#undef TAVIX_STATS_ALIAS

// Walks the entry's members once, in the engine's order; each goes to the
// first part that knows its name. Members no part knows are ignored.
template <class... Parts>
void read_parts(const webrtc::RTCStats& stats, EntryContext& entry, const Parts&... parts) {
  for (const Member* member : stats.Members()) {
    // A member the engine has not set is passed over without a fault, so a plain field's default
    // can mean either absent or truly that value.
    if (!member || !member->is_defined()) continue;
    // The fold below stops at the first part whose offer returns true, and that includes a member
    // whose value was refused, so a bad value is not tried on a later part.
    const std::string_view key = member->name();
    (parts.offer(key, *member, entry) || ...);
  }
}

// Fills one record from one entry. Each of `member_parts` is a function that, given the record,
// returns the part for one of its member records; they are tried in the order given.
template <class Record>
tr::RtcStats read_record(const webrtc::RTCStats& stats, EntryContext& entry, Record record, auto&&... member_parts) {
  // Id and timestamp belong to the entry itself and are not in its member list, so no table has
  // them. The timestamp is in microseconds.
  record.rtc.id = entry.id;
  record.rtc.timestamp = stats.timestamp_us();
  // The parts are made here because they refer to this function's own copy of the record; they are
  // gone before it is returned as the variant.
  read_parts(stats, entry, member_parts(record)...);
  return record;
}

// The position in kStatsTypeNames is the number that both switches below go by. Reordering that
// list, or inserting into it, means renumbering the cases in both.
std::optional<std::size_t> type_index(std::string_view type) {
  for (std::size_t i = 0; i < std::size(tr::kStatsTypeNames); ++i) {
    if (tr::kStatsTypeNames[i] == type) return i;
  }
  return std::nullopt;
}

}  // namespace

// Gives nothing for a type that is not in kStatsTypeNames. For a known type it gives a record even
// if each of its members was refused.
std::optional<tr::RtcStats> read_stats_entry(const webrtc::RTCStats& stats, std::vector<tr::StatsFault>* faults) {
  // A null type name is read as an empty one rather than passed on to the string's constructor.
  const std::string type = tavix::to_valid_utf8(stats.type() ? stats.type() : "");
  const std::string id = tavix::to_valid_utf8(stats.id());
  // The context keeps a view of `type` and a reference to `id`, which is why both are named locals
  // and not temporaries.
  EntryContext entry{type, id, faults, {}};
  auto index = type_index(type);
  if (!index) {
    // The key is empty because the fault concerns the whole entry and not one of its members.
    entry.fault("", "unknown statistics type; entry left out");
    return std::nullopt;
  }
  // Each lambda names one member record of the variant, in reading order.
  auto rtp_stream = [](auto& r) { return part(r.stream, kRtpStreamFields); };
  auto received = [](auto& r) { return part(r.received, kReceivedRtpStreamFields); };
  auto sent = [](auto& r) { return part(r.sent, kSentRtpStreamFields); };
  auto ice_candidate = [](auto& r) { return part(r.ice_candidate, kIceCandidateFields); };
  // The case numbers are positions in kStatsTypeNames: 1 reads an inbound stream with the common,
  // the received and the inbound table, in that order.
  switch (*index) {
    case 0: return read_record(stats, entry, tr::CodecStats{}, [](auto& r) { return part(r.codec, kCodecFields); });
    case 1:
      return read_record(stats, entry, tr::InboundRtpStats{}, rtp_stream, received,
                         [](auto& r) { return part(r.inbound, kInboundRtpStreamFields); });
    case 2:
      return read_record(stats, entry, tr::OutboundRtpStats{}, rtp_stream, sent,
                         [](auto& r) { return part(r.outbound, kOutboundRtpStreamFields); });
    case 3:
      return read_record(stats, entry, tr::RemoteInboundRtpStats{}, rtp_stream, received,
                         [](auto& r) { return part(r.remote_inbound, kRemoteInboundRtpStreamFields); });
    case 4:
      return read_record(stats, entry, tr::RemoteOutboundRtpStats{}, rtp_stream, sent,
                         [](auto& r) { return part(r.remote_outbound, kRemoteOutboundRtpStreamFields); });
    case 5:
      // Audio and video parts are both offered without asking for the source's kind; the names of
      // the members present decide which one fills.
      return read_record(
          stats, entry, tr::MediaSourceStats{}, [](auto& r) { return part(r.media_source, kMediaSourceFields); },
          [](auto& r) { return part(r.audio_source, kAudioSourceFields); },
          [](auto& r) { return part(r.video_source, kVideoSourceFields); });
    case 6:
      return read_record(stats, entry, tr::MediaPlayoutStats{},
                         [](auto& r) { return part(r.audio_playout, kAudioPlayoutFields); });
    case 7:
      return read_record(stats, entry, tr::PeerConnectionStats{},
                         [](auto& r) { return part(r.pc, kPeerConnectionFields); });
    case 8:
      return read_record(stats, entry, tr::DataChannelStats{}, [](auto& r) { return part(r.dc, kDataChannelFields); });
    case 9:
      return read_record(stats, entry, tr::TransportStats{},
                         [](auto& r) { return part(r.transport, kTransportFields); });
    case 10:
      return read_record(stats, entry, tr::CandidatePairStats{},
                         [](auto& r) { return part(r.candidate_pair, kCandidatePairFields); });
    // This case and the next differ in the record type alone, so that local and remote candidates
    // stay separate alternatives of the variant.
    case 11: return read_record(stats, entry, tr::LocalCandidateStats{}, ice_candidate);
    case 12: return read_record(stats, entry, tr::RemoteCandidateStats{}, ice_candidate);
    case 13:
      return read_record(stats, entry, tr::CertificateStats{},
                         [](auto& r) { return part(r.certificate, kCertificateFields); });
    case 14:
      return read_record(stats, entry, tr::StreamStats{}, [](auto& r) { return part(r.media_stream, kStreamFields); });
    // A known type after position 14 gives an empty Track. Its members are not walked, so they
    // raise no faults either.
    default: return tr::Track{};
  }
}

// The member names that read_stats_entry understands for a type, both spellings of a field
// included. The views point at string literals and so outlive the call.
std::vector<std::string_view> stats_member_keys(std::string_view type) {
  // These two are set by read_record and stand in no table, so they are put in by hand.
  std::vector<std::string_view> keys{"id", "timestamp"};
  auto add = [&](const auto&... tables) {
    // The tables differ in element type and cannot share one container, so a generic lambda is
    // applied to each in turn by the fold below.
    auto one = [&](const auto& table) {
      for (const auto& field : table) keys.push_back(field.key);
    };
    (one(tables), ...);
  };
  // An unknown type is sent to 15, which has no case and so lands in the default. The cases have
  // to name the same tables as read_stats_entry does for the same number.
  switch (type_index(type).value_or(15)) {
    case 0: add(kCodecFields); break;
    case 1: add(kRtpStreamFields, kReceivedRtpStreamFields, kInboundRtpStreamFields); break;
    case 2: add(kRtpStreamFields, kSentRtpStreamFields, kOutboundRtpStreamFields); break;
    case 3: add(kRtpStreamFields, kReceivedRtpStreamFields, kRemoteInboundRtpStreamFields); break;
    case 4: add(kRtpStreamFields, kSentRtpStreamFields, kRemoteOutboundRtpStreamFields); break;
    case 5: add(kMediaSourceFields, kAudioSourceFields, kVideoSourceFields); break;
    case 6: add(kAudioPlayoutFields); break;
    case 7: add(kPeerConnectionFields); break;
    case 8: add(kDataChannelFields); break;
    case 9: add(kTransportFields); break;
    case 10: add(kCandidatePairFields); break;
    case 11:
    case 12: add(kIceCandidateFields); break;
    case 13: add(kCertificateFields); break;
    case 14: add(kStreamFields); break;
    // Takes out the id and timestamp as well: an empty list means that no member of this type is
    // read.
    default: keys.clear();
  }
  return keys;
}

// Keeps the order in which the report yields its entries. Faults of all entries go to the one
// list, each with its entry's type and id, and are appended to what the list already held.
tr::StatsReport read_stats_report(const webrtc::RTCStatsReport& report, std::vector<tr::StatsFault>* faults) {
  tr::StatsReport out;
  // An upper bound: entries of unknown type are left out, so the result can be shorter than the
  // report.
  out.reserve(report.size());
  for (const auto& stats : report) {
    if (auto entry = read_stats_entry(stats, faults)) out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace livekit_ffi
