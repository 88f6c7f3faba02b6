#include "rtc/native/peer_connection_factory.hpp"

#include <api/audio_codecs/audio_decoder_factory_template.h>
#include <api/audio_codecs/audio_encoder_factory_template.h>
#include <api/audio_codecs/g711/audio_decoder_g711.h>
#include <api/audio_codecs/g711/audio_encoder_g711.h>
#include <api/audio_codecs/opus/audio_decoder_multi_channel_opus.h>
#include <api/audio_codecs/opus/audio_decoder_opus.h>
#include <api/audio_codecs/opus/audio_encoder_multi_channel_opus.h>
#include <api/audio_codecs/opus/audio_encoder_opus.h>
#include <api/call/call_factory_interface.h>
#include <api/create_peerconnection_factory.h>
#include <api/make_ref_counted.h>
#include <api/peer_connection_interface.h>
#include <api/rtc_event_log/rtc_event_log_factory.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <media/engine/webrtc_media_engine.h>
#include <rtc_base/logging.h>
#include <rtc_base/thread.h>
#include <system_wrappers/include/field_trial.h>

#include <algorithm>
#include <mutex>

#include "rtc/native/audio_device.hpp"
#include "rtc/native/audio_device_module.hpp"
#include "rtc/native/audio_pulse_device.hpp"
#include "rtc/native/capture_time.hpp"
#include "rtc/native/engine_util.hpp"
#include "rtc/native/media_stream.hpp"
#include "rtc/native/sctp_watch.hpp"
#include "rtc/native/video_decoder_factory.hpp"
#include "rtc/native/video_encoder_factory.hpp"
#include "rtc/native/webrtc.hpp"

