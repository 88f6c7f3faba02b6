#pragma once
// One peer connection with its negotiation state: remote candidates wait
// until a remote description is set, an offer asked for while one is out is
// made once the answer is in, and an ICE restart rolls back an unanswered
// offer.

#include <atomic>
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
  void unlock() { ch_.try_receive(); }

 private:
  BoundedChannel<int> ch_;
};

struct OfferOptions {
  bool ice_restart = false;
};

// "x-google-start-bitrate" on the VP9 and AV1 formats of an offer, so the
// encoder starts near its target instead of ramping up from the floor.
std::string munge_offer_sdp(const std::string& sdp, uint32_t start_bitrate_kbps = 0);

// The start bitrate of a VP9 or AV1 offer from the published track's total
// bitrate (bit/s): 70 % of it in kbps, none below 300 kbps or without one.
std::optional<uint32_t> start_bitrate_kbps(std::optional<uint64_t> ultimate_bps);

class PeerTransport {
 public:
  using OfferHandler = std::function<void(rtc::SessionDescription)>;

  PeerTransport(Executor ex, rtc::PeerConnection pc, SignalTarget target);

  rtc::PeerConnection& pc() { return pc_; }
  SignalTarget target() const { return target_; }
  bool is_connected() const;

  void on_offer(OfferHandler handler);

  // Adds the candidate now, or keeps it until a remote description is set.
  Task<EngineResult<>> add_ice_candidate(rtc::IceCandidate candidate);
  // Sets the remote description, then the kept candidates, then makes the
  // offer that was asked for meanwhile.
  Task<EngineResult<>> set_remote_description(rtc::SessionDescription desc);
  Task<EngineResult<>> create_and_send_offer(OfferOptions options);
  // An offer that travels with the join instead of through the offer
  // handler: kept as the pending local description and applied together
  // with its answer, so no ICE gathering starts before the server's ICE
  // servers are known.
  Task<EngineResult<rtc::SessionDescription>> create_initial_offer();
  // The join went without the offer: it will never be answered.
  Task<void> discard_pending_local_description();
  void close();
  void set_max_send_bitrate(std::optional<uint64_t> bps);
  // The connection also receives (single-peer-connection mode): its offers
  // keep their receive-only sections instead of turning them inactive.
  void set_single_pc_mode(bool on) { single_pc_mode_ = on; }

 private:
  Task<EngineResult<>> create_and_send_offer_locked(OfferOptions options);

  Executor ex_;
  rtc::PeerConnection pc_;
  SignalTarget target_;
  AsyncMutex lock_;  // held across the description awaits
  // Guarded by lock_:
  std::vector<rtc::IceCandidate> pending_candidates_;
  bool renegotiate_ = false;
  bool restarting_ice_ = false;
  std::optional<rtc::SessionDescription> pending_local_description_;
  std::atomic<bool> single_pc_mode_{false};
  std::mutex handler_mutex_;  // guards offer_handler_ and max_send_bitrate_
  OfferHandler offer_handler_;
  std::optional<uint64_t> max_send_bitrate_;
};

}  // namespace tavix::rtc_engine
