#pragma once
// One task per remote window-share track the subscriber holds: it carries
// the decoded frames to the compositor's frame inbox, pauses the track while
// the window is off screen, and adapts the subscribed simulcast quality
// (LOW after HIGH starves, probes back to HIGH, HIGH re-asserted when the
// server sends a clearly smaller picture of the same shape).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/cancellation.hpp"
#include "base/runtime.hpp"
#include "rtc/bindings/video_frame_buffer.hpp"
#include "rtc/room/room.hpp"
#include "view/compositor/types.hpp"
#include "view/subscriber/publications.hpp"

namespace tavix::subscriber {

struct WindowStreamInputs {
  WindowKey key;
  room::RemoteTrack track;
  Generation generation;
  std::uint64_t join_generation = 0;
  CancellationToken token;
  bool is_display_region = false;
  FramesDispatched frames_dispatched;
};

// Ends on a stale generation, a cancelled token or the end of the track's
// frames; never touches the compositor's window.
Task<void> run_window_stream(WindowStreamInputs inputs);

// At a window-share subscription: stores the publication (tagged with the
// feed's generation), asks for HIGH and, when the publication advertises a
// size, for that size; answers the advertised size when both sides are
// non-zero.
std::optional<std::pair<std::uint32_t, std::uint32_t>> spawn_quality_request(room::RemoteTrackPublication publication,
                                                                             const std::string& owner_identity,
                                                                             std::uint32_t window_id,
                                                                             std::uint64_t generation);

// Whether a w x h frame is a lower layer of a cw x ch picture: it matches
// the advertised shape within 5 % (or the size is unknown) and is smaller
// than 90 % of it on some side.
bool same_shape(std::uint32_t w, std::uint32_t h, std::optional<std::pair<std::uint32_t, std::uint32_t>> canonical);
bool below_canonical(std::uint32_t w, std::uint32_t h, std::uint32_t cw, std::uint32_t ch);

// A decoded picture's planes as the compositor takes them, in buffers of
// its plane pool; kinds other than I420 are converted to I420 first.
compositor::DecodedFrame decoded_planes(const rtc::VideoBuffer& buffer);

// Whether a decoded frame of this size may be converted (both sides in
// 1..16384).
bool valid_frame_size(std::uint32_t w, std::uint32_t h);
// Whether the n-th dropped invalid frame is logged (the 1st, every 300th).
bool log_invalid_frame(std::uint64_t count);

// Whether HIGH may be re-asserted for the window id now, and if so records
// the instant: at most once per 10 whole seconds per window id.
bool take_reassert_slot(std::uint32_t window_id, MonoTime now);
void reset_reassert_for_test();

}  // namespace tavix::subscriber
