#pragma once
// The meeting's own audio: the microphone published as "tavix-mic", the
// speaker playout, the device records the session keeps while a room is
// joined, and the remote-audio logger. All of it goes through the room
// model's shared platform audio device (PulseAudio on a desktop); device ids
// are the sound server's source and sink names, compared byte for byte.
//
// The join calls, in this order and with its own time limits:
//   prepare_microphone (blocking pool, 10 s) -> publish_microphone_track
//   (10 s) -> microphone_record_from_prepared, stored in the session ->
//   enable_playout (blocking pool, 10 s) -> spawn_remote_audio_logger.
// A timed-out or stale publish is muted and withdrawn with
// unpublish_microphone_track under the join's own cleanup limit (2 s). With
// audio_disabled() the join skips every step.
//
// Log lines begin with "audio: " under the target
// "desktop_lib::transport::audio".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "rtc/room/room.hpp"
#include "rtc/room/streams/platform_audio.hpp"
#include "session/state/session_state.hpp"

namespace tavix::audio {

inline constexpr const char* kLogTarget = "desktop_lib::transport::audio";
inline constexpr const char* kMicrophoneTrackName = "tavix-mic";

// ---- environment switches ----------------------------------------------------------------------

// Absent, empty after trimming, or "0", "no", "off", "false" (any ASCII case)
// is off; anything else is on.
bool env_flag(std::optional<std::string_view> value);
// Reads the variable now (never cached); text that is not valid UTF-8 counts
// as absent.
std::optional<std::string> env_value(const char* name);
bool audio_disabled();              // env_flag(TAVIX_DISABLE_AUDIO)
bool synth_tone_enabled();          // TAVIX_AUDIO_SYNTH_TONE is exactly "1"
bool synth_tone_publish_unmuted();  // ... and TAVIX_AUDIO_PUBLISH_UNMUTED is exactly "1"

// ---- preferences -------------------------------------------------------------------------------

// The user's device choices for the life of the process (memory only). An
// empty id is stored as none.
class AudioDevicePreferences {
 public:
  std::optional<std::string> recording_device_id() const;
  std::optional<std::string> playout_device_id() const;
  void set_recording_device_id(std::optional<std::string> id);
  void set_playout_device_id(std::optional<std::string> id);

 private:
  mutable std::mutex recording_mutex_;
  std::optional<std::string> recording_;  // guarded by recording_mutex_
  mutable std::mutex playout_mutex_;
  std::optional<std::string> playout_;  // guarded by playout_mutex_
};

// ---- the microphone ----------------------------------------------------------------------------

struct MicrophoneError {
  enum class Kind { PlatformDevice, Publish };
  Kind kind = Kind::PlatformDevice;
  std::string text;  // the engine's or the room's text
  // "failed to acquire platform audio device (no mic/speaker hardware
  // available?): {}" or "failed to publish microphone track: {}".
  std::string display() const;
};

struct PreparedMicrophone {
  room::LocalTrack track;   // "tavix-mic"
  std::string description;  // "Opus, DTX on, RED off, in-band FEC always-on"
  std::optional<std::string> active_device_id;
  std::optional<std::string> failed_preferred_id;
  room::PlatformAudio platform;
  bool muted = false;
  bool preferred_applied = false;
};

// The published microphone, shared between the session, the commands and
// the device watcher. The two mutexes are held only for a copy, a
// comparison, an insert or a removal.
struct LiveMicrophone : session::LiveMicrophone {
  LiveMicrophone(room::LocalTrack track, room::PlatformAudio platform)
      : track(std::move(track)), platform(std::move(platform)) {}
  room::LocalTrack track;
  room::PlatformAudio platform;
  std::mutex active_mutex;
  std::optional<std::string> active_device_id;  // guarded by active_mutex
  std::mutex excluded_mutex;
  std::set<std::string> excluded_devices;  // guarded by excluded_mutex
  std::atomic<bool> pinned{false};
  // `muted` (the session's flag) changes only through set_mic_muted.
};

// The speaker playout while a room is joined.
struct LivePlayout : session::SpeakerPlayout {
  explicit LivePlayout(room::PlatformAudio platform) : platform(std::move(platform)) {}
  room::PlatformAudio platform;
  std::mutex active_mutex;
  std::optional<std::string> active_device_id;  // guarded by active_mutex
  std::mutex excluded_mutex;
  std::set<std::string> excluded_devices;  // guarded by excluded_mutex
  std::atomic<bool> pinned{false};
};

// Blocking: run it on the blocking pool. `preferred_id` none follows the
// sound server's default source (a monitor default is passed over). With
// TAVIX_AUDIO_SYNTH_TONE=1 the track carries a 440 Hz tone pumped on
// `tone_runtime` instead of the microphone.
tavix::expected<PreparedMicrophone, MicrophoneError> prepare_microphone(std::optional<std::string> preferred_id,
                                                                        bool muted,
                                                                        Runtime& tone_runtime = process_runtime());
Task<tavix::expected<void, MicrophoneError>> publish_microphone_track(room::Room room,
                                                                      const PreparedMicrophone& prepared);
Task<room::RoomResult<>> unpublish_microphone_track(room::Room room, room::LocalTrack track);
// The record the session keeps after a successful publish (the description
// is dropped; a failed preferred id seeds excluded_devices).
std::shared_ptr<LiveMicrophone> microphone_record_from_prepared(PreparedMicrophone prepared);
// Honours TAVIX_AUDIO_PUBLISH_UNMUTED for mute requests; read `muted`
// afterwards to learn whether the request took effect.
void set_mic_muted(LiveMicrophone& live, bool muted);

// ---- the speaker -------------------------------------------------------------------------------

// Blocking: run it on the blocking pool. An error is the engine's text.
Result<std::shared_ptr<LivePlayout>> enable_playout(std::optional<std::string> preferred_id);

// ---- remote audio ------------------------------------------------------------------------------

// Starts the per-room logger (and one watchdog per subscribed remote audio
// track) on `runtime`; it ends by itself when the room's events end or the
// generation moves on.
void spawn_remote_audio_logger(room::Room room, std::shared_ptr<std::atomic<uint64_t>> generation_counter,
                               uint64_t generation, Runtime& runtime = process_runtime());

}  // namespace tavix::audio