namespace livekit_ffi {

namespace {

// Remote video is played as it arrives: the engine's own playout delay
// (its jitter estimate plus its render and decode margins) is forced to
// zero, so a decoded frame goes to the sink at once instead of waiting for
// a render time. Video in this core is shared windows, where a late frame
// is worth less than a smooth one. Measured with bench/subscriber (800x600
// windows at 30 fps from a real X window through two real tavix processes
// and the test media server, read from the viewer's screen, load about
// 12), p50 with one, two and four windows: 35, 39 and 44 ms as the engine
// sets it; 18-21, 21-23 and 23 ms forced to zero, every window at 30 frames
// a second either way. Turning the engine's pre-render smoothing off as
// well changed nothing measurable (19-20, 21-22, 21-23 ms), so it stays as
// the engine has it.
//
// Screen-share senders are paced as video is: the engine's screen-share
// probing experiment, on unless disabled, paces a screen share at 1.0 times
// its target bitrate (camera video gets 2.5), so a frame bigger than the
// average share of a frame always left late, and a key frame of five
// frames' bits took five frame intervals and held every frame behind it.
// Measured with the live glass bench (a 1080p window of changing content
// at 30 fps through the test media server): p50 / p99 58 / 220 ms with the
// experiment, 51 / 160 without; the packets' mean time in the pacer 40-56
// against 33 ms.
//
// Without the experiment, video is paced at 1.1 times its target bitrate,
// in even steps: a 1080p frame of changing content (some 40 packets) then
// left over most of a frame interval. Video is paced at 2.5 times its
// target, as camera video is by default, and the pacer may send up to 20 ms
// of that budget in one burst, so an average frame leaves in one go while a
// key frame is still spread out. The live glass bench, one 1080p window of
// changing content, p50 / p99 of the stage from the sender's encoder to the
// frame assembled at the viewer: 14.7 / 117 ms as it was; 5.1 / 34 at 4
// times without bursts; 2.9 / 112 with bursts alone; 3.2 / 25 with both
// (4 times); 2.8 / 19 at 10 times with bursts, no frames lost in any. (The
// process-wide string must outlive the factory.)
constexpr char kFieldTrials[] =
    "WebRTC-ForcePlayoutDelay/min_ms:0,max_ms:0/WebRTC-ProbingScreenshareBwe/Disabled/"
    "WebRTC-Video-Pacing/factor:2.5/WebRTC-BurstyPacer/burst:20ms/";

}  // namespace

PeerConnectionFactory::PeerConnectionFactory(std::shared_ptr<RtcRuntime> runtime) : runtime_(std::move(runtime)) {}

PeerConnectionFactory::~PeerConnectionFactory() {
  RTC_LOG(LS_VERBOSE) << "PeerConnectionFactory::~PeerConnectionFactory()";
  factory_ = nullptr;
  if (audio_device_) {
    runtime_->worker_thread()->BlockingCall([this] { audio_device_ = nullptr; });
  }
  runtime_.reset();
}

Fallible<std::shared_ptr<PeerConnectionFactory>> create_peer_connection_factory(
    const PeerConnectionFactoryOptions& options) {
  auto runtime = RtcRuntime::create();
  std::shared_ptr<PeerConnectionFactory> factory(new PeerConnectionFactory(runtime));

  webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = runtime->network_thread();
  deps.worker_thread = runtime->worker_thread();
  deps.signaling_thread = runtime->signaling_thread();
  deps.socket_factory = runtime->socket_factory();
  deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
  deps.event_log_factory = std::make_unique<webrtc::RtcEventLogFactory>(deps.task_queue_factory.get());
  deps.call_factory = webrtc::CreateCallFactory();
  // Every data association records what it hears back, for the session's
  // liveness check.
  deps.sctp_factory = watched_sctp_transport_factory(runtime->network_thread());

  // The proxy plays out on its synthetic device until the core takes a
  // reference on the platform device (PulseAudio).
  factory->audio_device_ = runtime->worker_thread()->BlockingCall(
      [] { return rtc::make_ref_counted<AdmProxy>(&audio_task_queue_factory(), create_platform_audio_device); });

  cricket::MediaEngineDependencies media;
  media.task_queue_factory = deps.task_queue_factory.get();
  media.adm = factory->audio_device_;
  media.audio_encoder_factory = webrtc::CreateAudioEncoderFactory<
      webrtc::AudioEncoderOpus, webrtc::AudioEncoderMultiChannelOpus, webrtc::AudioEncoderG711>();
  media.audio_decoder_factory = webrtc::CreateAudioDecoderFactory<
      webrtc::AudioDecoderOpus, webrtc::AudioDecoderMultiChannelOpus, webrtc::AudioDecoderG711>();
  // No audio processing for the engine: the only recorded audio is the
  // microphone's, which bypasses the engine's transport and is processed by
  // the proxy's feed with a processing of its own (see
  // device_microphone_source.hpp). One shared with the engine would be
  // reconfigured from every sent track's options, a window's audio
  // switching the microphone's echo canceller off and on.
  media.audio_processing = nullptr;
  // Decorated so the packet trailer can find each encoded frame's capture time.
  media.video_encoder_factory = with_capture_times(std::make_unique<VideoEncoderFactory>());
  media.video_decoder_factory = std::make_unique<VideoDecoderFactory>();
  deps.media_engine = cricket::CreateMediaEngine(std::move(media));

  static std::once_flag trials_once;
  std::call_once(trials_once, [] { webrtc::field_trial::InitFieldTrialsFromString(kFieldTrials); });
  factory->factory_ = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  if (!factory->factory_) {
    RTC_LOG_ERR(LS_ERROR) << "Failed to create PeerConnectionFactory";
    return failure("Failed to create PeerConnectionFactory");
  }
  if (options.allow_loopback) {
    webrtc::PeerConnectionFactoryInterface::Options engine_options;
    engine_options.network_ignore_mask = 0;
    factory->factory_->SetOptions(engine_options);
  }
  return factory;
}

Fallible<std::shared_ptr<PeerConnection>> PeerConnectionFactory::create_peer_connection(
    const RtcConfiguration& config, std::unique_ptr<PeerConnectionObserverWrapper> observer) {
  auto connection = std::make_shared<PeerConnection>(runtime_, factory_, std::move(observer));
  if (!connection->create_native_peer_connection(config)) {
    return failure(serialize_rtc_error(internal_error("failed to initialize pc")));
  }
  return connection;
}

std::shared_ptr<AudioDeviceController> PeerConnectionFactory::audio_device_controller() const {
  return std::make_shared<AudioDeviceController>(audio_device_);
}

std::shared_ptr<AudioTrack> PeerConnectionFactory::create_device_audio_source(const std::string& label) {
  cricket::AudioOptions options;
  options.echo_cancellation = true;
  options.auto_gain_control = true;
  options.noise_suppression = true;
  auto source = audio_device_ ? audio_device_->create_microphone_source(options) : nullptr;
  if (!source) {
    RTC_LOG(LS_ERROR) << "Failed to create device audio source";
    return nullptr;
  }
  return runtime_->wrap_audio_track(factory_->CreateAudioTrack(label, source.get()));
}

RtpCapabilities PeerConnectionFactory::rtp_sender_capabilities(int32_t media_type) const {
  return to_bridge_rtp_capabilities(factory_->GetRtpSenderCapabilities(static_cast<cricket::MediaType>(media_type)));
}

}  // namespace livekit_ffi
