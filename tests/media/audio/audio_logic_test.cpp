// The audio library's decisions that need no sound server: the environment
// switches, the preferences, the silent-microphone detector and its line,
// the synthetic tone's samples, and the remote-audio watchdog's windows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "media/audio/audio_devices.hpp"
#include "media/audio/audio_session.hpp"
#include "media/audio/internal.hpp"

namespace tavix::audio {
namespace {

using namespace std::chrono_literals;

// Case and surrounding white space are ignored, and absent or blank text is off. Text outside the
// off words turns the switch on, as "enabled" does, so a misspelt "off" would too.
TEST(AudioSwitches, EnvFlagReadsOnlyTheOffWordsAsOff) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{std::nullopt, false},
               {"", false},
               {"   ", false},
               {" FALSE ", false},
               {"Off", false},
               {"no", false},
               {"0", false},
               {"1", true},
               {"yes", true},
               {"true", true},
               {"\u3000off\u3000", false},  // Unicode white space is trimmed too
               {"enabled", true}};
  for (const auto& c : cases) {
    std::optional<std::string_view> v;
    if (c.value) v = *c.value;
    EXPECT_EQ(env_flag(v), c.on) << (c.value ? "'" + *c.value + "'" : "absent");
  }
}

// The tone needs the exact text "1", so "true" and " 1" leave it off. The unmuted hook needs its
// own "1" and the tone as well: alone it stays off.
TEST(AudioSwitches, ToneHooksNeedExactlyOne) {
  struct Case {
    const char* tone;
    const char* unmuted;
    bool tone_on;
    bool unmuted_on;
  } cases[] = {{"1", "1", true, true},      {"1", nullptr, true, false}, {nullptr, "1", false, false},
               {"true", "1", false, false}, {" 1", "1", false, false},   {"1", "yes", true, false}};
  // The environment belongs to the whole process, so each case sets or removes both variables;
  // otherwise a value from the case before would leak in.
  for (const auto& c : cases) {
    c.tone ? ::setenv("TAVIX_AUDIO_SYNTH_TONE", c.tone, 1) : ::unsetenv("TAVIX_AUDIO_SYNTH_TONE");
    c.unmuted ? ::setenv("TAVIX_AUDIO_PUBLISH_UNMUTED", c.unmuted, 1) : ::unsetenv("TAVIX_AUDIO_PUBLISH_UNMUTED");
    EXPECT_EQ(synth_tone_enabled(), c.tone_on) << (c.tone ? c.tone : "absent");
    EXPECT_EQ(synth_tone_publish_unmuted(), c.unmuted_on) << (c.tone ? c.tone : "absent");
  }
  ::setenv("TAVIX_DISABLE_AUDIO", "\xff", 1);  // not UTF-8: counts as absent
  EXPECT_FALSE(audio_disabled());
  ::setenv("TAVIX_DISABLE_AUDIO", "yes", 1);
  EXPECT_TRUE(audio_disabled());
  ::unsetenv("TAVIX_DISABLE_AUDIO");
  ::unsetenv("TAVIX_AUDIO_SYNTH_TONE");
  ::unsetenv("TAVIX_AUDIO_PUBLISH_UNMUTED");
}

TEST(AudioPreferences, AnEmptyIdStoresNoPreference) {
  AudioDevicePreferences prefs;
  prefs.set_recording_device_id("mic_a");
  prefs.set_playout_device_id("speaker");
  EXPECT_EQ(prefs.recording_device_id(), "mic_a");
  prefs.set_recording_device_id("");
  // Clearing one direction leaves the other alone. An empty string and an absent value both clear.
  EXPECT_EQ(prefs.recording_device_id(), std::nullopt);
  EXPECT_EQ(prefs.playout_device_id(), "speaker");
  prefs.set_playout_device_id(std::nullopt);
  EXPECT_EQ(prefs.playout_device_id(), std::nullopt);
}

// ---- the silent-microphone detector ----

struct Poll {
  std::optional<MicSample> sample;
  std::string device = "mic";
  bool muted = false;
};

