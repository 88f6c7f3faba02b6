/*
 * Chooses the video encoder for a requested SDP format, which may carry a backend tag among its
 * parameters. The engine calls the outer factory, which turns down formats outside the combined
 * list and wraps the others in a simulcast adapter; the adapter then gets its encoders from the
 * internal factory, with the software-only factory as its second source. The internal factory
 * parses and strips the tag, tries the backend it names, and otherwise falls back to hardware and
 * then software. Hardware requests are matched by codec identity, software requests by the closest
 * listed format.
 */
#include "rtc/native/video_encoder_factory.hpp"

#include <absl/strings/match.h>
#include <api/rtp_transceiver_interface.h>
#include <api/video_codecs/video_encoder.h>
#include <api/video_codecs/video_encoder_factory_template.h>
#include <api/video_codecs/video_encoder_factory_template_libvpx_vp8_adapter.h>
#include <api/video_codecs/video_encoder_factory_template_libvpx_vp9_adapter.h>
#include <api/video_codecs/video_encoder_factory_template_open_h264_adapter.h>
#include <media/engine/simulcast_encoder_adapter.h>
#include <rtc_base/logging.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "rtc/native/engine_util.hpp"
#include "rtc/native/h264_encoder_impl.hpp"

namespace livekit_ffi {

namespace {

// The engine's software encoders, in the order their formats are offered.
using SoftwareSet =
    webrtc::VideoEncoderFactoryTemplate<webrtc::LibvpxVp8EncoderTemplateAdapter, webrtc::OpenH264EncoderTemplateAdapter,
                                        webrtc::LibvpxVp9EncoderTemplateAdapter>;

// A range test on the enum's numeric values, 2 to 5, so it depends on their order: a hardware
// backend added outside that range would not count as one. The generic Hardware value is included,
// Auto and Software are not.
bool is_hardware_kind(VideoEncoderBackend backend) {
  return backend >= VideoEncoderBackend::Hardware && backend <= VideoEncoderBackend::VideoToolbox;
}

// Leaves out the generic Hardware value, which names no particular implementation.
bool is_specific_hardware(VideoEncoderBackend backend) {
  return backend == VideoEncoderBackend::Nvenc || backend == VideoEncoderBackend::Vaapi ||
         backend == VideoEncoderBackend::VideoToolbox;
}

// The match is one-way. A preference for Hardware accepts an entry of any hardware kind, but a
// preference for Nvenc accepts only an Nvenc entry and not one registered as plain Hardware.
bool qualifies(VideoEncoderBackend entry, VideoEncoderBackend preference) {
  return entry == preference || (preference == VideoEncoderBackend::Hardware && is_hardware_kind(entry));
}

bool lists_same_codec(const webrtc::VideoEncoderFactory& factory, const webrtc::SdpVideoFormat& request) {
  for (const auto& format : factory.GetSupportedFormats()) {
    if (format.IsSameCodec(request)) return true;
  }
  return false;
}

// Only logs: the variable has no influence on which encoder is chosen. The comparison is exact, so
// "NVENC" or a set but empty value ends in the invalid branch, while an unset variable logs
// nothing.
void log_preferred_hw_encoder() {
  const char* value = std::getenv("LIVEKIT_PREFERRED_HW_ENCODER");
  if (!value) return;
  const std::string text = value;
  if (text == "nvenc") {
    RTC_LOG(LS_WARNING) << "LIVEKIT_PREFERRED_HW_ENCODER=nvenc requested, but NVENC support is not compiled in; "
                           "falling back to other encoders.";
  } else if (text == "vaapi") {
    RTC_LOG(LS_WARNING) << "LIVEKIT_PREFERRED_HW_ENCODER=vaapi requested, but VAAPI support is not compiled in; "
                           "falling back to other encoders.";
  } else {
    RTC_LOG(LS_WARNING) << "Ignoring invalid LIVEKIT_PREFERRED_HW_ENCODER=\"" << tavix::to_valid_utf8(text)
                        << "\"; expected \"nvenc\" or \"vaapi\".";
  }
}

}  // namespace

// Finds the listed format closest to the request. The codec name must match, ignoring case; each
// listed parameter that the request has with the identical string value then adds one point. For a
// request with profile-level-id=42e01f and packetization-mode=1, a listed format with both scores
// 2 and one that differs in the mode scores 1. Parameters found only in the request cost nothing.
// The result is the listed format, not the request.
std::optional<webrtc::SdpVideoFormat> fuzzy_match_sdp_video_format(const std::vector<webrtc::SdpVideoFormat>& formats,
                                                                   const webrtc::SdpVideoFormat& request) {
  const webrtc::SdpVideoFormat* best = nullptr;
  // Starts below zero so that a format with the right name and no matching parameter, score 0, is
  // still taken.
  int best_score = -1;
  for (const auto& format : formats) {
    if (!absl::EqualsIgnoreCase(format.name, request.name)) continue;
    int score = 0;
    for (const auto& [key, value] : format.parameters) {
      auto it = request.parameters.find(key);
      if (it != request.parameters.end() && it->second == value) ++score;
    }
    // Strictly greater, so on a tie the format listed first wins and the order of the list
    // matters.
    if (score > best_score) {
      best = &format;
      best_score = score;
    }
  }
  if (!best) {
    RTC_LOG(LS_INFO) << "Failed to match SdpVideoFormat " << request.ToString();
    return std::nullopt;
  }
  RTC_LOG(LS_INFO) << "Matched SdpVideoFormat " << request.ToString() << " with " << best->ToString();
  return *best;
}

webrtc::SdpVideoFormat strip_video_encoder_backend(const webrtc::SdpVideoFormat& format) {
  webrtc::SdpVideoFormat out = format;
  out.parameters.erase(kVideoEncoderBackendParameter);
  return out;
}

// --- software fallback --------------------------------------------------------------

std::vector<webrtc::SdpVideoFormat> SoftwareFallbackEncoderFactory::GetSupportedFormats() const {
  return SoftwareSet().GetSupportedFormats();
}

// Matches in the same way as CreateVideoEncoder below, so both settle on the same listed format
// for a given request.
webrtc::VideoEncoderFactory::CodecSupport SoftwareFallbackEncoderFactory::QueryCodecSupport(
    const webrtc::SdpVideoFormat& format, absl::optional<std::string> scalability_mode) const {
  SoftwareSet software;
  auto matched = fuzzy_match_sdp_video_format(software.GetSupportedFormats(), strip_video_encoder_backend(format));
  if (!matched) return {false, false};
  return software.QueryCodecSupport(*matched, scalability_mode);
}

std::unique_ptr<webrtc::VideoEncoder> SoftwareFallbackEncoderFactory::CreateVideoEncoder(
    const webrtc::SdpVideoFormat& format) {
  SoftwareSet software;
  auto matched = fuzzy_match_sdp_video_format(software.GetSupportedFormats(), strip_video_encoder_backend(format));
  if (!matched) return nullptr;
  // Passes the matched format, one of the set's own, so a request whose parameters differ from
  // every listed format can still get an encoder.
  return software.CreateVideoEncoder(*matched);
}

// --- internal factory ---------------------------------------------------------------

VideoEncoderFactory::InternalFactory::InternalFactory() {
  if (webrtc::MfVideoEncoderFactory::hardware_encoder_available()) {
    // Registered under the generic kind, so a tag of Nvenc, Vaapi or VideoToolbox does not qualify
    // for this entry; such a request reaches it only through the untagged search.
    hardware_factories_.push_back({VideoEncoderBackend::Hardware, std::make_unique<webrtc::MfVideoEncoderFactory>()});
  }
  log_preferred_hw_encoder();
}

// Uses the given entries without probing. Their order is their priority, since the searches below
// take the first that fits.
VideoEncoderFactory::InternalFactory::InternalFactory(std::vector<HardwareEntry> hardware_factories)
    : hardware_factories_(std::move(hardware_factories)) {
  log_preferred_hw_encoder();
}

std::vector<webrtc::SdpVideoFormat> VideoEncoderFactory::InternalFactory::GetSupportedFormats() const {
  auto formats = SoftwareSet().GetSupportedFormats();
  // Taken before anything is appended, so the comparison below covers the software formats alone.
  // The iterators are built anew for each format because push_back may reallocate the vector.
  const std::size_t software_count = formats.size();
  for (const auto& entry : hardware_factories_) {
    for (auto& format : entry.factory->GetSupportedFormats()) {
      // A hardware format equal to a software one (name and parameters) is
      // not listed twice: the engine would offer it twice, and codec
      // preferences taken from its capabilities would then carry the same
      // codec twice, which the engine refuses when it applies the offer.
      const bool repeated = std::any_of(formats.begin(), formats.begin() + std::ptrdiff_t(software_count),
                                        [&](const webrtc::SdpVideoFormat& listed) {
                                          return listed.name == format.name && listed.parameters == format.parameters;
                                        });
      if (!repeated) formats.push_back(std::move(format));
    }
  }
  return formats;
}

std::vector<webrtc::SdpVideoFormat> VideoEncoderFactory::InternalFactory::GetImplementations() const {
  std::vector<webrtc::SdpVideoFormat> formats;
  for (const auto& entry : hardware_factories_) {
    for (const auto& format : entry.factory->GetImplementations()) {
      formats.push_back(tag_video_encoder_backend(format, entry.backend));
      // An entry of a specific kind can be asked for by either tag, so each of its formats is
      // listed twice: an Nvenc entry with one format yields one tagged Nvenc and one tagged
      // Hardware.
      if (is_specific_hardware(entry.backend)) {
        formats.push_back(tag_video_encoder_backend(format, VideoEncoderBackend::Hardware));
      }
    }
  }
  for (const auto& format : SoftwareSet().GetSupportedFormats()) {
    formats.push_back(tag_video_encoder_backend(format, VideoEncoderBackend::Software));
  }
  return formats;
}

// Asks the preferred backend first, then software, then any hardware that lists the codec. In the
// hardware answers the two flags mean supported and power efficient.
webrtc::VideoEncoderFactory::CodecSupport VideoEncoderFactory::InternalFactory::QueryCodecSupport(
    const webrtc::SdpVideoFormat& format, absl::optional<std::string> scalability_mode) const {
  const auto preference = parse_video_encoder_backend(format);
  const auto request = strip_video_encoder_backend(format);
  SoftwareSet software;
  const auto software_formats = software.GetSupportedFormats();
  if (preference == VideoEncoderBackend::Software) {
    if (auto matched = fuzzy_match_sdp_video_format(software_formats, request)) {
      auto answer = software.QueryCodecSupport(*matched, scalability_mode);
      if (answer.is_supported) return answer;
    }
  } else if (preference && is_hardware_kind(*preference)) {
    for (const auto& entry : hardware_factories_) {
      if (qualifies(entry.backend, *preference) && lists_same_codec(*entry.factory, request)) return {true, true};
    }
  }
  // Kept outside the block so that, when no hardware lists the codec either, the caller gets the
  // software set's own refusal, or a plain no if nothing matched by name.
  CodecSupport answer{false, false};
  if (auto matched = fuzzy_match_sdp_video_format(software_formats, request)) {
    answer = software.QueryCodecSupport(*matched, scalability_mode);
    if (answer.is_supported) return answer;
  }
  for (const auto& entry : hardware_factories_) {
    if (lists_same_codec(*entry.factory, request)) return {true, true};
  }
  return answer;
}

// A backend tag is a preference, not a condition: if it cannot be met, the request continues
// through the untagged search, hardware first and then software.
std::unique_ptr<webrtc::VideoEncoder> VideoEncoderFactory::InternalFactory::CreateVideoEncoder(
    const webrtc::SdpVideoFormat& format) {
  const auto preference = parse_video_encoder_backend(format);
  const auto request = strip_video_encoder_backend(format);
  SoftwareSet software;
  const auto software_formats = software.GetSupportedFormats();
  if (preference) {
    if (*preference == VideoEncoderBackend::Software) {
      if (auto matched = fuzzy_match_sdp_video_format(software_formats, request)) {
        if (auto encoder = software.CreateVideoEncoder(*matched)) return encoder;
      }
    } else if (is_hardware_kind(*preference)) {
      for (const auto& entry : hardware_factories_) {
        if (!qualifies(entry.backend, *preference)) continue;
        for (const auto& listed : entry.factory->GetSupportedFormats()) {
          if (!listed.IsSameCodec(request)) continue;
          // A null encoder does not end the search; the loops go on to the next candidate.
          if (auto encoder = entry.factory->CreateVideoEncoder(request)) return encoder;
        }
      }
    }
    // Reached only when the preferred backend produced no encoder, as each success above has
    // already returned.
    RTC_LOG(LS_WARNING) << "Requested video encoder backend " << video_encoder_backend_name(*preference)
                        << " is unavailable for " << request.name << "; falling back to another compatible encoder.";
  }
  for (const auto& entry : hardware_factories_) {
    // The first factory that lists the codec decides, and its result is returned as it is.
    if (lists_same_codec(*entry.factory, request)) return entry.factory->CreateVideoEncoder(request);
  }
  if (auto matched = fuzzy_match_sdp_video_format(software_formats, request)) {
    return software.CreateVideoEncoder(*matched);
  }
  RTC_LOG(LS_ERROR) << "No VideoEncoder found for " << request.name;
  return nullptr;
}

// --- the factory the engine owns ----------------------------------------------------

VideoEncoderFactory::VideoEncoderFactory()
    : internal_(std::make_unique<InternalFactory>()), fallback_(std::make_unique<SoftwareFallbackEncoderFactory>()) {}

VideoEncoderFactory::VideoEncoderFactory(std::vector<HardwareEntry> hardware_factories)
    : internal_(std::make_unique<InternalFactory>(std::move(hardware_factories))),
      fallback_(std::make_unique<SoftwareFallbackEncoderFactory>()) {}

// Releases the two factories in a fixed order, whatever order the members are declared in.
VideoEncoderFactory::~VideoEncoderFactory() {
  fallback_.reset();
  internal_.reset();
}

std::vector<webrtc::SdpVideoFormat> VideoEncoderFactory::GetSupportedFormats() const {
  return internal_->GetSupportedFormats();
}

std::vector<webrtc::SdpVideoFormat> VideoEncoderFactory::GetImplementations() const {
  return internal_->GetImplementations();
}

webrtc::VideoEncoderFactory::CodecSupport VideoEncoderFactory::QueryCodecSupport(
    const webrtc::SdpVideoFormat& format, absl::optional<std::string> scalability_mode) const {
  return internal_->QueryCodecSupport(format, std::move(scalability_mode));
}

std::unique_ptr<webrtc::VideoEncoder> VideoEncoderFactory::CreateVideoEncoder(const webrtc::SdpVideoFormat& format) {
  // This check compares codec identity and is stricter than the fuzzy match: a profile that no
  // listed format shares is refused here, though the name alone would have matched later.
  if (!format.IsCodecInList(internal_->GetSupportedFormats())) return nullptr;
  // The adapter receives raw pointers to both factories, so this object must outlive every encoder
  // it returns. The format goes in with its backend tag still on, which is how the preference
  // reaches the internal factory.
  return std::make_unique<webrtc::SimulcastEncoderAdapter>(internal_.get(), fallback_.get(), format);
}

}  // namespace livekit_ffi
