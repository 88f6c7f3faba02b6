/*
 * Opens the platform audio device for the microphone and for the speaker, picks the device each
 * side uses, and builds the records that later switching works on. Both sides try a preferred id
 * first and otherwise put the engine explicitly on the default choice. The microphone's result
 * travels as a PreparedMicrophone through publishing and then becomes a LiveMicrophone, so mute
 * state, active id and a refused device carry over. Environment switches are read at each call and
 * can replace the microphone with a generated tone, which a coroutine feeds to the track's source.
 */
#include "media/audio/audio_session.hpp"

#include <cstdlib>

#include "base/unicode.hpp"
#include "logging/log.hpp"
#include "media/audio/audio_devices.hpp"
#include "media/audio/internal.hpp"
#include "rtc/bindings/audio_device.hpp"
#include "rtc/bindings/audio_source.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"

namespace tavix::audio {

namespace {
// Text for the log line at publish only. The DTX and RED settings themselves are made in
// microphone_publish_options, so the two have to be changed together.
constexpr const char* kDescription = "Opus, DTX on, RED off, in-band FEC always-on";
constexpr uint32_t kToneRate = 48000;
// One frame is 480 / 48000 s = 10 ms, which has to match the tick in run_synthetic_tone_pump.
constexpr uint32_t kToneSamplesPerFrame = 480;
}  // namespace

namespace {
// A refusal is only logged: the callers carry on with the join and get no sign of it.
void put_engine_on(const room::PlatformAudio& platform, AudioDirection direction, const room::AudioDeviceInfo& device) {
  auto set = direction == AudioDirection::Recording ? platform.set_recording_device(device.id)
                                                    : platform.set_playout_device(device.id);
  if (!set)
    TAVIX_WARN(kLogTarget, "audio: could not put the {} on '{}': {}",
               direction == AudioDirection::Recording ? "microphone" : "playout", device.name, set.error().display());
}
}  // namespace

// ---- switches ---------------------------------------------------------------------------------------

bool env_flag(std::optional<std::string_view> value) {
  // Worked through: " OFF " is trimmed and lowered to "off" and gives false, while "00" or
  // "disabled" match no off word and give true.
  if (!value) return false;
  std::string text(trim_white_space(*value));
  if (text.empty()) return false;
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(text == "0" || text == "no" || text == "off" || text == "false");
}

std::optional<std::string> env_value(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  std::string value(raw);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

bool audio_disabled() {
  auto value = env_value("TAVIX_DISABLE_AUDIO");
  // The view points into `value`, so the string has to stay a named local until env_flag returns.
  return env_flag(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

// An absent variable compares unequal to "1". There is no trimming here, unlike env_flag, so
// "true" or " 1" leaves the tone off.
bool synth_tone_enabled() { return env_value("TAVIX_AUDIO_SYNTH_TONE") == std::optional<std::string>("1"); }

bool synth_tone_publish_unmuted() {
  return synth_tone_enabled() && env_value("TAVIX_AUDIO_PUBLISH_UNMUTED") == std::optional<std::string>("1");
}

// ---- preferences ------------------------------------------------------------------------------------

namespace {
// Turns "" (the "System default" entry of the device lists) into none, so readers have a single
// form of "no preference" to test for.
std::optional<std::string> non_empty(std::optional<std::string> id) {
  if (id && id->empty()) return std::nullopt;
  return id;
}
}  // namespace

std::optional<std::string> AudioDevicePreferences::recording_device_id() const {
  // The copy is made before the lock is released. Each side has its own mutex, so reading both ids
  // does not give one consistent pair.
  std::lock_guard lock(recording_mutex_);
  return recording_;
}
std::optional<std::string> AudioDevicePreferences::playout_device_id() const {
  std::lock_guard lock(playout_mutex_);
  return playout_;
}
void AudioDevicePreferences::set_recording_device_id(std::optional<std::string> id) {
  std::lock_guard lock(recording_mutex_);
  recording_ = non_empty(std::move(id));
}
void AudioDevicePreferences::set_playout_device_id(std::optional<std::string> id) {
  std::lock_guard lock(playout_mutex_);
  playout_ = non_empty(std::move(id));
}

// ---- the microphone ---------------------------------------------------------------------------------

std::string MicrophoneError::display() const {
  if (kind == Kind::PlatformDevice)
    return "failed to acquire platform audio device (no mic/speaker hardware available?): " + text;
  return "failed to publish microphone track: " + text;
}

room::TrackPublishOptions microphone_publish_options() {
  room::TrackPublishOptions options;
  options.source = room::TrackSource::Microphone;
  options.dtx = true;
  options.red = false;
  return options;
}

tavix::expected<PreparedMicrophone, MicrophoneError> prepare_microphone(std::optional<std::string> preferred_id,
                                                                        bool muted, Runtime& tone_runtime) {
  auto platform = room::PlatformAudio::create();
  if (!platform)
    return tavix::unexpected(MicrophoneError{MicrophoneError::Kind::PlatformDevice, platform.error().display()});
  const auto devices = engine_devices(*platform, AudioDirection::Recording);
  // The playout list is fetched for this log line alone, so the engine call is skipped when info
  // logging is off.
  if (logging::level_enabled(logging::Level::info)) {
    const auto playout = engine_devices(*platform, AudioDirection::Playout);
    TAVIX_INFO(kLogTarget, "audio: {} recording device(s), {} playout device(s) available", devices.size(),
               playout.size());
    for (std::size_t i = 0; i < devices.size(); ++i)
      TAVIX_INFO(kLogTarget, "audio: recording device [{}] '{}'", i, devices[i].name);
  }

  bool preferred_applied = false;
  // Set only when a device that is present refuses to be applied. A preferred device that is
  // merely missing is not recorded, so it does not end up in excluded_devices.
  std::optional<std::string> failed_preferred_id;
  std::optional<room::AudioDeviceInfo> applied;
  if (preferred_id) {
    auto found = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id == *preferred_id; });
    if (found != devices.end()) {
      if (auto set = platform->set_recording_device(found->id); set) {
        preferred_applied = true;
        applied = *found;
        TAVIX_INFO(kLogTarget, "audio: applied preferred recording device '{}'", found->name);
      } else {
        TAVIX_WARN(kLogTarget, "audio: failed to apply preferred recording device '{}': {} -- using default",
                   found->name, set.error().display());
        failed_preferred_id = *preferred_id;
      }
    } else {
      TAVIX_WARN(kLogTarget, "audio: preferred recording device {} not present -- using default", *preferred_id);
    }
  }

  // Failure here is not fatal: the microphone is still prepared, and only the warning tells of it.
  if (auto configured = platform->configure_audio_processing(
          {.aec = true, .ns = true, .agc = true, .prefer_hw = false});
      !configured)
    TAVIX_WARN(kLogTarget, "audio: failed to (re-)configure APM options: {}", configured.error().display());

  auto runtime = rtc_engine::LkRuntime::get();
  if (!runtime)
    return tavix::unexpected(MicrophoneError{MicrophoneError::Kind::PlatformDevice, "the engine did not start"});
  // Filled by exactly one of the two branches below; the device branch returns early when it gets
  // nothing, so the dereference at the track's creation is valid.
  std::optional<rtc::RtcAudioTrack> native;
  // With the tone the platform device records nothing, so the tone really
  // replaces the microphone and no sound server capture runs for it.
  rtc::audio_device::set_recording_enabled(runtime->factory(), !synth_tone_enabled());
  if (synth_tone_enabled()) {
    auto source = std::make_shared<rtc::NativeAudioSource>(rtc::AudioSourceOptions{}, kToneRate, 1, 1000);
    tone_runtime.spawn("audio-synthetic-tone", run_synthetic_tone_pump(source, kToneSamplesPerFrame));
    TAVIX_WARN(kLogTarget,
               "audio: TAVIX_AUDIO_SYNTH_TONE=1 -- publishing a synthetic {}Hz tone INSTEAD of microphone input "
               "(test hook; the rest of the publish path is unchanged)",
               440);
    native = rtc::create_audio_track(runtime->factory(), rtc::PeerConnectionFactory::create_random_uuid(), *source);
    // The track keeps the native source alive; the pump holds its own handle.
  } else {
    native = runtime->factory().create_device_audio_source(rtc::PeerConnectionFactory::create_random_uuid());
    if (!native)
      return tavix::unexpected(
          MicrophoneError{MicrophoneError::Kind::PlatformDevice, "the engine could not make the device source"});
  }
  auto track = room::LocalTrack::audio(kMicrophoneTrackName, *native);

  // Positional initialisation in the member order of PreparedMicrophone. The last two values are
  // `muted` and `preferred_applied`, both bool, so swapping them would still compile.
  PreparedMicrophone prepared{track,     kDescription, std::nullopt,     failed_preferred_id,
                              *platform, false,        preferred_applied};
  // Muting comes before the caller publishes, so the track does not go out live first. With the
  // publish-unmuted switch on, a request for muted is passed over and prepared.muted stays false,
  // in step with the track.
  if (muted && !synth_tone_publish_unmuted()) {
    prepared.track.mute();
    prepared.muted = true;
    TAVIX_INFO(kLogTarget, "audio: pre-muted microphone track before publish");
  }
  // An applied preference names the active device; otherwise the list is read afresh and the
  // default choice is used. With no recording device at all the id stays none and preparation
  // still succeeds.
  if (applied) {
    prepared.active_device_id = applied->id;
  } else if (auto chosen = default_recording_index(engine_devices(*platform, AudioDirection::Recording))) {
    prepared.active_device_id = chosen->id;
    // The engine opens its first device by itself, and on this desktop that
    // is usually a monitor source (our own playout): it is put on the
    // device chosen here, so what it records is what active_device_id says.
    put_engine_on(*platform, AudioDirection::Recording, *chosen);
  }
  return prepared;
}

// `prepared` is a reference held across the await, so the caller has to keep the object alive
// until the task has finished. `room` is taken by value and lives in the coroutine frame.
Task<tavix::expected<void, MicrophoneError>> publish_microphone_track(room::Room room,
                                                                      const PreparedMicrophone& prepared) {
  auto participant = room.local_participant();
  auto published = co_await participant.publish_track(prepared.track, microphone_publish_options());
  if (!published)
    co_return tavix::unexpected(MicrophoneError{MicrophoneError::Kind::Publish, published.error().display()});
  TAVIX_INFO(kLogTarget, "audio: published microphone track ({})", prepared.description);
  co_return tavix::expected<void, MicrophoneError>{};
}

Task<room::RoomResult<>> unpublish_microphone_track(room::Room room, room::LocalTrack track) {
  auto participant = room.local_participant();
  auto result = co_await participant.unpublish_track(track.sid());
  // Only success or the room's error goes back; any value of a successful unpublish is dropped.
  if (!result) co_return tavix::unexpected(result.error());
  co_return room::RoomResult<>{};
}

// The guarded fields are written without their mutexes because nobody else holds the new record
// yet. Once it has been handed out, they need the locks.
std::shared_ptr<LiveMicrophone> microphone_record_from_prepared(PreparedMicrophone prepared) {
  auto live = std::make_shared<LiveMicrophone>(std::move(prepared.track), std::move(prepared.platform));
  live->active_device_id = std::move(prepared.active_device_id);
  if (prepared.failed_preferred_id) live->excluded_devices.insert(*prepared.failed_preferred_id);
  live->muted.store(prepared.muted);
  // Pinned only if the preferred device was really applied; a microphone that fell back to the
  // default stays unpinned.
  live->pinned.store(prepared.preferred_applied);
  return live;
}

void set_mic_muted(LiveMicrophone& live, bool muted) {
  // Returns before the flag is touched, so `muted` keeps its old value and shows the caller that
  // the request had no effect. Unmute requests are never held back.
  if (muted && synth_tone_publish_unmuted()) {
    TAVIX_WARN(kLogTarget, "audio: TAVIX_AUDIO_PUBLISH_UNMUTED=1 -- ignoring mute request");
    return;
  }
  live.muted.store(muted);
  if (muted) live.track.mute();
  else live.track.unmute();
  TAVIX_INFO(kLogTarget, "audio: mic track {}", muted ? "muted" : "unmuted");
}

// ---- the speaker ------------------------------------------------------------------------------------

Result<std::shared_ptr<LivePlayout>> enable_playout(std::optional<std::string> preferred_id) {
  auto platform = room::PlatformAudio::create();
  if (!platform) return fail(platform.error().display());
  const auto devices = engine_devices(*platform, AudioDirection::Playout);
  TAVIX_INFO(kLogTarget, "audio: playout enabled ({} playout device(s) available)", devices.size());
  // Worked out even when a preference is given, since it is the fallback if that device is missing
  // or refuses.
  std::optional<std::string> default_id;
  if (auto chosen = default_playout_index(devices)) default_id = chosen->id;

  auto live = std::make_shared<LivePlayout>(*platform);
  live->active_device_id = default_id;
  bool applied = false;
  if (preferred_id) {
    auto found = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id == *preferred_id; });
    if (found != devices.end()) {
      if (auto set = platform->set_playout_device(found->id); set) {
        // The id and the pin change only after the engine accepted the device; on refusal the
        // record keeps the default id set above.
        live->active_device_id = found->id;
        live->pinned.store(true);
        applied = true;
        TAVIX_INFO(kLogTarget, "audio: applied preferred playout device '{}'", found->name);
      } else {
        TAVIX_WARN(kLogTarget, "audio: failed to apply preferred playout device '{}': {} -- using default", found->name,
                   set.error().display());
        live->excluded_devices.insert(*preferred_id);
      }
    } else {
      TAVIX_WARN(kLogTarget, "audio: preferred playout device {} not present -- using default", *preferred_id);
    }
  }
  // As for the microphone: the engine's own pick is its first device, which
  // need not be the default that active_device_id names.
  if (!applied && default_id)
    if (auto chosen = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id == *default_id; });
        chosen != devices.end())
      put_engine_on(*platform, AudioDirection::Playout, *chosen);
  // Having no playout device is not an error: the record then has no active id. Only failing to
  // create the platform device fails the call.
  return live;
}

