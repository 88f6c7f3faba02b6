#include "rtc/bindings/peer_connection_factory.hpp"

#include <mutex>

#include "rtc/native/webrtc.hpp"

namespace tavix::rtc {

namespace {
std::mutex g_factory_mutex;
std::unique_ptr<livekit_ffi::LogSink>& engine_log_sink() {
  static auto* sink = new std::unique_ptr<livekit_ffi::LogSink>();  // lives until the process ends
  return *sink;
}
}  // namespace

std::string strip_line_end(std::string text) {
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
  else if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

LogLevel engine_log_level(int32_t severity) {
  switch (severity) {
    case 1: return LogLevel::Debug;
    case 2: return LogLevel::Warn;
    case 3: return LogLevel::Error;
    default: return LogLevel::Trace;
  }
}

void forward_engine_log(std::string text, int32_t severity) {
  auto level = engine_log_level(severity);
  if (level > max_log_level()) return;
  auto message = strip_line_end(std::move(text));
  log({level, "libwebrtc", "libwebrtc::imp::peer_connection_factory", message});
}

tavix::expected<PeerConnectionFactory, RtcError> PeerConnectionFactory::create(
    const PeerConnectionFactoryOptions& options) {
  std::lock_guard lock(g_factory_mutex);
  auto& sink = engine_log_sink();
  if (!sink) {
    sink = livekit_ffi::new_log_sink([](std::string message, livekit_ffi::LogSeverity severity) {
      forward_engine_log(std::move(message), static_cast<int32_t>(severity));
    });
  }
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

RtpCapabilities PeerConnectionFactory::rtp_sender_capabilities(MediaType media_type) const {
  return rtp_capabilities_from_bridge(handle_.deref().rtp_sender_capabilities(static_cast<int32_t>(media_type)));
}

std::optional<RtcAudioTrack> PeerConnectionFactory::create_device_audio_source(const std::string& label) {
  auto track = handle_.deref().create_device_audio_source(label);
  if (!track) return std::nullopt;
  return RtcAudioTrack(SharedHandle<livekit_ffi::AudioTrack>(std::move(track)));
}

std::string PeerConnectionFactory::create_random_uuid() { return livekit_ffi::create_random_uuid(); }

}  // namespace tavix::rtc
