#pragma once
// The meeting core's microphone and playout hooks, on the audio subsystem:
// the app and the meeting benchmark join with the same ones.

#include "base/runtime.hpp"
#include "meeting/meeting.hpp"

namespace tavix::app {

// Fills `hooks.audio`'s microphone (prepare, publish, unpublish, mute, the
// session's record) and playout hooks; the synthetic tone, when asked for,
// is pumped on `runtime`, which must outlive the meetings. The preferred
// devices are the caller's to set: each caller keeps them elsewhere.
void install_audio_hooks(meeting::MeetingHooks& hooks, Runtime& runtime);

}  // namespace tavix::app
