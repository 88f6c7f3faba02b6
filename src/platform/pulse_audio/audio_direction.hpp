#pragma once
// Which way a sound device or stream moves audio: playout to a speaker (a
// sink) or recording from a microphone (a source). The sound server, the
// engine's audio device and the meeting's device choices all name a side of
// the audio with it.

namespace tavix::platform::pulse_audio {

enum class AudioDirection { Playout, Recording };

}  // namespace tavix::platform::pulse_audio
