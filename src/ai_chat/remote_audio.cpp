/*
 * Reads one participant's audio track, converts it to 16 kHz mono PCM and passes each chunk to a
 * callback. attach() looks the participant up in the room, picks a track and spawns a pump task;
 * stop_forwarding() ends the pump through a shared atomic flag. Each pump gets a flag of its own,
 * so stopping an old one cannot affect its successor. The mutex guards only the current identity
 * and flag, and is not held during room lookups or while audio is forwarded.
 */
#include "ai_chat/remote_audio.hpp"

#include <chrono>

#include "ai_chat/audio_convert.hpp"
#include "logging/log.hpp"
#include "rtc/bindings/audio_stream.hpp"

namespace tavix::ai_chat::remote_audio {

namespace {

constexpr const char* kTarget = "desktop_lib::ai_chat::remote_audio";
constexpr auto kPoll = std::chrono::milliseconds(5);
constexpr std::uint32_t kModelRate = 16000;

// Everything is taken by value because the coroutine outlives the attach() call that started it:
// it uses only its own copies and never touches the RemoteAudioForward.
Task<void> pump(std::string identity, room::RemoteTrack track, std::shared_ptr<std::atomic<bool>> stop,
                ForwardChunk forward) {
  // Kept in a local because `audio` is obtained from it and is used while the stream is set up.
  auto rtc_track = track.rtc_track();
  const auto* audio = rtc_track.audio();
  if (audio != nullptr) {
    rtc::NativeAudioStream stream(*audio, 48000, 1);
    std::optional<std::uint32_t> rate;
    audio::LinearResampler resampler;
    while (!stop->load()) {
      auto frame = stream.try_next();
      if (!frame) {
        // Polled, so the stop flag is seen well within 200 ms even on a
        // silent track.
        co_await sleep_for(kPoll);
        continue;
      }
      // Checked again because the flag may have been set while the frame was being fetched.
      if (stop->load()) break;
      if (frame->sample_rate == 0) continue;
      std::vector<float> samples(frame->data.size());
      // Scales 16-bit samples to the range from -1.0 up to just below 1.0: 16384 becomes 0.5 and
      // -32768 becomes -1.0.
      for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(frame->data[i]) / 32768.0f;
      if (frame->num_channels >= 2)
        samples = audio::downmix_to_mono(samples, static_cast<std::uint16_t>(frame->num_channels));
      // The first frame always enters here, as `rate` is still empty. At 48000 Hz the step is
      // 48000 / 16000 = 3.0 input samples for each output sample. The resampler is otherwise kept
      // from frame to frame and starts afresh only when the rate changes.
      if (rate != frame->sample_rate) {
        TAVIX_DEBUG(kTarget, "ai_chat: '{}' audio arriving at {}Hz -> {}Hz", identity, frame->sample_rate, kModelRate);
        rate = frame->sample_rate;
        resampler = {static_cast<double>(*rate) / kModelRate, 0.0};
      }
      const auto resampled = audio::resample(resampler, samples);
      if (resampled.empty()) continue;
      if (forward) forward(audio::f32_to_pcm16(resampled));
    }
  }
  TAVIX_DEBUG(kTarget, "ai_chat: remote audio pump for '{}' exited", identity);
}

}  // namespace

RemoteAudioForward::RemoteAudioForward(Runtime* runtime, RoomLookup room, ForwardChunk forward)
    : runtime_(runtime), room_(std::move(room)), forward_(std::move(forward)) {}

std::optional<std::string> RemoteAudioForward::forwarded_identity() {
  std::lock_guard lock(mutex_);
  return identity_;
}

std::optional<std::string> RemoteAudioForward::attach(const std::string& identity) {
  // With nothing attached the optional is empty and equals no identity, so the first attach goes
  // on.
  if (forwarded_identity() == identity) return std::nullopt;
  // Done before the lookups, so an attach that fails leaves nobody forwarded rather than the
  // previous speaker.
  stop_forwarding();
  auto room = room_ ? room_() : nullptr;
  if (!room) return std::string("not-in-room");
  const auto participants = room->remote_participants();
  auto it = participants.find(identity);
  if (it == participants.end()) return std::string("participant-unknown");
  std::optional<room::RemoteTrack> found;
  for (const auto& [sid, publication] : it->second.track_publications()) {
    // Another assistant's voice is never a speaker's voice.
    if (publication.name().starts_with("tavix-ai-")) continue;
    auto track = publication.track();
    if (!track || track->kind() != room::MediaKind::Audio) continue;
    found = std::move(track);
    break;
  }
  if (!found) return std::string("no-subscribed-audio-track");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  runtime_->spawn("ai-chat remote audio", pump(identity, std::move(*found), stop, forward_));
  {
    std::lock_guard lock(mutex_);
    identity_ = identity;
    stop_ = stop;
  }
  TAVIX_INFO(kTarget, "ai_chat: forwarding '{}' audio to the model", identity);
  return std::nullopt;
}

// Sets the flag without waiting for the pump, which leaves at its next check, so a chunk already
// being converted may still arrive. A second call finds no identity and does nothing.
void RemoteAudioForward::stop_forwarding() {
  std::optional<std::string> identity;
  std::shared_ptr<std::atomic<bool>> stop;
  {
    std::lock_guard lock(mutex_);
    identity = std::exchange(identity_, std::nullopt);
    stop = std::exchange(stop_, nullptr);
  }
  if (!identity) return;
  if (stop) stop->store(true);
  TAVIX_INFO(kTarget, "ai_chat: stopped forwarding '{}' audio", *identity);
}

}  // namespace tavix::ai_chat::remote_audio
