#pragma once
// Where one sharer overlay must stand and how to get it there: the probe of
// its source, the decision of one stacking action, the action run on the
// window system, the record of what was applied, and the fallback to the
// capture's own border when an overlay that draws the share border can no
// longer be trusted to cover its source.
//
// X11 keeps no owner relation between windows: "owned" here means the
// overlay stands directly above its source's frame, with only our own
// windows in between, after the window system restacked it there.

#include <cstdint>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "overlays/registry/registry.hpp"

namespace tavix::overlays::registry {

struct PlacementProbe {
  std::optional<Frame> frame;
  bool placeable = false;        // a frame, a visible source, at least 2 × 2
  bool stacking_proven = false;  // the overlay stands where it belongs; true when not placeable
};

enum class ActionKind : std::uint8_t {
  noop,
  move_only,
  resize_only,
  geometry_only,
  display_frame_and_topmost,
  display_topmost_only,
  show,
  hide
};

struct StackingAction {
  ActionKind kind = ActionKind::noop;
  std::optional<Frame> frame;
  friend bool operator==(const StackingAction&, const StackingAction&) = default;
};

// "MoveOnly { frame: WindowFrame { x: 1, y: 2, width: 3, height: 4 } }", "Hide".
std::string action_text(const StackingAction& a);

// The window system as the placement sees it.
class OverlayWindows {
 public:
  virtual ~OverlayWindows() = default;
  virtual bool exists(NativeWindow overlay) = 0;
  virtual bool visible(NativeWindow overlay) = 0;
  // Restacks the overlay directly above the source's frame when it is not
  // there, then says whether it is.
  virtual bool owned_by(NativeWindow overlay, NativeWindow source) = 0;
  // Whether the overlay is in the topmost band (no foreign window above it).
  virtual bool topmost(NativeWindow overlay) = 0;
  virtual bool source_iconic(NativeWindow source) = 0;
  // One action; `topmost` only matters for Show. `anchor` names the step in
  // error texts.
  virtual Result<void> run(NativeWindow overlay, bool topmost, const StackingAction& action) = 0;
  // The capture's request to bring back its own border; true when it queued
  // a new request.
  virtual bool request_system_indicator_fallback(std::uint32_t window_id) = 0;
};

// `frame` none: no known frame (the caller's source-frame rule).
PlacementProbe probe_placement(OverlayWindows& w, NativeWindow overlay, NativeWindow source, bool display, bool passive,
                               std::optional<Frame> frame);

// None: nothing to do.
std::optional<StackingAction> decide(const PlacementProbe& probe, const std::optional<AppliedPlacement>& record,
                                     bool overlay_visible, bool display);
AppliedPlacement updated_record(const std::optional<AppliedPlacement>& previous, const StackingAction& action,
                                const PlacementProbe& probe);
bool should_request_fallback(std::uint32_t window_id, bool custom, bool placeable, bool exists, bool visible,
                             bool owned);

// Checks, decides, acts and records, with the registry's maps.
void apply_placement(OverlayWindows& w, std::uint32_t window_id, NativeWindow overlay, NativeWindow source,
                     bool display, bool passive, const PlacementProbe& probe);

// The capture's answer to a fallback request: the overlay stops drawing the
// border, is hidden once when shown, and is left alone from then on.
void disable_custom_indicator(OverlayWindows& w, std::uint32_t window_id);

}  // namespace tavix::overlays::registry