// One state runs through all the steps, so their order matters. Samples carry running totals of
// energy and seconds, and each class comes from the difference to the sample before.
TEST(MicSilence, ClassesAtTheThresholdAndOnCounterRestarts) {
  MicSignalState state;
  // The first sample only primes.
  EXPECT_FALSE(update_mic_silence(state, "mic", false, MicSample{0.0, 2.0}));
  EXPECT_EQ(state.last_class, MicSignalClass::None);
  // Exactly 1e-10 per second over 2 s is silent.
  auto silent = update_mic_silence(state, "mic", false, MicSample{2e-10, 4.0});
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->signal, MicSignalClass::Silent);
  EXPECT_EQ(silent->previous, MicSignalClass::None);
  // The captured time is the difference 4.0 - 2.0, not the running total.
  EXPECT_DOUBLE_EQ(silent->captured_seconds, 2.0);
  // A rise above it is live, with its level, and reported at once.
  auto live = update_mic_silence(state, "mic", false, MicSample{2e-10 + 2e-2, 6.0});
  ASSERT_TRUE(live);
  EXPECT_EQ(live->signal, MicSignalClass::Live);
  EXPECT_EQ(live->previous, MicSignalClass::Silent);
  ASSERT_TRUE(live->level_dbfs);
  // Energy rose by 0.02 over 2 s, so 0.01 per second, and 10 * log10(0.01) is -20 dBFS.
  EXPECT_NEAR(*live->level_dbfs, -20.0, 1e-6);
  // Totals that did not move: stalled with nothing captured.
  auto stalled = update_mic_silence(state, "mic", false, MicSample{2e-10 + 2e-2, 6.0});
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled->signal, MicSignalClass::Stalled);
  EXPECT_EQ(stalled->captured_seconds, 0.0);
  // Counters going backwards prime again, report nothing and leave the poll
  // counter alone.
  const auto polls = state.polls_since_report;
  // The energy total is higher than before (0.1 against about 0.02), but the seconds fall from 6.0
  // to 0.5. That alone counts as a restart.
  EXPECT_FALSE(update_mic_silence(state, "mic", false, MicSample{0.1, 0.5}));
  EXPECT_EQ(state.polls_since_report, polls);
  EXPECT_EQ(state.last_class, MicSignalClass::None);
  // No statistics: unavailable, reported like any change.
  auto unavailable = update_mic_silence(state, "mic", false, std::nullopt);
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(unavailable->signal, MicSignalClass::Unavailable);
  // The stored sample is dropped too, so a later one has no baseline to be compared with.
  EXPECT_FALSE(state.previous);
}

TEST(MicSilence, AnUnchangedStateIsReportedEveryFifteenthPoll) {
  MicSignalState state;
  double energy = 0, seconds = 0;
  // Each call adds 0.02 energy over 2 s, so the class stays live and only the poll count can cause
  // a repeat.
  auto next = [&] {
    energy += 0.02;
    seconds += 2;
    return update_mic_silence(state, "mic", false, MicSample{energy, seconds});
  };
  EXPECT_FALSE(next());  // primes
  std::vector<int> reported;
  for (int poll = 1; poll <= 31; ++poll)
    if (auto r = next()) {
      reported.push_back(poll);
      const auto line = format_device_poll(*r, "'Mic'");
      // With no earlier class the line names just the signal; the repeats are marked as unchanged.
      EXPECT_NE(line.find(poll == 1 ? "signal live --" : "signal live (unchanged) --"), std::string::npos) << line;
    }
  // Poll 1 reports the change from none to live, then fourteen polls stay quiet before each
  // repeat. 31 polls are enough to see two repeats.
  EXPECT_EQ(reported, (std::vector<int>{1, 16, 31}));
  // A change of device or mute flag is reported at once.
  energy += 0.02;
  seconds += 2;
  EXPECT_TRUE(update_mic_silence(state, "other", false, MicSample{energy, seconds}));
  energy += 0.02;
  seconds += 2;
  // Only the mute flag differs from the call before, so this checks it apart from the device name.
  EXPECT_TRUE(update_mic_silence(state, "other", true, MicSample{energy, seconds}));
}

