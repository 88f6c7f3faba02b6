#pragma once
// Bodies of the share-audio commands: switching a share's audio on and off
// (by window id, or by a region window's label), and reading its state. The
// switch replies with the share's audio state after the change and never
// fails on the meeting's side: its errors travel in the state's `error`.

#include "commands/dispatcher.hpp"
#include "media/audio/screen_audio.hpp"
#include "shell/shell.hpp"

namespace tavix::share_audio_commands {

void register_commands(commands::Dispatcher& d);

// What the share-audio steps use of this shell: its session, its events
// and its runtime. The session pointer is null while the shell has none.
audio::ScreenAudioContext screen_audio_context(shell::Shell& shell);

// Lets the region windows' toolbar read a share's audio from the session.
void install_region_audio_reader(shell::Shell& shell);

}  // namespace tavix::share_audio_commands
