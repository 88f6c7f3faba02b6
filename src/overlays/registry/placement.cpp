/*
 * Turns a probe of source and overlay, plus the last applied placement, into the next window
 * action, runs it and records the result. apply_placement is the path through it: it reads the
 * registry, may ask the capture for its own border instead, then goes through decide, run and
 * updated_record. The record in the registry is what one pass leaves for the next, so a pass that
 * finds nothing changed does nothing. disable_custom_indicator reuses that path with a probe that
 * is not placeable to get a hide.
 */
#include "overlays/registry/placement.hpp"

#include <fmt/format.h>

#include "base/check.hpp"
#include "logging/log.hpp"

namespace tavix::overlays::registry {
namespace {

constexpr std::string_view kTarget = "desktop_lib::windows_share_overlay";

// Handles in log lines are signed decimal integers.
std::int32_t signed_handle(NativeWindow w) { return static_cast<std::int32_t>(w); }

bool needs_topmost_log(ActionKind k) {
  return k == ActionKind::display_frame_and_topmost || k == ActionKind::display_topmost_only || k == ActionKind::show ||
         k == ActionKind::hide;
}

}  // namespace

std::string action_text(const StackingAction& a) {
  const char* name = "Noop";
  switch (a.kind) {
    case ActionKind::noop: name = "Noop"; break;
    case ActionKind::move_only: name = "MoveOnly"; break;
    case ActionKind::resize_only: name = "ResizeOnly"; break;
    case ActionKind::geometry_only: name = "GeometryOnly"; break;
    case ActionKind::display_frame_and_topmost: name = "DisplayFrameAndTopmost"; break;
    case ActionKind::display_topmost_only: name = "DisplayTopmostOnly"; break;
    case ActionKind::show: name = "Show"; break;
    case ActionKind::hide: name = "Hide"; break;
  }
  if (!a.frame) return name;
  const auto& f = *a.frame;
  return fmt::format("{} {{ frame: WindowFrame {{ x: {}, y: {}, width: {}, height: {} }} }}", name, f.x, f.y, f.width,
                     f.height);
}

PlacementProbe probe_placement(OverlayWindows& w, NativeWindow overlay, NativeWindow source, bool display, bool passive,
                               std::optional<Frame> frame) {
  PlacementProbe p;
  p.frame = frame;
  const bool source_visible = display || !w.source_iconic(source);
  // A frame 1 wide and 500 high is refused; 2 by 2 is the smallest accepted.
  p.placeable = frame && source_visible && frame->width >= 2 && frame->height >= 2;
  // Leaving here keeps owned_by, which can restack, from touching an overlay that has nothing to
  // cover.
  if (!p.placeable) {
    p.stacking_proven = true;
    return p;
  }
  if (display) p.stacking_proven = overlay != 0 && w.topmost(overlay);
  else if (passive) p.stacking_proven = true;
  else p.stacking_proven = overlay != 0 && w.exists(overlay) && w.visible(overlay) && w.owned_by(overlay, source);
  return p;
}

// Compares what should be on screen with what was last applied. Order matters: hiding is settled
// first, then a first or renewed show, and frames are compared only for an overlay that is already
// shown.
std::optional<StackingAction> decide(const PlacementProbe& probe, const std::optional<AppliedPlacement>& record,
                                     bool overlay_visible, bool display) {
  const bool shown = record && overlay_visible;
  if (!probe.frame || !probe.placeable) {
    // Asked for only while shown, so a source that stays minimised gets one hide and not one per
    // pass.
    if (shown) return StackingAction{ActionKind::hide, std::nullopt};
    return std::nullopt;
  }
  const Frame frame = *probe.frame;
  if (!shown) return StackingAction{ActionKind::show, frame};
  TAVIX_CHECK_MSG(record->frame.has_value(), "visible applied overlay must have a frame");
  const Frame old = *record->frame;
  const bool equal = old == frame;
  // Restacking through an action is for displays; for a window source owned_by has already tried
  // to put the overlay back.
  if (display && !probe.stacking_proven) {
    if (equal) return StackingAction{ActionKind::display_topmost_only, std::nullopt};
    return StackingAction{ActionKind::display_frame_and_topmost, frame};
  }
  if (equal) return std::nullopt;
  const bool moved = old.x != frame.x || old.y != frame.y;
  const bool resized = old.width != frame.width || old.height != frame.height;
  // From 0,0 with 100 by 100, a new frame at 5,0 with 100 by 100 is a move, and one at 5,0 with
  // 120 by 100 changes both.
  if (moved && resized) return StackingAction{ActionKind::geometry_only, frame};
  if (moved) return StackingAction{ActionKind::move_only, frame};
  return StackingAction{ActionKind::resize_only, frame};
}

// Carries the previous record forward so that an action without a frame keeps the last known one:
// after a hide, a record of 800 by 600 keeps that frame with visible false. The probe's frame
// fills in when there was none.
AppliedPlacement updated_record(const std::optional<AppliedPlacement>& previous, const StackingAction& action,
                                const PlacementProbe& probe) {
  AppliedPlacement r = previous.value_or(AppliedPlacement{});
  switch (action.kind) {
    case ActionKind::move_only:
    case ActionKind::resize_only:
    case ActionKind::geometry_only:
    case ActionKind::display_frame_and_topmost:
    case ActionKind::show:
      r.frame = action.frame;
      r.visible = true;
      break;
    case ActionKind::display_topmost_only:
      if (!r.frame) r.frame = probe.frame;
      r.visible = true;
      break;
    case ActionKind::hide:
      if (!r.frame) r.frame = probe.frame;
      r.visible = false;
      break;
    case ActionKind::noop: break;
  }
  return r;
}

bool should_request_fallback(std::uint32_t window_id, bool custom, bool placeable, bool exists, bool visible,
                             bool owned) {
  // While drawing mode is being switched the overlay's visibility is in motion, so its state is
  // not held against it.
  if (draw_applying(window_id)) return false;
  return custom && placeable && !(exists && visible && owned);
}

void apply_placement(OverlayWindows& w, std::uint32_t id, NativeWindow overlay, NativeWindow source, bool display,
                     bool passive, const PlacementProbe& probe) {
  const bool custom = readiness(id).value_or(OverlayReadiness{}).custom;
  const bool exists = overlay != 0 && w.exists(overlay);
  const bool visible = exists && w.visible(overlay);

  const auto record = applied_placement(id);
  if (!display && !passive) {
    const bool owned = exists && w.owned_by(overlay, source);
    // X11 does not show an overlay again with its restored source, as an
    // owner relation would: one we hid ourselves is not distrusted for
    // being hidden, and is shown again below.
    const bool hidden_by_us = record && !record->visible;
    // Having hidden the overlay excuses its visibility and owner, but not a destroyed window.
    if (should_request_fallback(id, custom, probe.placeable, exists, visible || hidden_by_us, owned || hidden_by_us)) {
      const char* reason = !exists   ? "ordinary sharer overlay HWND was destroyed"
                           : visible ? "ordinary sharer overlay lost its source owner"
                                     : "ordinary sharer overlay became hidden";
      TAVIX_WARN(kTarget, "windows share overlay: {} window={} source_hwnd={} overlay_hwnd={}", reason, id,
                 signed_handle(source), signed_handle(overlay));
      const bool queued = w.request_system_indicator_fallback(id);
      TAVIX_WARN(kTarget, "windows share overlay: requested system indicator fallback window={} queued={} reason={}",
                 id, queued, reason);
      return;
    }
  }

  auto action = decide(probe, record, visible, display);
  if (!action) return;
  auto ran = w.run(overlay, display, *action);
  if (ran) {
    // Recorded only after success; after a failure the old record stays, and the next pass works
    // out its action from that.
    set_applied_placement(id, updated_record(record, *action, probe));
    if (needs_topmost_log(action->kind))
      TAVIX_DEBUG(kTarget, "windows share overlay: placement state window={} action={}", id, action_text(*action));
    return;
  }
  TAVIX_WARN(kTarget,
             "windows share overlay: native placement action failed window={} source_hwnd={} overlay_hwnd={} "
             "action={}: {}",
             id, signed_handle(source), signed_handle(overlay), action_text(*action), ran.error());
  // A custom overlay hands the border back to the capture; a passive one does not draw it, so it
  // is flagged and hidden instead.
  if (custom) {
    const bool queued = w.request_system_indicator_fallback(id);
    TAVIX_WARN(kTarget, "windows share overlay: requested system indicator fallback window={} queued={} action={}", id,
               queued, action_text(*action));
  } else if (passive) {
    set_passive_failure(id, true);
    if (auto hidden = w.run(overlay, false, StackingAction{ActionKind::hide, std::nullopt}); !hidden)
      TAVIX_WARN(kTarget,
                 "windows share overlay: passive telepointer could not be hidden window={} overlay_hwnd={}: {}", id,
                 signed_handle(overlay), hidden.error());
  }
}

void disable_custom_indicator(OverlayWindows& w, std::uint32_t id) {
  set_indicator_off(id, true);
  set_draw_active(id, false);
  // Before the hide: a failing hide must not ask for the fallback again from
  // the capture thread that is answering that very request.
  clear_custom(id);
  // The handle map stays locked until the hide is done, so the handle cannot be replaced or
  // forgotten meanwhile. Code run inside must not use that map again, as its mutex is not
  // recursive.
  with_handle(id, [&](std::optional<NativeWindow> handle) {
    if (!handle) return;
    const bool is_passive = passive(id).value_or(false);
    auto record = applied_placement(id);
    // Not placeable makes decide choose a hide, and source 0 will do because nothing is to be
    // covered. With custom already cleared, the ownership check cannot ask for the fallback.
    if (record && record->visible)
      apply_placement(w, id, *handle, 0, false, is_passive, PlacementProbe{record->frame, false, true});
  });
  TAVIX_WARN(kTarget, "windows share overlay: custom indicator disabled for window {}; using the WGC system indicator",
             id);
}

}  // namespace tavix::overlays::registry
