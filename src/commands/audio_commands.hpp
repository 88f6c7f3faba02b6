#pragma once
// Bodies of the microphone and audio-device commands: mute and the menubar
// toggle, the silent-microphone hand-over, the device choice and the device
// lists; and the audio-device watcher's hooks over the session state, for
// the join to start the watcher with.
//
// The mute commands hold the session's microphone lock; the device commands
// hold the audio-device lock for the whole operation (as the watcher does
// for each poll) and the state mutex only while they take the live records
// and switch, so a command and a poll never interleave.

#include <memory>
#include <string>

#include "base/expected.hpp"
#include "commands/dispatcher.hpp"
#include "media/audio/device_watcher.hpp"
#include "session/state/session_state.hpp"
#include "shell/shell.hpp"

namespace tavix::audio_commands {

void register_commands(commands::Dispatcher& d);

// Mutes or unmutes the live microphone under the state mutex; the muted
// value now in effect, or "microphone unavailable" / "microphone did not
// reach requested mute state".
Result<bool> apply_mic_mute(session::SessionState& session, bool muted);

// The watcher's hooks over this session and shell. `events` receives the
// watcher's UI events.
audio::DeviceWatcherHooks device_watcher_hooks(std::shared_ptr<session::SessionState> session,
                                               std::shared_ptr<audio::AudioDevicePreferences> preferences,
                                               shell::UiEvents* events);

}  // namespace tavix::audio_commands
