#include "rtc/native/device_microphone_source.hpp"

#include <modules/audio_processing/include/audio_frame_proxies.h>
#include <rtc_base/logging.h>

#include <algorithm>
#include <cstring>

namespace livekit_ffi {

void MicrophoneFeed::set_engine_transport(webrtc::AudioTransport* transport) {
  std::lock_guard lock(playout_mutex_);
  engine_transport_ = transport;
}

void MicrophoneFeed::set_audio_processing(rtc::scoped_refptr<webrtc::AudioProcessing> processing) {
  std::lock_guard lock(recording_mutex_);
  processing_ = std::move(processing);
}

void MicrophoneFeed::add_source(DeviceMicrophoneSource* source) {
  std::lock_guard lock(recording_mutex_);
  sources_.push_back(source);
}

void MicrophoneFeed::remove_source(DeviceMicrophoneSource* source) {
  std::lock_guard lock(recording_mutex_);
  std::erase(sources_, source);
}

int32_t MicrophoneFeed::RecordedDataIsAvailable(const void* audioSamples, size_t nSamples, size_t nBytesPerSample,
                                                size_t nChannels, uint32_t samplesPerSec, uint32_t totalDelayMS,
                                                int32_t /*clockDrift*/, uint32_t /*currentMicLevel*/, bool keyPressed,
                                                uint32_t& newMicLevel) {
  newMicLevel = 0;
  if (nChannels == 0 || nBytesPerSample != 2 * nChannels ||
      nSamples * nChannels > webrtc::AudioFrame::kMaxDataSizeSamples) {
    RTC_LOG(LS_WARNING) << "MicrophoneFeed: dropped a recorded block of " << nSamples << " frames x " << nChannels
                        << " channels, " << nBytesPerSample << " bytes a frame";
    return -1;
  }
  std::lock_guard lock(recording_mutex_);
  if (sources_.empty()) return 0;
  frame_.UpdateFrame(0, static_cast<const int16_t*>(audioSamples), nSamples, static_cast<int>(samplesPerSec),
                     webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, nChannels);
  // The processing takes 10 ms blocks only; anything else goes on as it is.
  if (processing_ && nSamples * 100 == samplesPerSec) {
    processing_->set_stream_delay_ms(static_cast<int>(totalDelayMS));
    processing_->set_stream_key_pressed(keyPressed);
    if (const int error = webrtc::ProcessAudioFrame(processing_.get(), &frame_); error != 0)
      RTC_LOG(LS_WARNING) << "MicrophoneFeed: audio processing failed with error " << error;
  }
  for (auto* source : sources_) source->deliver(frame_);
  return 0;
}

int32_t MicrophoneFeed::NeedMorePlayData(size_t nSamples, size_t nBytesPerSample, size_t nChannels,
                                         uint32_t samplesPerSec, void* audioSamples, size_t& nSamplesOut,
                                         int64_t* elapsed_time_ms, int64_t* ntp_time_ms) {
  std::lock_guard lock(playout_mutex_);
  if (engine_transport_)
    return engine_transport_->NeedMorePlayData(nSamples, nBytesPerSample, nChannels, samplesPerSec, audioSamples,
                                               nSamplesOut, elapsed_time_ms, ntp_time_ms);
  std::memset(audioSamples, 0, nSamples * nBytesPerSample);
  nSamplesOut = nSamples;
  if (elapsed_time_ms) *elapsed_time_ms = -1;
  if (ntp_time_ms) *ntp_time_ms = -1;
  return 0;
}

void MicrophoneFeed::PullRenderData(int bits_per_sample, int sample_rate, size_t number_of_channels,
                                    size_t number_of_frames, void* audio_data, int64_t* elapsed_time_ms,
                                    int64_t* ntp_time_ms) {
  std::lock_guard lock(playout_mutex_);
  if (engine_transport_) {
    engine_transport_->PullRenderData(bits_per_sample, sample_rate, number_of_channels, number_of_frames, audio_data,
                                      elapsed_time_ms, ntp_time_ms);
    return;
  }
  std::memset(audio_data, 0, number_of_frames * number_of_channels * static_cast<size_t>(bits_per_sample / 8));
}

DeviceMicrophoneSource::DeviceMicrophoneSource(std::shared_ptr<MicrophoneFeed> feed, cricket::AudioOptions options)
    : feed_(std::move(feed)), options_(std::move(options)) {
  feed_->add_source(this);
}

// Off the feed first: no block can be on its way to a sink afterwards.
DeviceMicrophoneSource::~DeviceMicrophoneSource() { feed_->remove_source(this); }

// The state never changes, so there is nothing to tell the observers; the
// list is kept for the interface's sake, on whatever thread calls.
void DeviceMicrophoneSource::RegisterObserver(webrtc::ObserverInterface* observer) {
  std::lock_guard lock(mutex_);
  observers_.push_back(observer);
}

void DeviceMicrophoneSource::UnregisterObserver(webrtc::ObserverInterface* observer) {
  std::lock_guard lock(mutex_);
  std::erase(observers_, observer);
}

void DeviceMicrophoneSource::AddSink(webrtc::AudioTrackSinkInterface* sink) {
  std::lock_guard lock(mutex_);
  if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
}

// Waits for a block being delivered, so the sink is never called after.
void DeviceMicrophoneSource::RemoveSink(webrtc::AudioTrackSinkInterface* sink) {
  std::lock_guard lock(mutex_);
  std::erase(sinks_, sink);
}

void DeviceMicrophoneSource::deliver(const webrtc::AudioFrame& frame) {
  std::lock_guard lock(mutex_);
  for (auto* sink : sinks_)
    sink->OnData(frame.data(), 16, frame.sample_rate_hz_, frame.num_channels_, frame.samples_per_channel_,
                 absl::nullopt);
}

}  // namespace livekit_ffi
