#pragma once
// The platform audio device: an engine audio device module over PulseAudio
// (platform/pulse_audio). Playout runs at 48 kHz stereo and recording at
// 48 kHz mono, in 10 ms blocks, on the sound server's main-loop thread.
// Device ids are the server's device names; selecting the default (either
// form of the engine's default device) makes the stream follow the
// server's default. Selecting a device while playing or recording moves the
// running stream, so audio goes on without a restart by the engine.

#include "api/scoped_refptr.h"

namespace webrtc {
class AudioDeviceModule;
}

namespace livekit_ffi {

// A new, uninitialised device; its Init fails when no sound server answers
// (no server is started for us).
rtc::scoped_refptr<webrtc::AudioDeviceModule> create_platform_audio_device();

}  // namespace livekit_ffi
