/*
 * Passes recorded blocks through one shared audio processing to the sinks of each source, and
 * shows the same processing the played audio as its echo reference. MicrophoneFeed sits between
 * the audio device and the engine: RecordedDataIsAvailable processes a block and calls deliver on
 * the sources, while NeedMorePlayData fetches playout from the engine and hands it to
 * analyze_playout. Sources join in their constructor and leave in their destructor, and both steps
 * work out anew which processing is needed. processing_mutex_ may be taken while recording_mutex_
 * is held, never the other way round.
 */
#include "rtc/native/device_microphone_source.hpp"

#include <modules/audio_processing/include/audio_frame_proxies.h>
#include <rtc_base/logging.h>

#include <algorithm>
#include <cstring>

namespace livekit_ffi {

namespace {

// An option left unset counts as off.
bool wants(const absl::optional<bool>& option) { return option.value_or(false); }

// What the processing is asked for: each stage on while any source wants
// it.
cricket::AudioOptions requested(const std::vector<DeviceMicrophoneSource*>& sources) {
  cricket::AudioOptions merged;
  // All three are given a value up front; the dereferences below and in reconfigure_locked rely on
  // that. With no sources they stay false.
  merged.echo_cancellation = false;
  merged.noise_suppression = false;
  merged.auto_gain_control = false;
  // There is one processing for all sources, so if one asks for echo cancellation and another for
  // noise suppression, both get both.
  for (const auto* source : sources) {
    const auto options = source->options();
    merged.echo_cancellation = *merged.echo_cancellation || wants(options.echo_cancellation);
    merged.noise_suppression = *merged.noise_suppression || wants(options.noise_suppression);
    merged.auto_gain_control = *merged.auto_gain_control || wants(options.auto_gain_control);
  }
  return merged;
}

// The desktop settings the engine itself would apply for these options; the
// pipeline runs at 32 kHz at most, mono on both sides.
webrtc::AudioProcessing::Config processing_config(const cricket::AudioOptions& options) {
  webrtc::AudioProcessing::Config config;
  config.pipeline.maximum_internal_processing_rate = 32000;
  config.pipeline.multi_channel_render = false;
  config.pipeline.multi_channel_capture = false;
  config.echo_canceller.enabled = wants(options.echo_cancellation);
  config.echo_canceller.mobile_mode = false;
  config.noise_suppression.enabled = wants(options.noise_suppression);
  config.noise_suppression.level = webrtc::AudioProcessing::Config::NoiseSuppression::kHigh;
  config.gain_controller1.enabled = wants(options.auto_gain_control);
  config.gain_controller1.mode = webrtc::AudioProcessing::Config::GainController1::kAdaptiveAnalog;
  config.gain_controller1.analog_gain_controller.startup_min_volume = 0;
  config.gain_controller1.analog_gain_controller.clipped_level_min = 70;
  config.high_pass_filter.enabled = config.echo_canceller.enabled || config.noise_suppression.enabled ||
                                    config.gain_controller1.enabled;
  return config;
}

// The formats the platform device records and plays, so a new processing
// starts sized for them and its first blocks reinitialise nothing.
constexpr int kRecordingRate = 48000;
constexpr size_t kRecordingChannels = 1;
constexpr int kPlayoutRate = 48000;
constexpr size_t kPlayoutChannels = 2;

}  // namespace

// Waits for a playout call in progress, so the previous transport is no longer in use once this
// returns. Null makes playout silent.
void MicrophoneFeed::set_engine_transport(webrtc::AudioTransport* transport) {
  std::lock_guard lock(playout_mutex_);
  engine_transport_ = transport;
}

void MicrophoneFeed::add_source(DeviceMicrophoneSource* source) {
  std::lock_guard lock(recording_mutex_);
  sources_.push_back(source);
  reconfigure_locked();
}

// Waits for a recorded block being delivered; after the return the feed no longer calls the
// source, which may then be destroyed.
void MicrophoneFeed::remove_source(DeviceMicrophoneSource* source) {
  std::lock_guard lock(recording_mutex_);
  std::erase(sources_, source);
  reconfigure_locked();
}

// Hands out a counted reference, so the caller's processing stays alive even if reconfigure_locked
// swaps it out.
rtc::scoped_refptr<webrtc::AudioProcessing> MicrophoneFeed::audio_processing() const {
  std::lock_guard lock(processing_mutex_);
  return processing_;
}

// The caller holds recording_mutex_, which guards sources_ and applied_.
void MicrophoneFeed::reconfigure_locked() {
  const auto wanted = requested(sources_);
  // Unchanged needs keep the running processing and what it has adapted to so far; a second source
  // with the same options does not restart it.
  if (wanted == applied_) return;
  applied_ = wanted;
  // Stays null when no stage is wanted, and the swap below then turns processing off.
  rtc::scoped_refptr<webrtc::AudioProcessing> processing;
  if (*wanted.echo_cancellation || *wanted.noise_suppression || *wanted.auto_gain_control) {
    processing = webrtc::AudioProcessingBuilder().SetConfig(processing_config(wanted)).Create();
    if (!processing) {
      RTC_LOG(LS_ERROR) << "MicrophoneFeed: no audio processing could be made; the microphone goes on unprocessed";
    } else {
      const webrtc::StreamConfig recorded(kRecordingRate, kRecordingChannels);
      const webrtc::StreamConfig played(kPlayoutRate, kPlayoutChannels);
      // The order is capture input, capture output, playout input, playout output.
      if (const int error = processing->Initialize(webrtc::ProcessingConfig{{recorded, recorded, played, played}});
          error != 0)
        RTC_LOG(LS_WARNING) << "MicrophoneFeed: audio processing initialisation failed with error " << error;
    }
  }
  // Swapped under the lock, so no block is in the old one as it goes; it is
  // released after the lock.
  std::lock_guard lock(processing_mutex_);
  processing_.swap(processing);
}

int32_t MicrophoneFeed::RecordedDataIsAvailable(const void* audioSamples, size_t nSamples, size_t nBytesPerSample,
                                                size_t nChannels, uint32_t samplesPerSec, uint32_t totalDelayMS,
                                                int32_t /*clockDrift*/, uint32_t /*currentMicLevel*/, bool keyPressed,
                                                uint32_t& newMicLevel) {
  // Set before the checks, so the output has a value on each way out.
  newMicLevel = 0;
  // nBytesPerSample covers one sample of every channel: 2 for 16-bit mono, 4 for stereo. The size
  // check keeps the copy within the frame's fixed buffer.
  if (nChannels == 0 || nBytesPerSample != 2 * nChannels ||
      nSamples * nChannels > webrtc::AudioFrame::kMaxDataSizeSamples) {
    RTC_LOG(LS_WARNING) << "MicrophoneFeed: dropped a recorded block of " << nSamples << " frames x " << nChannels
                        << " channels, " << nBytesPerSample << " bytes a frame";
    return -1;
  }
  std::lock_guard lock(recording_mutex_);
  if (sources_.empty()) return 0;
  // Copies the block, because the processing works in place and the device's buffer is const.
  // frame_ is reused from block to block under recording_mutex_.
  frame_.UpdateFrame(0, static_cast<const int16_t*>(audioSamples), nSamples, static_cast<int>(samplesPerSec),
                     webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, nChannels);
  // The processing takes 10 ms blocks only; anything else goes on as it is.
  if (nSamples * 100 == samplesPerSec) {
    std::lock_guard processing_lock(processing_mutex_);
    if (processing_) {
      // The delay and the key state belong to this block and have to be set before it is
      // processed; echo cancellation uses the delay to line the recording up with the playout.
      processing_->set_stream_delay_ms(static_cast<int>(totalDelayMS));
      processing_->set_stream_key_pressed(keyPressed);
      // A failure is logged and the block is still delivered.
      if (const int error = webrtc::ProcessAudioFrame(processing_.get(), &frame_); error != 0)
        RTC_LOG(LS_WARNING) << "MicrophoneFeed: audio processing failed with error " << error;
    }
  }
  // recording_mutex_ is still held, so no source can leave the list or be destroyed during the
  // loop.
  for (auto* source : sources_) source->deliver(frame_);
  return 0;
}

int32_t MicrophoneFeed::NeedMorePlayData(size_t nSamples, size_t nBytesPerSample, size_t nChannels,
                                         uint32_t samplesPerSec, void* audioSamples, size_t& nSamplesOut,
                                         int64_t* elapsed_time_ms, int64_t* ntp_time_ms) {
  int32_t result = 0;
  {
    // Held for the fetch alone: the echo analysis below runs without it, so changing the transport
    // does not wait for the processing.
    std::lock_guard lock(playout_mutex_);
    if (engine_transport_) {
      result = engine_transport_->NeedMorePlayData(nSamples, nBytesPerSample, nChannels, samplesPerSec, audioSamples,
                                                   nSamplesOut, elapsed_time_ms, ntp_time_ms);
    } else {
      // nBytesPerSample already counts the channels, so frames times it is the whole buffer. The
      // times of -1 say that none is known.
      std::memset(audioSamples, 0, nSamples * nBytesPerSample);
      nSamplesOut = nSamples;
      if (elapsed_time_ms) *elapsed_time_ms = -1;
      if (ntp_time_ms) *ntp_time_ms = -1;
    }
  }
  // The echo reference is taken after a successful fetch of 16-bit audio, and the smaller of the
  // two counts keeps the analysis inside the buffer.
  if (result == 0 && nChannels > 0 && nBytesPerSample == 2 * nChannels)
    analyze_playout(static_cast<const int16_t*>(audioSamples), std::min(nSamplesOut, nSamples), nChannels,
                    samplesPerSec);
  return result;
}

void MicrophoneFeed::analyze_playout(const int16_t* samples, size_t frames, size_t channels, uint32_t rate) {
  // Frames in 10 ms: 480 at 48000 Hz. A rate below 100 gives 0, which must be caught before the
  // remainder is taken. A buffer of 960 stereo frames makes two passes, the second starting 480 *
  // 2 = 960 samples in.
  const size_t block = rate / 100;
  if (block == 0 || frames % block != 0) return;  // the processing takes 10 ms blocks only
  std::lock_guard lock(processing_mutex_);
  if (!processing_) return;
  const webrtc::StreamConfig config(static_cast<int>(rate), channels);
  // Receives the processed playout, which is not used: what is played stays as the engine made it.
  // Guarded by processing_mutex_, and kept between calls to spare allocations.
  render_scratch_.resize(block * channels);
  for (size_t at = 0; at < frames; at += block) {
    if (const int error = processing_->ProcessReverseStream(samples + at * channels, config, config,
                                                            render_scratch_.data());
        error != 0) {
      RTC_LOG(LS_WARNING) << "MicrophoneFeed: echo reference processing failed with error " << error;
      return;
    }
  }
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
  // Silence for the whole buffer: 480 stereo frames of 16 bits are 480 * 2 * 2 = 1920 bytes.
  std::memset(audio_data, 0, number_of_frames * number_of_channels * static_cast<size_t>(bits_per_sample / 8));
}

DeviceMicrophoneSource::DeviceMicrophoneSource(std::shared_ptr<MicrophoneFeed> feed, cricket::AudioOptions options)
    : feed_(std::move(feed)), options_(std::move(options)) {
  // Has to come after the members are set: the feed reads the options during this call, and a
  // block may arrive on the recording thread at once.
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
  // A sink added twice is listed once, so it gets each block once and a single RemoveSink is
  // enough.
  if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
}

// Waits for a block being delivered, so the sink is never called after.
void DeviceMicrophoneSource::RemoveSink(webrtc::AudioTrackSinkInterface* sink) {
  std::lock_guard lock(mutex_);
  std::erase(sinks_, sink);
}

// Runs under the feed's recording_mutex_ and holds mutex_ while the sinks are called, so a slow
// sink delays the other sinks and the sources after this one. 16 is the bits per sample, the frame
// count is per channel, and no capture timestamp is passed on.
void DeviceMicrophoneSource::deliver(const webrtc::AudioFrame& frame) {
  std::lock_guard lock(mutex_);
  for (auto* sink : sinks_)
    sink->OnData(frame.data(), 16, frame.sample_rate_hz_, frame.num_channels_, frame.samples_per_channel_,
                 absl::nullopt);
}

}  // namespace livekit_ffi
