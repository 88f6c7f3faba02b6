/*
 * Puts a recorder between the engine and its SCTP sockets, so that each association has a record
 * of what it sent and what came back. The chain is built downwards: the transport factory makes
 * one record per transport, registers it under the DTLS transport's address, and hands it to a
 * socket factory, whose packet observer feeds it each packet. The record keeps two waiting clocks
 * as atomics and the per-stream delivery counts under a mutex, so other threads can read them
 * while the network thread writes. Readers get to a record through the registry, which holds it
 * weakly, so an association's end is not delayed by its entry.
 */
#include "rtc/native/sctp_watch.hpp"

#include <api/transport/sctp_transport_factory_interface.h>
#include <media/sctp/dcsctp_transport.h>
#include <net/dcsctp/public/dcsctp_socket_factory.h>
#include <net/dcsctp/public/packet_observer.h>
#include <system_wrappers/include/clock.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace livekit_ffi {

namespace {

// Source and destination port (2 bytes each), verification tag (4) and checksum (4); the chunks
// start right after.
constexpr std::size_t kCommonHeader = 12;

// What an established association sends that its peer must answer: its
// data, acknowledged in a SACK, and a heartbeat, which asks once. The
// handshake's chunks are left out: in a simultaneous open one side's INIT is
// never answered by an INIT ACK, the association being made from the other's.
enum class ChunkRole { Neither, Data, Probe, Answers };

// Takes the first byte of a chunk. Types without a case here, the handshake's and the plain
// SHUTDOWN among them, neither start a clock nor stop one.
ChunkRole chunk_role(uint8_t type) {
  switch (type) {
    case 0:    // DATA
    case 64:   // I-DATA
    case 192:  // FORWARD-TSN
    case 194:  // I-FORWARD-TSN
      return ChunkRole::Data;
    case 4:  // HEARTBEAT
      return ChunkRole::Probe;
    case 3:   // SACK
    case 5:   // HEARTBEAT ACK
    case 6:   // ABORT
    case 14:  // SHUTDOWN COMPLETE
      return ChunkRole::Answers;
    default: return ChunkRole::Neither;
  }
}

// Walks the chunks by their length fields and stops at the first whose role `wanted` accepts. With
// a 16-byte SACK first, it looks at offset 12 and then at 28.
template <class Wanted>
bool any_chunk(std::span<const uint8_t> packet, Wanted wanted) {
  if (packet.size() < kCommonHeader) return false;
  std::size_t at = kCommonHeader;
  while (at + 4 <= packet.size()) {
    const std::size_t length = (std::size_t{packet[at + 2]} << 8) | packet[at + 3];
    // The length counts the chunk's own 4-byte header, so anything less is malformed, and a length
    // of 0 would keep the loop on the same spot for ever. The second test keeps the walk inside
    // the packet.
    if (length < 4 || at + length > packet.size()) return false;
    if (wanted(chunk_role(packet[at]))) return true;
    // The length field leaves out the padding to a 4-byte boundary: a chunk of 17 bytes takes up
    // 20.
    at += (length + 3) & ~std::size_t{3};
  }
  return false;
}
bool any_chunk(std::span<const uint8_t> packet, ChunkRole role) {
  return any_chunk(packet, [role](ChunkRole r) { return r == role; });
}

int64_t ticks(SctpActivity::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The associations by their DTLS transport. Never destroyed: the engine's
// network thread may make one while the process exits.
struct Registry {
  std::mutex mutex;
  // The keys are compared and not dereferenced, so an entry may outlast its transport. The weak
  // pointers leave ownership with the socket's side.
  std::map<const rtc::PacketTransportInternal*, std::weak_ptr<SctpActivity>> entries;
};
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

void register_activity(const rtc::PacketTransportInternal* dtls, std::shared_ptr<SctpActivity> activity) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Ended associations are swept when a new one registers, which keeps the map from growing with
  // every reconnect.
  std::erase_if(r.entries, [](const auto& entry) { return entry.second.expired(); });
  // Assignment, not insertion: a transport made at an address used before must replace the old
  // record under that key.
  r.entries[dtls] = std::move(activity);
}

// Records a packet and then passes it to the observer the engine supplied, which may be null. It
// shares ownership of the record, which therefore lives at least as long as the observer.
class Observer final : public dcsctp::PacketObserver {
 public:
  Observer(std::shared_ptr<SctpActivity> activity, std::unique_ptr<dcsctp::PacketObserver> inner)
      : activity_(std::move(activity)), inner_(std::move(inner)) {}
  void OnSentPacket(dcsctp::TimeMs now, rtc::ArrayView<const uint8_t> payload) override {
    activity_->on_sent({payload.data(), payload.size()});
    if (inner_) inner_->OnSentPacket(now, payload);
  }
  void OnReceivedPacket(dcsctp::TimeMs now, rtc::ArrayView<const uint8_t> payload) override {
    activity_->on_received({payload.data(), payload.size()});
    if (inner_) inner_->OnReceivedPacket(now, payload);
  }

