#pragma once
// Which way a transceiver sends and receives, in the engine's numbering
// (0 send-recv .. 4 stopped). The bridge carries the number; `Unknown` is no
// engine number but what the core reads a number outside those five as.

#include <cstdint>

namespace livekit_ffi {

enum class RtpTransceiverDirection : int32_t {
  SendRecv = 0,
  SendOnly = 1,
  RecvOnly = 2,
  Inactive = 3,
  Stopped = 4,
  Unknown = -1,
};

}  // namespace livekit_ffi
