/*
 * Keeps the set of windows that captures leave out, and ties a region window's place in it to a
 * guard. Excluding a window adds it to the set and records a new generation under its label; the
 * guard carries the same number. Restoring removes the window only if the table still holds that
 * number, so an older guard cannot undo a newer exclusion.
 */
#include "share/capture/exclusion.hpp"

#include <algorithm>
#include <map>

#include "logging/log.hpp"

namespace tavix::capture {
namespace {

constexpr const char* kTarget = "desktop_lib::region_window";

// Label → generation of the latest exclusion applied to that window.
std::mutex g_table_mutex;
std::map<std::string, std::uint64_t> g_table;
std::atomic<std::uint64_t> g_generation{1};

}  // namespace

void CaptureExclusions::add(std::uint32_t window) {
  std::lock_guard lock(mutex_);
  windows_.insert(window);
}

void CaptureExclusions::remove(std::uint32_t window) {
  std::lock_guard lock(mutex_);
  windows_.erase(window);
}

std::vector<std::uint32_t> CaptureExclusions::windows() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can go through it without holding the lock.
  return {windows_.begin(), windows_.end()};
}

CaptureExclusions& capture_exclusions() {
  static CaptureExclusions exclusions;
  return exclusions;
}

SelectorAffinityGuard::SelectorAffinityGuard(ExclusionHost host, std::string label, std::uint32_t window,
                                             std::uint64_t generation)
    : host_(std::move(host)), label_(std::move(label)), window_(window), generation_(generation) {}

// Marks the source as restored, so that its destructor does not end the exclusion that now belongs
// to this guard.
SelectorAffinityGuard::SelectorAffinityGuard(SelectorAffinityGuard&& other) noexcept
    : host_(std::move(other.host_)),
      label_(std::move(other.label_)),
      window_(other.window_),
      generation_(other.generation_),
      restored_(std::exchange(other.restored_, true)) {}

SelectorAffinityGuard::~SelectorAffinityGuard() { restore(); }

void SelectorAffinityGuard::restore() {
  if (restored_) return;
  restored_ = true;
  std::lock_guard lock(g_table_mutex);
  auto it = g_table.find(label_);
  // The set holds a window once however often it is added. If generation 2 replaced 1, dropping
  // guard 1 stops here and guard 2 does the removal.
  if (it == g_table.end() || it->second != generation_) return;  // a newer exclusion owns the window
  g_table.erase(it);
  // Runs with `g_table_mutex` held, so `x_id_of` must not create or restore a guard. Its answer
  // only selects the log text; the recorded window is removed either way.
  auto current = host_.x_id_of ? host_.x_id_of(label_) : std::nullopt;
  host_.exclusions->remove(window_);
  if (!current) {
    TAVIX_DEBUG(kTarget, "region window: selector '{}' closed before capture affinity could be restored", label_);
  } else if (*current != window_) {
    TAVIX_DEBUG(kTarget, "region window: selector '{}' HWND changed before capture affinity could be restored", label_);
  }
}

std::optional<SelectorAffinityGuard> exclude_selector_from_capture(const ExclusionHost& host, std::uint32_t token) {
  auto record = host.catalog->get(token);
  if (!record) return std::nullopt;
  auto label = label_for_selector(record->title);
  if (!label || !host.x_id_of) return std::nullopt;
  auto window = host.x_id_of(*label);
  if (!window || *window == 0) return std::nullopt;
  const std::uint64_t generation = g_generation.fetch_add(1);
  // Set and table change under one lock; otherwise an older guard's restore could come between
  // them and remove the window just added.
  std::lock_guard lock(g_table_mutex);
  host.exclusions->add(*window);
  g_table[*label] = generation;
  return SelectorAffinityGuard(host, *label, *window, generation);
}

void restore_selector_affinity_now(std::optional<SelectorAffinityGuard>& guard) {
  if (!guard) return;
  guard->restore();
  guard.reset();
}

}  // namespace tavix::capture
