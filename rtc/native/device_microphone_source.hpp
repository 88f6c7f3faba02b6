#pragma once
// Internal to rtc/native (and its tests): what the platform device records
// goes to the microphone tracks and nowhere else.
//
// The engine's own audio transport hands every recorded block to every
// sending audio stream, whatever that stream's track: the microphone then
// sounded inside the assistant's voice and the window-audio tracks (even
// with the microphone muted), and a push-source stream got blocks from two
// threads at once, which the engine's checks abort on. So the platform
// device reports to a MicrophoneFeed instead: it forwards playout to the
// engine's transport unchanged (the echo canceller keeps its far-end
// reference), runs each recorded 10 ms block through an audio processing of
// its own and hands the result to the sinks of the live
// DeviceMicrophoneSources only.
//
// That processing belongs to the feed alone, configured from the live
// microphone sources' options, with what the platform device plays out as
// its echo reference. The engine gets none: it would configure a shared one
// from the options of whichever track it last sent (a window's audio asks
// for no echo cancellation, the microphone for it), switching the echo
// canceller off and on under the microphone; switched on while its playout
// side was sized for another rate (the mixer runs at 16 kHz until a new
// remote stream's first packet), the engine's checks abort the process on
// the next playout block.
//
// Lock order: the platform device's transport lock, then the feed's
// recording lock, then its processing lock, then a source's. Playout takes
// the feed's playout lock, releases it, then the processing lock. The feed
// never calls into the proxy.

#include <api/audio/audio_frame.h>
#include <api/media_stream_interface.h>
#include <modules/audio_device/include/audio_device_defines.h>
#include <modules/audio_processing/include/audio_processing.h>

#include <memory>
#include <mutex>
#include <vector>

namespace livekit_ffi {

class DeviceMicrophoneSource;

class MicrophoneFeed : public webrtc::AudioTransport {
 public:
  // The engine's transport, for playout; null detaches it.
  void set_engine_transport(webrtc::AudioTransport* transport);

  // The processing follows the sources: echo cancellation, noise
  // suppression and gain control each on while a live source asks for it.
  void add_source(DeviceMicrophoneSource* source);
  void remove_source(DeviceMicrophoneSource* source);

  // For tests: the processing now in use, null while no source asks for any.
  rtc::scoped_refptr<webrtc::AudioProcessing> audio_processing() const;

  // Recorded blocks: the platform device's recording thread.
  int32_t RecordedDataIsAvailable(const void* audioSamples, size_t nSamples, size_t nBytesPerSample, size_t nChannels,
                                  uint32_t samplesPerSec, uint32_t totalDelayMS, int32_t clockDrift,
                                  uint32_t currentMicLevel, bool keyPressed, uint32_t& newMicLevel) override;
  // Playout: forwarded to the engine's transport (silence without one); the
  // block, as it will be played, is the echo canceller's reference.
  int32_t NeedMorePlayData(size_t nSamples, size_t nBytesPerSample, size_t nChannels, uint32_t samplesPerSec,
                           void* audioSamples, size_t& nSamplesOut, int64_t* elapsed_time_ms,
                           int64_t* ntp_time_ms) override;
  void PullRenderData(int bits_per_sample, int sample_rate, size_t number_of_channels, size_t number_of_frames,
                      void* audio_data, int64_t* elapsed_time_ms, int64_t* ntp_time_ms) override;

 private:
  std::mutex playout_mutex_;
  webrtc::AudioTransport* engine_transport_ = nullptr;  // guarded by playout_mutex_; not owned

  // Builds the processing the live sources ask for, if it changed.
  void reconfigure_locked();
  // One played block, in 10 ms pieces, to the echo canceller.
  void analyze_playout(const int16_t* samples, size_t frames, size_t channels, uint32_t rate);

  std::mutex recording_mutex_;
  std::vector<DeviceMicrophoneSource*> sources_;  // guarded by recording_mutex_; not owned
  webrtc::AudioFrame frame_;                      // guarded by recording_mutex_
  cricket::AudioOptions applied_;                 // guarded by recording_mutex_: what processing_ was built for

  // Taken by both the recording and the playout thread around every use of
  // the processing, and to replace it: a new one is built rather than an
  // old one reconfigured, so its capture and playout sides always agree.
  mutable std::mutex processing_mutex_;
  rtc::scoped_refptr<webrtc::AudioProcessing> processing_;  // guarded by processing_mutex_
  std::vector<int16_t> render_scratch_;                     // guarded by processing_mutex_
};

// The source of a microphone track: keeps the sinks the engine's send
// streams register and feeds them what the platform device records. The
// options (echo cancellation, gain control, noise suppression) are what
// the feed's audio processing is configured from.
class DeviceMicrophoneSource : public webrtc::AudioSourceInterface {
 public:
  DeviceMicrophoneSource(std::shared_ptr<MicrophoneFeed> feed, cricket::AudioOptions options);
  ~DeviceMicrophoneSource() override;

  void RegisterObserver(webrtc::ObserverInterface* observer) override;
  void UnregisterObserver(webrtc::ObserverInterface* observer) override;
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  const cricket::AudioOptions options() const override { return options_; }
  void AddSink(webrtc::AudioTrackSinkInterface* sink) override;
  void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override;

  // One processed block to every sink: the recording thread, with the
  // feed's lock held.
  void deliver(const webrtc::AudioFrame& frame);

 private:
  const std::shared_ptr<MicrophoneFeed> feed_;
  const cricket::AudioOptions options_;
  std::mutex mutex_;
  std::vector<webrtc::AudioTrackSinkInterface*> sinks_;  // guarded by mutex_; not owned
  std::vector<webrtc::ObserverInterface*> observers_;    // guarded by mutex_; not owned
};

}  // namespace livekit_ffi
