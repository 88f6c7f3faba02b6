/*
 * Carries 16-bit PCM between the application and the WebRTC engine, in both directions. A push
 * into AudioTrackSource goes to a reference-counted InternalSource, which either hands it to the
 * engine's sinks on the caller's thread or queues it for a task that sends one 10 ms block per
 * tick. One mutex covers the queue, the sink list and the pending completion, and stays held while
 * sinks and completions run. For listening, an Adapter receives the engine's blocks, converts them
 * where the format differs and passes them to an observer. AudioSinkList attaches such adapters to
 * a track and keeps them alive while the engine holds their raw pointers.
 */
#include "rtc/native/audio_track.hpp"

#include <api/audio/audio_frame.h>
#include <api/audio_options.h>
#include <api/make_ref_counted.h>
#include <api/media_stream_interface.h>
#include <api/peer_connection_interface.h>
#include <api/task_queue/task_queue_base.h>
#include <api/task_queue/task_queue_factory.h>
#include <api/units/time_delta.h>
#include <audio/remix_resample.h>
#include <common_audio/resampler/include/push_resampler.h>
#include <pc/local_audio_source.h>
#include <rtc_base/logging.h>
#include <rtc_base/task_utils/repeating_task.h>
#include <system_wrappers/include/clock.h>

#include <algorithm>

#include "base/check.hpp"
#include "rtc/native/audio_device.hpp"
#include "rtc/native/media_stream.hpp"
#include "rtc/native/peer_connection_factory.hpp"
#include "rtc/native/webrtc.hpp"

namespace livekit_ffi {

// ---- the engine half of a source ----

class AudioTrackSource::InternalSource : public webrtc::LocalAudioSource {
 public:
  // A queue_ms of zero or less selects direct mode: no queue, no task, and a reported limit of 0.
  // Otherwise sizes are counted in samples over all channels: 48000 Hz stereo gives a block of 480
  // * 2 = 960, and a queue_ms of 100 gives a limit of 10 * 960 = 9600.
  InternalSource(AudioSourceFlags flags, int32_t sample_rate, int32_t channels, int32_t queue_ms)
      : sample_rate_(sample_rate), channels_(channels), block_samples_((sample_rate / 100) * channels) {
    options_.echo_cancellation = flags.echo_cancellation;
    options_.noise_suppression = flags.noise_suppression;
    options_.auto_gain_control = flags.auto_gain_control;
    if (queue_ms <= 0) return;
    silence_.assign(static_cast<std::size_t>(block_samples_), 0);
    // The division comes first, so the limit is a whole number of 10 ms blocks: 25 ms counts as
    // two.
    queue_limit_samples_ = (queue_ms / 10) * block_samples_;
    refill_threshold_samples_ = queue_limit_samples_;
    // Twice the limit is the most capture_frame lets in, so later inserts do not reallocate.
    queue_.reserve(static_cast<std::size_t>(queue_limit_samples_) * 2);
    delivery_queue_ = audio_task_queue_factory().CreateTaskQueue("AudioSourceCapture",
                                                                 webrtc::TaskQueueFactory::Priority::NORMAL);
    // Started last, because the first run may begin on the queue's thread before this constructor
    // returns, and it reads the silence block and the threshold set above.
    delivery_task_ = webrtc::RepeatingTaskHandle::Start(
        delivery_queue_.get(),
        [this, block = static_cast<std::size_t>(block_samples_)] {
          deliver(block);
          return webrtc::TimeDelta::Micros(10000);
        },
        webrtc::TaskQueueBase::DelayPrecision::kHigh, webrtc::Clock::GetRealTimeClock());
  }

  ~InternalSource() override {
    // Deleting the queue ends the delivery task (it runs on that queue and
    // never again once the queue is gone); the arrays it reads stay until
    // then because members are destroyed after this body.
    delivery_task_ = webrtc::RepeatingTaskHandle();
    // The reset has to be explicit: members are destroyed in reverse order of declaration, so
    // silence_ and queue_ would otherwise go before the task queue that reads them.
    delivery_queue_.reset();
  }

