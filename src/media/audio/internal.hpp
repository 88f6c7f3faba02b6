#pragma once
// Pieces of the audio library that its own files and tests share: the
// synthetic tone, the microphone's publish options, and the remote-audio
// watchdog's window arithmetic.

#include <bit>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "rtc/bindings/audio_source.hpp"
#include "rtc/room/options/publish_options.hpp"

namespace tavix::audio {

// A 440 Hz sine at half of full scale for 48 kHz, in single precision with a
// running phase that wraps above 2 pi, so the stream has no seams.
class ToneGenerator {
 public:
  ToneGenerator();
  void fill(std::span<int16_t> samples);

 private:
  float phase_;
  float step_;
};

// Feeds `source` one frame every 10 ms until a capture fails.
Task<void> run_synthetic_tone_pump(std::shared_ptr<rtc::NativeAudioSource> source, uint32_t samples_per_frame);

room::TrackPublishOptions microphone_publish_options();

// ---- the remote-audio watchdog ----

enum class RemoteAudioState : uint8_t {
  Warming = 0,
  Muted = 1,
  Audible = 2,
  IdleSilence = 3,
  NoDecodedFrames = 4,
  SilentWhileSpeaking = 5
};
std::string_view remote_audio_state_name(RemoteAudioState state);
inline bool is_bad(RemoteAudioState s) {
  return s == RemoteAudioState::NoDecodedFrames || s == RemoteAudioState::SilentWhileSpeaking;
}

inline constexpr uint16_t kAudibleFloor = 64;
inline constexpr uint64_t kAudibleFramesNeeded = 5;
inline constexpr std::chrono::seconds kWatchdogWindow{10};

struct AudioWindow {
  uint64_t frames = 0;
  uint64_t audible_frames = 0;
  uint16_t peak = 0;
  bool speaking_seen = false;
  // Counts one frame; true when it was audible.
  bool add_frame(std::span<const int16_t> samples);
};

RemoteAudioState classify_window(std::chrono::steady_clock::duration elapsed, const AudioWindow& window, bool muted,
                                 bool speaking);

enum class WindowLog { Debug, Info, InfoRecovered, WarnWithEvent };
WindowLog window_log(RemoteAudioState state, std::optional<RemoteAudioState> previous);

// Whole seconds, then a point and the fractional digits without trailing
// zeros when there are any, then "s": "10.0004s" for 10 s 400 us, "10s" for
// exactly 10 s.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace tavix::audio
