#pragma once
// One peer connection with its negotiation state: remote candidates wait
// until a remote description is set, an offer asked for while one is out is
// made once the answer is in, an answer the engine refuses rolls its offer
// back and offers again (a few times in a row at most), and an ICE restart
// abandons an unanswered offer.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "rtc/bindings/peer_connection.hpp"
#include "rtc/bindings/session_description.hpp"
#include "rtc/rtc_engine/events.hpp"

namespace tavix::rtc_engine {

// The engine's refusal as the engine's error: its own text, or "failed"
// when it gave none.
EngineError rtc_failure(const rtc::RtcError& error);

// A lock that a task can hold across awaits (one holder at a time).
class AsyncMutex {
 public:
  explicit AsyncMutex(Executor ex) : ch_(ex, 1) {}
  Task<void> lock() { co_await ch_.send(0); }
  bool try_lock() { return ch_.try_send(0); }
  void unlock() { ch_.try_receive(); }

 private:
  BoundedChannel<int> ch_;
};

struct OfferOptions {
  bool ice_restart = false;
  bool offer_to_receive_audio = false;
  bool offer_to_receive_video = false;
};

// Offer SDP changes. Each takes the whole text and gives a new one; when
// nothing applies the result equals the input.
//
// Media sections WebRTC offers as inactive are offered as receive-only, so
// the server may send on them (one connection for both directions).
std::string munge_media_lines(const std::string& sdp);
// Opus with ";stereo=1" on its format lines, unless they say otherwise.
std::string munge_stereo(const std::string& sdp);
// "x-google-start-bitrate" on the VP9 and AV1 formats, so the encoder starts
// near its target instead of ramping up from the floor; an existing value is
// replaced, not doubled.
std::string munge_start_bitrate(const std::string& sdp, uint32_t start_kbps);
// The start bitrate of a VP9 or AV1 offer from the published track's total
// bitrate (bit/s): 70 % of it in kbps, none below 300 kbps or without one.
std::optional<uint32_t> start_bitrate_kbps(std::optional<uint64_t> ultimate_bps);

// Consecutive refused answers after which the transport stops re-offering.
inline constexpr uint32_t MAX_ROLLBACK_ATTEMPTS = 3;

// What became of a remote description.
enum class RemoteOutcome {
  Applied,
  // Refused while our offer was out: the offer was rolled back and a
  // replacement has been sent; its answer is still to come.
  Rejected,
  // An answer to an offer we no longer have out (a rolled-back or superseded
  // one): not applied.
  Stale,
};

class PeerTransport {
 public:
  // Every offer once it is applied locally, with its id (1, 2, ... per
  // transport); the server's answer carries the id back.
  using OfferHandler = std::function<void(rtc::SessionDescription, uint32_t offer_id)>;

  PeerTransport(Executor ex, rtc::PeerConnection pc, SignalTarget target, bool single_pc_mode = false);

  rtc::PeerConnection& pc() { return pc_; }
  SignalTarget target() const { return target_; }
  bool single_pc_mode() const { return single_pc_mode_; }
  bool is_connected() const;

  void on_offer(OfferHandler handler);

  // Adds the candidate now, or keeps it until a remote description is set.
  Task<EngineResult<>> add_ice_candidate(rtc::IceCandidate candidate);
  // Applies a pending local description first, then the remote one, then the
  // kept candidates, then the offer that was asked for meanwhile. An answer
  // whose `answer_to` id (0: none given) names another offer than the one
  // this transport has out is dropped as stale.
  Task<EngineResult<RemoteOutcome>> set_remote_description(rtc::SessionDescription desc, uint32_t answer_to = 0);
  // Success does not mean an offer was made: one asked for while another is
  // out is made after its answer, and a closed connection makes none.
  Task<EngineResult<>> create_and_send_offer(OfferOptions options);

  // An offer that is sent by other means (the join request) and applied
  // locally only just before the server's answer. Offers asked for while it
  // waits are made after that answer.
  Task<void> set_pending_local_description(rtc::SessionDescription desc);
  // An offer that travels with the join instead of through the offer
  // handler: made and kept as the pending local description, so no ICE
  // gathering starts before the server's ICE servers are known.
  Task<EngineResult<rtc::SessionDescription>> create_initial_offer();
  Task<void> discard_pending_local_description();

  // Closes the connection without waiting; a pending local description is
  // dropped unless an operation holds the lock right now.
  void release_native_handle_locked();
  void close() { release_native_handle_locked(); }

  // The total bitrate of the published track (bit/s), source of the start
  // bitrate of later offers; the last call wins.
  void set_ultimate_bps(std::optional<uint64_t> bps);
  void set_max_send_bitrate(std::optional<uint64_t> bps) { set_ultimate_bps(bps); }

  // For tests: the consecutive rejection count and the id of the last offer.
  uint32_t rejection_count_for_test() const;
  uint32_t last_offer_id_for_test() const;

  // The connection also receives (single-peer-connection mode): its offers
  // keep their receive-only sections instead of turning them inactive. Set
  // before the first offer; a join that fell back to two connections turns
  // it off.
  void set_single_pc_mode(bool on) { single_pc_mode_ = on; }

 private:
  Task<EngineResult<>> create_and_send_offer_locked(OfferOptions options);

  Executor ex_;
  rtc::PeerConnection pc_;
  SignalTarget target_;
  std::atomic<bool> single_pc_mode_;
  AsyncMutex lock_;  // held across the description awaits
  // Guarded by lock_:
  std::optional<rtc::SessionDescription> pending_local_description_;
  std::vector<rtc::IceCandidate> pending_candidates_;
  bool renegotiate_ = false;
  bool restarting_ice_ = false;
  // The id of the offer this transport made that is out now; 0 when none
  // is, or when the outstanding offer was sent by other means.
  uint32_t offer_out_id_ = 0;
  // Read without the lock by the tests only, hence atomic.
  std::atomic<uint32_t> rejection_count_{0};
  std::atomic<uint32_t> last_offer_id_{0};
  mutable std::mutex handler_mutex_;  // guards offer_handler_ and ultimate_bps_
  OfferHandler offer_handler_;
  std::optional<uint64_t> ultimate_bps_;
};

}  // namespace tavix::rtc_engine
