#pragma once
// The process-wide registry of the sharer overlays, one per shared window id,
// and the wake-up by which any thread asks the overlay tracker for one
// reconciliation pass.
//
// Every map has a lock of its own; a lookup takes one lock for one look-up
// and never holds it across a call out of this file.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavix::overlays::registry {

// An X window id (0: none).
using NativeWindow = std::uint32_t;

// "tavix-sharer-pointer-<windowId>".
std::string overlay_label(std::uint32_t window_id);

// What presenting an overlay achieved.
struct OverlayReadiness {
  bool shown = false;
  bool excluded = false;  // the overlay cannot appear in the shared video
  bool custom = false;    // it draws the share border itself
  friend bool operator==(const OverlayReadiness&, const OverlayReadiness&) = default;
};

// A source's or an overlay's frame, physical screen pixels.
struct Frame {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// The last placement applied to an overlay.
struct AppliedPlacement {
  std::optional<Frame> frame;
  bool visible = false;
  friend bool operator==(const AppliedPlacement&, const AppliedPlacement&) = default;
};

// ---- lookups ----
std::optional<NativeWindow> overlay_hwnd(std::uint32_t window_id);
// The overlay's label, or an empty list when the id has no overlay.
std::vector<std::string> overlay_labels(std::uint32_t window_id);
// Drawing mode; false for an id without an entry.
bool draw_active(std::uint32_t window_id);
std::optional<OverlayReadiness> readiness(std::uint32_t window_id);
std::optional<bool> passive(std::uint32_t window_id);
bool indicator_off(std::uint32_t window_id);
bool passive_failure(std::uint32_t window_id);
bool draw_applying(std::uint32_t window_id);
std::optional<AppliedPlacement> applied_placement(std::uint32_t window_id);
// Every window id with a label, ascending.
std::vector<std::uint32_t> overlay_window_ids();

// ---- writers (presentation, drawing mode, placement) ----
void set_handle(std::uint32_t window_id, NativeWindow handle);
void set_label(std::uint32_t window_id, std::string label);
void set_passive(std::uint32_t window_id, bool passive);
void set_readiness(std::uint32_t window_id, OverlayReadiness readiness);
void set_draw_active(std::uint32_t window_id, bool active);
void set_indicator_off(std::uint32_t window_id, bool off);
void set_passive_failure(std::uint32_t window_id, bool failed);
void set_draw_applying(std::uint32_t window_id, bool applying);
void set_applied_placement(std::uint32_t window_id, AppliedPlacement placement);
// The readiness entry's `custom` cleared, when there is an entry.
void clear_custom(std::uint32_t window_id);
// Runs `f` under the handle map's lock with the overlay's handle (none
// when the id has no overlay).
void with_handle(std::uint32_t window_id, const std::function<void(std::optional<NativeWindow>)>& f);
// Removal: the window leaves every map.
void forget(std::uint32_t window_id);
void clear_for_testing();

// ---- the tracker's wake-up ----
// The tracker installs its poster when it runs and removes it (nullptr)
// when it stops. A poster returns false when the post failed.
using WakePoster = bool (*)(void* context);
void set_tracker_waker(WakePoster poster, void* context);
// Called by the tracker when it takes the pending wake-up.
void take_wake();
bool wake_pending();
// Requests one pass; while one is pending further requests cost nothing.
void wake_tracker();

}  // namespace tavix::overlays::registry
