/*
 * Builds, numbers, serialises and publishes the per-window pipeline reports. build_reports filters
 * track records into messages, and publish_report turns one message into JSON and sends it as a
 * reliable packet. Building a sender report also reads two process-wide tables keyed by
 * publication SID: the share epochs, filled on first request, and the lower-rung states, filled
 * through record_lower_rungs. Each table has its own mutex and the counters are atomic, so this
 * shared state can be used from several threads.
 */
#include "diagnostics/pipeline_stats/pipeline_stats.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/unicode.hpp"
#include "diagnostics/records/snapshot_json.hpp"
#include "logging/log.hpp"

namespace tavix::pipeline_stats {

using diagnostics::records::TrackDiagnostics;
using json::OrderedJson;

namespace {

constexpr std::string_view kLogTarget = "desktop_lib::pipeline_stats";
constexpr std::size_t kEpochCapacity = 200;

std::atomic<std::uint64_t> pipeline_stats_seq{1};
std::atomic<std::uint64_t> epoch_counter{1};

struct EpochTable {
  std::mutex mutex;
  std::unordered_map<std::string, std::string> by_publication;
};
// A function-local static is built once, on first use, even when threads race for it.
EpochTable& epochs() {
  static EpochTable t;
  return t;
}

struct LowerRungEntry {
  LowerRungs rungs;
  MonoTime at;
};
struct LowerRungTable {
  std::mutex mutex;
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, LowerRungEntry, std::less<>> by_publication;
};
LowerRungTable& lower_rung_states() {
  static LowerRungTable t;
  return t;
}

template <class T>
OrderedJson opt_record(const std::optional<T>& v) {
  if (!v) return nullptr;
  return diagnostics::records::to_json(*v);
}

}  // namespace

OrderedJson to_json(const PipelineStatsMessage& m) {
  OrderedJson o = OrderedJson::object();
  o["v"] = m.v;
  o["role"] = m.role == PipelineRole::Sender ? "sender" : "receiver";
  o["reporterId"] = m.reporter_id;
  o["ownerIdentity"] = m.owner_identity;
  o["windowId"] = m.window_id;
  o["seq"] = m.seq;
  o["sentAtMs"] = m.sent_at_ms;
  // Written even when absent, as null, unlike the optional keys further down.
  o["grabbed"] = opt_record(m.grabbed);
  o["encodedSent"] = opt_record(m.encoded_sent);
  o["received"] = opt_record(m.received);
  o["decoded"] = opt_record(m.decoded);
  o["captureState"] = opt_record(m.capture_state);
  o["receiverFreeze"] = opt_record(m.receiver_freeze);
  if (m.publication_sid) o["publicationSid"] = *m.publication_sid;
  if (m.share_epoch) o["shareEpoch"] = *m.share_epoch;
  if (m.lifecycle) o["lifecycle"] = diagnostics::records::share_lifecycle_wire_name(*m.lifecycle);
  if (m.lower_rungs) {
    OrderedJson r = OrderedJson::object();
    r["funded"] = m.lower_rungs->funded;
    r["delivering"] = m.lower_rungs->delivering;
    o["lowerRungs"] = std::move(r);
  }
  return o;
}

Result<std::string> serialize(const PipelineStatsMessage& message) {
  // An exception from building or dumping the JSON becomes a failed Result, which publish_report
  // logs.
  try {
    std::string out;
    out.reserve(128);
    out += json::dump(to_json(message));
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::vector<std::string> destinations(const PipelineStatsMessage& m) {
  if (m.role == PipelineRole::Sender || m.owner_identity == m.reporter_id) return {};
  return {m.owner_identity};
}

std::optional<PipelineStatsMessage> build_report(std::string_view local_identity, const TrackDiagnostics& r,
                                                 std::uint64_t sent_at_ms) {
  if (r.kind != "video" || !r.window_id) return std::nullopt;
  PipelineStatsMessage m;
  // Taken before the direction and stage checks, so a record rejected further down leaves a gap:
  // reports 5 and 7 with no 6 need not mean a lost packet.
  m.seq = pipeline_stats_seq.fetch_add(1);
  m.reporter_id = std::string(local_identity);
  m.window_id = *r.window_id;
  m.sent_at_ms = sent_at_ms;
  if (r.direction == "send") {
    m.role = PipelineRole::Sender;
    m.owner_identity = std::string(local_identity);
    m.grabbed = r.grabbed;
    m.encoded_sent = r.encoded_sent;
    m.capture_state = r.capture_state;
    m.publication_sid = r.sid;
    // The first report for a SID creates its epoch here; later ones read it back while the entry
    // lasts.
    m.share_epoch = share_epoch(r.sid);
    m.lifecycle = diagnostics::records::ShareLifecycle::Published;
    m.lower_rungs = lower_rungs_for(r.sid);
    return m;
  }
  if (r.direction == "recv") {
    if (!r.owner_identity) return std::nullopt;
    // A receiver record with no stage data and no freeze data has nothing to tell the owner.
    if (!r.received && !r.decoded && !r.receiver_freeze) return std::nullopt;
    m.role = PipelineRole::Receiver;
    m.owner_identity = *r.owner_identity;
    m.received = r.received;
    m.decoded = r.decoded;
    m.receiver_freeze = r.receiver_freeze;
    m.publication_sid = r.sid;
    return m;
  }
  return std::nullopt;
}

std::vector<PipelineStatsMessage> build_reports(const std::vector<TrackDiagnostics>& records,
                                                std::string_view local_identity, std::uint64_t sent_at_ms) {
  std::vector<PipelineStatsMessage> out;
  for (const auto& r : records)
    if (auto m = build_report(local_identity, r, sent_at_ms)) out.push_back(std::move(*m));
  return out;
}

std::optional<std::string> share_epoch(std::string_view publication_sid) {
  // Only the blank test trims; the table key is the SID as given.
  if (trim_white_space(publication_sid).empty()) return std::nullopt;
  auto& t = epochs();
  std::lock_guard lock(t.mutex);
  std::string sid(publication_sid);
  // Lookup and insertion share one lock, so two threads asking for a new SID get the same epoch.
  if (auto it = t.by_publication.find(sid); it != t.by_publication.end()) return it->second;
  std::string epoch = "e" + std::to_string(epoch_counter.fetch_add(1));
  // Makes room before inserting, so the table does not grow past 200. The entry dropped is the
  // first in hash order, not by age, and its SID gets a new number if asked for again.
  if (t.by_publication.size() >= kEpochCapacity) t.by_publication.erase(t.by_publication.begin());
  t.by_publication.emplace(std::move(sid), epoch);
  return epoch;
}

std::optional<LowerRungs> lower_rungs_for(std::string_view publication_sid, MonoTime now) {
  auto& t = lower_rung_states();
  std::lock_guard lock(t.mutex);
  auto it = t.by_publication.find(publication_sid);
  if (it == t.by_publication.end()) return std::nullopt;
  auto age = now - it->second.at;
  // The cast drops fractions of a second: an age of 11.9 s becomes 11 and passes, 12 s does not. A
  // stale entry stays in the table until it is replaced or removed.
  if (std::chrono::duration_cast<std::chrono::seconds>(age) > std::chrono::seconds(11)) return std::nullopt;
  return it->second.rungs;
}

std::optional<LowerRungs> lower_rungs_for(std::string_view publication_sid) {
  // Ages are measured on the monotonic clock, so record_lower_rungs needs times from the same
  // clock.
  return lower_rungs_for(publication_sid, system_clocks().mono_now());
}

void record_lower_rungs(std::string_view publication_sid, LowerRungs rungs, MonoTime at) {
  auto& t = lower_rung_states();
  std::lock_guard lock(t.mutex);
  // Replaces flags and time together, which restarts the age.
  t.by_publication.insert_or_assign(std::string(publication_sid), LowerRungEntry{rungs, at});
}

void remove_lower_rungs(std::string_view publication_sid) {
  auto& t = lower_rung_states();
  std::lock_guard lock(t.mutex);
  if (auto it = t.by_publication.find(publication_sid); it != t.by_publication.end()) t.by_publication.erase(it);
}

Task<void> publish_report(room::RoomView& room, const PipelineStatsMessage& message) {
  auto payload = serialize(message);
  if (!payload) {
    TAVIX_DEBUG(kLogTarget, "pipeline-stats: publish_data failed: serialize pipeline stats message: {}",
                payload.error());
    co_return;
  }
  room::DataPacket packet;
  packet.payload = std::move(*payload);
  packet.topic = std::string(kTopic);
  packet.kind = room::DataPacketKind::Reliable;
  packet.destination_identities = destinations(message);
  auto sent = co_await room.publish_data(std::move(packet));
  if (!sent)
    TAVIX_DEBUG(kLogTarget, "pipeline-stats: publish_data failed: publish pipeline stats data: {}",
                sent.error().display());
}

namespace testing {
void reset_process_state() {
  pipeline_stats_seq.store(1);
  epoch_counter.store(1);
  {
    // This lock ends with the inner block, before the second is taken, so this function does not
    // hold both together.
    auto& t = epochs();
    std::lock_guard lock(t.mutex);
    t.by_publication.clear();
  }
  auto& t = lower_rung_states();
  std::lock_guard lock(t.mutex);
  t.by_publication.clear();
}
}  // namespace testing

}  // namespace tavix::pipeline_stats
