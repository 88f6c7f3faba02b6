#pragma once
// Per-frame timings along the video path, for the glass-to-glass
// benchmarks: every stage a frame passes (captured, pushed, converted,
// encoded, received, decoded, presented, ...) is written as one line with
// the frame's user timestamp (the capture time the packet trailer carries),
// so a reader can follow each frame from the sharer's capture to the
// viewer's present across both processes of one machine.
//
// Off unless the environment variable TAVIX_FRAME_TIMELINE names a folder;
// each process then appends to "frames-<pid>.txt" there, one line a stage:
//   <stage> <user timestamp µs> <wall-clock µs> <window id or 0> <rtp timestamp or 0>
// Each line reaches the file as it is written. Disabled, a note costs one
// load of a flag.

#include <cstdint>
#include <string_view>

namespace tavix::frame_timeline {

// Whether this process writes a timeline (read once, at the first call).
bool enabled();

// Wall-clock microseconds since the Unix epoch.
std::uint64_t wall_now_us();

// One stage of the frame with `user_timestamp_us`, at `at_us`; `window_id`
// and `rtp_timestamp` where the caller knows them (0 otherwise). Any thread.
void note(std::string_view stage, std::uint64_t user_timestamp_us, std::uint64_t at_us, std::uint32_t window_id = 0,
          std::uint32_t rtp_timestamp = 0);
inline void note_now(std::string_view stage, std::uint64_t user_timestamp_us, std::uint32_t window_id = 0,
                     std::uint32_t rtp_timestamp = 0) {
  if (enabled()) note(stage, user_timestamp_us, wall_now_us(), window_id, rtp_timestamp);
}

}  // namespace tavix::frame_timeline
