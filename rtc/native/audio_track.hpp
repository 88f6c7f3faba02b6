#pragma once
// Raw audio in both directions between the core and the engine.
//
// Outgoing: the core pushes interleaved 16-bit PCM into an AudioTrackSource.
// With a queue, the source keeps the samples and hands the engine one 10 ms
// block every 10 ms from its own task queue "AudioSourceCapture" (silence
// when fewer than a block are queued); the core is paced by a completion
// that fires once the queue is back at or below one queue length. Without a
// queue, every push goes to the sinks at once.
//
// Incoming: a NativeAudioSink attached to an audio track (remote or local)
// hands every block to the core's AudioSinkWrapper, converted to the rate
// and channel count the core asked for.
//
// Samples are signed 16-bit, interleaved by channel; frame counts are per
// channel.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "api/scoped_refptr.h"

namespace webrtc {
class AudioSourceInterface;
class AudioTrackSinkInterface;
}  // namespace webrtc

namespace livekit_ffi {

class PeerConnectionFactory;
class AudioTrack;

// The engine's audio processing switches for the source's track.
struct AudioSourceFlags {
  bool echo_cancellation = false;
  bool noise_suppression = false;
  bool auto_gain_control = false;
};

// The core's context of one push, handed back through the completion.
class AudioCaptureContext {
 public:
  virtual ~AudioCaptureContext() = default;
};
using AudioCaptureCompletion = void (*)(std::unique_ptr<AudioCaptureContext> context);

class AudioTrackSource {
 public:
  static constexpr const char* kTypeName = "AudioTrackSource";
  class InternalSource;

  // `queue_ms` 0: direct mode, no thread of its own.
  AudioTrackSource(AudioSourceFlags flags, int32_t sample_rate, int32_t channels, int32_t queue_ms);
  ~AudioTrackSource();

  // True when the samples were taken. Refused (false, nothing queued, the
  // completion not called): a format other than the source's; with a queue,
  // samples that do not fit in two queue lengths, or a push while an earlier
  // completion is still owed. With a queue the completion runs once the
  // queue has drained to one queue length: at once on this thread, or later
  // on "AudioSourceCapture". It runs under the source's lock and must not
  // call back into this source. Without a queue the completion is never
  // called.
  bool capture_frame(std::span<const int16_t> samples, uint32_t sample_rate, uint32_t channels,
                     std::size_t frames_per_channel, std::unique_ptr<AudioCaptureContext> context,
                     AudioCaptureCompletion completion);
  // Empties the queue; a pending completion fires on the next delivery.
  void clear_buffer();

  int32_t sample_rate() const;
  int32_t channels() const;
  // (queue_ms / 10) * block samples; 0 in direct mode.
  int32_t queue_limit_samples() const;
  std::size_t queued_samples() const;

  InternalSource* internal_source() const { return source_.get(); }
  // The engine's view of the source (sinks attach here).
  webrtc::AudioSourceInterface* engine_source() const;

 private:
  rtc::scoped_refptr<InternalSource> source_;
};

std::shared_ptr<AudioTrackSource> create_audio_track_source(AudioSourceFlags flags, int32_t sample_rate,
                                                            int32_t channels, int32_t queue_ms);

// The factory's audio track with `label` as its id, over the source. Two
// calls with one label give two tracks.
std::shared_ptr<AudioTrack> create_audio_track(PeerConnectionFactory& factory, const std::string& label,
                                               const std::shared_ptr<AudioTrackSource>& source);

// The core's end of an audio sink. `on_data` arrives on the engine thread
// that delivers the block, with no lock of ours held; `samples` is valid
// only during the call.
class AudioSinkWrapper {
 public:
  virtual ~AudioSinkWrapper() = default;
  virtual void on_data(std::span<const int16_t> samples, int32_t sample_rate, uint32_t channels,
                       std::size_t frames_per_channel) = 0;
};

class NativeAudioSink {
 public:
  static constexpr const char* kTypeName = "NativeAudioSink";
  class Adapter;

  NativeAudioSink(std::unique_ptr<AudioSinkWrapper> observer, int32_t sample_rate, int32_t channels);
  ~NativeAudioSink();

  Adapter* adapter() const { return adapter_.get(); }
  webrtc::AudioTrackSinkInterface* engine_sink() const;

 private:
  std::unique_ptr<Adapter> adapter_;
};

std::shared_ptr<NativeAudioSink> create_native_audio_sink(std::unique_ptr<AudioSinkWrapper> observer,
                                                          int32_t sample_rate, int32_t channels);

// The sinks attached to one audio track, in order of attachment
// (duplicates allowed); the list keeps each sink alive while attached.
// Destroying the list detaches every sink first.
class AudioSinkList {
 public:
  explicit AudioSinkList(std::shared_ptr<AudioTrack> track);
  ~AudioSinkList();
  AudioSinkList(const AudioSinkList&) = delete;
  AudioSinkList& operator=(const AudioSinkList&) = delete;

  void add_sink(const std::shared_ptr<NativeAudioSink>& sink);
  // Detaches the sink from the engine track (listed or not) and erases
  // every entry holding it.
  void remove_sink(const std::shared_ptr<NativeAudioSink>& sink);
  std::size_t size() const;

 private:
  std::shared_ptr<AudioTrack> track_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<NativeAudioSink>> sinks_;  // guarded by mutex_
};

}  // namespace livekit_ffi
