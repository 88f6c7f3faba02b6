#pragma once
// The core's entry to the engine. Every `create` makes a fresh native
// factory (with its own three engine threads); the first one of the process
// also routes the engine's log lines into the core's log, once and for good.

#include <optional>
#include <string>

#include "base/expected.hpp"
#include "rtc/bindings/handle.hpp"
#include "rtc/bindings/peer_connection.hpp"
#include "rtc/bindings/rtc_error.hpp"
#include "rtc/bindings/rtp_parameters.hpp"
#include "rtc/native/peer_connection_factory.hpp"

namespace tavix::rtc {

struct PeerConnectionFactoryOptions {
  // Gather loopback candidates too (everything on one machine: tests and the
  // local default server).
  bool allow_loopback = false;
};

class PeerConnectionFactory {
 public:
  explicit PeerConnectionFactory(SharedHandle<livekit_ffi::PeerConnectionFactory> handle)
      : handle_(std::move(handle)) {}

  // An engine that fails to start is an error (Internal), not a factory.
  static tavix::expected<PeerConnectionFactory, RtcError> create(const PeerConnectionFactoryOptions& options = {});

  tavix::expected<PeerConnection, RtcError> create_peer_connection(const RtcConfiguration& config);
  RtpCapabilities rtp_sender_capabilities(MediaKind media_type) const;
  // An audio track fed by the audio device; none when the engine fails to
  // make the source.
  std::optional<RtcAudioTrack> create_device_audio_source(const std::string& label);
  static std::string create_random_uuid();

  PeerConnectionFactory clone() const { return PeerConnectionFactory(handle_.clone()); }
  const SharedHandle<livekit_ffi::PeerConnectionFactory>& handle() const { return handle_; }

 private:
  SharedHandle<livekit_ffi::PeerConnectionFactory> handle_;
};

}  // namespace tavix::rtc