 private:
  std::shared_ptr<SctpActivity> activity_;
  std::unique_ptr<dcsctp::PacketObserver> inner_;
};

class SocketFactory final : public dcsctp::DcSctpSocketFactory {
 public:
  explicit SocketFactory(std::shared_ptr<SctpActivity> activity) : activity_(std::move(activity)) {}
  std::unique_ptr<dcsctp::DcSctpSocketInterface> Create(absl::string_view log_prefix,
                                                        dcsctp::DcSctpSocketCallbacks& callbacks,
                                                        std::unique_ptr<dcsctp::PacketObserver> packet_observer,
                                                        const dcsctp::DcSctpOptions& options) override {
    // The options arrive const, so the heartbeat interval is changed on a copy; the rest stays as
    // the engine chose.
    dcsctp::DcSctpOptions watched = options;
    watched.heartbeat_interval = dcsctp::DurationMs(
        std::chrono::duration_cast<std::chrono::milliseconds>(kSctpHeartbeatInterval).count());
    // The qualified name calls the base class's version. An unqualified call would come back to
    // this override and recurse.
    return dcsctp::DcSctpSocketFactory::Create(
        log_prefix, callbacks, std::make_unique<Observer>(activity_, std::move(packet_observer)), watched);
  }

 private:
  std::shared_ptr<SctpActivity> activity_;
};

// The engine asks this once for each association's transport. The thread pointer is borrowed and
// has to outlive the factory and the transports it makes.
class TransportFactory final : public webrtc::SctpTransportFactoryInterface {
 public:
  explicit TransportFactory(rtc::Thread* network_thread) : network_thread_(network_thread) {}
  std::unique_ptr<cricket::SctpTransportInternal> CreateSctpTransport(
      rtc::PacketTransportInternal* transport) override {
    auto activity = std::make_shared<SctpActivity>();
    // Registered from a copy of the pointer, before the last one is moved into the socket factory
    // below.
    register_activity(transport, activity);
    return std::make_unique<webrtc::DcSctpTransport>(network_thread_, transport, webrtc::Clock::GetRealTimeClock(),
                                                     std::make_unique<SocketFactory>(std::move(activity)));
  }

 private:
  rtc::Thread* network_thread_;
};

}  // namespace

bool sctp_packet_demands_answer(std::span<const uint8_t> packet) {
  return any_chunk(packet, [](ChunkRole r) { return r == ChunkRole::Data || r == ChunkRole::Probe; });
}
bool sctp_packet_answers(std::span<const uint8_t> packet) { return any_chunk(packet, ChunkRole::Answers); }

