/*
 * Holds engine descriptions and candidates in owning wrappers and turns text into them.
 * Description text is first filtered by `drop_inconsistent_maxptime`, then parsed by the engine; a
 * parse failure on either path comes back as a serialized error instead of an object. `release`
 * moves the engine object out of its wrapper, after which the accessors fall back to -1 or an
 * empty string. Text read back out goes through `to_valid_utf8`.
 */
#include "rtc/native/jsep.hpp"

#include <api/candidate.h>
#include <api/jsep.h>
#include <pc/webrtc_sdp.h>

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"

namespace livekit_ffi {

SessionDescription::SessionDescription(std::unique_ptr<webrtc::SessionDescriptionInterface> description)
    : description_(std::move(description)) {}

// Defined here because the header only forward-declares the engine interface, and `unique_ptr`
// needs the complete type to delete it.
SessionDescription::~SessionDescription() = default;

int32_t SessionDescription::sdp_type() const {
  if (!description_) return -1;
  return static_cast<int32_t>(description_->GetType());
}

std::string SessionDescription::stringify() const {
  std::string out;
  if (description_) description_->ToString(&out);
  return tavix::to_valid_utf8(out);
}

std::unique_ptr<SessionDescription> SessionDescription::clone() const {
  // An empty wrapper clones to another empty wrapper, so the result itself is never null.
  if (!description_) return std::make_unique<SessionDescription>(nullptr);
  return std::make_unique<SessionDescription>(description_->Clone());
}

// Leaves `description_` null; a second call returns null.
std::unique_ptr<webrtc::SessionDescriptionInterface> SessionDescription::release() { return std::move(description_); }

namespace {

// The text of `line` after `prefix` as a number, when it starts with it.
std::optional<long> number_after(std::string_view line, std::string_view prefix) {
  // `substr` clamps to the line's length, so a line shorter than the prefix simply compares
  // unequal.
  if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
  line.remove_prefix(prefix.size());
  long value = 0;
  // Parsing stops at the first non-digit, so "10;useinbandfec=1" yields 10. No digits, a leading
  // space or a value too large for `long` gives no number.
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (ec != std::errc() || end == line.data()) return std::nullopt;
  return value;
}

}  // namespace

// The views in `lines` point into the caller's text, while the result is built in a separate
// string, so a caller may assign it back over its own input.
std::string drop_inconsistent_maxptime(std::string_view sdp) {
  // Lines with their endings, and the audio sections' bounds.
  std::vector<std::string_view> lines;
  while (!sdp.empty()) {
    auto end = sdp.find('\n');
    // A last line without a newline is taken whole. Each line keeps its ending, so kept lines join
    // back byte for byte.
    auto line = sdp.substr(0, end == std::string_view::npos ? sdp.size() : end + 1);
    lines.push_back(line);
    sdp.remove_prefix(line.size());
  }
  std::vector<bool> keep(lines.size(), true);
  for (std::size_t begin = 0; begin < lines.size();) {
    // The session-level lines before the first "m=" form a block of their own, which is not audio
    // and passes through unchanged.
    std::size_t end = begin + 1;
    while (end < lines.size() && lines[end].substr(0, 2) != "m=") ++end;
    if (lines[begin].substr(0, 8) == "m=audio ") {
      // With no minptime in the section this stays -1, so a maxptime of 0 or more is kept.
      long max_minptime = -1;
      for (std::size_t i = begin; i < end; ++i) {
        if (lines[i].substr(0, 7) != "a=fmtp:") continue;
        auto at = lines[i].find("minptime=");
        if (at == std::string_view::npos) continue;
        if (auto v = number_after(lines[i].substr(at), "minptime=")) max_minptime = std::max(max_minptime, *v);
      }
      // A second pass, since a maxptime line may come before the fmtp lines that decide its fate.
      // With minptime values 10 and 20 the limit is 20: a maxptime of 20 is dropped, 40 stays.
      for (std::size_t i = begin; i < end; ++i) {
        auto maxptime = number_after(lines[i], "a=maxptime:");
        if (maxptime && *maxptime <= max_minptime) keep[i] = false;
      }
    }
    begin = end;
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (keep[i]) out += lines[i];
  return out;
}

Fallible<std::unique_ptr<SessionDescription>> create_session_description(int32_t sdp_type, std::string sdp) {
  // Checked before the cast below, so the engine only sees enumerators it defines.
  if (sdp_type < 0 || sdp_type > static_cast<int32_t>(webrtc::SdpType::kRollback)) {
    return failure(serialize_sdp_parse_error({"", "unknown SDP type"}));
  }
  // A maximum packet time at or below an audio codec's minimum is nonsense
  // the engine parses but then cannot write back out: its serialiser checks
  // the two and ends the process. Such a maximum says nothing usable, so it
  // is dropped before the text is parsed.
  sdp = drop_inconsistent_maxptime(sdp);
  webrtc::SdpParseError error;
  auto description = webrtc::CreateSessionDescription(static_cast<webrtc::SdpType>(sdp_type), sdp, &error);
  if (!description) {
    return failure(serialize_sdp_parse_error({error.line, error.description}));
  }
  return std::make_unique<SessionDescription>(std::move(description));
}

IceCandidate::IceCandidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate)
    : candidate_(std::move(candidate)) {}

IceCandidate::~IceCandidate() = default;

std::string IceCandidate::sdp_mid() const { return candidate_ ? tavix::to_valid_utf8(candidate_->sdp_mid()) : ""; }

int32_t IceCandidate::sdp_mline_index() const { return candidate_ ? candidate_->sdp_mline_index() : -1; }

std::string IceCandidate::candidate() const {
  if (!candidate_) return "";
  return tavix::to_valid_utf8(webrtc::SdpSerializeCandidate(*candidate_));
}

std::unique_ptr<webrtc::IceCandidateInterface> IceCandidate::release() { return std::move(candidate_); }

Fallible<std::shared_ptr<IceCandidate>> create_ice_candidate(std::string sdp_mid, int32_t sdp_mline_index,
                                                             std::string candidate) {
  webrtc::SdpParseError error;
  // The engine returns a raw pointer that the caller owns; `unique_ptr` takes it at once.
  std::unique_ptr<webrtc::IceCandidateInterface> parsed(
      webrtc::CreateIceCandidate(sdp_mid, sdp_mline_index, candidate, &error));
  if (!parsed) return failure(serialize_sdp_parse_error({error.line, error.description}));
  return std::make_shared<IceCandidate>(std::move(parsed));
}

// Copies the candidate, so the wrapper does not depend on the argument's lifetime. With no
// `release` here, the pointer is never null and the accessors need no check.
Candidate::Candidate(const cricket::Candidate& candidate)
    : candidate_(std::make_unique<cricket::Candidate>(candidate)) {}

Candidate::~Candidate() = default;

std::string Candidate::candidate() const { return tavix::to_valid_utf8(webrtc::SdpSerializeCandidate(*candidate_)); }

}  // namespace livekit_ffi
