/*
 * Carries the assistant's voice into the room through one spawned task per voice, which publishes
 * the track and then pumps chunks into its audio source. start builds the shared Voice, enqueue
 * stamps chunks with the current epoch and queues them, and the pump drops those whose epoch has
 * passed. interrupt only advances the epoch and empties the source, while stop also ends the pump
 * and sees to the unpublishing. The output's mutex guards which voice is current; the voice's own
 * mutex settles the race between stopping and publishing.
 */
#include "ai_chat/voice_track.hpp"

#include "base/channel.hpp"
#include "logging/log.hpp"
#include "rtc/bindings/audio_source.hpp"
#include "rtc/bindings/peer_connection_factory.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"

namespace tavix::ai_chat::voice {

namespace {

constexpr const char* kTarget = "desktop_lib::ai_chat::voice";

// The epoch is the one current at enqueue. A chunk stamped 3 is skipped by the pump once an
// interruption has moved the voice to 4.
struct VoiceChunk {
  std::uint64_t epoch = 0;
  std::vector<std::int16_t> samples;
};

}  // namespace

// Owned jointly by the output's slot and the publishing task, so it outlives a stop until that
// task has finished. start fills room and track before the task is spawned, which dereferences
// both unchecked.
struct VoiceOutput::Voice {
  std::uint32_t window_id = 0;
  std::string name;
  std::optional<room::Room> room;
  std::optional<room::LocalTrack> track;
  std::shared_ptr<rtc::NativeAudioSource> source;
  std::shared_ptr<BoundedChannel<VoiceChunk>> chunks;
  std::atomic<std::uint64_t> epoch{0};
  std::mutex mutex;
  bool stopped = false;            // guarded by `mutex`
  std::optional<std::string> sid;  // once the server has the track; guarded by `mutex`
};

namespace {

// Parameters are taken by value because the coroutine outlives its caller's locals across the
// suspension.
Task<void> unpublish(room::Room room, std::string sid, std::string name) {
  auto removed = co_await room.local_participant().unpublish_track(sid);
  if (removed) TAVIX_INFO(kTarget, "ai_chat: unpublished the assistant's voice ('{}')", name);
  else TAVIX_DEBUG(kTarget, "ai_chat: unpublishing '{}' failed: {}", name, removed.error().display());
}

Task<void> publish(std::shared_ptr<VoiceOutput::Voice> v) {
  room::TrackPublishOptions options;
  options.source = room::TrackSource::ScreenShareAudio;
  options.dtx = false;
  options.red = false;
  auto published = co_await v->room->local_participant().publish_track(*v->track, options);
  if (!published) {
    TAVIX_WARN(kTarget, "ai_chat: could not publish the assistant's voice: {}", published.error().display());
    v->chunks->close();
    co_return;
  }
  const std::string sid = published->sid();
  bool stopped = false;
  {
    // With the stop's check under the same lock: exactly one of the two
    // removes the publication.
    std::lock_guard lock(v->mutex);
    v->sid = sid;
    stopped = v->stopped;
  }
  if (stopped) {
    // Stopped while the server was still answering: nobody else knows the
    // sid, so the publication goes here.
    co_await unpublish(*v->room, sid, v->name);
    co_return;
  }
  TAVIX_INFO(kTarget, "ai_chat: publishing the assistant's voice as '{}'", v->name);
  for (;;) {
    auto chunk = co_await v->chunks->receive();
    if (!chunk) break;
    if (chunk->epoch != v->epoch.load()) continue;
    rtc::AudioFrame frame;
    frame.sample_rate = kVoiceRate;
    frame.num_channels = 1;
    // The count is read before the samples are moved out on the next line. At 24 kHz, 480 samples
    // make 20 ms.
    frame.samples_per_channel = static_cast<std::uint32_t>(chunk->samples.size());
    frame.data = std::move(chunk->samples);
    auto captured = co_await v->source->capture_frame(frame);
    if (!captured) TAVIX_DEBUG(kTarget, "ai_chat: assistant voice capture_frame failed: {}", captured.error().message);
  }
  TAVIX_DEBUG(kTarget, "ai_chat: assistant voice pump for '{}' exited", v->name);
}

}  // namespace

std::string track_name(std::uint32_t window_id) { return "tavix-ai-window-" + std::to_string(window_id); }

// The casts to unsigned stop a byte such as 0xFF from sign-extending into the high half. Bytes 34
// 12 give 0x1234, and five bytes give two samples.
std::vector<std::int16_t> pcm16_samples(std::string_view pcm) {
  std::vector<std::int16_t> out(pcm.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[2 * i]) |
                                       (static_cast<std::uint8_t>(pcm[2 * i + 1]) << 8));
  return out;
}