namespace {
// Each byte is widened to 32 unsigned bits before its shift, so a top byte of 0x80 or more does
// not run into a sign bit.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// TSNs compare by serial-number arithmetic: they wrap at 2^32.
bool tsn_after(uint32_t a, uint32_t b) { return a != b && static_cast<uint32_t>(a - b) < 0x80000000u; }

// Calls `f` with each well-formed chunk of a whole SCTP packet.
template <class F>
void each_chunk(std::span<const uint8_t> packet, F&& f) {
  // The same walk and the same stops as any_chunk, but it goes on to the end, since several chunks
  // of one packet may need tracking. `f` gets the chunk without its padding.
  if (packet.size() < kCommonHeader) return;
  std::size_t at = kCommonHeader;
  while (at + 4 <= packet.size()) {
    const std::size_t length = (std::size_t{packet[at + 2]} << 8) | packet[at + 3];
    if (length < 4 || at + length > packet.size()) return;
    f(packet.subspan(at, length));
    at += (length + 3) & ~std::size_t{3};
  }
}

constexpr uint32_t kDcepPpid = 50;  // the data channel's open handshake
}  // namespace

void SctpActivity::on_sent(std::span<const uint8_t> packet, Clock::time_point now) {
  // A later packet keeps the first one's start.
  const auto start = [&](std::atomic<int64_t>& since) {
    // The exchange succeeds only while the clock holds kNone. A failed exchange writes the current
    // value into `none`, so it has to be a fresh local on each call.
    int64_t none = kNone;
    since.compare_exchange_strong(none, ticks(now));
  };
  if (any_chunk(packet, ChunkRole::Data)) start(owed_since_);
  if (any_chunk(packet, ChunkRole::Probe)) start(asked_since_);
  each_chunk(packet, [&](std::span<const uint8_t> chunk) {
    if (chunk[0] == 0) track_sent_data(chunk);
  });
}

void SctpActivity::on_received(std::span<const uint8_t> packet, Clock::time_point) {
  // One answering chunk stops both clocks, even a SACK that covers part of our data; the next DATA
  // sent, a retransmission included, starts the first clock again.
  if (sctp_packet_answers(packet)) {
    owed_since_.store(kNone);
    asked_since_.store(kNone);
  }
  each_chunk(packet, [&](std::span<const uint8_t> chunk) {
    if (chunk[0] == 3) track_sack(chunk);
    // New data from the peer stops the heartbeat clock alone. The call also moves the peer's
    // highest TSN forward, so it has to see every DATA and I-DATA chunk.
    if ((chunk[0] == 0 || chunk[0] == 64) && new_peer_data(chunk)) asked_since_.store(kNone);
  });
}

bool SctpActivity::new_peer_data(std::span<const uint8_t> chunk) {
  // Type, flags, length, then the TSN (in DATA and I-DATA alike).
  if (chunk.size() < 8) return false;
  const uint32_t tsn = be32(&chunk[4]);
  // An equal or earlier TSN is a repeat or a late arrival, and proves nothing about what the peer
  // has heard from us.
  if (peer_highest_tsn_ && !tsn_after(tsn, *peer_highest_tsn_)) return false;
  peer_highest_tsn_ = tsn;
  return true;
}

void SctpActivity::track_sent_data(std::span<const uint8_t> chunk) {
  // Type, flags, length; TSN, stream, stream sequence, payload protocol.
  if (chunk.size() < 16) return;
  const uint8_t flags = chunk[1];
  const uint32_t tsn = be32(&chunk[4]);
  const uint16_t stream = be16(&chunk[8]);
  const uint32_t ppid = be32(&chunk[12]);
  std::lock_guard lock(mutex_);
  // A retransmission repeats a TSN already seen: only first sends count.
  if (highest_tsn_ && !tsn_after(tsn, *highest_tsn_)) return;
  highest_tsn_ = tsn;
  // Fragments with TSNs 100 (B), 101 and 102 (E) become one message {100, 102}. An unfragmented
  // message has both bits set and becomes {tsn, tsn}. The open handshake is queued too, marked as
  // not counted, so that it keeps its place in the order.
  auto& s = streams_[stream];
  if (flags & 0x02) s.open_first = tsn;  // B: the message's first fragment
  if (flags & 0x01) {                    // E: its last
    // A message's fragments carry consecutive TSNs.
    s.in_flight.push_back({s.open_first.value_or(tsn), tsn, ppid != kDcepPpid});
    s.open_first.reset();
  }
}

