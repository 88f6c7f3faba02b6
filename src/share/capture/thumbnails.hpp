#pragma once
// Small pictures of the picker's sources: one frame of a window or display,
// scaled so that its longer edge is at most 320 pixels, as PNG, kept for 8 s.
// Each served list prewarms the cache for its first eight entries on a
// thread of its own, one such thread at a time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/expected.hpp"
#include "share/capture/capture_session.hpp"

namespace tavix::capture {

inline constexpr std::uint32_t kThumbnailEdge = 320;

// Scales packed BGRA (stride width × 4) by nearest neighbour so that neither
// edge exceeds `long_edge`; smaller images are returned as they are.
CapturedFrame scale_to_edge(const CapturedFrame& frame, std::uint32_t long_edge);

// One frame of the token (3 s allowed for it), scaled and encoded as an
// opaque RGBA PNG. Does not touch the cache.
Result<std::string> capture_thumbnail(std::uint32_t token, std::uint32_t long_edge, CaptureEnvironment env = {});

// A fresh (at most 8 s old at `now`) cached thumbnail, copied out.
std::optional<std::string> cached_thumbnail(std::uint32_t token, MonoTime now);
// Stores a copy, then drops every entry more than 8 s older than this one.
void cache_thumbnail(std::uint32_t token, std::string png, MonoTime captured_at);
// Unless `force`, a fresh cached thumbnail; otherwise a new capture, cached.
Result<std::string> thumbnail(std::uint32_t token, bool force, CaptureEnvironment env = {});

// The entries of a served list: token and whether it is a display.
struct PrewarmSource {
  std::uint32_t token = 0;
  bool display = false;
};
// Starts the prewarm thread for the first eight sources unless one runs.
// With `done`, it is called on the prewarm thread once it has finished (tests).
void start_thumbnail_prewarm(const std::vector<PrewarmSource>& sources, bool memory_marks, CaptureEnvironment env = {},
                             std::function<void()> done = {});
bool thumbnail_prewarm_running();

// Thumbnail captures started since the process began.
std::uint64_t thumbnail_capture_count();

// One diagnostic line about the picker's memory at `stage`.
void memory_mark(const std::string& stage, std::optional<std::pair<std::size_t, std::size_t>> sources,
                 std::optional<std::string> prewarm_state);
// Where memory marks read the process's private bytes; without one they say
// "unknown". Set once at start-up.
void set_memory_sampler(std::function<std::optional<std::uint64_t>()> sampler);

}  // namespace tavix::capture
