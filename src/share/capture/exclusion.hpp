#pragma once
// Windows that display and region captures leave out: our region windows
// while their region is shared (so viewers do not see the region's own
// frame) and the capture border rings. A capture that such a window
// overlaps composes the picture from the other windows instead of reading
// the screen.
//
//   auto guard = exclude_selector_from_capture(host, token);  // kept by the share
//   ...                                                       // dropping it restores

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "share/capture/target_catalog.hpp"

namespace tavix::capture {

// The process-wide set of excluded X windows.
class CaptureExclusions {
 public:
  void add(std::uint32_t window);
  void remove(std::uint32_t window);
  std::vector<std::uint32_t> windows() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::uint32_t> windows_;
};
CaptureExclusions& capture_exclusions();

// How exclusion finds a region window: the X id of the shell window with a
// label, none when there is no such window.
struct ExclusionHost {
  std::function<std::optional<std::uint32_t>(const std::string& label)> x_id_of;
  TargetCatalog* catalog = &target_catalog();
  CaptureExclusions* exclusions = &capture_exclusions();
};

// Owned by the share that asked; restores the window once, when dropped.
class SelectorAffinityGuard {
 public:
  SelectorAffinityGuard(ExclusionHost host, std::string label, std::uint32_t window, std::uint64_t generation);
  ~SelectorAffinityGuard();
  SelectorAffinityGuard(SelectorAffinityGuard&& other) noexcept;
  SelectorAffinityGuard& operator=(SelectorAffinityGuard&&) = delete;
  SelectorAffinityGuard(const SelectorAffinityGuard&) = delete;

  const std::string& label() const { return label_; }
  std::uint32_t window() const { return window_; }
  std::uint64_t generation() const { return generation_; }
  // Restores now when this guard's exclusion is still the window's latest.
  void restore();

 private:
  ExclusionHost host_;
  std::string label_;
  std::uint32_t window_ = 0;
  std::uint64_t generation_ = 0;
  bool restored_ = false;
};

// None when the token is no region window or its window cannot be found.
std::optional<SelectorAffinityGuard> exclude_selector_from_capture(const ExclusionHost& host, std::uint32_t token);
// Restores at once and drops the guard (the failure paths of a share start).
void restore_selector_affinity_now(std::optional<SelectorAffinityGuard>& guard);

}  // namespace tavix::capture