  void AddSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex_);
    sinks_.push_back(sink);
  }

  // Blocks are handed out under the same mutex, so once this returns no OnData call from this
  // source is still running on the sink. For the same reason a sink must not add or remove sinks
  // from within OnData.
  void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex_);
    std::erase(sinks_, sink);
  }

  const cricket::AudioOptions options() const override {
    std::lock_guard lock(mutex_);
    return options_;
  }

  // Returns false, without calling the completion, if the format differs, the samples do not fit
  // whole, or an earlier completion is still pending; the context is then destroyed with the
  // parameter. In queued mode the completion is the back-pressure signal: it runs at once while
  // the queue is at or below the threshold, and otherwise waits for deliver to drain it. It runs
  // under mutex_, so it must not call back into this source.
  bool capture_frame(std::span<const int16_t> samples, uint32_t sample_rate, uint32_t channels,
                     std::size_t frames_per_channel, std::unique_ptr<AudioCaptureContext> context,
                     AudioCaptureCompletion completion) {
    std::lock_guard lock(mutex_);
    // Samples of another format would leave the queue labelled with ours:
    // pitch-shifted or channel-scrambled noise at the far end.
    if (sample_rate != static_cast<uint32_t>(sample_rate_) || channels != static_cast<uint32_t>(channels_)) {
      return false;
    }
    if (!delivery_queue_) {
      // In direct mode the caller sets both pace and block size, as nothing is cut into 10 ms
      // pieces here. The completion is not called on this path.
      for (auto* sink : sinks_) {
        sink->OnData(samples.data(), 16, static_cast<int>(sample_rate), channels, frames_per_channel);
      }
      return true;
    }
    const std::size_t limit = static_cast<std::size_t>(queue_limit_samples_) +
                              static_cast<std::size_t>(refill_threshold_samples_);
    // Cannot wrap below zero, since a push is accepted only if it keeps the queue within the
    // limit.
    const std::size_t free_room = limit - queue_.size();
    if (samples.size() > free_room) return false;
    if (pending_completion_) return false;
    queue_.insert(queue_.end(), samples.begin(), samples.end());
    if (queue_.size() <= static_cast<std::size_t>(refill_threshold_samples_)) {
      if (completion) completion(std::move(context));
    } else {
      // With 48000 Hz mono and a 100 ms queue the threshold is 4800. Pushing 6000 samples into an
      // empty queue parks the completion here; ticks leave 5520, 5040, then 4560, and the third
      // one calls it.
      pending_context_ = std::move(context);
      pending_completion_ = completion;
      // A push without a completion function still owes nothing to anyone;
      // it must not block later pushes.
      if (!pending_completion_) pending_context_.reset();
    }
    return true;
  }

  // Leaves a pending completion in place. The next tick finds the queue below the threshold and
  // calls it; until then, further pushes are refused.
  void clear_buffer() {
    std::lock_guard lock(mutex_);
    queue_.clear();
  }

  // Read without the lock, as the format is const after construction.
  int32_t sample_rate() const { return sample_rate_; }
  int32_t channels() const { return channels_; }
  // This is the refill threshold, not the hard cap: queued_samples can reach twice this value.
  int32_t queue_limit_samples() const { return queue_limit_samples_; }
  std::size_t queued_samples() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  // "AudioSourceCapture", every 10 ms.
  void deliver(std::size_t block) {
    std::lock_guard lock(mutex_);
    const std::size_t frames = block / static_cast<std::size_t>(channels_);
    // A partial block stays queued until the rest arrives, and silence goes out meanwhile to keep
    // the sinks on a steady 10 ms beat. With a block of 480 and 300 queued, silence is sent; after
    // a push of 480 more, one block goes out and 300 remain.
    if (queue_.size() < block) {
      for (auto* sink : sinks_) sink->OnData(silence_.data(), 16, sample_rate_, channels_, frames);
    } else {
      for (auto* sink : sinks_) sink->OnData(queue_.data(), 16, sample_rate_, channels_, frames);
      // Shifts the remainder to the front; the forward move is valid on overlapping ranges because
      // the destination lies before the source. The resize keeps the capacity.
      std::move(queue_.begin() + static_cast<std::ptrdiff_t>(block), queue_.end(), queue_.begin());
      queue_.resize(queue_.size() - block);
    }
    if (pending_completion_ && queue_.size() <= static_cast<std::size_t>(refill_threshold_samples_)) {
      auto completion = pending_completion_;
      // Cleared so that each accepted push is completed at most once and the next push is let in.
      pending_completion_ = nullptr;
      completion(std::move(pending_context_));
    }
  }

  mutable std::mutex mutex_;
  // Null in direct mode, which is how capture_frame tells the two modes apart.
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> delivery_queue_;
  webrtc::RepeatingTaskHandle delivery_task_;
  std::vector<webrtc::AudioTrackSinkInterface*> sinks_;   // guarded by mutex_; not owned
  std::vector<int16_t> queue_;                            // guarded by mutex_
  std::unique_ptr<AudioCaptureContext> pending_context_;  // guarded by mutex_
  AudioCaptureCompletion pending_completion_ = nullptr;   // guarded by mutex_
  std::vector<int16_t> silence_;
  const int32_t sample_rate_;
  const int32_t channels_;
  const int32_t block_samples_;
  int32_t queue_limit_samples_ = 0;
  int32_t refill_threshold_samples_ = 0;
  cricket::AudioOptions options_;  // guarded by mutex_
};

