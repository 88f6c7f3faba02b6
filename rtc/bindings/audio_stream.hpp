#pragma once
// The PCM of an audio track (remote or local) as a stream the core polls,
// at the sample rate and channel count the consumer chooses: the native
// sink passes matching blocks through and remixes and resamples the rest.
// Each 10 ms block becomes one owned AudioFrame in a ring of 10 frames that
// drops the oldest frame when full.

#include <cstdint>
#include <memory>
#include <optional>

#include "rtc/bindings/audio_frame_ring.hpp"
#include "rtc/bindings/audio_source.hpp"
#include "rtc/bindings/handle.hpp"
#include "rtc/bindings/media_stream_track.hpp"
#include "rtc/native/audio_track.hpp"

namespace tavix::rtc {

class NativeAudioStream {
 public:
  using Queue = FrameRing<AudioFrame>;
  static constexpr std::size_t kDefaultCapacity = 10;

  // Attaches a sink to `track`; audio flows from here on.
  NativeAudioStream(const RtcAudioTrack& track, int32_t sample_rate, int32_t num_channels,
                    std::size_t capacity = kDefaultCapacity);
  // Detaches the sink, ends the stream and drops every queued frame.
  ~NativeAudioStream();
  NativeAudioStream(const NativeAudioStream&) = delete;
  NativeAudioStream& operator=(const NativeAudioStream&) = delete;

  // The next frame; or none yet, with `waker` called once one arrives; or
  // ended. Consumer side, one task at a time.
  Queue::Poll poll(const Queue::Waker& waker) { return queue_->poll(waker); }
  std::optional<AudioFrame> try_next() { return queue_->try_pop(); }
  uint64_t dropped_frames() const { return queue_->dropped_frames(); }

 private:
  std::shared_ptr<Queue> queue_;  // shared with the sink's observer
  std::unique_ptr<livekit_ffi::AudioSinkList> sinks_;
};

}  // namespace tavix::rtc
