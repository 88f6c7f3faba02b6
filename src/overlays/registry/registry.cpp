/*
 * Keeps the per-overlay state in maps keyed by shared window id and posts wake-ups to the tracker.
 * Lookups hand out copies, so callers work on snapshots and write back through the setters. Since
 * the maps are locked separately, two lookups in a row can straddle another thread's write. The
 * wake-up side joins many requests into one post by means of a pending flag that the tracker
 * clears.
 */
#include "overlays/registry/registry.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace tavix::overlays::registry {
namespace {

template <class V>
struct LockedMap {
  std::mutex mutex;
  std::map<std::uint32_t, V> map;

  // Copied out under the lock: a reference would dangle once another thread erased the entry.
  std::optional<V> get(std::uint32_t id) {
    std::lock_guard lock(mutex);
    auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    return it->second;
  }
  void set(std::uint32_t id, V v) {
    std::lock_guard lock(mutex);
    map[id] = std::move(v);
  }
  void erase(std::uint32_t id) {
    std::lock_guard lock(mutex);
    map.erase(id);
  }
  void clear() {
    std::lock_guard lock(mutex);
    map.clear();
  }
};

struct Registry {
  LockedMap<NativeWindow> handles;
  LockedMap<std::string> labels;
  // True stands for a passive overlay, as set_passive writes it.
  LockedMap<bool> ownership;
  LockedMap<OverlayReadiness> readiness;
  LockedMap<bool> drawing;
  LockedMap<bool> indicator_off;
  LockedMap<bool> passive_failure;
  LockedMap<bool> draw_apply;
  LockedMap<AppliedPlacement> applied;
};

// Built on first use, which C++ does exactly once even when several threads arrive together.
Registry& registry() {
  static Registry r;
  return r;
}

struct Waker {
  std::mutex mutex;  // guards the poster against its removal
  WakePoster poster = nullptr;
  void* context = nullptr;
  // Atomic because take_wake and wake_pending touch it without the mutex.
  std::atomic<bool> pending{false};
};

Waker& waker() {
  static Waker w;
  return w;
}

}  // namespace

std::string overlay_label(std::uint32_t window_id) { return "tavix-sharer-pointer-" + std::to_string(window_id); }

std::optional<NativeWindow> overlay_hwnd(std::uint32_t window_id) { return registry().handles.get(window_id); }

std::vector<std::string> overlay_labels(std::uint32_t window_id) {
  auto label = registry().labels.get(window_id);
  if (!label) return {};
  return {std::move(*label)};
}

bool draw_active(std::uint32_t window_id) { return registry().drawing.get(window_id).value_or(false); }
std::optional<OverlayReadiness> readiness(std::uint32_t window_id) { return registry().readiness.get(window_id); }
std::optional<bool> passive(std::uint32_t window_id) { return registry().ownership.get(window_id); }
bool indicator_off(std::uint32_t window_id) { return registry().indicator_off.get(window_id).value_or(false); }
bool passive_failure(std::uint32_t window_id) { return registry().passive_failure.get(window_id).value_or(false); }
bool draw_applying(std::uint32_t window_id) { return registry().draw_apply.get(window_id).value_or(false); }

std::vector<std::uint32_t> overlay_window_ids() {
  auto& labels = registry().labels;
  std::lock_guard lock(labels.mutex);
  std::vector<std::uint32_t> out;
  // std::map iterates by key, which gives the ascending order.
  for (const auto& [id, label] : labels.map) out.push_back(id);
  return out;
}

void set_handle(std::uint32_t window_id, NativeWindow handle) { registry().handles.set(window_id, handle); }
void set_label(std::uint32_t window_id, std::string label) { registry().labels.set(window_id, std::move(label)); }
void set_passive(std::uint32_t window_id, bool p) { registry().ownership.set(window_id, p); }
void set_readiness(std::uint32_t window_id, OverlayReadiness r) { registry().readiness.set(window_id, r); }
void set_draw_active(std::uint32_t window_id, bool active) { registry().drawing.set(window_id, active); }
void set_indicator_off(std::uint32_t window_id, bool off) { registry().indicator_off.set(window_id, off); }
void set_passive_failure(std::uint32_t window_id, bool failed) { registry().passive_failure.set(window_id, failed); }
void set_draw_applying(std::uint32_t window_id, bool applying) { registry().draw_apply.set(window_id, applying); }

std::optional<AppliedPlacement> applied_placement(std::uint32_t window_id) { return registry().applied.get(window_id); }
void set_applied_placement(std::uint32_t window_id, AppliedPlacement p) { registry().applied.set(window_id, p); }

// Changed in place under one lock; a get followed by a set could overwrite a readiness stored in
// between.
void clear_custom(std::uint32_t window_id) {
  auto& m = registry().readiness;
  std::lock_guard lock(m.mutex);
  if (auto it = m.map.find(window_id); it != m.map.end()) it->second.custom = false;
}

// The lock is held for the whole call and is not recursive: f must not use the handle map, through
// overlay_hwnd, set_handle or forget for example, or it deadlocks. The other maps may be used.
void with_handle(std::uint32_t window_id, const std::function<void(std::optional<NativeWindow>)>& f) {
  auto& m = registry().handles;
  std::lock_guard lock(m.mutex);
  auto it = m.map.find(window_id);
  f(it == m.map.end() ? std::nullopt : std::optional<NativeWindow>(it->second));
}

// The maps are emptied one after another, so a concurrent reader can briefly find the label gone
// while the applied placement is still there.
void forget(std::uint32_t window_id) {
  auto& r = registry();
  r.handles.erase(window_id);
  r.labels.erase(window_id);
  r.ownership.erase(window_id);
  r.readiness.erase(window_id);
  r.drawing.erase(window_id);
  r.indicator_off.erase(window_id);
  r.passive_failure.erase(window_id);
  r.draw_apply.erase(window_id);
  r.applied.erase(window_id);
}

void clear_for_testing() {
  auto& r = registry();
  r.handles.clear();
  r.labels.clear();
  r.ownership.clear();
  r.readiness.clear();
  r.drawing.clear();
  r.indicator_off.clear();
  r.passive_failure.clear();
  r.draw_apply.clear();
  r.applied.clear();
}

// Taking the mutex waits out a poster call in progress, so once this returns the old context is no
// longer used by wake_tracker.
void set_tracker_waker(WakePoster poster, void* context) {
  auto& w = waker();
  std::lock_guard lock(w.mutex);
  w.poster = poster;
  w.context = context;
  // Cleared so that a wake-up left over from the stopped tracker does not block the first one of
  // the next.
  if (!poster) w.pending = false;
}

// Has to come before the pass reads its state: a change made during the pass then posts again,
// where clearing afterwards would lose it.
void take_wake() { waker().pending = false; }
bool wake_pending() { return waker().pending.load(); }

void wake_tracker() {
  auto& w = waker();
  std::lock_guard lock(w.mutex);
  if (!w.poster) return;
  if (w.pending.exchange(true)) return;  // a pass is already on its way
  // A failed post must not leave the flag set, or later requests would be taken for duplicates.
  if (!w.poster(w.context)) w.pending = false;
}

}  // namespace tavix::overlays::registry