// ---- the synthetic tone -----------------------------------------------------------------------------

ToneGenerator::ToneGenerator() : phase_(0.0f), step_(std::bit_cast<float>(uint32_t{0x3D6BE9A5})) {}

// The phase is kept between calls, so consecutive frames join without a jump in the wave.
void ToneGenerator::fill(std::span<int16_t> samples) {
  constexpr float kTwoPi = 6.2831855f;
  for (auto& sample : samples) {
    // Half of full scale: the peak is 32767 * 0.5 = 16383.5, stored as 16383. The clamp does not
    // bite at this factor, but keeps the cast in range if the factor is raised above 1.
    float v = std::sin(phase_) * 32767.0f * 0.5f;
    v = std::clamp(v, -32768.0f, 32767.0f);
    sample = static_cast<int16_t>(v);
    phase_ = phase_ + step_;
    // Subtracting a full turn instead of resetting to 0 keeps the remainder, so 6.30 becomes about
    // 0.017. It also keeps the phase small, where float steps stay precise.
    if (phase_ > kTwoPi) phase_ -= kTwoPi;
  }
}

// `source` is taken by value so that the coroutine frame owns a share of it across every await.
Task<void> run_synthetic_tone_pump(std::shared_ptr<rtc::NativeAudioSource> source, uint32_t samples_per_frame) {
  uint64_t captured = 0;
  ToneGenerator tone;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Starting at the current time makes the first frame due at once.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Ticks are caught up back to back when the pump fell behind.
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    // Advances from the last deadline, not from the current time, so delays do not add up. If
    // ticks due at 10, 20 and 30 ms are reached at 35 ms, all three run at once and the next waits
    // for 40 ms.
    next += std::chrono::milliseconds(10);
    auto frame = rtc::AudioFrame::silent(kToneRate, 1, samples_per_frame);
    tone.fill(frame.data);
    auto result = co_await source->capture_frame(frame);
    // The loop's only exit in its own code: one refused frame ends the tone for good, without a
    // retry.
    if (!result) {
      TAVIX_WARN(kLogTarget, "audio: synthetic tone capture_frame failed: {}", result.error().message);
      co_return;
    }
    ++captured;
    // 3000 frames of 10 ms make one line about every 30 seconds.
    if (captured % 3000 == 0) TAVIX_INFO(kLogTarget, "audio: synthetic tone pump alive ({} frames captured)", captured);
  }
}

}  // namespace tavix::audio
