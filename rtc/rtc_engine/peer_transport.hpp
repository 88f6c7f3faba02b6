#pragma once
// One peer connection with its negotiation state: remote candidates wait
// until a remote description is set, an offer asked for while one is out is
// made once the answer is in, and an ICE restart rolls back an unanswered
// offer.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "rtc/native/data_channel.hpp"
#include "rtc/native/jsep.hpp"
#include "rtc/native/peer_connection.hpp"
#include "rtc/rtc_engine/events.hpp"

namespace tavix::rtc_engine {

// Awaitable forms of the native peer connection's callback operations.
Task<expected<std::unique_ptr<livekit_ffi::SessionDescription>, std::string>> create_offer(
    Executor ex, livekit_ffi::PeerConnection& pc, livekit_ffi::RtcOfferAnswerOptions options);
Task<expected<std::unique_ptr<livekit_ffi::SessionDescription>, std::string>> create_answer(
    Executor ex, livekit_ffi::PeerConnection& pc, livekit_ffi::RtcOfferAnswerOptions options);
Task<expected<void, std::string>> set_local_description(Executor ex, livekit_ffi::PeerConnection& pc,
                                                        std::unique_ptr<livekit_ffi::SessionDescription> desc);
Task<expected<void, std::string>> set_remote_description(Executor ex, livekit_ffi::PeerConnection& pc,
                                                         std::unique_ptr<livekit_ffi::SessionDescription> desc);
Task<expected<void, std::string>> add_ice_candidate(Executor ex, livekit_ffi::PeerConnection& pc,
                                                    std::shared_ptr<livekit_ffi::IceCandidate> candidate);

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
  using OfferHandler = std::function<void(std::unique_ptr<livekit_ffi::SessionDescription>)>;

  PeerTransport(Executor ex, std::shared_ptr<livekit_ffi::PeerConnection> pc, SignalTarget target);

  livekit_ffi::PeerConnection& pc() { return *pc_; }
  const std::shared_ptr<livekit_ffi::PeerConnection>& pc_handle() const { return pc_; }
  SignalTarget target() const { return target_; }
  bool is_connected() const;

  void on_offer(OfferHandler handler);

  // Adds the candidate now, or keeps it until a remote description is set.
  Task<EngineResult<>> add_ice_candidate(std::shared_ptr<livekit_ffi::IceCandidate> candidate);
  // Sets the remote description, then the kept candidates, then makes the
  // offer that was asked for meanwhile.
  Task<EngineResult<>> set_remote_description(std::unique_ptr<livekit_ffi::SessionDescription> desc);
  Task<EngineResult<>> create_and_send_offer(OfferOptions options);
  void close();
  void set_max_send_bitrate(std::optional<uint64_t> bps);

 private:
  Task<EngineResult<>> create_and_send_offer_locked(OfferOptions options);

  Executor ex_;
  std::shared_ptr<livekit_ffi::PeerConnection> pc_;
  SignalTarget target_;
  AsyncMutex lock_;  // held across the description awaits
  // Guarded by lock_:
  std::vector<std::shared_ptr<livekit_ffi::IceCandidate>> pending_candidates_;
  bool renegotiate_ = false;
  bool restarting_ice_ = false;
  std::mutex handler_mutex_;  // guards offer_handler_ and max_send_bitrate_
  OfferHandler offer_handler_;
  std::optional<uint64_t> max_send_bitrate_;
};

}  // namespace tavix::rtc_engine