// Tracks made from the engine object hold their own references to it, so it and its delivery task
// can outlive this wrapper.
AudioTrackSource::AudioTrackSource(AudioSourceFlags flags, int32_t sample_rate, int32_t channels, int32_t queue_ms)
    : source_(rtc::make_ref_counted<InternalSource>(flags, sample_rate, channels, queue_ms)) {
  RTC_LOG(LS_VERBOSE) << "AudioTrackSource::AudioTrackSource()";
}

AudioTrackSource::~AudioTrackSource() { RTC_LOG(LS_VERBOSE) << "AudioTrackSource::~AudioTrackSource()"; }

bool AudioTrackSource::capture_frame(std::span<const int16_t> samples, uint32_t sample_rate, uint32_t channels,
                                     std::size_t frames_per_channel, std::unique_ptr<AudioCaptureContext> context,
                                     AudioCaptureCompletion completion) {
  return source_->capture_frame(samples, sample_rate, channels, frames_per_channel, std::move(context), completion);
}

void AudioTrackSource::clear_buffer() { source_->clear_buffer(); }
// Borrowed pointer: a caller that keeps it must take its own reference.
webrtc::AudioSourceInterface* AudioTrackSource::engine_source() const { return source_.get(); }
int32_t AudioTrackSource::sample_rate() const { return source_->sample_rate(); }
int32_t AudioTrackSource::channels() const { return source_->channels(); }
int32_t AudioTrackSource::queue_limit_samples() const { return source_->queue_limit_samples(); }
std::size_t AudioTrackSource::queued_samples() const { return source_->queued_samples(); }

std::shared_ptr<AudioTrackSource> create_audio_track_source(AudioSourceFlags flags, int32_t sample_rate,
                                                            int32_t channels, int32_t queue_ms) {
  return std::make_shared<AudioTrackSource>(flags, sample_rate, channels, queue_ms);
}

std::shared_ptr<AudioTrack> create_audio_track(PeerConnectionFactory& factory, const std::string& label,
                                               const std::shared_ptr<AudioTrackSource>& source) {
  auto track = factory.engine_factory()->CreateAudioTrack(label, source->engine_source());
  return factory.runtime()->wrap_audio_track(std::move(track));
}

// ---- sinks ----

class NativeAudioSink::Adapter : public webrtc::AudioTrackSinkInterface {
 public:
  Adapter(std::unique_ptr<AudioSinkWrapper> observer, int32_t sample_rate, int32_t channels)
      : observer_(std::move(observer)), sample_rate_(sample_rate), channels_(channels) {
    frame_.sample_rate_hz_ = sample_rate;
    frame_.num_channels_ = static_cast<std::size_t>(channels);
    frame_.samples_per_channel_ = static_cast<std::size_t>(sample_rate / 100);
  }

