/*
 * Moves sound between the sound server's 16-bit blocks and the model's PCM in both directions.
 * Captured blocks run through one converter per stream and straight on to the forward callback.
 * Model chunks are resampled in play, gathered in a PlayoutQueue and drawn out by the playback
 * stream's callback. Each direction keeps its own connection and stream behind its own mutex.
 * Streams open on demand, and a failed open leaves the slot empty, so the next call tries again.
 */
#include "ai_chat/voice_audio.hpp"

#include <algorithm>
#include <cmath>

#include "ai_chat/session.hpp"
#include "logging/log.hpp"
#include "platform/pulse_audio/pulse_audio.hpp"

namespace tavix::ai_chat::audio {

namespace {

constexpr const char* kTarget = "desktop_lib::ai_chat::audio";

std::vector<float> to_float(std::span<const int16_t> block) {
  std::vector<float> out(block.size());
  for (std::size_t i = 0; i < block.size(); ++i) out[i] = static_cast<float>(block[i]) / 32768.0f;
  return out;
}

// Clamping first keeps samples beyond 1.0 from leaving the 16-bit range. The scale is 32767, so
// 1.0 gives 32767 and -1.0 gives -32767.
int16_t to_pcm(float x) {
  const float clamped = std::clamp(x, -1.0f, 1.0f);
  return static_cast<int16_t>(std::lround(clamped * 32767.0f));
}

}  // namespace

// A channel count of 0 is taken as 1. The ratio is source rate over target rate: a 48000 Hz device
// gives 48000 / 16000 = 3.
CaptureConverter::CaptureConverter(std::uint32_t device_rate, std::uint16_t channels)
    : channels_(std::max<std::uint16_t>(channels, 1)),
      resampler_{static_cast<double>(device_rate) / kModelInputRate, 0.0} {}

std::string CaptureConverter::convert(const std::vector<float>& interleaved) {
  const auto resampled = resample(resampler_, channels_ > 1 ? downmix_to_mono(interleaved, channels_) : interleaved);
  if (resampled.empty()) return {};
  return f32_to_pcm16(resampled);
}

void PlayoutQueue::push(const std::vector<float>& samples) {
  std::lock_guard lock(mutex_);
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  // Pushes of 2000 and 2000 samples prime on the second, at 4000. The flag then stays up until
  // fill finds the queue drained.
  if (!primed_.load() && samples_.size() >= kPrimeSamples) {
    primed_.store(true);
    if (audible_) audible_->store(true);
  }
}

void PlayoutQueue::fill(std::span<float> interleaved, std::uint32_t channels) {
  std::lock_guard lock(mutex_);
  if (!primed_.load()) {
    std::fill(interleaved.begin(), interleaved.end(), 0.0f);
    return;
  }
  const std::size_t step = std::max<std::uint32_t>(channels, 1);
  for (std::size_t frame = 0; frame < interleaved.size(); frame += step) {
    float sample = 0.0f;
    if (!samples_.empty()) {
      sample = samples_.front();
      samples_.pop_front();
    }
    const std::size_t end = std::min(frame + step, interleaved.size());
    std::fill(interleaved.begin() + static_cast<std::ptrdiff_t>(frame),
              interleaved.begin() + static_cast<std::ptrdiff_t>(end), sample);
  }
  // With 100 samples queued and a stereo block of 512 floats, 100 frames carry voice, 156 are
  // silent, and playback then waits for a full prime again.
  if (samples_.empty()) {
    primed_.store(false);
    if (audible_) audible_->store(false);
  }
}

// Leaves primed_ alone: unless a push comes first, the next fill writes silence and lowers the
// flags itself.
void PlayoutQueue::clear() {
  std::lock_guard lock(mutex_);
  samples_.clear();
}

std::size_t PlayoutQueue::size() {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

SoundServer::SoundServer() = default;
SoundServer::~SoundServer() = default;

// Takes no lock of its own; callers hold theirs. Both call it only while they have no open stream,
// so replacing a dead connection never pulls it from under one. The pointer stays owned here.
platform::pulse_audio::Connection* SoundServer::connection() {
  if (connection_ && connection_->connected()) return connection_.get();
  connection_.reset();
  auto made = platform::pulse_audio::Connection::connect("Tavix assistant", std::chrono::seconds(2));
  if (!made) {
    TAVIX_DEBUG(kTarget, "ai_chat: no sound server: {}", made.error());
    return nullptr;
  }
  connection_ = std::move(*made);
  return connection_.get();
}

PushToTalkCapture::PushToTalkCapture(ForwardChunk forward) : forward_(std::move(forward)) {}

PushToTalkCapture::~PushToTalkCapture() { close(); }

void PushToTalkCapture::open() {
  std::lock_guard lock(mutex_);
  if (stream_) return;
  auto* connection = server_.connection();
  // A missing connection becomes a failed result, so the one check below covers it and connection
  // is non-null from there on.
  auto device = connection ? connection->default_capture_device() : Result<std::string>(fail("no sound server"));
  if (!device || device->empty()) {
    TAVIX_WARN(kTarget, "ai_chat: no input device -- push-to-talk cannot capture");
    return;
  }
  auto format = connection->default_device_format(platform::pulse_audio::AudioDirection::Recording);
  if (!format) {
    TAVIX_WARN(kTarget, "ai_chat: no default input config");
    return;
  }
  // The callback shares this converter and holds a copy of the forward function, so it does not
  // reach through the object. One converter per stream keeps the resampler's state from block to
  // block.
  auto converter = std::make_shared<CaptureConverter>(format->sample_rate,
                                                      static_cast<std::uint16_t>(format->channels));
  ForwardChunk forward = forward_;
  // "" follows the default capture device.
  auto stream = connection->open_capture("", *format, [converter, forward](std::span<const int16_t> block) {
    auto pcm = converter->convert(to_float(block));
    if (!pcm.empty() && forward) forward(pcm);
  });
  if (!stream) {
    TAVIX_WARN(kTarget, "ai_chat: could not open microphone: {}", stream.error());
    return;
  }
  stream_ = std::move(*stream);
  TAVIX_DEBUG(kTarget, "ai_chat: push-to-talk capture on {} ({} Hz, {} channels)", *device, format->sample_rate,
              format->channels);
}

void PushToTalkCapture::close() {
  std::lock_guard lock(mutex_);
  stream_.reset();
}

bool PushToTalkCapture::is_open() {
  std::lock_guard lock(mutex_);
  return stream_ != nullptr;
}

struct LocalVoicePlayout::Open {
  std::shared_ptr<PlayoutQueue> queue;
  LinearResampler resampler;
  std::unique_ptr<platform::pulse_audio::Stream> stream;
};

LocalVoicePlayout::LocalVoicePlayout() = default;
// The explicit stop closes the stream while audible_ still exists. Members go in reverse order,
// audible_ before open_, and the queue used by the stream's callback holds a pointer to that flag.
LocalVoicePlayout::~LocalVoicePlayout() { stop(); }

void LocalVoicePlayout::play(std::string_view pcm24k) {
  const auto samples = pcm16_to_f32(pcm24k);
  if (samples.empty()) return;
  std::shared_ptr<PlayoutQueue> queue;
  std::vector<float> resampled;
  {
    std::lock_guard lock(mutex_);
    if (!open_) {
      // Every failure here drops the chunk without a word; the next one
      // tries again.
      auto* connection = server_.connection();
      if (connection == nullptr) return;
      auto format = connection->default_device_format(platform::pulse_audio::AudioDirection::Playout);
      if (!format) return;
      auto made = std::make_unique<Open>();
      made->queue = std::make_shared<PlayoutQueue>(&audible_);
      made->resampler = {static_cast<double>(kModelVoiceRate) / format->sample_rate, 0.0};
      const std::uint32_t channels = format->channels;
      auto shared = made->queue;
      auto buffer = std::make_shared<std::vector<float>>();
      auto stream = connection->open_playback("", *format, [shared, channels, buffer](std::span<int16_t> block) {
        buffer->resize(block.size());
        shared->fill(*buffer, channels);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = to_pcm((*buffer)[i]);
      });
      if (!stream) return;
      made->stream = std::move(*stream);
      open_ = std::move(made);
    }
    resampled = resample(open_->resampler, samples);
    queue = open_->queue;
  }
  queue->push(resampled);
}

void LocalVoicePlayout::stop() {
  // Lowered before waiting for the lock, which play may be holding while it opens a device.
  audible_.store(false);
  std::unique_ptr<Open> closing;
  std::lock_guard lock(mutex_);
  if (!open_) return;
  open_->queue->clear();
  closing = std::move(open_);
  // The stream closes here, under the slot's lock, so no later chunk finds
  // it half gone.
  closing->stream.reset();
  // A push may have raised the flag between the first store and the lock.
  audible_.store(false);
}

bool LocalVoicePlayout::is_open() {
  std::lock_guard lock(mutex_);
  return open_ != nullptr;
}

PushToTalkCapture& microphone() {
  static PushToTalkCapture capture([](std::string_view pcm) { process_slot().forward_audio(pcm); });
  return capture;
}

LocalVoicePlayout& playout() {
  static LocalVoicePlayout p;
  return p;
}

}  // namespace tavix::ai_chat::audio
