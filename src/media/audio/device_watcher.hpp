#pragma once
// The per-room audio-device watcher: every 2 s, while a room is joined, it
// switches back to a saved device that is present again, lets the live
// records follow device changes, tells the pages when the set of live
// devices changed, and offers another microphone when the one in use
// delivers digital silence.
//
// The watcher reaches the session only through its hooks, so the join
// that starts it and the tests can lend it what they have. It ends when the
// generation moves on or the room's stop signal is raised or closed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/json.hpp"

#include "base/runtime.hpp"
#include "media/audio/audio_devices.hpp"
#include "media/audio/audio_session.hpp"
#include "session/state/session_state.hpp"

namespace tavix::audio {

// What the session lends the watcher. Every hook must be set.
struct DeviceWatcherHooks {
  // Takes the session's audio-devices turn; the turn is held while the
  // returned guard lives. Empty when the session state is gone.
  std::function<Task<std::shared_ptr<void>>()> lock_audio_devices;
  // Runs `f` under the session's state mutex with the live records (null
  // when absent). False when the session state is gone.
  std::function<bool(const std::function<void(LiveMicrophone*, LivePlayout*)>& f)> with_live_records;
  // The session's live microphone, copied under the state mutex.
  std::function<std::shared_ptr<LiveMicrophone>()> microphone;
  // The preferences.
  std::shared_ptr<AudioDevicePreferences> preferences;
  // Sends a UI event to every window; failures are dropped.
  std::function<void(const std::string& event, const json::OrderedJson& payload)> emit;
  // The device-change usage event for the microphone (switched or failed).
  std::function<void(bool switched)> mic_device_changed;
  // The total audio energy and captured seconds of the microphone's sender,
  // within 1 s; none without a record.
  std::function<Task<std::optional<MicSample>>(LiveMicrophone&)> mic_sample;
};

struct DeviceWatcherOptions {
  std::chrono::milliseconds period{2000};
};

// Logs "windows session: audio-device watcher started" and spawns the task.
void start_audio_device_watcher(DeviceWatcherHooks hooks, std::shared_ptr<std::atomic<uint64_t>> generation_counter,
                                uint64_t generation, std::shared_ptr<session::StopSignal> stop,
                                DeviceWatcherOptions options = {}, Runtime& runtime = process_runtime());

// The watcher task itself.
Task<void> run_audio_device_watcher(DeviceWatcherHooks hooks, std::shared_ptr<std::atomic<uint64_t>> generation_counter,
                                    uint64_t generation, std::shared_ptr<session::StopSignal> stop,
                                    DeviceWatcherOptions options);

// The sender statistics of the microphone track (first media-source record
// of kind "audio"), within 1 s.
Task<std::optional<MicSample>> microphone_sender_sample(LiveMicrophone& mic);

}  // namespace tavix::audio
