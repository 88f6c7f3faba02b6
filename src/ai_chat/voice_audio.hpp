#pragma once
// The assistant's own sound on this machine, apart from the meeting's
// microphone and speakers: the push-to-talk capture on the sound server's
// default capture device, turned block by block into the model's 16 kHz
// mono PCM, and the local playout of the model's 24 kHz voice on the
// default playback device, which starts only once 2,880 samples have
// gathered and waits again each time it runs dry.
//
// Both streams are opened on the empty device id, so they follow the
// default device when it changes; their format is the default device's own.
// The sound server's streams move 16-bit PCM; the samples are floats from
// the device's boundary on.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai_chat/audio_convert.hpp"

namespace tavix::platform::pulse_audio {
class Connection;
class Stream;
}  // namespace tavix::platform::pulse_audio

namespace tavix::ai_chat::audio {

inline constexpr std::uint32_t kModelInputRate = 16000;
inline constexpr std::uint32_t kModelVoiceRate = 24000;
// 60 ms at 48 kHz.
inline constexpr std::size_t kPrimeSamples = 2880;

// One device block of interleaved float samples to the model's format.
class CaptureConverter {
 public:
  CaptureConverter(std::uint32_t device_rate, std::uint16_t channels);
  // Empty when the block gave no sample.
  std::string convert(const std::vector<float>& interleaved);

 private:
  std::uint16_t channels_;
  LinearResampler resampler_;
};

// The playout's queue at the device's rate, shared by the session's thread
// and the device's.
class PlayoutQueue {
 public:
  explicit PlayoutQueue(std::atomic<bool>* audible = nullptr) : audible_(audible) {}
  void push(const std::vector<float>& samples);
  // One device buffer: each frame gets the next queued sample on every
  // channel, or silence while unprimed.
  void fill(std::span<float> interleaved, std::uint32_t channels);
  void clear();
  bool primed() const { return primed_.load(); }
  std::size_t size();

 private:
  std::mutex mutex_;
  std::deque<float> samples_;
  std::atomic<bool> primed_{false};
  std::atomic<bool>* audible_;
};

// The facility's default device, as the server reports it; shared by both
// streams and made again after the server went away.
class SoundServer {
 public:
  SoundServer();
  ~SoundServer();
  // Null when no server answers.
  platform::pulse_audio::Connection* connection();

 private:
  std::unique_ptr<platform::pulse_audio::Connection> connection_;
};

using ForwardChunk = std::function<void(std::string_view pcm16k)>;

class PushToTalkCapture {
 public:
  explicit PushToTalkCapture(ForwardChunk forward);
  ~PushToTalkCapture();
  // Opens the capture unless one is open.
  void open();
  void close();
  bool is_open();

 private:
  ForwardChunk forward_;
  std::mutex mutex_;  // held while the device opens or the stream goes
  SoundServer server_;
  std::unique_ptr<platform::pulse_audio::Stream> stream_;
};

class LocalVoicePlayout {
 public:
  LocalVoicePlayout();
  ~LocalVoicePlayout();
  // One chunk of the model's voice; the first after a stop opens the device.
  void play(std::string_view pcm24k);
  // Silences at once: the queue emptied and the stream closed.
  void stop();
  bool audible() const { return audible_.load(); }
  bool is_open();

 private:
  struct Open;
  std::mutex mutex_;  // the slot; may be held while the queue's is taken
  SoundServer server_;
  std::unique_ptr<Open> open_;
  std::atomic<bool> audible_{false};
};

// The process's two: the capture hands its chunks to the session slot.
PushToTalkCapture& microphone();
LocalVoicePlayout& playout();
inline void open_microphone() { microphone().open(); }
inline void close_microphone() { microphone().close(); }
inline void play_locally(std::string_view pcm24k) { playout().play(pcm24k); }
inline void stop_local_playout() { playout().stop(); }
inline bool local_voice_audible() { return playout().audible(); }

}  // namespace tavix::ai_chat::audio
