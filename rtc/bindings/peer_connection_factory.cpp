#include "rtc/bindings/peer_connection_factory.hpp"

#include <mutex>

#include "rtc/native/engine_log.hpp"
#include "rtc/native/webrtc.hpp"

namespace tavix::rtc {

namespace {
std::mutex g_factory_mutex;
}  // namespace

tavix::expected<PeerConnectionFactory, RtcError> PeerConnectionFactory::create(
    const PeerConnectionFactoryOptions& options) {
  std::lock_guard lock(g_factory_mutex);
  livekit_ffi::route_engine_log();
  auto created = livekit_ffi::create_peer_connection_factory({.allow_loopback = options.allow_loopback});
  if (!created) return tavix::unexpected(RtcError{RtcErrorType::Internal, created.error()});
  return PeerConnectionFactory(SharedHandle<livekit_ffi::PeerConnectionFactory>(std::move(*created)));
}

tavix::expected<PeerConnection, RtcError> PeerConnectionFactory::create_peer_connection(
    const RtcConfiguration& config) {
  auto& factory = handle_.deref();
  auto [state, box] = PeerConnection::new_observer();
  auto created = factory.create_peer_connection(configuration_to_bridge(config), std::move(box));
  if (!created) return tavix::unexpected(rtc_error_from_failure(created.error()));
  return PeerConnection(SharedHandle<livekit_ffi::PeerConnection>(std::move(*created)), std::move(state));
}

RtpCapabilities PeerConnectionFactory::rtp_sender_capabilities(MediaKind media_type) const {
  return rtp_capabilities_from_bridge(handle_.deref().rtp_sender_capabilities(static_cast<int32_t>(media_type)));
}

std::optional<RtcAudioTrack> PeerConnectionFactory::create_device_audio_source(const std::string& label) {
  auto track = handle_.deref().create_device_audio_source(label);
  if (!track) return std::nullopt;
  return RtcAudioTrack(SharedHandle<livekit_ffi::AudioTrack>(std::move(track)));
}

std::string PeerConnectionFactory::create_random_uuid() { return livekit_ffi::create_random_uuid(); }

}  // namespace tavix::rtc
