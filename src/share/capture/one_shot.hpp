#pragma once
// One frame of a target, on the calling thread, for thumbnails: the same
// reads and region crop as a running capture, without a session.

#include <chrono>
#include <cstdint>

#include "base/expected.hpp"
#include "share/capture/capture_session.hpp"

namespace tavix::capture {

// Blocks for at most about `timeout`: an unmapped (iconified) window gives
// "no capture frame arrived within {}ms" once it has passed.
Result<CapturedFrame> capture_one_shot(std::uint32_t token, std::chrono::milliseconds timeout,
                                       CaptureEnvironment env = {});

}  // namespace tavix::capture