void SctpActivity::track_sack(std::span<const uint8_t> chunk) {
  // Type, flags, length; cumulative TSN ack, receiver window, gap block
  // and duplicate counts, then the gap blocks (offsets from the ack).
  if (chunk.size() < 16) return;
  const uint32_t cumulative = be32(&chunk[4]);
  const std::size_t gaps = be16(&chunk[12]);
  std::vector<std::pair<uint32_t, uint32_t>> blocks;
  // The chunk's real size bounds the loop as well as its stated count, so a count too large reads
  // nothing past the end.
  for (std::size_t i = 0; i < gaps && 16 + 4 * i + 4 <= chunk.size(); ++i) {
    const auto* b = &chunk[16 + 4 * i];
    // With a cumulative ack of 1000, a block of offsets 3 to 5 covers TSNs 1003 to 1005. The
    // unsigned sum wraps as TSNs do.
    blocks.emplace_back(cumulative + be16(b), cumulative + be16(b + 2));
  }
  // A message has arrived when its last TSN is at or before the cumulative ack, or when one gap
  // block holds all of it. With ack 1000 and block 1003 to 1005, {1003, 1004} has arrived, while
  // {1001, 1002} and {1005, 1006} have not.
  auto acknowledged = [&](const Message& m) {
    if (!tsn_after(m.last_tsn, cumulative)) return true;
    for (const auto& [start, end] : blocks)
      if (!tsn_after(start, m.first_tsn) && !tsn_after(m.last_tsn, end)) return true;
    return false;
  };
  std::function<void()> notice;
  {
    std::lock_guard lock(mutex_);
    bool grew = false;
    for (auto& [id, s] : streams_) {
      // Stops at the first message still missing, so `delivered` counts an unbroken run from the
      // stream's start. Later messages wait in the queue until the hole closes.
      while (!s.in_flight.empty() && acknowledged(s.in_flight.front())) {
        if (s.in_flight.front().counted) {
          ++s.delivered;
          grew = true;
        }
        s.in_flight.pop_front();
      }
    }
    // Taken out under the lock and left null, which is what makes it fire once.
    if (grew) notice = std::exchange(delivery_notice_, nullptr);
  }
  // Called after the lock is released: the notice may read delivered_messages or set the next
  // notice, and both take this non-recursive mutex.
  if (notice) notice();
}

// A stream we have sent no data on has no entry and gives 0.
uint64_t SctpActivity::delivered_messages(uint16_t stream) const {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(stream);
  return it == streams_.end() ? 0 : it->second.delivered;
}

// Growth before this call does not fire the notice, so a caller waiting for a certain count should
// read the count again after setting it.
void SctpActivity::on_next_delivery(std::function<void()> notice) {
  std::lock_guard lock(mutex_);
  delivery_notice_ = std::move(notice);
}

std::optional<SctpActivity::Clock::duration> SctpActivity::unanswered_for(Clock::time_point now) const {
  const int64_t owed = owed_since_.load(), asked = asked_since_.load();
  if (owed == kNone && asked == kNone) return std::nullopt;
  // With both clocks running the earlier start counts, so the longer of the two waits is reported.
  const int64_t since = owed == kNone ? asked : asked == kNone ? owed : std::min(owed, asked);
  // The network thread may start a clock after the caller took `now`; the negative wait that
  // results is reported as zero.
  const int64_t waited = ticks(now) - since;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(waited > 0 ? waited : 0));
}

std::unique_ptr<webrtc::SctpTransportFactoryInterface> watched_sctp_transport_factory(rtc::Thread* network_thread) {
  return std::make_unique<TransportFactory>(network_thread);
}

// Gives null for an unknown transport and also for an ended association whose entry has not been
// swept yet.
std::shared_ptr<SctpActivity> find_sctp_activity(const rtc::PacketTransportInternal* dtls) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(dtls);
  return it == r.entries.end() ? nullptr : it->second.lock();
}

}  // namespace livekit_ffi
