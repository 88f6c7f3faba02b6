/*
 * Declares the transceiver wrapper and the options for creating one, which
 * transceiver_init_to_bridge turns into the native form. The class keeps no state besides its
 * handle, so each getter asks the engine again.
 */
#pragma once
// A transceiver: one sender and one receiver on one media section.

#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "rtc/bindings/handle.hpp"
#include "rtc/bindings/rtc_error.hpp"
#include "rtc/bindings/rtp_parameters.hpp"
#include "rtc/bindings/rtp_receiver.hpp"
#include "rtc/bindings/rtp_sender.hpp"
#include "rtc/native/rtp_sender.hpp"

namespace tavix::rtc {

struct RtpTransceiverInit {
  RtpTransceiverDirection direction = RtpTransceiverDirection::SendRecv;
  std::vector<std::string> stream_ids;
  std::vector<RtpEncodingParameters> send_encodings;
};

// Encodings get the same fixed values as in a parameter write: bitrate priority 1.0, no
// temporal-layer count, adaptive ptime off.
livekit_ffi::RtpTransceiverInit transceiver_init_to_bridge(const RtpTransceiverInit& init);

class RtpTransceiver {
 public:
  explicit RtpTransceiver(SharedHandle<livekit_ffi::RtpTransceiver> handle) : handle_(std::move(handle)) {}

  // None before negotiation (or when the engine's mid cannot be read).
  std::optional<std::string> mid() const;
  // Unknown when the engine's number has no name here.
  RtpTransceiverDirection direction() const;
  tavix::expected<void, RtcError> set_direction(RtpTransceiverDirection direction);
  // The engine's refusal comes back as the error; an empty list is passed on as an empty list.
  tavix::expected<void, RtcError> set_codec_preferences(const std::vector<RtpCodecCapability>& codecs);
  RtpSender sender() const;
  RtpReceiver receiver() const;
  std::string debug_string() const;

  const SharedHandle<livekit_ffi::RtpTransceiver>& handle() const { return handle_; }

 private:
  SharedHandle<livekit_ffi::RtpTransceiver> handle_;
};

}  // namespace tavix::rtc
