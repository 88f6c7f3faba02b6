#pragma once
// The glass-to-glass latency broken down by stage: the frame timelines that
// both tavix processes write (TAVIX_FRAME_TIMELINE, base/frame_timeline.hpp)
// joined with what the reader saw. Each barcode seen in a video child is
// matched with the frame the viewer presented last before the sighting; that
// frame's stages, from the sharer's capture to the viewer's present, give
// the middle of its path, the barcode the capture wait before it, and the
// screen's sighting of the same barcode the compositing manager after it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/subscriber/glass_harness.hpp"

namespace tavix::bench::glass {

struct StageFigures {
  std::string name;
  std::string what;
  std::vector<double> ms;
};

struct Breakdown {
  std::vector<StageFigures> stages;
  // How many of the round's frames reached each point of the path (one
  // fewer than the stages: the first stage ends at the first point).
  std::vector<std::pair<std::string, std::size_t>> reached;
  // The slowest sightings, each stage's share of it in ms (as `stages`).
  std::vector<std::vector<double>> slowest;
  std::size_t frames_matched = 0;
  std::size_t sightings = 0;
};

// Every frame the timelines in `folder` hold whose user timestamp lies at
// or after `since_us`, joined with `own` (the video children) and `screen`;
// `window_of_place` gives the share's window id of each place.
Breakdown break_down(const std::filesystem::path& folder, std::uint64_t since_us, const Sightings& own,
                     const Sightings& screen, const std::map<std::string, std::uint32_t>& window_of_place);

// The table: each stage's p50, p95 and p99 in ms, and what it covers.
std::string describe(const Breakdown& b);

}  // namespace tavix::bench::glass
