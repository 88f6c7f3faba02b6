#pragma once
// What each data association hears back. A data path can die under a
// connection that still says it is up (its media and signalling going on):
// the data channels then only show it once the association's own send buffer
// (2 MB) is full, which a meeting of pointer packets and statistics fills in
// hours. Every SCTP packet that carries data or a heartbeat is answered by
// the peer (a SACK, a heartbeat acknowledgement) within a round trip and the
// peer's short acknowledgement delay, so an association that has been owed
// an answer for seconds is dead whatever its traffic. The association sends
// a heartbeat every few seconds when it has sent nothing else, so even one
// that only receives is owed an answer soon after its peer falls silent.
//
// A heartbeat is asked once: a lost one, or a lost acknowledgement of it, is
// never asked again while the association keeps sending anything, and one
// that only receives keeps sending its SACKs of what it receives. Such a
// probe is answered as well by the peer's new data (a TSN it had not sent
// before): a peer that no longer gets our SACKs holds its new data back once
// its retransmission timer runs out, and repeats what it sent, so its new
// data shows that what we send reaches it. Our own data still waits for the
// peer's acknowledgement.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace webrtc {
class SctpTransportFactoryInterface;
}
namespace rtc {
class Thread;
class PacketTransportInternal;
}  // namespace rtc

namespace livekit_ffi {

// How often an association with nothing else to send asks its peer for a
// heartbeat (the engine's own default waits 30 s).
inline constexpr std::chrono::seconds kSctpHeartbeatInterval{5};

// Whether a whole SCTP packet (common header and chunks) holds a chunk the
// peer must answer (DATA, I-DATA, HEARTBEAT, FORWARD-TSN), or one that
// answers (SACK, HEARTBEAT ACK, ABORT, SHUTDOWN COMPLETE). A truncated or malformed packet counts
// for what its well-formed chunks before the fault hold.
bool sctp_packet_demands_answer(std::span<const uint8_t> packet);
bool sctp_packet_answers(std::span<const uint8_t> packet);

// One association's record: since when a packet of ours has waited for an
// answer. Written on the engine's network thread, read from anywhere.
class SctpActivity {
 public:
  using Clock = std::chrono::steady_clock;
  void on_sent(std::span<const uint8_t> packet, Clock::time_point now = Clock::now());
  void on_received(std::span<const uint8_t> packet, Clock::time_point now = Clock::now());
  // How long the oldest unanswered packet has waited (our data since the
  // peer's last acknowledgement, a heartbeat since the peer's last answer or
  // new data); none when nothing waits.
  std::optional<Clock::duration> unanswered_for(Clock::time_point now = Clock::now()) const;

  // How many of our messages on `stream` the peer has acknowledged: the
  // first n messages sent on that stream all reached it (an ordered stream
  // delivers in order, so a later one acknowledged past a hole does not
  // count yet). The data channel's own open handshake is not counted, so n
  // counts what the channel's user sent. Read from the DATA chunks we send
  // and the SACKs we receive; I-DATA (message interleaving, which the
  // engine does not negotiate) is not followed.
  uint64_t delivered_messages(uint16_t stream) const;
  // Calls `notice` once, on the network thread, the next time any stream's
  // delivered count grows; a later call replaces an unfired one.
  void on_next_delivery(std::function<void()> notice);

 private:
  void track_sent_data(std::span<const uint8_t> chunk);
  void track_sack(std::span<const uint8_t> chunk);

  // Whether a DATA or I-DATA chunk the peer sent carries a TSN after all it
  // sent before (the first one does).
  bool new_peer_data(std::span<const uint8_t> chunk);

  static constexpr int64_t kNone = INT64_MIN;
  // Steady-clock nanoseconds: since when our data has waited for an
  // acknowledgement, and a heartbeat of ours for any sign of the peer.
  std::atomic<int64_t> owed_since_{kNone};
  std::atomic<int64_t> asked_since_{kNone};
  std::optional<uint32_t> peer_highest_tsn_;  // the network thread's alone

  struct Message {
    uint32_t first_tsn, last_tsn;
    bool counted;  // not the channel's open handshake
  };
  struct Stream {
    std::optional<uint32_t> open_first;  // the first fragment of the message being sent
    std::deque<Message> in_flight;       // sent, not yet acknowledged, in sending order
    uint64_t delivered = 0;
  };
  mutable std::mutex mutex_;  // the network thread writes; the engine's tasks read
  std::optional<uint32_t> highest_tsn_;
  std::map<uint16_t, Stream> streams_;
  std::function<void()> delivery_notice_;
};

// The engine's SCTP transport factory, with every association it makes
// recorded by the packet transport (DTLS) it runs over.
std::unique_ptr<webrtc::SctpTransportFactoryInterface> watched_sctp_transport_factory(rtc::Thread* network_thread);

// The record of the association over `dtls`, while it lives.
std::shared_ptr<SctpActivity> find_sctp_activity(const rtc::PacketTransportInternal* dtls);

}  // namespace livekit_ffi
