#pragma once
// The sharer overlay: a transparent, click-through web view laid exactly
// over each source the local user shares, showing the other participants'
// pointers and drawings on it (and the share border where it draws it).
// Presentation and removal write the overlay registry; drawing mode lets
// the overlay take the sharer's pointer for a while.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "overlays/registry/placement.hpp"
#include "overlays/registry/registry.hpp"

namespace tavix::shell {
class Shell;
}

namespace tavix::sharer_overlay {

struct PresentRequest {
  std::uint32_t window_id = 0;
  std::string owner_identity;
  bool draw_toolbar = false;
  bool custom_indicator_allowed = false;
  bool region = false;
  std::optional<std::string> color;
};

// "compositor/pointer.html?windowId=7&surface=sharer&drawToolbar=0&ownerIdentity=ann%20b"
// (and "&shareBorder=1&shareBorderColor=%23f06cc9" with the border).
std::string page_address(std::uint32_t window_id, bool draw_toolbar, std::string_view owner_identity,
                         const std::optional<std::string>& border_color);

// The frame an overlay covers, in physical screen pixels: a region's
// catalogued frame when `use_catalog` and the catalog has the id (none below
// 2 × 2), a display's monitor, a window's client area. None when unknown.
std::optional<overlays::registry::Frame> source_frame(std::uint32_t window_id, bool display,
                                                      overlays::registry::NativeWindow source, bool use_catalog);

// Whether a source process must be placed passively: it runs as another
// user than this process, or its owner cannot be read (pid 0, gone). The
// error text when it cannot be read.
Result<bool> source_runs_as_other_user(std::uint32_t pid);

// Leaves the overlay out of display and region captures; false without a
// window.
bool exclude_from_capture(overlays::registry::NativeWindow overlay);

// Blocks up to 5 s for the page when it draws the border.
Result<overlays::registry::OverlayReadiness> present_overlay(shell::Shell& shell, const PresentRequest& request);
void remove_overlay(shell::Shell& shell, std::uint32_t window_id);

// Drawing mode on or off: the overlay takes the sharer's pointer while on.
// `set_draw_active` checks that the window is shared first.
Result<void> apply_draw_active(shell::Shell& shell, std::uint32_t window_id, bool active);
Result<void> set_draw_active(shell::Shell& shell, bool window_shared, std::uint32_t window_id, bool active);

// The window system as the placement sees it: the shell for the overlays'
// own geometry and visibility, a connection of its own for stacking.
class ShellOverlayWindows final : public overlays::registry::OverlayWindows {
 public:
  explicit ShellOverlayWindows(shell::Shell& shell);
  ~ShellOverlayWindows() override;
  bool exists(overlays::registry::NativeWindow overlay) override;
  bool visible(overlays::registry::NativeWindow overlay) override;
  bool owned_by(overlays::registry::NativeWindow overlay, overlays::registry::NativeWindow source) override;
  bool topmost(overlays::registry::NativeWindow overlay) override;
  bool source_iconic(overlays::registry::NativeWindow source) override;
  Result<void> run(overlays::registry::NativeWindow overlay, bool topmost,
                   const overlays::registry::StackingAction& action) override;
  bool request_system_indicator_fallback(std::uint32_t window_id) override;

  // The source's client area in root coordinates, none when it is gone.
  std::optional<overlays::registry::Frame> source_frame(overlays::registry::NativeWindow source);

  struct Impl;

 private:
  std::optional<std::string> label_of(overlays::registry::NativeWindow overlay);
  shell::Shell& shell_;
  std::vector<std::uint32_t> disable_after_pass_;

 public:
  // The ids whose fallback the capture took during this pass: their custom
  // indicator is switched off once the pass has left the registry's locks.
  std::vector<std::uint32_t> take_disables() { return std::exchange(disable_after_pass_, {}); }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavix::sharer_overlay