// The three cases cover the three wordings: no earlier class, a changed class with an arrow, and
// the same class again. The label goes in as given, so any quotes come from the caller.
TEST(MicSilence, PollLineShapes) {
  struct Case {
    MicSignalReport report;
    std::string label;
    std::string line;
  } cases[] = {
      {{-23.04, 2.04, false, MicSignalClass::Live, MicSignalClass::None},
       "'Mic A'",
       "audio: mic signal live -- device='Mic A' muted=false level=-23.0 dBFS captured=2.0s"},
      {{std::nullopt, 2.0, true, MicSignalClass::Silent, MicSignalClass::Live},
       "mic_a",
       "audio: mic signal live -> silent -- device=mic_a muted=true level=n/a captured=2.0s"},
      {{std::nullopt, 0.0, false, MicSignalClass::Stalled, MicSignalClass::Stalled},
       "x",
       "audio: mic signal stalled (unchanged) -- device=x muted=false level=n/a captured=0.0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_device_poll(c.report, c.label), c.line);
}

// ---- the synthetic tone ----

TEST(SyntheticTone, SamplesFollowTheSinglePrecisionPhase) {
  ToneGenerator tone;
  std::vector<int16_t> samples(48000);
  // The second of audio is filled in 100 blocks of 480 samples, so the generator must carry its
  // phase from one call to the next.
  for (std::size_t at = 0; at < samples.size(); at += 480) tone.fill(std::span(samples).subspan(at, 480));
  EXPECT_EQ(samples[0], 0);
  float phase = 0.0f;
  // The step is given by its exact bits because it is added 48000 times and every sample must
  // match exactly; a last-bit difference would build up. The next check only confirms that it is
  // close to the 440 Hz step.
  const float step = std::bit_cast<float>(uint32_t{0x3D6BE9A5});
  EXPECT_FLOAT_EQ(step, 2.0f * 3.14159265f * 440.0f / 48000.0f);
  int16_t lowest = 0, highest = 0;
  for (std::size_t k = 0; k < samples.size(); ++k) {
    const float v = std::clamp(std::sin(phase) * 32767.0f * 0.5f, -32768.0f, 32767.0f);
    ASSERT_EQ(samples[k], static_cast<int16_t>(v)) << "sample " << k;
    phase += step;
    // The wrap must subtract in single precision at this same point, after the step, or the
    // rounding and then the samples drift apart.
    if (phase > 6.2831855f) phase -= 6.2831855f;
    lowest = std::min(lowest, samples[k]);
    highest = std::max(highest, samples[k]);
  }
  // Half scale is 16383.5, and the cast cuts toward zero, which gives 16383 on both sides.
  EXPECT_EQ(highest, 16383);
  EXPECT_EQ(lowest, -16383);
}

// ---- the remote-audio watchdog ----

TEST(RemoteAudioWatchdog, FramePeaksAgainstTheFloor) {
  // A peak of 63 is below the floor and 64 reaches it, whatever the sign.
  AudioWindow w;
  const std::vector<int16_t> quiet(160, 63), loud = {0, -64}, lowest = {-32768}, empty;
  EXPECT_FALSE(w.add_frame(quiet));
  EXPECT_TRUE(w.add_frame(loud));
  EXPECT_FALSE(w.add_frame(empty));  // counted, never audible
  EXPECT_TRUE(w.add_frame(lowest));
  EXPECT_EQ(w.frames, 4u);
  EXPECT_EQ(w.audible_frames, 2u);
  // The magnitude of -32768 does not fit in 16 bits, so the peak needs a wider type.
  EXPECT_EQ(w.peak, 32768);
}

// The cases fix the order of the tests. Time comes first: at 9999 ms even a fully audible window
// is still warming. Then 5 audible frames of 500 are enough and 4 are not, and audible sound wins
// over the mute flag. Muted wins over missing frames, and speaking only separates the two silent
// classes.
TEST(RemoteAudioWatchdog, WindowClasses) {
  auto window = [](uint64_t frames, uint64_t audible) {
    AudioWindow w;
    w.frames = frames;
    w.audible_frames = audible;
    return w;
  };
  struct Case {
    std::chrono::steady_clock::duration elapsed;
    AudioWindow w;
    bool muted, speaking;
    RemoteAudioState state;
  } cases[] = {
      {9999ms, window(500, 500), false, false, RemoteAudioState::Warming},
      {10s, window(500, 5), false, false, RemoteAudioState::Audible},
      {10s, window(500, 5), true, false, RemoteAudioState::Audible},
      {10s, window(0, 0), true, false, RemoteAudioState::Muted},
      {10s, window(0, 0), false, true, RemoteAudioState::NoDecodedFrames},
      {10s, window(500, 4), false, true, RemoteAudioState::SilentWhileSpeaking},
      {10s, window(500, 4), false, false, RemoteAudioState::IdleSilence},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_window(c.elapsed, c.w, c.muted, c.speaking), c.state)
        << remote_audio_state_name(c.state) << " expected";
}

// A problem warns with an event when it begins; moving from one problem to another is only a debug
// line. Sound after a problem is logged as a recovery, while a healthy first window gets a plain
// info line.
TEST(RemoteAudioWatchdog, LoggingFollowsTheSequenceOfStates) {
  using S = RemoteAudioState;
  struct Case {
    std::vector<S> states;
    std::vector<WindowLog> logs;
  } cases[] = {
      {{S::SilentWhileSpeaking, S::Audible, S::Audible},
       {WindowLog::WarnWithEvent, WindowLog::InfoRecovered, WindowLog::Debug}},
      {{S::NoDecodedFrames, S::SilentWhileSpeaking}, {WindowLog::WarnWithEvent, WindowLog::Debug}},
      {{S::Audible, S::Warming, S::NoDecodedFrames}, {WindowLog::Info, WindowLog::Debug, WindowLog::WarnWithEvent}},
      {{S::IdleSilence, S::Muted}, {WindowLog::Info, WindowLog::Debug}},
  };
  for (const auto& c : cases) {
    std::optional<S> previous;
    std::vector<WindowLog> logs;
    for (S s : c.states) {
      logs.push_back(window_log(s, previous));
      // Warming is not remembered, so in the third case the missing frames are compared with the
      // audible window before it and still warn.
      if (s != S::Warming) previous = s;
    }
    EXPECT_EQ(logs, c.logs);
  }
}

TEST(RemoteAudioWatchdog, DurationText) {
  EXPECT_EQ(duration_text(10s), "10s");
  EXPECT_EQ(duration_text(10s + 400us), "10.0004s");
  // All nine decimals are kept without rounding up to 10s, while trailing zeros are dropped, as in
  // 10.0004s.
  EXPECT_EQ(duration_text(9s + 999999999ns), "9.999999999s");
}

TEST(AudioText, QuotedIdsAreEscaped) {
  EXPECT_EQ(quoted_text("alsa_input.usb"), "\"alsa_input.usb\"");
  // Quotes, backslashes and line breaks are escaped, so an odd id still stays on one line.
  EXPECT_EQ(quoted_text("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
}

}  // namespace
}  // namespace tavix::audio
