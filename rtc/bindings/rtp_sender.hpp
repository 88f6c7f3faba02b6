#pragma once
// A sender: its RTP parameters, its pinned encoder backend, its track and
// its statistics.

#include <functional>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "rtc/bindings/handle.hpp"
#include "rtc/bindings/media_stream_track.hpp"
#include "rtc/bindings/rtc_error.hpp"
#include "rtc/bindings/rtp_parameters.hpp"
#include "rtc/bindings/stats.hpp"
#include "rtc/native/rtp_sender.hpp"

namespace tavix::rtc {

// The encoder a sender asks for, as the native sender takes it.
using livekit_ffi::VideoEncoderBackend;
std::string_view video_encoder_backend_text(VideoEncoderBackend backend);  // "auto", "software", ...

// A statistics report read into records, in the engine's order
// (rtc/bindings/stats.hpp).
using StatsResult = tavix::expected<StatsReport, RtcError>;

class RtpSender {
 public:
  explicit RtpSender(SharedHandle<livekit_ffi::RtpSender> handle) : handle_(std::move(handle)) {}

  RtpParameters parameters() const;
  // The engine's refusal as an RtcError. A scalability mode the engine does
  // not know is refused here too (the engine would take it silently and
  // reset the encoder).
  tavix::expected<void, RtcError> set_parameters(const RtpParameters& parameters);
  // A read, `change` and a write as one: where another read or write came
  // between them (each read starts a new transaction, each write ends it,
  // and the engine refuses a write of any other), the change is made again
  // on a fresh read. `change` returns false to write nothing; it may run
  // more than once.
  tavix::expected<void, RtcError> update_parameters(const std::function<bool(RtpParameters&)>& change);
  // The applied answer refused the simulcast this sender offered: it sends
  // one plain layer, and its parameters cannot be written.
  bool simulcast_refused() const;
  // Starts the connection's send-side bandwidth estimate again at `bps`
  // (shared by every sender of the connection); see the native sender.
  tavix::expected<void, RtcError> restart_send_estimate(std::uint32_t bps);
  tavix::expected<void, RtcError> set_degradation_preference(DegradationPreference preference);
  void set_video_encoder_backend(VideoEncoderBackend backend);
  std::optional<MediaStreamTrack> track() const;
  // Ends with Internal "get_stats cancelled" if the engine drops the request.
  Task<StatsResult> get_stats() const;
  std::string debug_string() const;  // "RtpSender { cname: \"...\" }"

  const SharedHandle<livekit_ffi::RtpSender>& handle() const { return handle_; }

 private:
  SharedHandle<livekit_ffi::RtpSender> handle_;
};

// Scalability modes the engine implements ("L1T1" .. "S3T3", "L3T3_KEY", ...).
bool is_known_scalability_mode(std::string_view mode);

}  // namespace tavix::rtc