  // The observer gets spans over the engine's buffer or over frame_, so it must copy whatever it
  // needs after on_data returns.
  void OnData(const void* audio_data, int bits_per_sample, int sample_rate, size_t number_of_channels,
              size_t number_of_frames) override {
    TAVIX_CHECK(16 == bits_per_sample);
    const auto* data = static_cast<const int16_t*>(audio_data);
    if (number_of_frames == 0 || data == nullptr) {
      // An empty block is reported in the incoming format, not the requested one.
      observer_->on_data({}, sample_rate, static_cast<uint32_t>(number_of_channels), 0);
      return;
    }
    if (sample_rate == sample_rate_ && number_of_channels == static_cast<std::size_t>(channels_)) {
      observer_->on_data(std::span(data, number_of_channels * number_of_frames), sample_rate,
                         static_cast<uint32_t>(number_of_channels), number_of_frames);
      return;
    }
    // RemixAndResample reads the target format from the frame and may change the frame's fields as
    // it works, so they are set again for each block. For example, 480 stereo frames at 48000 Hz
    // become 160 mono samples at 16000 Hz.
    frame_.sample_rate_hz_ = sample_rate_;
    frame_.num_channels_ = static_cast<std::size_t>(channels_);
    webrtc::voe::RemixAndResample(data, number_of_frames, number_of_channels, sample_rate, &resampler_, &frame_);
    observer_->on_data(std::span(frame_.data(), frame_.num_channels_ * frame_.samples_per_channel_),
                       frame_.sample_rate_hz_, static_cast<uint32_t>(frame_.num_channels_),
                       frame_.samples_per_channel_);
  }

 private:
  std::unique_ptr<AudioSinkWrapper> observer_;
  const int32_t sample_rate_;
  const int32_t channels_;
  webrtc::AudioFrame frame_;                  // touched only from OnData
  webrtc::PushResampler<int16_t> resampler_;  // touched only from OnData
};

NativeAudioSink::NativeAudioSink(std::unique_ptr<AudioSinkWrapper> observer, int32_t sample_rate, int32_t channels)
    : adapter_(std::make_unique<Adapter>(std::move(observer), sample_rate, channels)) {}
NativeAudioSink::~NativeAudioSink() = default;
webrtc::AudioTrackSinkInterface* NativeAudioSink::engine_sink() const { return adapter_.get(); }

std::shared_ptr<NativeAudioSink> create_native_audio_sink(std::unique_ptr<AudioSinkWrapper> observer,
                                                          int32_t sample_rate, int32_t channels) {
  // OnData calls the observer without testing it, so null is ruled out here.
  TAVIX_CHECK(observer != nullptr);
  return std::make_shared<NativeAudioSink>(std::move(observer), sample_rate, channels);
}

namespace {

webrtc::AudioTrackInterface* engine_audio_track(const AudioTrack& track) {
  // An unchecked downcast, valid only while the wrapped engine track is an audio track.
  return static_cast<webrtc::AudioTrackInterface*>(track.engine_track());
}

}  // namespace

AudioSinkList::AudioSinkList(std::shared_ptr<AudioTrack> track) : track_(std::move(track)) {
  TAVIX_CHECK(track_ != nullptr);
}

AudioSinkList::~AudioSinkList() {
  std::lock_guard lock(mutex_);
  // The engine holds only raw pointers to the adapters, so each one is detached before the list
  // drops its reference.
  for (auto& sink : sinks_) engine_audio_track(*track_)->RemoveSink(sink->adapter());
  sinks_.clear();
}

void AudioSinkList::add_sink(const std::shared_ptr<NativeAudioSink>& sink) {
  std::lock_guard lock(mutex_);
  engine_audio_track(*track_)->AddSink(sink->adapter());
  // This reference keeps the adapter alive for the track even if the caller lets go of the sink.
  sinks_.push_back(sink);
}

void AudioSinkList::remove_sink(const std::shared_ptr<NativeAudioSink>& sink) {
  std::lock_guard lock(mutex_);
  engine_audio_track(*track_)->RemoveSink(sink->adapter());
  // Detached first, then released; erase drops every entry for this sink, should it have been
  // added twice.
  std::erase(sinks_, sink);
}

std::size_t AudioSinkList::size() const {
  std::lock_guard lock(mutex_);
  return sinks_.size();
}

}  // namespace livekit_ffi
