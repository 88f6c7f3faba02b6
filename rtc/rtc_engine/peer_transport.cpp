#include "rtc/rtc_engine/peer_transport.hpp"

#include <cmath>
#include <sstream>

#include "logging/log.hpp"

namespace tavix::rtc_engine {

namespace lf = livekit_ffi;

namespace {
constexpr const char* kTarget = "livekit::rtc_engine::peer_transport";

using SdpResult = expected<std::unique_ptr<lf::SessionDescription>, std::string>;
using VoidResult = expected<void, std::string>;

// The per-operation context: its one result goes into a one-slot channel.
// The engine may drop an operation without calling back; the context's
// destruction then closes the channel, which the waiter reads as a failure.
template <class R>
struct Completion final : lf::PeerContext {
  explicit Completion(std::shared_ptr<BoundedChannel<R>> c) : ch(std::move(c)) {}
  ~Completion() override { ch->close(); }
  std::shared_ptr<BoundedChannel<R>> ch;
};

template <class R>
Completion<R>& as(std::unique_ptr<lf::PeerContext>& ctx) {
  return static_cast<Completion<R>&>(*ctx);
}

void sdp_success(std::unique_ptr<lf::PeerContext> ctx, std::unique_ptr<lf::SessionDescription> sdp) {
  as<SdpResult>(ctx).ch->try_send(SdpResult(std::move(sdp)));
}
void sdp_error(std::unique_ptr<lf::PeerContext> ctx, lf::RtcError error) {
  as<SdpResult>(ctx).ch->try_send(SdpResult(unexpected(error.message)));
}
void done(std::unique_ptr<lf::PeerContext> ctx, lf::RtcError error) {
  auto& c = as<VoidResult>(ctx);
  if (error.ok()) c.ch->try_send(VoidResult());
  else c.ch->try_send(VoidResult(unexpected(error.message.empty() ? std::string("failed") : error.message)));
}

template <class R>
Task<R> await_result(std::shared_ptr<BoundedChannel<R>> ch) {
  auto got = co_await ch->receive();
  if (!got) co_return R(unexpected(std::string("the operation was dropped by the engine")));
  co_return std::move(*got);
}
}  // namespace

Task<SdpResult> create_offer(Executor ex, lf::PeerConnection& pc, lf::RtcOfferAnswerOptions options) {
  auto ch = std::make_shared<BoundedChannel<SdpResult>>(ex, 1);
  pc.create_offer(options, std::make_unique<Completion<SdpResult>>(ch), sdp_success, sdp_error);
  co_return co_await await_result(ch);
}

Task<SdpResult> create_answer(Executor ex, lf::PeerConnection& pc, lf::RtcOfferAnswerOptions options) {
  auto ch = std::make_shared<BoundedChannel<SdpResult>>(ex, 1);
  pc.create_answer(options, std::make_unique<Completion<SdpResult>>(ch), sdp_success, sdp_error);
  co_return co_await await_result(ch);
}

Task<VoidResult> set_local_description(Executor ex, lf::PeerConnection& pc,
                                       std::unique_ptr<lf::SessionDescription> desc) {
  auto ch = std::make_shared<BoundedChannel<VoidResult>>(ex, 1);
  pc.set_local_description(std::move(desc), std::make_unique<Completion<VoidResult>>(ch), done);
  co_return co_await await_result(ch);
}

Task<VoidResult> set_remote_description(Executor ex, lf::PeerConnection& pc,
                                        std::unique_ptr<lf::SessionDescription> desc) {
  auto ch = std::make_shared<BoundedChannel<VoidResult>>(ex, 1);
  pc.set_remote_description(std::move(desc), std::make_unique<Completion<VoidResult>>(ch), done);
  co_return co_await await_result(ch);
}

Task<VoidResult> add_ice_candidate(Executor ex, lf::PeerConnection& pc, std::shared_ptr<lf::IceCandidate> candidate) {
  auto ch = std::make_shared<BoundedChannel<VoidResult>>(ex, 1);
  pc.add_ice_candidate(std::move(candidate), std::make_unique<Completion<VoidResult>>(ch), done);
  co_return co_await await_result(ch);
}

std::string munge_offer_sdp(const std::string& sdp, uint32_t start_bitrate_kbps) {
  if (start_bitrate_kbps == 0) return sdp;
  std::vector<std::string> lines;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  std::vector<std::string> pts;
  for (const auto& l : lines) {
    if (l.rfind("a=rtpmap:", 0) != 0) continue;
    auto sp = l.find(' ');
    if (sp == std::string::npos) continue;
    std::string codec = l.substr(sp + 1);
    if (codec.rfind("VP9/", 0) == 0 || codec.rfind("AV1/", 0) == 0) pts.push_back(l.substr(9, sp - 9));
  }
  std::string out;
  for (auto& l : lines) {
    for (const auto& pt : pts) {
      std::string prefix = "a=fmtp:" + pt + " ";
      if (l.rfind(prefix, 0) == 0 && l.find("x-google-start-bitrate") == std::string::npos)
        l += ";x-google-start-bitrate=" + std::to_string(start_bitrate_kbps);
    }
    out += l + "\r\n";
  }
  return out;
}

std::optional<uint32_t> start_bitrate_kbps(std::optional<uint64_t> ultimate_bps) {
  if (!ultimate_bps) return std::nullopt;
  auto kbps = static_cast<uint32_t>(*ultimate_bps / 1000);
  if (kbps < 300) return std::nullopt;
  auto start = static_cast<uint32_t>(std::llround(kbps * 0.7));
  return std::min(start, kbps);
}

void PeerTransport::set_max_send_bitrate(std::optional<uint64_t> bps) {
  std::lock_guard lock(handler_mutex_);
  max_send_bitrate_ = bps;
}

PeerTransport::PeerTransport(Executor ex, std::shared_ptr<lf::PeerConnection> pc, SignalTarget target)
    : ex_(ex), pc_(std::move(pc)), target_(target), lock_(ex) {}

// 2 is "connected" in the engine's peer-connection states.
bool PeerTransport::is_connected() const { return pc_->connection_state() == 2; }

void PeerTransport::on_offer(OfferHandler handler) {
  std::lock_guard lock(handler_mutex_);
  offer_handler_ = std::move(handler);
}

Task<EngineResult<>> PeerTransport::add_ice_candidate(std::shared_ptr<lf::IceCandidate> candidate) {
  co_await lock_.lock();
  EngineResult<> result;
  if (pc_->current_remote_description() && !restarting_ice_) {
    auto added = co_await rtc_engine::add_ice_candidate(ex_, *pc_, std::move(candidate));
    if (!added) result = unexpected(EngineError::rtc(added.error()));
  } else {
    pending_candidates_.push_back(std::move(candidate));
  }
  lock_.unlock();
  co_return result;
}

Task<EngineResult<>> PeerTransport::set_remote_description(std::unique_ptr<lf::SessionDescription> desc) {
  co_await lock_.lock();
  EngineResult<> result;
  auto set = co_await rtc_engine::set_remote_description(ex_, *pc_, std::move(desc));
  if (!set) {
    result = unexpected(EngineError::rtc(set.error()));
  } else {
    for (auto& c : pending_candidates_) {
      auto added = co_await rtc_engine::add_ice_candidate(ex_, *pc_, c);
      if (!added) TAVIX_WARN(kTarget, "failed to add a queued ice candidate: {}", added.error());
    }
    pending_candidates_.clear();
    restarting_ice_ = false;
    if (renegotiate_) {
      renegotiate_ = false;
      result = co_await create_and_send_offer_locked({});
    }
  }
  lock_.unlock();
  co_return result;
}

Task<EngineResult<>> PeerTransport::create_and_send_offer(OfferOptions options) {
  co_await lock_.lock();
  auto result = co_await create_and_send_offer_locked(options);
  lock_.unlock();
  co_return result;
}

Task<EngineResult<>> PeerTransport::create_and_send_offer_locked(OfferOptions options) {
  if (options.ice_restart) {
    TAVIX_DEBUG(kTarget, "restarting ICE");
    restarting_ice_ = true;
  }
  // An offer is out: make the new one when its answer is in. An ICE restart
  // cannot wait for an answer that may never come, so it rolls back.
  if (pc_->signaling_state() == 1) {
    auto remote = pc_->current_remote_description();
    if (options.ice_restart && remote) {
      auto desc = remote->stringify();
      auto parsed = lf::create_session_description(static_cast<int32_t>(lf::SdpType::Answer), desc);
      if (parsed) (void)co_await rtc_engine::set_remote_description(ex_, *pc_, std::move(*parsed));
    } else {
      renegotiate_ = true;
      co_return EngineResult<>{};
    }
  }
  lf::RtcOfferAnswerOptions o;
  o.ice_restart = options.ice_restart;
  o.offer_to_receive_audio = 0;
  o.offer_to_receive_video = 0;
  auto offer = co_await rtc_engine::create_offer(ex_, *pc_, o);
  if (!offer) co_return unexpected(EngineError::rtc(offer.error()));
  std::string text = (*offer)->stringify();
  std::optional<uint64_t> max_bitrate;
  {
    std::lock_guard lock(handler_mutex_);
    max_bitrate = max_send_bitrate_;
  }
  std::string munged = munge_offer_sdp(text, start_bitrate_kbps(max_bitrate).value_or(0));
  if (munged != text) {
    auto parsed = lf::create_session_description((*offer)->sdp_type(), munged);
    if (parsed) *offer = std::move(*parsed);
  }
  auto copy = (*offer)->clone();
  auto set = co_await rtc_engine::set_local_description(ex_, *pc_, std::move(*offer));
  if (!set) co_return unexpected(EngineError::rtc(set.error()));
  OfferHandler handler;
  {
    std::lock_guard lock(handler_mutex_);
    handler = offer_handler_;
  }
  if (handler) handler(std::move(copy));
  co_return EngineResult<>{};
}

void PeerTransport::close() { pc_->close(); }

}  // namespace tavix::rtc_engine
