#pragma once
// The entry into the engine: a fresh runtime (three threads) and the
// engine's peer-connection factory wired to our codec factories and audio
// processing. Failing to build the engine factory is an error, never a
// half-built object.

#include <cstdint>
#include <memory>
#include <string>

#include "api/scoped_refptr.h"
#include "rtc/native/bridge.hpp"
#include "rtc/native/peer_connection.hpp"
#include "rtc/native/rtp_parameters.hpp"

namespace webrtc {
class PeerConnectionFactoryInterface;
class AudioDeviceModule;
}  // namespace webrtc

namespace livekit_ffi {

class RtcRuntime;
class AudioTrack;
class AdmProxy;
class AudioDeviceController;

struct PeerConnectionFactoryOptions {
  // The engine ignores loopback interfaces by default; tests and the local
  // default server (everything on one machine) turn this on.
  bool allow_loopback = false;
};

class PeerConnectionFactory {
 public:
  static constexpr const char* kTypeName = "PeerConnectionFactory";

  ~PeerConnectionFactory();
  PeerConnectionFactory(const PeerConnectionFactory&) = delete;
  PeerConnectionFactory& operator=(const PeerConnectionFactory&) = delete;

  // Fails with the serialized RtcError: type 10 and "failed to initialize pc"
  // when the engine refuses the connection.
  Fallible<std::shared_ptr<PeerConnection>> create_peer_connection(
      const RtcConfiguration& config, std::unique_ptr<PeerConnectionObserverWrapper> observer);

  RtpCapabilities rtp_sender_capabilities(int32_t media_type) const;

  // An audio track fed by the factory's audio device (echo cancellation,
  // gain control and noise suppression on); null, with "Failed to create
  // device audio source" logged, when the engine gives no source.
  std::shared_ptr<AudioTrack> create_device_audio_source(const std::string& label);

  // A new handle on the factory's audio device proxy.
  std::shared_ptr<AudioDeviceController> audio_device_controller() const;

  const std::shared_ptr<RtcRuntime>& runtime() const { return runtime_; }
  webrtc::PeerConnectionFactoryInterface* engine_factory() const { return factory_.get(); }

 private:
  friend Fallible<std::shared_ptr<PeerConnectionFactory>> create_peer_connection_factory(
      const PeerConnectionFactoryOptions& options);
  PeerConnectionFactory(std::shared_ptr<RtcRuntime> runtime);

  std::shared_ptr<RtcRuntime> runtime_;
  rtc::scoped_refptr<AdmProxy> audio_device_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
};

// Fails (plain text "Failed to create PeerConnectionFactory") when the
// engine does not build its factory.
Fallible<std::shared_ptr<PeerConnectionFactory>> create_peer_connection_factory(
    const PeerConnectionFactoryOptions& options = {});

}  // namespace livekit_ffi
