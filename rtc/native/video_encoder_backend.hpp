#pragma once
// Which encoder a video sender asks for: the values of the SDP format
// parameter "x-livekit-video-encoder-backend", with `Auto` for none. The
// publish options carry it to the sender, and the encoder factory picks by
// it.

#include <cstdint>

namespace livekit_ffi {

enum class VideoEncoderBackend : int32_t {
  Auto = 0,
  Software = 1,
  Hardware = 2,
  Nvenc = 3,
  Vaapi = 4,
  VideoToolbox = 5,
};

}  // namespace livekit_ffi
