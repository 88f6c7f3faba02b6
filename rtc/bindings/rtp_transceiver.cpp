/*
 * Forwards transceiver calls to the native object and converts at the border: directions travel as
 * engine numbers, codecs and encodings go through the RTP parameter conversions, and failure texts
 * become RtcError values. The sender and receiver are wrapped anew on each call.
 */
#include "rtc/bindings/rtp_transceiver.hpp"

namespace tavix::rtc {

livekit_ffi::RtpTransceiverInit transceiver_init_to_bridge(const RtpTransceiverInit& init) {
  livekit_ffi::RtpTransceiverInit out;
  out.direction = static_cast<int32_t>(init.direction);
  out.stream_ids = init.stream_ids;
  for (const auto& encoding : init.send_encodings) out.send_encodings.push_back(rtp_encoding_to_bridge(encoding));
  return out;
}

std::optional<std::string> RtpTransceiver::mid() const {
  auto mid = handle_.deref().mid();
  // The engine's empty mid counts as none, so a caller that gets a value can rely on it being
  // non-empty.
  if (!mid || mid->empty()) return std::nullopt;
  return *mid;
}

RtpTransceiverDirection RtpTransceiver::direction() const { return direction_from_engine(handle_.deref().direction()); }

tavix::expected<void, RtcError> RtpTransceiver::set_direction(RtpTransceiverDirection direction) {
  auto done = handle_.deref().set_direction(static_cast<int32_t>(direction));
  if (!done) return tavix::unexpected(rtc_error_from_failure(done.error()));
  return {};
}

tavix::expected<void, RtcError> RtpTransceiver::set_codec_preferences(const std::vector<RtpCodecCapability>& codecs) {
  auto& transceiver = handle_.deref();
  std::vector<livekit_ffi::RtpCodecCapability> bridge;
  bridge.reserve(codecs.size());
  // Keeps the caller's order. A mime type that is neither audio nor video ends in the fatal error
  // here, before the engine has seen any of the list, and does not come back as an RtcError.
  for (const auto& codec : codecs) bridge.push_back(rtp_codec_capability_to_bridge(codec));
  auto done = transceiver.set_codec_preferences(bridge);
  if (!done) return tavix::unexpected(rtc_error_from_failure(done.error()));
  return {};
}

RtpSender RtpTransceiver::sender() const {
  return RtpSender(SharedHandle<livekit_ffi::RtpSender>(handle_.deref().sender()));
}

RtpReceiver RtpTransceiver::receiver() const {
  return RtpReceiver(SharedHandle<livekit_ffi::RtpReceiver>(handle_.deref().receiver()));
}

std::string RtpTransceiver::debug_string() const {
  // Read once, so the test and the printed value agree.
  auto current = mid();
  return "RtpTransceiver { mid: " + (current ? "Some(\"" + *current + "\")" : std::string("None")) +
         ", direction: " + std::string(rtp_transceiver_direction_name(direction())) +
         ", sender: " + sender().debug_string() + ", receiver: " + receiver().debug_string() + " }";
}

}  // namespace tavix::rtc
