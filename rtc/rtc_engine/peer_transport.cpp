/*
 * Runs the offer/answer exchange of one peer connection and edits the SDP of its offers on the way
 * out. Offers are made under `lock_`, applied locally, then passed to the offer handler with an id
 * that a later answer can name. Requests that come while an offer is outstanding collapse into
 * `renegotiate_`, and candidates that come too early wait in `pending_candidates_`; applying a
 * remote description settles both. A rejected answer leads to a rollback and a fresh offer, up to
 * a limit. `handler_mutex_` separately guards the handler and the bitrate setting.
 */
#include "rtc/rtc_engine/peer_transport.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "logging/log.hpp"

namespace tavix::rtc_engine {

namespace {
constexpr const char* kTarget = "livekit::rtc_engine::peer_transport";

// ---- SDP lines ----------------------------------------------------------------

struct SdpLines {
  std::vector<std::string> lines;
  std::string separator;
};

// CR LF when the text has one anywhere, LF otherwise.
SdpLines split_lines(const std::string& sdp) {
  SdpLines out;
  // One CR LF anywhere decides for the whole text; a lone LF then stays inside its line.
  out.separator = sdp.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::size_t pos = 0;
  for (;;) {
    auto end = sdp.find(out.separator, pos);
    if (end == std::string::npos) {
      // The rest after the last separator is kept even when empty: "a\nb\n" gives "a", "b" and "",
      // which lets `join_lines` restore the ending.
      out.lines.push_back(sdp.substr(pos));
      break;
    }
    out.lines.push_back(sdp.substr(pos, end - pos));
    pos = end + out.separator.size();
  }
  return out;
}

// Adds a final separator only when the joined text does not end in one, so text that ended
// properly comes back unchanged and text that did not gains an ending.
std::string join_lines(const SdpLines& sdp) {
  std::string out;
  for (std::size_t i = 0; i < sdp.lines.size(); ++i) {
    if (i > 0) out += sdp.separator;
    out += sdp.lines[i];
  }
  if (out.size() < sdp.separator.size() ||
      out.compare(out.size() - sdp.separator.size(), std::string::npos, sdp.separator) != 0)
    out += sdp.separator;
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The result points into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view line) {
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  return line;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// (payload type, encoding) of an "a=rtpmap:" line; none for other lines and
// for one with fewer than two words.
std::optional<std::pair<std::string, std::string>> read_rtpmap(std::string_view line) {
  // "a=rtpmap:111 opus/48000/2" gives ("111", "opus/48000/2"); words after the second are ignored.
  auto t = trimmed(line);
  if (!starts_with(t, "a=rtpmap:")) return std::nullopt;
  t.remove_prefix(9);
  std::vector<std::string_view> words;
  while (words.size() < 2) {
    while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
    if (t.empty()) break;
    std::size_t n = 0;
    while (n < t.size() && !is_space(t[n])) ++n;
    words.push_back(t.substr(0, n));
    t.remove_prefix(n);
  }
  if (words.size() < 2) return std::nullopt;
  return std::pair{std::string(words[0]), std::string(words[1])};
}

// Payload types, in order, whose encoding has at least `min_length`
// characters and begins with one of `prefixes`.
std::vector<std::string> payload_types(const SdpLines& sdp, std::size_t min_length,
                                       std::initializer_list<std::string_view> prefixes) {
  std::vector<std::string> out;
  for (const auto& line : sdp.lines) {
    auto map = read_rtpmap(line);
    if (!map || map->second.size() < min_length) continue;
    for (auto prefix : prefixes) {
      if (starts_with(map->second, prefix)) {
        out.push_back(map->first);
        // A line matching several prefixes is still listed once.
        break;
      }
    }
  }
  return out;
}

// Whether the untrimmed line is the format line of one of `pts`.
bool is_fmtp_of(const std::string& line, const std::vector<std::string>& pts) {
  if (!starts_with(line, "a=fmtp:")) return false;
  std::string_view rest = std::string_view(line).substr(7);
  return std::any_of(pts.begin(), pts.end(), [&](const std::string& pt) { return starts_with(rest, pt); });
}
}  // namespace

EngineError rtc_failure(const rtc::RtcError& error) {
  // An empty WebRTC message is replaced so that the error never carries blank text.
  return EngineError::rtc(error.message.empty() ? std::string("failed") : error.message);
}

// ---- offer SDP changes --------------------------------------------------------

std::string munge_media_lines(const std::string& sdp) {
  auto split = split_lines(sdp);
  bool rtp_section = false;
  for (auto& line : split.lines) {
    auto t = trimmed(line);
    // Each "m=" line sets the flag anew. "m=audio 9 UDP/TLS/RTP/SAVPF 111" turns it on and
    // "m=application 9 UDP/DTLS/SCTP webrtc-datachannel" turns it off, so an inactive data
    // section, or a session-level line before the first section, keeps its direction.
    if (starts_with(t, "m=")) rtp_section = t.find("RTP/") != std::string_view::npos;
    else if (rtp_section && t == "a=inactive") line = "a=recvonly";
  }
  return join_lines(split);
}

std::string munge_stereo(const std::string& sdp) {
  auto split = split_lines(sdp);
  auto opus = payload_types(split, 10, {"opus/48000"});
  // Returns the input itself, without the split and join that could add a line ending.
  if (opus.empty()) return sdp;
  for (auto& line : split.lines) {
    // "a=fmtp:111 minptime=10" becomes "a=fmtp:111 minptime=10;stereo=1". A line that already has
    // the setting keeps its value, so a second run changes nothing.
    if (is_fmtp_of(line, opus) && line.find("stereo=") == std::string::npos) line += ";stereo=1";
  }
  return join_lines(split);
}

std::string munge_start_bitrate(const std::string& sdp, uint32_t start_kbps) {
  auto split = split_lines(sdp);
  auto video = payload_types(split, 9, {"VP9/90000", "AV1/90000"});
  if (video.empty()) return sdp;
  static constexpr std::string_view key = "x-google-start-bitrate=";
  const std::string value = std::string(key) + std::to_string(start_kbps);
  for (auto& line : split.lines) {
    if (!is_fmtp_of(line, video)) continue;
    auto at = line.find(key);
    // A format line without the key gets it appended. With 1400,
    // "x-google-start-bitrate=500;profile-id=0" becomes
    // "x-google-start-bitrate=1400;profile-id=0"; a key that stands last is replaced up to the end
    // of the line.
    if (at == std::string::npos) {
      line += ";" + value;
      continue;
    }
    // Replaced where it stands: a second one beside it would leave which
    // one counts to the reader.
    auto end = line.find(';', at);
    line.replace(at, end == std::string::npos ? std::string::npos : end - at, value);
  }
  return join_lines(split);
}

// Starts at 70% of the target: 2,000,000 bps is 2000 kbps and gives 1400. Below 300 kbps there is
// no hint: 299,999 bps divides down to 299 and gives none, while 300,000 gives 210.
std::optional<uint32_t> start_bitrate_kbps(std::optional<uint64_t> ultimate_bps) {
  if (!ultimate_bps) return std::nullopt;
  auto kbps = static_cast<uint32_t>(*ultimate_bps / 1000);
  if (kbps < 300) return std::nullopt;
  auto start = static_cast<uint64_t>(std::llround(static_cast<double>(kbps) * 0.7));
  return static_cast<uint32_t>(std::min<uint64_t>(start, kbps));
}

// ---- the transport ------------------------------------------------------------

PeerTransport::PeerTransport(Executor ex, rtc::PeerConnection pc, SignalTarget target, bool single_pc_mode)
    : ex_(ex), pc_(std::move(pc)), target_(target), single_pc_mode_(single_pc_mode), lock_(ex) {}

bool PeerTransport::is_connected() const { return pc_.connection_state() == rtc::PeerConnectionState::Connected; }

void PeerTransport::on_offer(OfferHandler handler) {
  // Guarded apart from `lock_`, so setting a handler need not wait for a negotiation to end. The
  // handler is later called with this mutex held, so it should pass the offer on and return, not
  // call back into this method or `set_ultimate_bps`.
  std::lock_guard lock(handler_mutex_);
  offer_handler_ = std::move(handler);
}

void PeerTransport::set_ultimate_bps(std::optional<uint64_t> bps) {
  std::lock_guard lock(handler_mutex_);
  // Read when an offer is built; an offer already sent keeps its old hint.
  ultimate_bps_ = bps;
}

uint32_t PeerTransport::rejection_count_for_test() const { return rejection_count_; }
uint32_t PeerTransport::last_offer_id_for_test() const { return last_offer_id_; }

Task<EngineResult<>> PeerTransport::add_ice_candidate(rtc::IceCandidate candidate) {
  co_await lock_.lock();
  // A candidate needs a remote description to belong to. During an ICE restart the current one
  // still describes the old credentials, so candidates are queued until the new answer is applied.
  // Success therefore means added or queued.
  if (pc_.current_remote_description() && !restarting_ice_) {
    lock_.unlock();
    auto added = co_await pc_.add_ice_candidate(std::move(candidate));
    if (!added) co_return unexpected(rtc_failure(added.error()));
    co_return EngineResult<>{};
  }
  pending_candidates_.push_back(std::move(candidate));
  lock_.unlock();
  co_return EngineResult<>{};
}

Task<void> PeerTransport::set_pending_local_description(rtc::SessionDescription desc) {
  co_await lock_.lock();
  // Holds an offer that was sent but not yet applied; `set_remote_description` applies it right
  // before its answer.
  pending_local_description_ = std::move(desc);
  lock_.unlock();
}

Task<void> PeerTransport::discard_pending_local_description() {
  co_await lock_.lock();
  // Only the stored offer goes; a request deferred because of it stays noted in `renegotiate_`.
  pending_local_description_.reset();
  lock_.unlock();
}

Task<EngineResult<RemoteOutcome>> PeerTransport::set_remote_description(rtc::SessionDescription desc,
                                                                        uint32_t answer_to) {
  co_await lock_.lock();
  // An answer is valid only while a local offer is set, so the stored offer has to be applied
  // first. It carries no id, hence the zero, which switches off the stale check below.
  if (pending_local_description_) {
    auto local = std::move(*pending_local_description_);
    pending_local_description_.reset();
    offer_out_id_ = 0;
    auto set = co_await pc_.set_local_description(std::move(local));
    if (!set) {
      lock_.unlock();
      co_return unexpected(rtc_failure(set.error()));
    }
  }
  // Sampled before the attempt: it decides whether a rejection has an offer to roll back.
  bool offer_out = pc_.signaling_state() == rtc::SignalingState::HaveLocalOffer;
  // An answer names the offer it answers. One to an offer rolled back or
  // abandoned since would be applied to the offer that replaced it, whose
  // media sections and ICE credentials it does not describe.
  if (answer_to != 0 && offer_out_id_ != 0 && desc.sdp_type() == rtc::SdpType::Answer && answer_to != offer_out_id_) {
    // Zero for either id means unknown and skips this check. With answer 3 and offer 4 out, the
    // answer is dropped and nothing else changes: offer 4, the queued candidates and
    // `renegotiate_` keep waiting for the right answer.
    TAVIX_DEBUG(kTarget, "peer transport {}: dropping the answer to offer {}; offer {} is the last one made",
                target_ == SignalTarget::Publisher ? "Publisher" : "Subscriber", answer_to, offer_out_id_);
    lock_.unlock();
    co_return RemoteOutcome::Stale;
  }
  auto set = co_await pc_.set_remote_description(std::move(desc));
  if (set) {
    // `lock_` stays held during the flush, so a candidate arriving now is added after the queued
    // ones.
    auto candidates = std::move(pending_candidates_);
    pending_candidates_.clear();
    for (auto& c : candidates) {
      auto added = co_await pc_.add_ice_candidate(std::move(c));
      if (!added) {
        lock_.unlock();
        co_return unexpected(rtc_failure(added.error()));
      }
    }
    restarting_ice_ = false;
    rejection_count_ = 0;
    // Read and cleared under the lock, but acted on after the unlock, because
    // `create_and_send_offer` takes `lock_` itself.
    bool again = std::exchange(renegotiate_, false);
    lock_.unlock();
    if (again) {
      auto offered = co_await create_and_send_offer({});
      // This error concerns the follow-up offer; the remote description is already applied.
      if (!offered) co_return unexpected(offered.error());
    }
    co_return RemoteOutcome::Applied;
  }
  auto error = rtc_failure(set.error());
  // Without a local offer there is nothing to roll back, so the error goes straight to the caller.
  if (!offer_out) {
    lock_.unlock();
    co_return unexpected(error);
  }
  const char* who = target_ == SignalTarget::Publisher ? "Publisher" : "Subscriber";
  // Counts rejections in a row, since an applied description resets it. With a limit of n, the
  // first n each lead to a rollback and number n+1 gives up, as do later ones until a description
  // is applied.
  uint32_t count = ++rejection_count_;
  if (count > MAX_ROLLBACK_ATTEMPTS) {
    TAVIX_ERROR(kTarget,
                "peer transport {}: remote description rejected {} times in a row; giving up on rollback "
                "recovery: {}",
                who, count, error.message);
    lock_.unlock();
    co_return unexpected(error);
  }
  TAVIX_WARN(kTarget,
             "peer transport {}: remote description rejected while a local offer was outstanding ({}); "
             "rolling the offer back and re-offering (attempt {}/{})",
             who, error.message, count, MAX_ROLLBACK_ATTEMPTS);
  // The fresh offer below also serves any deferred request; leaving `renegotiate_` set would cause
  // one more offer after the next answer.
  restarting_ice_ = false;
  renegotiate_ = false;
  lock_.unlock();
  auto rollback = rtc::SessionDescription::parse("", rtc::SdpType::Rollback);
  if (!rollback)
    co_return unexpected(EngineError::internal("could not build an SDP rollback: " + rollback.error().to_string()));
  // Brings the connection back to the stable state. Otherwise `create_and_send_offer` would find
  // the old offer still out and merely set `renegotiate_`.
  auto rolled = co_await pc_.set_local_description(std::move(*rollback));
  if (!rolled) co_return unexpected(rtc_failure(rolled.error()));
  auto offered = co_await create_and_send_offer({});
  if (!offered) co_return unexpected(offered.error());
  // Not an error: the description was refused, but the recovery went through.
  co_return RemoteOutcome::Rejected;
}

Task<EngineResult<>> PeerTransport::create_and_send_offer(OfferOptions options) {
  co_await lock_.lock();
  auto result = co_await create_and_send_offer_locked(options);
  lock_.unlock();
  co_return result;
}

// Expects the caller to hold `lock_` throughout. Success does not prove that an offer went out: a
// deferred request and a closed connection return it too.
Task<EngineResult<>> PeerTransport::create_and_send_offer_locked(OfferOptions options) {
  if (options.ice_restart) {
    TAVIX_DEBUG(kTarget, "restarting ICE");
    restarting_ice_ = true;
  }
  // An offer sent by other means is still to be applied: this one follows
  // its answer. An ICE restart cannot wait for an answer that may never
  // come (the signalling that carried the offer went down), so it drops it.
  if (pending_local_description_ && !options.ice_restart) {
    // A flag, not a count: several requests made meanwhile end in one follow-up offer.
    renegotiate_ = true;
    co_return EngineResult<>{};
  }
  pending_local_description_.reset();
  // An offer is out: make the new one when its answer is in. An ICE restart
  // cannot wait for an answer that may never come, so it abandons the
  // outstanding offer by applying the last answer again.
  auto state = pc_.signaling_state();
  if (state == rtc::SignalingState::HaveLocalOffer) {
    auto remote = pc_.current_remote_description();
    // Before the first answer there is nothing to apply again, so even an ICE restart has to wait.
    if (!(options.ice_restart && remote)) {
      renegotiate_ = true;
      co_return EngineResult<>{};
    }
    auto reapplied = co_await pc_.set_remote_description(std::move(*remote));
    if (!reapplied) co_return unexpected(rtc_failure(reapplied.error()));
  } else if (state == rtc::SignalingState::Closed) {
    TAVIX_WARN(kTarget, "peer connection is closed, cannot create offer");
    co_return EngineResult<>{};
  }

  rtc::OfferOptions native;
  native.ice_restart = options.ice_restart;
  native.offer_to_receive_audio = options.offer_to_receive_audio || single_pc_mode_;
  native.offer_to_receive_video = options.offer_to_receive_video || single_pc_mode_;
  auto offer = co_await pc_.create_offer(native);
  if (!offer) co_return unexpected(rtc_failure(offer.error()));
  std::string text = offer->stringify();

  // A change whose result the engine cannot read is skipped; the offer goes
  // out without it.
  auto guarded = [&](std::string changed, const char* failure) {
    // `text` and `*offer` change together or not at all, so each edit starts from the last
    // accepted version, and a failed one does not block the next.
    if (changed == text) return;
    auto parsed = rtc::SessionDescription::parse(changed, offer->sdp_type());
    if (!parsed) {
      TAVIX_WARN(kTarget, "{}{}", failure, parsed.error().to_string());
      return;
    }
    *offer = std::move(*parsed);
    text = std::move(changed);
  };
  if (single_pc_mode_) {
    guarded(munge_media_lines(text), "Failed to parse recvonly-munged SDP: ");
    guarded(munge_stereo(text), "Failed to parse stereo-munged SDP, using original: ");
  }
  std::optional<uint64_t> ultimate;
  {
    // Copied in a short scope so that the mutex is not held across the awaits below.
    std::lock_guard lock(handler_mutex_);
    ultimate = ultimate_bps_;
  }
  auto start = start_bitrate_kbps(ultimate);
  // The leading space ties the match to the encoding word, as in "a=rtpmap:98 VP9/90000".
  if (start && (text.find(" VP9/90000") != std::string::npos || text.find(" AV1/90000") != std::string::npos)) {
    TAVIX_INFO(kTarget, "Applying x-google-start-bitrate={} kbps (ultimate_bps={})", *start, *ultimate);
    auto changed = munge_start_bitrate(text, *start);
    if (changed != text) {
      TAVIX_INFO(kTarget, "SDP munged successfully (VP9/AV1)");
      auto parsed = rtc::SessionDescription::parse(changed, offer->sdp_type());
      if (parsed) *offer = std::move(*parsed);
      else
        TAVIX_WARN(kTarget, "Failed to parse munged SDP, falling back to original offer: {}",
                   parsed.error().to_string());
    } else {
      // Happens when the codec has no format line to extend or the line already holds this value.
      TAVIX_DEBUG(kTarget, "SDP munging produced no changes");
    }
  }

  // Cloned first, because the next line gives the offer away and the handler still needs one.
  auto sent = offer->clone();
  auto set = co_await pc_.set_local_description(std::move(*offer));
  if (!set) co_return unexpected(rtc_failure(set.error()));
  // Numbered only once applied locally, and before the handler runs, so that an answer to this
  // offer finds both the local description and the matching id in place.
  uint32_t id = ++last_offer_id_;
  offer_out_id_ = id;
  std::lock_guard lock(handler_mutex_);
  // Called with `lock_` still held, so it must not wait for a transport call that needs that lock.
  // With no handler set, the offer is applied but goes nowhere.
  if (offer_handler_) offer_handler_(std::move(sent), id);
  co_return EngineResult<>{};
}

Task<EngineResult<rtc::SessionDescription>> PeerTransport::create_initial_offer() {
  co_await lock_.lock();
  rtc::OfferOptions native;
  native.offer_to_receive_audio = single_pc_mode_;
  native.offer_to_receive_video = single_pc_mode_;
  auto offer = co_await pc_.create_offer(native);
  if (!offer) {
    lock_.unlock();
    co_return unexpected(rtc_failure(offer.error()));
  }
  // The offer is stored, not applied, so the connection's signaling state does not change yet. The
  // caller gets the other copy to send; until the answer comes, further offers are deferred unless
  // they restart ICE.
  pending_local_description_ = offer->clone();
  offer_out_id_ = 0;
  lock_.unlock();
  co_return std::move(*offer);
}

void PeerTransport::release_native_handle_locked() {
  // Does not wait for the lock: if another task holds it, the stored offer is left alone and the
  // connection is closed all the same.
  if (lock_.try_lock()) {
    pending_local_description_.reset();
    lock_.unlock();
  }
  pc_.close();
}

}  // namespace tavix::rtc_engine
