#include "rtc/rtc_engine/peer_transport.hpp"

#include <cmath>
#include <sstream>

#include "logging/log.hpp"

namespace tavix::rtc_engine {

namespace {
constexpr const char* kTarget = "livekit::rtc_engine::peer_transport";
}  // namespace

EngineError rtc_failure(const rtc::RtcError& error) {
  return EngineError::rtc(error.message.empty() ? std::string("failed") : error.message);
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

PeerTransport::PeerTransport(Executor ex, rtc::PeerConnection pc, SignalTarget target)
    : ex_(ex), pc_(std::move(pc)), target_(target), lock_(ex) {}

bool PeerTransport::is_connected() const { return pc_.connection_state() == rtc::PeerConnectionState::Connected; }

void PeerTransport::on_offer(OfferHandler handler) {
  std::lock_guard lock(handler_mutex_);
  offer_handler_ = std::move(handler);
}

Task<EngineResult<>> PeerTransport::add_ice_candidate(rtc::IceCandidate candidate) {
  co_await lock_.lock();
  EngineResult<> result;
  if (pc_.current_remote_description() && !restarting_ice_) {
    auto added = co_await pc_.add_ice_candidate(std::move(candidate));
    if (!added) result = unexpected(rtc_failure(added.error()));
  } else {
    pending_candidates_.push_back(std::move(candidate));
  }
  lock_.unlock();
  co_return result;
}

Task<EngineResult<>> PeerTransport::set_remote_description(rtc::SessionDescription desc) {
  co_await lock_.lock();
  EngineResult<> result;
  if (pending_local_description_ && desc.sdp_type() == rtc::SdpType::Answer) {
    auto offer = std::move(*pending_local_description_);
    pending_local_description_.reset();
    auto local = co_await pc_.set_local_description(std::move(offer));
    if (!local) {
      lock_.unlock();
      co_return unexpected(rtc_failure(local.error()));
    }
  }
  auto set = co_await pc_.set_remote_description(std::move(desc));
  if (!set) {
    result = unexpected(rtc_failure(set.error()));
  } else {
    for (auto& c : pending_candidates_) {
      auto added = co_await pc_.add_ice_candidate(c);
      if (!added) TAVIX_WARN(kTarget, "failed to add a queued ice candidate: {}", rtc_failure(added.error()).message);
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
  // The join's offer is still unanswered: the next one follows its answer.
  if (pending_local_description_ && !options.ice_restart) {
    renegotiate_ = true;
    co_return EngineResult<>{};
  }
  pending_local_description_.reset();
  // An offer is out: make the new one when its answer is in. An ICE restart
  // cannot wait for an answer that may never come, so it rolls back.
  if (pc_.signaling_state() == rtc::SignalingState::HaveLocalOffer) {
    auto remote = pc_.current_remote_description();
    if (options.ice_restart && remote) {
      auto parsed = rtc::SessionDescription::parse(remote->stringify(), rtc::SdpType::Answer);
      if (parsed) (void)co_await pc_.set_remote_description(std::move(*parsed));
    } else {
      renegotiate_ = true;
      co_return EngineResult<>{};
    }
  }
  rtc::OfferOptions o;
  o.ice_restart = options.ice_restart;
  o.offer_to_receive_audio = single_pc_mode_;
  o.offer_to_receive_video = single_pc_mode_;
  auto offer = co_await pc_.create_offer(o);
  if (!offer) co_return unexpected(rtc_failure(offer.error()));
  std::string text = offer->stringify();
  std::optional<uint64_t> max_bitrate;
  {
    std::lock_guard lock(handler_mutex_);
    max_bitrate = max_send_bitrate_;
  }
  std::string munged = munge_offer_sdp(text, start_bitrate_kbps(max_bitrate).value_or(0));
  if (munged != text) {
    auto parsed = rtc::SessionDescription::parse(munged, offer->sdp_type());
    if (parsed) *offer = std::move(*parsed);
  }
  auto copy = offer->clone();
  auto set = co_await pc_.set_local_description(std::move(*offer));
  if (!set) co_return unexpected(rtc_failure(set.error()));
  OfferHandler handler;
  {
    std::lock_guard lock(handler_mutex_);
    handler = offer_handler_;
  }
  if (handler) handler(std::move(copy));
  co_return EngineResult<>{};
}

Task<EngineResult<rtc::SessionDescription>> PeerTransport::create_initial_offer() {
  co_await lock_.lock();
  rtc::OfferOptions o;
  o.offer_to_receive_audio = single_pc_mode_;
  o.offer_to_receive_video = single_pc_mode_;
  auto offer = co_await pc_.create_offer(o);
  if (!offer) {
    lock_.unlock();
    co_return unexpected(rtc_failure(offer.error()));
  }
  pending_local_description_ = offer->clone();
  lock_.unlock();
  co_return std::move(*offer);
}

Task<void> PeerTransport::discard_pending_local_description() {
  co_await lock_.lock();
  pending_local_description_.reset();
  lock_.unlock();
}

void PeerTransport::close() { pc_.close(); }

}  // namespace tavix::rtc_engine
