#pragma once
// Local audio the core produces (microphone path, window and system audio,
// the assistant's voice) pushed into the engine.
//
// Queued mode (queue length > 0): a frame of any length is offered to the
// native source in chunks of at most one queue length, each awaited until
// the native 10 ms delivery has drained the queue back to one queue length;
// the caller is paced by the awaits. Direct mode (queue length 0): every
// frame must be exactly 10 ms and goes to the engine at once.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "rtc/bindings/handle.hpp"
#include "rtc/bindings/media_stream_track.hpp"
#include "rtc/bindings/rtc_error.hpp"
#include "rtc/native/audio_track.hpp"

namespace tavix::rtc {

class PeerConnectionFactory;

struct AudioSourceOptions {
  bool echo_cancellation = false;
  bool noise_suppression = false;
  bool auto_gain_control = false;
};

// One block of interleaved signed 16-bit PCM.
struct AudioFrame {
  std::vector<int16_t> data;
  uint32_t sample_rate = 0;
  uint32_t num_channels = 0;
  uint32_t samples_per_channel = 0;

  // num_channels x samples_per_channel zeroed samples.
  static AudioFrame silent(uint32_t sample_rate, uint32_t num_channels, uint32_t samples_per_channel);
};

class NativeAudioSource {
 public:
  // Fatal: a queue length that is not a multiple of 10 ms ("queue_size_ms
  // must be a multiple of 10"), a value above the signed 32-bit range, no
  // channels in queued mode.
  NativeAudioSource(const AudioSourceOptions& options, uint32_t sample_rate, uint32_t num_channels,
                    uint32_t queue_size_ms);

  // Completes once every sample is with the native source; errors are
  // InvalidState: "sample_rate and num_channels don't match", "failed to
  // capture frame", "frame.data length not divisible by channel count",
  // "direct capture requires 10ms frames: got N frames, expected M",
  // "failed to capture frame without buffering". `frame` must stay alive
  // until the task completes. One capture at a time per source.
  Task<tavix::expected<void, RtcError>> capture_frame(const AudioFrame& frame) const;
  // Drops every sample still queued in the native source.
  void clear_buffer() const;

  uint32_t sample_rate() const { return sample_rate_; }
  uint32_t num_channels() const { return num_channels_; }
  // sample rate x channels x queue ms / 1000; 0 in direct mode.
  uint32_t queue_size_samples() const { return queue_size_samples_; }

  const SharedHandle<livekit_ffi::AudioTrackSource>& handle() const { return handle_; }

 private:
  SharedHandle<livekit_ffi::AudioTrackSource> handle_;
  uint32_t sample_rate_ = 0;
  uint32_t num_channels_ = 0;
  uint32_t queue_size_samples_ = 0;
};

// The factory's audio track over `source`, with `label` as its id.
RtcAudioTrack create_audio_track(const PeerConnectionFactory& factory, const std::string& label,
                                 const NativeAudioSource& source);

}  // namespace tavix::rtc