VoiceOutput::VoiceOutput(Runtime* runtime, RoomLookup room) : runtime_(runtime), room_(std::move(room)) {}

VoiceOutput::~VoiceOutput() = default;

std::optional<std::uint32_t> VoiceOutput::window() {
  std::lock_guard lock(mutex_);
  if (!voice_) return std::nullopt;
  return voice_->window_id;
}

void VoiceOutput::start(std::uint32_t window_id) {
  if (window() == window_id) return;
  stop();
  auto room = room_ ? room_() : std::nullopt;
  auto engine = rtc_engine::LkRuntime::get();
  if (!room || !engine) {
    TAVIX_INFO(kTarget, "ai_chat: no room -- the assistant's voice stays on this machine");
    return;
  }
  auto v = std::make_shared<Voice>();
  v->window_id = window_id;
  v->name = track_name(window_id);
  v->room = room;
  v->source = std::make_shared<rtc::NativeAudioSource>(rtc::AudioSourceOptions{}, kVoiceRate, 1, kSourceQueueMs);
  v->track = room::LocalTrack::audio(
      v->name,
      rtc::create_audio_track(engine->factory(), rtc::PeerConnectionFactory::create_random_uuid(), *v->source));
  v->chunks = std::make_shared<BoundedChannel<VoiceChunk>>(runtime_->executor(), kChunkQueue);
  // The task gets its own reference before the slot takes over this one. Chunks that arrive while
  // the server is still answering wait in the channel.
  runtime_->spawn("ai-chat voice", publish(v));
  std::lock_guard lock(mutex_);
  voice_ = std::move(v);
}

void VoiceOutput::enqueue(std::string_view pcm24k) {
  auto samples = pcm16_samples(pcm24k);
  if (samples.empty()) return;
  std::shared_ptr<Voice> v;
  {
    std::lock_guard lock(mutex_);
    v = voice_;
  }
  if (!v) return;
  // Never waits: when 512 chunks are already queued, the new one is dropped and the older ones
  // stay.
  if (!v->chunks->try_send({v->epoch.load(), std::move(samples)}))
    TAVIX_DEBUG(kTarget, "ai_chat: assistant voice queue full -- dropped a chunk");
}

void VoiceOutput::interrupt() {
  std::lock_guard lock(mutex_);
  if (!voice_) return;
  // Two places hold voice: the epoch outdates what waits in the channel, and clearing the buffer
  // discards what the source already took. The track stays published, and later chunks carry the
  // new epoch.
  voice_->epoch.fetch_add(1);
  voice_->source->clear_buffer();
}

void VoiceOutput::stop() {
  std::shared_ptr<Voice> v;
  {
    std::lock_guard lock(mutex_);
    v = std::exchange(voice_, nullptr);
  }
  if (!v) return;
  // Advanced before the channel closes, so a leftover chunk the pump still receives counts as
  // stale.
  v->epoch.fetch_add(1);
  v->source->clear_buffer();
  v->chunks->close();
  std::optional<std::string> sid;
  {
    // If the task stored its sid first, it is found here and removed below; if not, the task will
    // see stopped. A failed publication leaves no sid and nothing to remove.
    std::lock_guard lock(v->mutex);
    v->stopped = true;
    sid = v->sid;
  }
  // Without a sid the publication is still under way; its task removes it.
  if (sid) runtime_->spawn("ai-chat voice unpublish", unpublish(*v->room, *sid, v->name));
}

}  // namespace tavix::ai_chat::voice
